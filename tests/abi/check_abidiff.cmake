# Compares the ABI of a shared library, as abidw reads it from the library's DWARF (a build with
# -g), with the stored baseline BASELINE, and fails on any change that abidiff reports, showing
# the report. With UPDATE=ON it writes the baseline instead: the deliberate step of
# `make abi-baseline`, for every change of the interface: a new function as well as an
# incompatible change, which takes a new SONAME. Inputs: ABIDW, ABIDIFF, LIBRARY,
# HEADERS (the public headers' folder), BASELINE, WORK_DIR, UPDATE.
include(${CMAKE_CURRENT_LIST_DIR}/../package/run.cmake)
get_filename_component(name ${BASELINE} NAME)
set(current ${WORK_DIR}/${name})
file(MAKE_DIRECTORY ${WORK_DIR})
# The public interface only, without the build's paths, so that any checkout writes the same file.
run("abidw ${LIBRARY}" ${ABIDW} --headers-dir ${HEADERS} --drop-private-types
  --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs
  --type-id-style hash --out-file ${current} ${LIBRARY})
file(READ ${current} abi)
get_filename_component(source ${HEADERS} DIRECTORY)
string(REPLACE "path='${source}/" "path='" abi "${abi}")
file(WRITE ${current} "${abi}")
if(NOT abi MATCHES "<function-decl ")
  message(FATAL_ERROR "abidw found no function declarations in ${LIBRARY}: it was built without "
    "debug information (-g), which the comparison needs")
endif()

if(UPDATE)
  file(COPY_FILE ${current} ${BASELINE})
  message(STATUS "wrote ${BASELINE}")
  return()
endif()
execute_process(COMMAND ${ABIDIFF} ${BASELINE} ${current}
  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "abidiff reports a change of ${name} (status ${status}):\n${report}${errors}\n"
    "A change made on purpose (a new function; an incompatible one only with a new SONAME) "
    "writes the stored ABI anew with `make abi-baseline`, committed with the change.")
endif()
message(STATUS "abidiff: ${name} is as stored")
