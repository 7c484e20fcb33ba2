# 64-bit Windows (g++-mingw-w64-x86-64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(RAVLO_MINGW_TRIPLET x86_64-w64-mingw32)
set(RAVLO_WINEARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
