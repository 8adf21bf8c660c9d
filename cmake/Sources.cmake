# The library's sources: the core, and the platform side for the target system.
set(QUORLIN_CORE_SOURCES
  src/server/launch.cpp
  src/server/address.cpp
  src/server/access_settings.cpp
  src/connections/address_blocks.cpp
  src/framing/read_buffer.cpp
  src/framing/read_message.cpp
  src/framing/send_reply.cpp
  src/connections/serve.cpp
  src/connections/accept_loop.cpp
  src/connections/channel.cpp
  src/platform/heap.cpp)

if(WIN32)
  set(QUORLIN_PLATFORM_SOURCES
    src/platform/win/sockets.cpp
    src/platform/win/system.cpp
    src/platform/win/wake_up.cpp)
  set(QUORLIN_PLATFORM_LIBS wsock32)
else()
  set(QUORLIN_PLATFORM_SOURCES
    src/platform/posix/sockets.cpp
    src/platform/posix/system.cpp
    src/platform/posix/wake_up.cpp)
  set(QUORLIN_PLATFORM_LIBS Threads::Threads)
endif()

list(TRANSFORM QUORLIN_CORE_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
list(TRANSFORM QUORLIN_PLATFORM_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
set(QUORLIN_SOURCES ${QUORLIN_CORE_SOURCES} ${QUORLIN_PLATFORM_SOURCES})

# What every build of the library shares: its headers, no exceptions or RTTI, the platform.
function(quorlin_core_settings target)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QUORLIN_WARNINGS} -fno-exceptions -fno-rtti)
  target_link_libraries(${target} PRIVATE ${QUORLIN_PLATFORM_LIBS})
endfunction()

# Only the four exported functions leave the shared library.
function(quorlin_export_only_api target)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/quorlin.def)
    target_compile_definitions(${target} PRIVATE QUORLIN_BUILDING_DLL)
  else()
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/quorlin.map)
    if(NOT QUORLIN_SANITIZE)  # sanitizer runtimes come with the executable, not the library
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/quorlin.map)
  endif()
endfunction()
