# `cmake --install` puts the library, its header, a CMake package and a pkg-config file into
# the prefix, the client library with the same, the two tools with their manual pages, the
# licence and the docs beside them. Nothing used only by the tests is installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# ABI policy: the ABI of both libraries is stable within a SONAME. libquorlin.so.0 and
# libquorlin-client.so.0 keep every exported function with its declaration, and struct layout,
# for as long as they are called so; a release that removes or changes one takes the next
# SONAME (and the next major version). tests/abi/ holds the stored interface that the suite
# checks the libraries and headers against.
set(QUORLIN_SOVERSION 0)
set_target_properties(quorlin quorlin_client_shared PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${QUORLIN_SOVERSION})

set(QUORLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorlin)

install(TARGETS quorlin quorlin_client_shared EXPORT quorlinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The archives, for programs that link the libraries in: `pkg-config --static` names what they
# need besides (the C++ runtime and threads); the CMake package gives the shared libraries.
if(NOT WIN32)
  install(TARGETS quorlin_static quorlin_client_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/quorlin.h ${PROJECT_SOURCE_DIR}/include/quorlin-client.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # The Windows package picks the import library of the consumer's toolchain (MSVC's .lib or
  # mingw-w64's .dll.a) for every configuration, which a generated export file cannot.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/quorlinTargets-windows.cmake
    DESTINATION ${QUORLIN_CMAKE_DIR} RENAME quorlinTargets.cmake)
else()
  install(EXPORT quorlinTargets NAMESPACE quorlin:: DESTINATION ${QUORLIN_CMAKE_DIR})
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorlinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorlinConfig.cmake INSTALL_DESTINATION ${QUORLIN_CMAKE_DIR})
# Any version with the same SONAME serves a consumer that asked for an older one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorlinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorlinConfig.cmake
  ${PROJECT_BINARY_DIR}/quorlinConfigVersion.cmake DESTINATION ${QUORLIN_CMAKE_DIR})

if(NOT WIN32)
  # The file finds the prefix from its own place, so that any install prefix works; a build for
  # the system prefix (/usr, as the Debian packages) writes it literally, so that pkg-config
  # knows the system directories and leaves them out of the flags.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr")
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
  # For linkers that take a .def file rather than an import library.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/quorlin.def ${PROJECT_SOURCE_DIR}/cmake/quorlin-client.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The tools, each with its manual page made from its --help and --version by help2man; a new
# tool is one more quorlin_install_tool line (and dist/man/TOOL.h2m, the page's own sections).
# They find the library in the prefix's library directory, through an rpath unless that is a
# directory the loader searches anyway; cmake/ManPage.cmake runs them in the build tree with the
# libraries' folders named, so that a build without build-tree rpaths (the Debian packages')
# makes the pages too. The tools' guide, docs/collector.md, goes to QUORLIN_TOOLS_DOCDIR (the
# docs' folder unless set: the Debian packages give quorlin-tools' own).
find_program(QUORLIN_HELP2MAN help2man)
set(QUORLIN_TOOLS_DOCDIR ${CMAKE_INSTALL_DOCDIR} CACHE STRING "Where the tools' guide goes")
if(IS_ABSOLUTE "${QUORLIN_TOOLS_DOCDIR}")
  set(QUORLIN_TOOLS_FULL_DOCDIR ${QUORLIN_TOOLS_DOCDIR})
else()
  set(QUORLIN_TOOLS_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${QUORLIN_TOOLS_DOCDIR})
endif()
function(quorlin_install_tool tool description)
  if(NOT TARGET ${tool})
    return()
  endif()
  if(NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(QUORLIN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    set(include ${PROJECT_SOURCE_DIR}/dist/man/${tool}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:${tool}> -DNAME=${description}
        -DINCLUDE=${include} -DGUIDES=${QUORLIN_TOOLS_FULL_DOCDIR} -DHELP2MAN=${QUORLIN_HELP2MAN}
        -DWORK_DIR=${PROJECT_BINARY_DIR}/man/${tool} -DOUTPUT=${page}
        -DLIBRARY_PATH=$<TARGET_FILE_DIR:quorlin>:$<TARGET_FILE_DIR:quorlin_client_shared>
        -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${tool} ${include} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake VERBATIM)
    add_custom_target(${tool}-man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()
quorlin_install_tool(quorlin-host "run a quorlin log server and print every message")
quorlin_install_tool(quorlin-send "send messages to a quorlin log server")
quorlin_install_tool(quorlin-query "read back the messages a quorlin-host store keeps")

# The licence and the docs of an installed copy: the user's documents, whose links point at
# each other, with a README about the installed files (on Windows, the zip's README.txt).
set(QUORLIN_USER_DOCS ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/client.md
  ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/python.md)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/NOTICES-windows.txt DESTINATION . RENAME NOTICES.txt)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/dist/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${QUORLIN_USER_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/collector.md ${PROJECT_SOURCE_DIR}/docs/collector-live-view.png
    DESTINATION ${QUORLIN_TOOLS_DOCDIR})

  # Section 3 pages of both libraries, with a page of each function's name that leads to them.
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog QUORLIN_RELEASE_LINE REGEX "^ -- "
    LIMIT_COUNT 1)
  string(REGEX MATCH "[0-9]+ [A-Z][a-z]+ [0-9]+" QUORLIN_RELEASE_DAY "${QUORLIN_RELEASE_LINE}")
  set(QUORLIN_DOCS ${CMAKE_INSTALL_FULL_DOCDIR})
  foreach(pair quorlin:launchLogServer,shutdownLogServer,getLogServerPort,getLogServerAddr
      quorlin-client:quorlinConnect,quorlinSend,quorlinReceive,quorlinFinish,quorlinClose,quorlinRequest,quorlinStatusText)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 page)
    list(GET pair 1 functions)
    string(REPLACE "," ";" functions ${functions})
    configure_file(${PROJECT_SOURCE_DIR}/dist/man/${page}.3.in ${PROJECT_BINARY_DIR}/man3/${page}.3 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man3/${page}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
    foreach(function IN LISTS functions)
      file(WRITE ${PROJECT_BINARY_DIR}/man3/${function}.3 ".so man3/${page}.3\n")
      install(FILES ${PROJECT_BINARY_DIR}/man3/${function}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
    endforeach()
  endforeach()
endif()
