# Shared part of the MinGW-w64 toolchain files; SELFPATCH_MINGW_TRIPLE is set
# by the including file.
#
# The "-win32" compilers (Win32 threads) are preferred: the applier uses no
# threads, and they leave out the winpthread runtime, so the program imports
# nothing but system DLLs even without -static. The plain names are the
# fallback (on Debian they point at whichever variant is installed).
find_program(CMAKE_CXX_COMPILER NAMES ${SELFPATCH_MINGW_TRIPLE}-g++-win32 ${SELFPATCH_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${SELFPATCH_MINGW_TRIPLE}-gcc-win32 ${SELFPATCH_MINGW_TRIPLE}-gcc)
find_program(SELFPATCH_WINDRES NAMES ${SELFPATCH_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_RC_COMPILER ${SELFPATCH_WINDRES})

set(CMAKE_FIND_ROOT_PATH /usr/${SELFPATCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)  # build-time helpers run on the host
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7 and later: SetFileInformationByHandle and CNG are there.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
# One self-contained file: the C++ runtime and libgcc go into the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
