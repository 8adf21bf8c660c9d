# Installs the build into a fresh prefix and builds a consumer against it twice: with CMake's
# find_package(quorlin) and with pkg-config. Inputs: BUILD_DIR, WORK_DIR, SOURCE_DIR, C_COMPILER,
# C_FLAGS (the sanitizer flags of the build, if any), SONAME.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/quorlin.h lib/libquorlin.so lib/${SONAME} lib/pkgconfig/quorlin.pc
    lib/cmake/quorlin/quorlinConfig.cmake lib/cmake/quorlin/quorlinConfigVersion.cmake
    bin/quorlin-host bin/quorlin-send)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
run("reading the library's SONAME" objdump -p ${prefix}/lib/libquorlin.so)
if(NOT output MATCHES "SONAME +${SONAME}\n")
  message(FATAL_ERROR "the installed library's SONAME is not ${SONAME}:\n${output}")
endif()

# Found by CMake.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run("running the consumer built with CMake" ${WORK_DIR}/cmake-build/consumer)
message(STATUS "find_package: ${output}")

# Found by pkg-config.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for this test (apt-get install pkg-config)")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs quorlin)
separate_arguments(flags UNIX_COMMAND "${output} ${C_FLAGS}")
run("compiling the consumer with pkg-config's flags" ${C_COMPILER} ${SOURCE_DIR}/consumer.c
  -o ${WORK_DIR}/consumer-pc ${flags})
run("running the consumer built with pkg-config"
  ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config: ${output}")
