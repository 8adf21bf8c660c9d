# Windows builds: the DLL is quorlin.dll, and every program lands next to it so that Windows
# finds it when they load it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_SHARED_LIBRARY_PREFIX "")

# Programs built here run under Wine in a prefix of this build's own, quietly and without the
# .NET and HTML engine installers that a new prefix would otherwise offer.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(QUORLIN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${QUORLIN_WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

# The same sources link to the same bytes: no link time in the PE header. The build id, in the
# PE debug directory, ties each shipped binary to its unstripped copy in the symbols zip.
add_link_options(-Wl,--no-insert-timestamp -Wl,--build-id)
