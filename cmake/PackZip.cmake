# Run by CPack before it packs the Windows zip (CPACK_PRE_BUILD_SCRIPTS), in the folder it is
# about to pack, CPACK_TEMPORARY_DIRECTORY:
# - each DLL and program keeps its unstripped copy, NAME.debug, for the symbols zip beside the
#   zip; the shipped one is stripped and names that copy in its .gnu_debuglink, and both carry
#   the same build id in their PE debug directory; objcopy stamps it with the release's date;
# - every file and folder gets the release's date, CPACK_QUORLIN_SOURCE_DATE_EPOCH, and the zips'
#   DOS dates are written in UTC whatever the builder's time zone.
# Inputs besides CPack's: CPACK_QUORLIN_OBJCOPY.
set(ENV{TZ} UTC0)
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_QUORLIN_SOURCE_DATE_EPOCH})  # objcopy's PE time stamp
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(symbols_zip "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-symbols.zip")
set(symbols "${root}/../symbols/${CPACK_PACKAGE_FILE_NAME}-symbols")
file(REMOVE_RECURSE "${root}/../symbols")
file(GLOB binaries RELATIVE "${root}" "${root}/bin/*.dll" "${root}/bin/*.exe")
list(SORT binaries)
foreach(binary IN LISTS binaries)
  get_filename_component(folder "${symbols}/${binary}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${root}/${binary}" "${symbols}/${binary}.debug")
  execute_process(COMMAND ${CPACK_QUORLIN_OBJCOPY} --strip-all
    "--add-gnu-debuglink=${symbols}/${binary}.debug" "${root}/${binary}"
    RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "cannot strip ${binary}: ${errors}")
  endif()
endforeach()

function(date_entries folder)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${folder}/*")
  foreach(entry IN LISTS entries ITEMS "${folder}")
    execute_process(COMMAND touch -h -d @${CPACK_QUORLIN_SOURCE_DATE_EPOCH} "${entry}"
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot date ${entry}")
    endif()
  endforeach()
endfunction()
date_entries("${root}")
date_entries("${symbols}")

# The symbols zip, its entries in a fixed order with the dates given above.
get_filename_component(parent "${symbols}" DIRECTORY)
file(GLOB_RECURSE entries RELATIVE "${parent}" "${symbols}/*")
list(SORT entries)
file(MAKE_DIRECTORY "${CPACK_PACKAGE_DIRECTORY}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${symbols_zip}" --format=zip -- ${entries}
  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "cannot pack ${symbols_zip}: ${errors}")
endif()
message(STATUS "symbols: ${symbols_zip}")
