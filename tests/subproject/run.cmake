# Configures the host project in this folder with CLI11 and nlohmann-json out
# of CMake's reach, builds it and checks its results on the samples.
#
# cmake -DRAVLO_SOURCE_DIR=... -DBINARY_DIR=... [-DTOOLCHAIN_FILE=...]
#       [-DEMULATOR=wine] [-DEXECUTABLE_SUFFIX=.exe] -P run.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${output}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

set(configure_options)
if(TOOLCHAIN_FILE)
    list(APPEND configure_options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
# From scratch, so that nothing an earlier run made is taken for this one's.
file(REMOVE_RECURSE ${BINARY_DIR})
# Neither a package search nor a header search finds the tool's libraries.
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${BINARY_DIR} -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DRAVLO_SOURCE_DIR=${RAVLO_SOURCE_DIR} -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON "-DCMAKE_IGNORE_PATH=/usr/include\;/usr/local/include"
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON ${configure_options})
run(${CMAKE_COMMAND} --build ${BINARY_DIR})
# ravlo's tool, tests and packaging are its own build's, not the host's.
foreach(unwanted IN ITEMS bin/ravlo-check${EXECUTABLE_SUFFIX} bin/ravlo_unit_tests${EXECUTABLE_SUFFIX} CPackConfig.cmake)
    if(EXISTS ${BINARY_DIR}/${unwanted})
        message(FATAL_ERROR "the host's build made ${unwanted}")
    endif()
endforeach()

file(STRINGS ${RAVLO_SOURCE_DIR}/tests/data/expected.txt lines REGEX "^[^#]")
set(samples)
set(expected)
foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ ]+) (-?[0-9]+)$" matched "${line}")
    list(APPEND samples ${RAVLO_SOURCE_DIR}/tests/data/samples/${CMAKE_MATCH_1})
    list(APPEND expected ${CMAKE_MATCH_2})
endforeach()
list(LENGTH samples count)
if(count EQUAL 0)
    message(FATAL_ERROR "no samples in expected.txt")
endif()
run(${EMULATOR} ${BINARY_DIR}/bin/consumer${EXECUTABLE_SUFFIX} ${samples})
string(REPLACE "\r" "" output "${output}")
string(REGEX REPLACE "\n$" "" output "${output}")
string(REPLACE "\n" ";" results "${output}")
if(NOT results STREQUAL expected)
    message(FATAL_ERROR "the host gave ${results} for ${samples}, not ${expected}")
endif()
message(STATUS "ravlo as a subproject: built without the tool's libraries; the host agrees on ${count} samples")
