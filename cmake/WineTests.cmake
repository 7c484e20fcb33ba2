# The Wine the tests of a Windows cross-build run under (cmake/mingw-w64.cmake
# sets RAVLO_WINE_ENVIRONMENT and the emulator): the build tree's own Wine
# prefix, made by the build, and one wineserver kept running for the whole
# test run. Included at the end of tests/CMakeLists.txt, once every test is
# added.
#
# A wineserver that the first program starts, and that stops with the
# prefix's services a few seconds after the last one, costs those seconds at
# every start, holds the standard streams of the program that started it open
# until it stops (a test reading them waits for it), and races the next
# program, which may reach a server that is stopping ("wine client error:
# recvmsg: Connection reset by peer").
if(NOT RAVLO_WINE_ENVIRONMENT)
    return()
endif()

set(RAVLO_WINE env ${RAVLO_WINE_ENVIRONMENT})
# Made beside the compiling, where Wine is installed: the DLL builds without
# it. Wine writes the registry when its server stops: the prefix is whole
# once the server has.
find_program(RAVLO_WINEBOOT wineboot)
if(RAVLO_WINEBOOT)
    add_custom_command(OUTPUT ${RAVLO_WINEPREFIX}/system.reg
        COMMAND ${RAVLO_WINE} wineboot --init
        COMMAND ${RAVLO_WINE} wineserver --wait
        COMMENT "Making the tests' Wine prefix ${RAVLO_WINEPREFIX}"
        VERBATIM)
    add_custom_target(ravlo_wineprefix ALL DEPENDS ${RAVLO_WINEPREFIX}/system.reg)
endif()

get_directory_property(wine_tests TESTS)
# Started after stopping any server a program or an interrupted run left, so
# that the one running is this persistent one; it stops by itself a minute
# after the last program if the run is cut short. wineboot then starts the
# prefix's services, which also run on: their standard streams, like the
# server's, must not be a test's, or ctest would wait for them to close.
set(start_wineserver [[
"$@" wineserver --kill 2>/dev/null
"$@" wineserver --persistent=60 </dev/null >/dev/null 2>&1 && exec "$@" wine wineboot </dev/null >/dev/null 2>&1
]])
add_test(NAME wineserver_start COMMAND sh -c ${start_wineserver} sh ${RAVLO_WINE})
# A server already gone has nothing to stop.
add_test(NAME wineserver_stop COMMAND sh -c [["$@" wineserver --kill || true]] sh ${RAVLO_WINE})
set_tests_properties(wineserver_start PROPERTIES FIXTURES_SETUP wineserver)
set_tests_properties(wineserver_stop PROPERTIES FIXTURES_CLEANUP wineserver)
set_tests_properties(${wine_tests} PROPERTIES FIXTURES_REQUIRED wineserver)
