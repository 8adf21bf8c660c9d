# Installs the build into a fresh prefix and checks it as its users meet it
# (check_consumers.sh). Inputs: BUILD_DIR, WORK_DIR, SOURCE_DIR (the consumers), LIBDIR,
# C_COMPILER, C_FLAGS (the sanitizer flags of the build, if any).
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file share/doc/quorlin/README.md share/doc/quorlin/LICENSE share/doc/quorlin/api.md)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
run("checking the installed copy" ${CMAKE_CURRENT_LIST_DIR}/check_consumers.sh ${prefix}
  ${LIBDIR} ${WORK_DIR}/consumers ${SOURCE_DIR} ${C_COMPILER} "${C_FLAGS}")
message(STATUS "${output}")
