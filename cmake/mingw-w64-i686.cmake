# 32-bit Windows (g++-mingw-w64-i686).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(RAVLO_MINGW_TRIPLET i686-w64-mingw32)
set(RAVLO_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
