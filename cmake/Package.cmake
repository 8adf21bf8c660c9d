# The Windows zip through CPack, of what `cmake --install` puts into a prefix
# (`make windows-package`), with the DLLs' version resources and MSVC import libraries. The Debian packages are debian/'s (`make package`).
if(NOT WIN32)
  return()
endif()
# Each DLL carries a version resource (product, version, licence), compiled by windres.
enable_language(RC)
function(quorlin_version_resource target name description)
  set(QUORLIN_RC_NAME ${name})
  set(QUORLIN_RC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${name}.rc)
endfunction()
quorlin_version_resource(quorlin quorlin "quorlin log servers")
quorlin_version_resource(quorlin_client_shared quorlin-client "quorlin client")

# MSVC import libraries (quorlin.lib, quorlin-client.lib) from the .def files, by llvm-dlltool.
find_program(QUORLIN_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
if(QUORLIN_DLLTOOL)
  foreach(name quorlin quorlin-client)
    set(def ${PROJECT_SOURCE_DIR}/cmake/${name}.def)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.lib
      COMMAND ${QUORLIN_DLLTOOL} -m i386 -d ${def} -D ${name}.dll -l ${PROJECT_BINARY_DIR}/${name}.lib
      DEPENDS ${def} VERBATIM)
    list(APPEND QUORLIN_MSVC_LIBS ${PROJECT_BINARY_DIR}/${name}.lib)
  endforeach()
  add_custom_target(msvc_import_libraries ALL DEPENDS ${QUORLIN_MSVC_LIBS})
  install(FILES ${QUORLIN_MSVC_LIBS} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  message(WARNING "llvm-dlltool not found (apt-get install llvm): the zip has no MSVC import libraries")
endif()

set(CPACK_PACKAGE_NAME quorlin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR quorlin)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Log servers inside the host's process, and a client library for them")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)  # the debug information stays in the build

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME quorlin-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
