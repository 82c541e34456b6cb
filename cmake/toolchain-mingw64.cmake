# Cross-compiles for Windows x86-64 with Debian's mingw-w64, POSIX thread model (std::thread and
# std::mutex come from winpthreads, which -static links into the executable).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVALE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVALE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVALE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVALE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NORVALE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables built here run under Wine on this machine.
find_program(NORVALE_WINE wine)
if(NORVALE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVALE_WINE})
endif()

# One self-contained executable: no libstdc++, libgcc or winpthread DLL to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Stack protection for everything compiled for Windows; cmake/windows-deps.cmake hands these flags on
# to nghttp2. The compile flags reach the link line too, where the driver adds mingw's libssp for
# __stack_chk_fail; with -static that is its archive, so no DLL joins the executable.
set(CMAKE_C_FLAGS_INIT "-fstack-protector-strong")
set(CMAKE_CXX_FLAGS_INIT "-fstack-protector-strong")
