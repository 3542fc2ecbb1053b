# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread works).
# Everything is linked statically: the .exe needs no MinGW DLLs on the target machine.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZFG_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZFG_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZFG_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZFG_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZFG_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
