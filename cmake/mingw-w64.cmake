# Cross-builds for Windows with Debian's MinGW-w64, for the target triplet
# RAVLO_MINGW_TRIPLET and the Wine architecture RAVLO_WINEARCH set by the
# toolchain file that includes this one; programs run under Wine.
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
# Each build tree runs its programs in a Wine prefix of its own, of its own
# width, made by its build (cmake/WineTests.cmake): builds of both widths and
# other users of Wine on the machine never share a prefix or a wineserver.
# Wine's own messages are off, as a program's standard error is tested.
set(RAVLO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(RAVLO_WINE_ENVIRONMENT WINEPREFIX=${RAVLO_WINEPREFIX} WINEARCH=${RAVLO_WINEARCH} WINEDEBUG=-all
                           WINEDLLOVERRIDES=mscoree,mshtml=)
set(CMAKE_CROSSCOMPILING_EMULATOR env ${RAVLO_WINE_ENVIRONMENT} wine)
