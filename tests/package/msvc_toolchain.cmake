# clang for 32-bit Windows' MSVC target with lld-link, standing in for cl and link: the
# toolchain of the MSVC CMake consumer. CLANG names the compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER ${CLANG})
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
# Without an MSVC runtime to link, CMake's test program cannot link: the consumer brings its own.
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
