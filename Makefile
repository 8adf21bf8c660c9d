# Thin wrapper over CMake. `make demo` and `make test` do all the set-up a fresh checkout needs.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests mostly wait on sockets and the 2 s shutdown, so they run well beyond the core count.
TEST_JOBS ?= 24
WERROR ?= OFF
CMAKE_FLAGS ?=
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all build test demo tsan asan fuzz clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DQUORLIN_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

demo: build
	tools/demo.sh $(BUILD_DIR)

# The suite under ThreadSanitizer.
tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="$(CLANG_FLAGS) -DQUORLIN_SANITIZE=thread"

# The suite under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="$(CLANG_FLAGS) -DQUORLIN_SANITIZE=address"

# Each fuzz harness for FUZZ_SECONDS from its seed corpus; any finding fails.
FUZZ_SECONDS ?= 30
fuzz:
	cmake -S . -B build-fuzz $(CLANG_FLAGS) -DQUORLIN_SANITIZE=address -DQUORLIN_BUILD_TESTS=OFF \
	  -DQUORLIN_BUILD_FUZZERS=ON -DQUORLIN_WERROR=$(WERROR)
	cmake --build build-fuzz -j $(JOBS) --target frame_reader_fuzzer live_server_fuzzer
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-*
