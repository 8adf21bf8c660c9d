# The Windows zip through CPack, of what `cmake --install` puts into a prefix
# (`make windows-package`), with the DLLs' version resources and MSVC import libraries. The Debian packages are debian/'s (`make package`).
if(NOT WIN32)
  return()
endif()
# Each DLL and quorlin-send.exe carries a version resource (product, version, licence), compiled by windres.
enable_language(RC)
function(quorlin_version_resource target name description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(QUORLIN_RC_FILE ${name}.exe)
    set(QUORLIN_RC_FILETYPE VFT_APP)
  else()
    set(QUORLIN_RC_FILE ${name}.dll)
    set(QUORLIN_RC_FILETYPE VFT_DLL)
  endif()
  set(QUORLIN_RC_NAME ${name})
  set(QUORLIN_RC_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${name}.rc)
endfunction()
quorlin_version_resource(quorlin quorlin "quorlin log servers")
quorlin_version_resource(quorlin_client_shared quorlin-client "quorlin client")
quorlin_version_resource(quorlin-send quorlin-send "send messages to a quorlin log server")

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
set(CPACK_STRIP_FILES OFF)  # cmake/PackZip.cmake strips them, keeping the symbols

# The zip's dates are the release's, that of debian/changelog's last entry (or SOURCE_DATE_EPOCH
# when it is set), so that the same tree gives the same zip wherever and whenever it is built.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QUORLIN_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog QUORLIN_RELEASE_LINE REGEX "^ -- " LIMIT_COUNT 1)
  string(REGEX REPLACE "^ -- .*>  " "" QUORLIN_RELEASE_DATE "${QUORLIN_RELEASE_LINE}")
  execute_process(COMMAND date -u -d "${QUORLIN_RELEASE_DATE}" +%s
    OUTPUT_VARIABLE QUORLIN_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT QUORLIN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cannot read the release date of debian/changelog: ${QUORLIN_RELEASE_LINE}")
  endif()
endif()
set(CPACK_QUORLIN_SOURCE_DATE_EPOCH ${QUORLIN_SOURCE_DATE_EPOCH})
# cmake/PackZip.cmake strips the binaries, keeps their unstripped copies for the symbols zip
# (quorlin-<version>-win32-symbols.zip beside the zip) and dates everything.
set(CPACK_QUORLIN_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackZip.cmake)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME quorlin-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
