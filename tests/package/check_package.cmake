# Installs the build into a fresh prefix (or takes PREFIX, a tree installed already, such as an
# unpacked package) and builds consumers against it twice: with CMake's find_package(quorlin)
# and with pkg-config. Inputs: BUILD_DIR, WORK_DIR, SOURCE_DIR, C_COMPILER, C_FLAGS (the
# sanitizer flags of the build, if any), SOVERSION, and optionally PREFIX.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

if(NOT PREFIX)
  set(PREFIX ${WORK_DIR}/prefix)
  file(REMOVE_RECURSE ${WORK_DIR})
  run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
endif()

foreach(file include/quorlin.h include/quorlin-client.h lib/pkgconfig/quorlin.pc
    lib/pkgconfig/quorlin-client.pc lib/cmake/quorlin/quorlinConfig.cmake
    lib/cmake/quorlin/quorlinConfigVersion.cmake bin/quorlin-host bin/quorlin-send
    share/doc/quorlin/README.md share/doc/quorlin/client.md)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(library quorlin quorlin-client)
  set(soname lib${library}.so.${SOVERSION})
  if(NOT EXISTS ${PREFIX}/lib/lib${library}.so OR NOT EXISTS ${PREFIX}/lib/${soname})
    message(FATAL_ERROR "not installed: lib${library}.so with ${soname}")
  endif()
  run("reading the SONAME of lib${library}.so" objdump -p ${PREFIX}/lib/lib${library}.so)
  if(NOT output MATCHES "SONAME +${soname}\n")
    message(FATAL_ERROR "the SONAME of the installed lib${library}.so is not ${soname}:\n${output}")
  endif()
endforeach()
run("running the installed quorlin-send" ${PREFIX}/bin/quorlin-send --help)

# Found by CMake.
run("configuring the consumers" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}")
run("building the consumers" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
foreach(consumer consumer client_consumer)
  run("running ${consumer} built with CMake" ${WORK_DIR}/cmake-build/${consumer})
  message(STATUS "find_package: ${output}")
endforeach()

# Found by pkg-config. The libraries' directory is outside the loader's search path: the server
# consumer finds it through LD_LIBRARY_PATH, the client consumer through an rpath.
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for this test (apt-get install pkg-config)")
endif()
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs quorlin)
separate_arguments(flags UNIX_COMMAND "${output} ${C_FLAGS}")
run("compiling the consumer with pkg-config's flags" ${C_COMPILER} ${SOURCE_DIR}/consumer.c
  -o ${WORK_DIR}/consumer-pc ${flags})
run("running the consumer built with pkg-config"
  ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${PREFIX}/lib ${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config: ${output}")

run("pkg-config" ${PKG_CONFIG} --cflags --libs quorlin-client quorlin)
separate_arguments(flags UNIX_COMMAND "${output} ${C_FLAGS}")
run("pkg-config" ${PKG_CONFIG} --variable=libdir quorlin-client)
string(STRIP "${output}" libdir)
run("compiling the client consumer with pkg-config's flags" ${C_COMPILER}
  ${SOURCE_DIR}/client_consumer.c -o ${WORK_DIR}/client-consumer-pc ${flags} -Wl,-rpath,${libdir})
run("running the client consumer built with pkg-config" ${WORK_DIR}/client-consumer-pc)
message(STATUS "pkg-config: ${output}")
