# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Programs are linked statically (C and C++ runtime included), so they run on
# a Windows machine without extra DLLs. ZFX_WINDOWS_DEPS names a folder of
# libraries built with this same toolchain (GoogleTest for the tests); Wine,
# when installed, runs the test programs on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZFX_MINGW x86_64-w64-mingw32)
find_program(ZFX_MINGW_CXX NAMES ${ZFX_MINGW}-g++-posix ${ZFX_MINGW}-g++ REQUIRED)
find_program(ZFX_MINGW_CC NAMES ${ZFX_MINGW}-gcc-posix ${ZFX_MINGW}-gcc REQUIRED)
set(CMAKE_CXX_COMPILER ${ZFX_MINGW_CXX})
set(CMAKE_C_COMPILER ${ZFX_MINGW_CC})
set(CMAKE_RC_COMPILER ${ZFX_MINGW}-windres)

# The C99 printf family (%zu, %lld), as on the other systems.
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${ZFX_MINGW})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZFX_WINDOWS_DEPS)
if(ZFX_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZFX_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZFX_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZFX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZFX_WINE})
endif()
