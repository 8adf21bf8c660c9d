# The imported targets of the Windows package, quorlin::quorlin and quorlin::client, for every
# configuration: the DLLs in bin/, and the import library of the consumer's toolchain family.
# MSVC, clang-cl and clang for an MSVC target link lib/quorlin.lib and lib/quorlin-client.lib
# (lld-link and link.exe in their /safeseh mode take no GNU import library); mingw-w64 links
# lib/libquorlin.dll.a and lib/libquorlin-client.dll.a.
get_filename_component(_quorlin_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
  set(_quorlin_implib_pattern "lib/@NAME@.lib")
else()
  set(_quorlin_implib_pattern "lib/lib@NAME@.dll.a")
endif()
foreach(_quorlin_pair quorlin:quorlin client:quorlin-client)
  string(REPLACE ":" ";" _quorlin_pair ${_quorlin_pair})
  list(GET _quorlin_pair 0 _quorlin_target)
  list(GET _quorlin_pair 1 _quorlin_name)
  string(REPLACE "@NAME@" ${_quorlin_name} _quorlin_implib ${_quorlin_implib_pattern})
  if(NOT EXISTS "${_quorlin_prefix}/${_quorlin_implib}")
    set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
    set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
      "the import library ${_quorlin_prefix}/${_quorlin_implib} is missing")
    return()
  endif()
  if(NOT TARGET quorlin::${_quorlin_target})
    add_library(quorlin::${_quorlin_target} SHARED IMPORTED)
    set_target_properties(quorlin::${_quorlin_target} PROPERTIES
      IMPORTED_LOCATION "${_quorlin_prefix}/bin/${_quorlin_name}.dll"
      IMPORTED_IMPLIB "${_quorlin_prefix}/${_quorlin_implib}"
      INTERFACE_INCLUDE_DIRECTORIES "${_quorlin_prefix}/include")
  endif()
endforeach()
unset(_quorlin_prefix)
unset(_quorlin_implib_pattern)
unset(_quorlin_implib)
unset(_quorlin_pair)
unset(_quorlin_target)
unset(_quorlin_name)
