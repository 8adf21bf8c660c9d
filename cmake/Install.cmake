# `cmake --install` puts the library, its header, a CMake package and a pkg-config file into
# the prefix, the client library with the same, the two tools and the docs beside them. Nothing used only by the tests is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared library carries its ABI version in its name: libquorlin.so.0 on Linux.
set_target_properties(quorlin quorlin_client_shared PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

set(QUORLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorlin)

install(TARGETS quorlin quorlin_client_shared EXPORT quorlinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorlin.h ${PROJECT_SOURCE_DIR}/include/quorlin-client.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT quorlinTargets NAMESPACE quorlin:: DESTINATION ${QUORLIN_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorlinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorlinConfig.cmake INSTALL_DESTINATION ${QUORLIN_CMAKE_DIR})
# 0.x releases promise nothing across minor versions; from 1.0 on, the major version decides.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlinConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorlinConfig.cmake
  ${PROJECT_BINARY_DIR}/quorlinConfigVersion.cmake DESTINATION ${QUORLIN_CMAKE_DIR})

if(NOT WIN32)
  # The file finds the prefix from its own place, so that any install prefix works.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QUORLIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH QUORLIN_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" QUORLIN_PC_UP "${QUORLIN_PC_UP}")
    set(QUORLIN_PC_PREFIX "\${pcfiledir}/${QUORLIN_PC_UP}")
  endif()
  foreach(pc quorlin quorlin-client)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endforeach()
else()
  # For linkers that take a .def file rather than the import library: `lib /def:quorlin.def`.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/quorlin.def ${PROJECT_SOURCE_DIR}/cmake/quorlin-client.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The tools find the library in the prefix's library directory.
if(NOT WIN32)
  set_target_properties(quorlin-host quorlin-send PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS quorlin-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS quorlin-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
