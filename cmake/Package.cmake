# The Windows zip through CPack, of what `cmake --install` puts into a prefix
# (`make windows-package`). The Debian packages are debian/'s (`make package`).
if(NOT WIN32)
  return()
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
