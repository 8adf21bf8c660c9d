# Builds the Windows zip and its symbols zip with CPack into WORK_DIR, twice (the same bytes),
# and checks its list of files against the list in windows_zip.txt (the licence and notices, the
# README, the DLLs, their import libraries and .def files, the headers, quorlin-send.exe, the
# CMake files and the docs), the symbols zip's copies and their build ids, the DLLs' version
# resources, the MSVC import libraries' symbols, a program linked with them by lld-link, run
# under the emulator, and CMake projects of both toolchain families that find the package. Inputs:
# BUILD_DIR, WORK_DIR, VERSION, ABI_DIR, LLVM_NM, CLANG, LLD_LINK, DLLTOOL, OBJDUMP,
# MINGW_TOOLCHAIN, EMULATOR (its words separated by |).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(zip ${WORK_DIR}/quorlin-${VERSION}-win32.zip)
if(failed OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack failed:\n${out}\n${err}")
endif()
# The same zip again, packed later in another time zone: the same bytes, every date in it the
# release's.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=Pacific/Kiritimati
  cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/again
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "cpack failed the second time:\n${out}\n${err}")
endif()
foreach(name quorlin-${VERSION}-win32.zip quorlin-${VERSION}-win32-symbols.zip)
  file(SHA256 ${WORK_DIR}/${name} first)
  file(SHA256 ${WORK_DIR}/again/${name} second)
  if(NOT first STREQUAL second)
    message(FATAL_ERROR "${name} packed again differs (diffoscope shows how)")
  endif()
endforeach()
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

# The symbols zip: an unstripped copy of each binary with its DWARF, tied to the shipped one by
# the same build id in the PE debug directory and named in its .gnu_debuglink.
set(symbols ${WORK_DIR}/symbols)
file(MAKE_DIRECTORY ${symbols})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/quorlin-${VERSION}-win32-symbols.zip
  WORKING_DIRECTORY ${symbols} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack the symbols zip")
endif()
set(symbols ${symbols}/quorlin-${VERSION}-win32-symbols)
file(GLOB_RECURSE debug_files RELATIVE ${symbols} ${symbols}/*)
list(SORT debug_files)
set(expected_debug_files bin/quorlin-client.dll.debug bin/quorlin-send.exe.debug bin/quorlin.dll.debug)
if(NOT debug_files STREQUAL expected_debug_files)
  message(FATAL_ERROR "the symbols zip holds ${debug_files}, not ${expected_debug_files}")
endif()
set(root ${WORK_DIR}/root)
file(MAKE_DIRECTORY ${root})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${root}
  RESULT_VARIABLE failed)
set(root ${root}/quorlin-${VERSION}-win32)
foreach(binary quorlin.dll quorlin-client.dll quorlin-send.exe)
  execute_process(COMMAND ${OBJDUMP} -p ${root}/bin/${binary} OUTPUT_VARIABLE shipped)
  execute_process(COMMAND ${OBJDUMP} -p ${symbols}/bin/${binary}.debug OUTPUT_VARIABLE copy)
  string(REGEX MATCH "RSDS signature [0-9a-f]+" id "${shipped}")
  string(REGEX MATCH "RSDS signature [0-9a-f]+" copy_id "${copy}")
  if(NOT id OR NOT id STREQUAL copy_id)
    message(FATAL_ERROR "${binary} (${id}) and its copy (${copy_id}) carry no same build id")
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${root}/bin/${binary} OUTPUT_VARIABLE sections)
  execute_process(COMMAND ${OBJDUMP} -h ${symbols}/bin/${binary}.debug OUTPUT_VARIABLE copy_sections)
  if(NOT sections MATCHES "\\.gnu_debuglink" OR sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "${binary} is not stripped with a debug link:\n${sections}")
  endif()
  if(NOT copy_sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "${binary}.debug has no DWARF")
  endif()
  message(STATUS "${binary}: ${id}, its DWARF in the symbols zip")
endforeach()
foreach(binary quorlin.dll quorlin-client.dll quorlin-send.exe)
  execute_process(COMMAND strings -el ${root}/bin/${binary} OUTPUT_VARIABLE texts)
  if(NOT texts MATCHES "ProductVersion\n${VERSION}\n" OR NOT texts MATCHES "MIT licence"
      OR NOT texts MATCHES "OriginalFilename\n${binary}\n")
    message(FATAL_ERROR "${binary} has no version resource with ${VERSION} and the licence")
  endif()
endforeach()
if(NOT LLVM_NM OR NOT CLANG OR NOT LLD_LINK OR NOT DLLTOOL)
  message(FATAL_ERROR "the MSVC import libraries' check needs llvm-nm, llvm-dlltool, clang and "
    "lld-link (apt-get install llvm lld clang)")
endif()
foreach(pair quorlin:exports.txt quorlin-client:client_exports.txt)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 library)
  list(GET pair 1 list)
  execute_process(COMMAND ${LLVM_NM} ${root}/lib/${library}.lib OUTPUT_VARIABLE table)
  string(REGEX MATCHALL "__imp__[A-Za-z]+" imports "${table}")
  string(REPLACE "__imp__" "" imports "${imports}")
  quorlin_expect_names("imports of ${library}.lib" "${imports}" ${ABI_DIR}/${list})
endforeach()

# A program built with the MSVC target's tools and these libraries, run beside the DLLs: with
# the natural packing, and with /Zp1 and /Zp2 (clang's -fpack-struct=1 and =2, as clang-cl
# passes them), whose handler must read the message as the DLL lays it out.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)
set(out ${WORK_DIR}/msvc)
file(MAKE_DIRECTORY ${out})
run("kernel32.lib" ${DLLTOOL} -m i386 -k -d ${CMAKE_CURRENT_LIST_DIR}/msvc_system.def
  -l ${out}/kernel32.lib)
run("msvcrt.lib" ${DLLTOOL} -m i386 -d ${CMAKE_CURRENT_LIST_DIR}/msvc_crt.def -l ${out}/msvcrt.lib)
file(COPY ${root}/bin/quorlin.dll ${root}/bin/quorlin-client.dll DESTINATION ${out})
string(REPLACE "|" ";" emulator "${EMULATOR}")
foreach(packing natural 1 2)
  set(program ${out}/msvc_consumer_${packing})
  set(packing_flag "")
  if(NOT packing STREQUAL "natural")
    set(packing_flag -fpack-struct=${packing})
  endif()
  run("compiling the MSVC consumer (packing ${packing})" ${CLANG} --target=i686-pc-windows-msvc
    -ffreestanding -fno-stack-protector -fno-builtin -O2 -Wall -Wextra -Werror ${packing_flag}
    -I ${root}/include -c ${CMAKE_CURRENT_LIST_DIR}/msvc_consumer.c -o ${program}.obj)
  run("linking the MSVC consumer" ${LLD_LINK} /nologo /entry:start /subsystem:console
    /nodefaultlib /safeseh /out:${program}.exe ${program}.obj ${root}/lib/quorlin.lib
    ${root}/lib/quorlin-client.lib ${out}/kernel32.lib ${out}/msvcrt.lib)
  run("running the MSVC consumer (packing ${packing})" ${emulator} ${program}.exe)
  if(NOT output MATCHES "msvc consumer ok")
    message(FATAL_ERROR "the MSVC consumer (packing ${packing}) said: ${output}")
  endif()
  message(STATUS "packing ${packing}: ${output}")
endforeach()

# The CMake package, found by CMake projects of either toolchain family and any configuration:
# an MSVC-family one (clang for the MSVC target, lld-link with /safeseh) links quorlin.lib and
# quorlin-client.lib, a mingw-w64 one libquorlin.dll.a; each program runs beside the DLLs.
foreach(family msvc mingw)
  foreach(config Debug Release)
    set(project ${WORK_DIR}/cmake-${family}-${config})
    if(family STREQUAL "msvc")
      set(arguments -S ${CMAKE_CURRENT_LIST_DIR}/msvc_cmake_consumer
        -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/msvc_toolchain.cmake -DCLANG=${CLANG}
        -DSYSTEM_LIB_DIR=${out})
      set(program msvc_consumer.exe)
      set(import_libraries "lib/quorlin.lib" "lib/quorlin-client.lib")
      set(expected "msvc consumer ok")
    else()
      set(arguments -S ${CMAKE_CURRENT_LIST_DIR}/consumer -DCMAKE_TOOLCHAIN_FILE=${MINGW_TOOLCHAIN})
      set(program consumer.exe)
      set(import_libraries "lib/libquorlin.dll.a")
      set(expected "consumer ok")
    endif()
    run("configuring the ${family} CMake consumer (${config})" ${CMAKE_COMMAND} ${arguments}
      -B ${project} -DCMAKE_BUILD_TYPE=${config} -DCMAKE_PREFIX_PATH=${root})
    run("building the ${family} CMake consumer (${config})" ${CMAKE_COMMAND} --build ${project})
    # The link command, with its response files.
    file(GLOB_RECURSE link_files ${project}/CMakeFiles/link.txt ${project}/CMakeFiles/*.rsp)
    set(link "")
    foreach(file IN LISTS link_files)
      file(READ ${file} text)
      string(APPEND link "${text}")
    endforeach()
    foreach(library IN LISTS import_libraries)
      string(FIND "${link}" "${root}/${library}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "the ${family} CMake consumer (${config}) does not link "
          "${library}:\n${link}")
      endif()
    endforeach()
    file(COPY ${root}/bin/quorlin.dll ${root}/bin/quorlin-client.dll DESTINATION ${project})
    run("running the ${family} CMake consumer (${config})" ${emulator} ${project}/${program})
    if(NOT output MATCHES "${expected}")
      message(FATAL_ERROR "the ${family} CMake consumer (${config}) said: ${output}")
    endif()
    message(STATUS "CMake consumer, ${family}, ${config}: ${output}")
  endforeach()
endforeach()
