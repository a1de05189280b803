# Cross-build for Windows x64 with Debian's mingw-w64 (the posix-threads
# compiler, so that std::thread and std::mutex work) and a static runtime:
# the programs need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KALO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KALO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KALO_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs of the build machine.
# The build adds prefixes of its own (scripts/build-windows.sh: GoogleTest and
# nlohmann-json) with -DCMAKE_FIND_ROOT_PATH=...
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${KALO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
