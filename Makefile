# Thin wrapper over CMake. `make demo` and `make test` do all the set-up a fresh Debian checkout
# needs: they first install the Debian packages missing for them (dist/install_packages.sh, from
# the one list in debian/control's Build-Depends; INSTALL_PACKAGES=no leaves that out), then
# build and run. `make build` builds with what is installed: the library and the C client need
# only a compiler, CMake and make, and each part of the tools whose library is missing is left
# out with a line saying which package brings it.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# A -j given to make is honoured: the builds then share make's job slots (their recipes start
# with +, which hands them the job server). JOBS=N, or no -j at all, runs N jobs.
ifeq ($(origin JOBS),command line)
BUILD_JOBS = -j $(JOBS)
else
BUILD_JOBS = $(if $(filter -j%,$(MAKEFLAGS)),,-j $(JOBS))
endif
# Tests mostly wait on sockets and the 2 s shutdown, so they run well beyond the core count.
TEST_JOBS ?= 24
WERROR ?= OFF
INSTALL_PACKAGES ?= yes
install_packages = $(if $(filter no,$(INSTALL_PACKAGES)),@:,dist/install_packages.sh)
CMAKE_FLAGS ?=
CLANG_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The 32-bit Windows DLL and its suite, cross-built with mingw-w64 and run under Wine. `make test`
# runs that suite too where these tools are installed (WINDOWS_SUITE=no leaves it out); with
# REQUIRE_WINDOWS=1, as CI sets, missing tools are an error.
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_TEST_JOBS ?= 16
WINDOWS_TOOLS = i686-w64-mingw32-g++-posix i686-w64-mingw32-objdump wine wineserver
WINDOWS_SUITE ?= auto
REQUIRE_WINDOWS ?= 0

.PHONY: abi-baseline
.PHONY: all build test demo tsan asan fuzz fuzz-long fuzz-build clean windows windows-test bench \
  bench-short package windows-package bench-python bench-collector
.PHONY: package-node bench-node

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DQUORLIN_WERROR=$(WERROR) $(CMAKE_FLAGS)
	+cmake --build $(BUILD_DIR) $(BUILD_JOBS)

test:
	$(install_packages) test
	+$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(TEST_JOBS)
ifneq ($(WINDOWS_SUITE),no)
	@missing=""; for tool in $(WINDOWS_TOOLS); do \
	  command -v $$tool >/dev/null || missing="$$missing $$tool"; done; \
	if [ -z "$$missing" ]; then $(MAKE) --no-print-directory windows-test; \
	elif [ "$(REQUIRE_WINDOWS)" = 1 ]; then \
	  echo "make test: the Windows suite needs$$missing" >&2; exit 1; \
	else echo "make test: Windows suite left out, missing$$missing"; fi
endif

demo:
	$(install_packages) demo
	+$(MAKE) --no-print-directory build
	tools/demo.sh $(BUILD_DIR)

# The stored ABI of both libraries (tests/abi/*.abi), which the suite compares every build with
# by abidiff: writing it anew is the deliberate step of every change of the interface, a new
# function (with its line in debian/*.symbols) as well as an incompatible change (with a new
# SONAME); see README.md.
abi-baseline: build
	+cmake --build $(BUILD_DIR) --target abi_baseline

# The suite under ThreadSanitizer.
tsan:
	$(MAKE) test WINDOWS_SUITE=no BUILD_DIR=build-tsan CMAKE_FLAGS="$(CLANG_FLAGS) -DQUORLIN_SANITIZE=thread"

# The suite under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test WINDOWS_SUITE=no BUILD_DIR=build-asan CMAKE_FLAGS="$(CLANG_FLAGS) -DQUORLIN_SANITIZE=address"

# The DLL (build-windows/bin/quorlin.dll) and the Windows test programs.
windows:
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
	  -DQUORLIN_WERROR=$(WERROR)
	+cmake --build $(WINDOWS_BUILD_DIR) $(BUILD_JOBS)

windows-test: windows
	tests/wine_ctest.sh $(WINDOWS_BUILD_DIR) -j $(WINDOWS_TEST_JOBS)

# Release packages: the Debian source package and binary packages (debian/, built by
# dpkg-buildpackage with debhelper, apart from $(BUILD_DIR) and without the test suite) in
# $(BUILD_DIR)/packages/, and $(WINDOWS_BUILD_DIR)/packages/quorlin-<version>-win32.zip with its
# symbols zip beside it; dist/build_in_fresh_root.sh $(BUILD_DIR)/packages builds the source
# package again in a fresh Debian root and compares.
package:
	dist/build_debs.sh $(BUILD_DIR)/packages $(JOBS)

# The npm package, $(BUILD_DIR)/packages/quorlin-<version>.tgz, where npm is installed.
package: package-node
package-node:
	@if command -v npm >/dev/null; then mkdir -p $(BUILD_DIR)/packages && \
	  cd node && npm pack --pack-destination $(abspath $(BUILD_DIR))/packages; \
	else echo "make package: npm not found, the npm package is left out"; fi

windows-package: windows
	cd $(WINDOWS_BUILD_DIR) && cpack -G ZIP

# The library against a bare floor server, about a minute; the results go into
# docs/performance.md and docs/performance.png.
bench: build
	bench/run.sh $(BUILD_DIR)

# The Python LogHandler beside the standard library's handlers, with the defaults users get:
# a steady load, hosts that decline or take 5 ms a record, a burst, forked children, the exit
# (about 5 minutes); the results go to $(BUILD_DIR)/bench-results/python.md (docs/python.md and
# docs/performance.md have the figures, from `taskset -c 6-14 make bench-python`).
bench-python: build
	python3 bench/python/logging_bench.py --build $(BUILD_DIR)

# A quick run of the benchmark (a few hundred requests per scenario) that proves it works.
bench-short: build
	bench/run.sh $(BUILD_DIR) --short

# The Node.js transports with their defaults, beside winston's File and Stream transports and
# pino/file, and against a declining, a slow and a healthy host, a burst, a cluster and an HTTP
# server (about two minutes, within the CPUs it is started on); the table goes to
# $(BUILD_DIR)/bench-results/node.md (docs/node.md has the figures).
bench-node: build
	node/bench/run.sh $(BUILD_DIR)

# The collector (quorlin-host --store) against quorlin-host --json on the same load, its store's
# size and quorlin-query over a million messages: about two minutes; the figures go into
# docs/collector.md and docs/performance.md by hand. BENCH_COLLECTOR_FLAGS=--short: a quick check.
bench-collector: build
	$(BUILD_DIR)/bench/quorlin-bench-collector $(BUILD_DIR)/tools --out $(BUILD_DIR)/bench-collector.md \
	  $(BENCH_COLLECTOR_FLAGS)

# Each fuzz harness for FUZZ_SECONDS from its seed corpus; any finding fails.
FUZZ_SECONDS ?= 30
fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# A long campaign: the frame reader for FUZZ_LONG_RUNS executions (about 6 minutes), then the
# live server for FUZZ_LONG_SECONDS; docs/reliability.md has the figures.
FUZZ_LONG_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 300
fuzz-long: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_LONG_RUNS)

fuzz-build:
	cmake -S . -B build-fuzz $(CLANG_FLAGS) -DQUORLIN_SANITIZE=address -DQUORLIN_BUILD_TESTS=OFF \
	  -DQUORLIN_BUILD_FUZZERS=ON -DQUORLIN_WERROR=$(WERROR)
	+cmake --build build-fuzz $(BUILD_JOBS) --target frame_reader_fuzzer live_server_fuzzer

clean:
	rm -rf build build-*
