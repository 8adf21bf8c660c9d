# Builds the Windows zip with CPack into WORK_DIR and checks its list of files against the list
# in windows_zip.txt: the DLLs, their import libraries and .def files, the headers,
# quorlin-send.exe, the CMake files and the docs. Inputs: BUILD_DIR, WORK_DIR, VERSION.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(zip ${WORK_DIR}/quorlin-${VERSION}-win32.zip)
if(failed OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
string(REGEX MATCHALL "[^\n]+" entries "${listing}")
set(files "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "/$")  # directories aside
    string(REGEX REPLACE "^quorlin-${VERSION}-win32/" "" file "${entry}")
    list(APPEND files "${file}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/../abi/expect_names.cmake)
quorlin_expect_names("files of the zip" "${files}" ${CMAKE_CURRENT_LIST_DIR}/windows_zip.txt)
