# Builds the .deb with CPack into WORK_DIR, checks its control fields and its list of files,
# unpacks it into a temporary root and checks that tree as an installed prefix
# (check_package.cmake). Inputs: BUILD_DIR, WORK_DIR, VERSION, and those of check_package.cmake.
cmake_minimum_required(VERSION 3.16)  # IN_LIST
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run("cpack" cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb in ${WORK_DIR}, found: ${debs}")
endif()

run("dpkg-deb --field" dpkg-deb --field ${debs} Package Version Depends)
if(NOT output MATCHES "Package: quorlin\nVersion: ${VERSION}\nDepends: [^\n]*libc6")
  message(FATAL_ERROR "unexpected control fields:\n${output}")
endif()

run("dpkg-deb --contents" dpkg-deb --contents ${debs})
message(STATUS "contents:\n${output}")
set(files "")
string(REGEX MATCHALL "\\./usr/[^ \n]+" files "${output}")
foreach(expected
    usr/include/quorlin.h usr/include/quorlin-client.h
    usr/lib/libquorlin.so usr/lib/libquorlin.so.0 usr/lib/libquorlin.so.${VERSION}
    usr/lib/libquorlin-client.so usr/lib/libquorlin-client.so.0
    usr/lib/libquorlin-client.so.${VERSION}
    usr/lib/cmake/quorlin/quorlinConfig.cmake usr/lib/cmake/quorlin/quorlinTargets.cmake
    usr/lib/pkgconfig/quorlin.pc usr/lib/pkgconfig/quorlin-client.pc
    usr/bin/quorlin-host usr/bin/quorlin-send
    usr/share/doc/quorlin/README.md usr/share/doc/quorlin/api.md
    usr/share/doc/quorlin/client.md usr/share/doc/quorlin/python.md)
  if(NOT "./${expected}" IN_LIST files)
    message(FATAL_ERROR "the package lacks ${expected}")
  endif()
endforeach()
foreach(file IN LISTS files)
  if(file MATCHES "gtest|gmock|_test|testing|fuzz|bench")
    message(FATAL_ERROR "the package holds a file of the build's own: ${file}")
  endif()
endforeach()

run("dpkg-deb --extract" dpkg-deb --extract ${debs} ${WORK_DIR}/root)
run("checking the unpacked package" ${CMAKE_COMMAND} -DPREFIX=${WORK_DIR}/root/usr
  -DBUILD_DIR=${BUILD_DIR} -DWORK_DIR=${WORK_DIR}/consumers -DSOURCE_DIR=${SOURCE_DIR}
  -DC_COMPILER=${C_COMPILER} "-DC_FLAGS=${C_FLAGS}" -DSOVERSION=${SOVERSION}
  -P ${CMAKE_CURRENT_LIST_DIR}/check_package.cmake)
message(STATUS "${output}")
