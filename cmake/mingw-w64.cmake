# Cross-builds for Windows with Debian's MinGW-w64, for the target triplet
# RAVLO_MINGW_TRIPLET set by the toolchain file that includes this one;
# programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${RAVLO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVLO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVLO_MINGW_TRIPLET}-windres)
set(CMAKE_STRIP ${RAVLO_MINGW_TRIPLET}-strip)
set(CMAKE_OBJDUMP ${RAVLO_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVLO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their runtime with them, so Wine needs no MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
