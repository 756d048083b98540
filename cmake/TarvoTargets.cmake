# Helpers that give every target of the engine the same flags and layout.
include(GoogleTest)

function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Woverloaded-virtual -Wno-unused-parameter)
  if(TARVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tarvo_library(<name> SOURCES ... [DEPS ...])
# A static library outside the engine's areas (the platform layer, test fixtures).
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarvo_warnings(${name})
endfunction()

# tarvo_area(<subsystem_area> SOURCES ... [USES <areas>...] [DEPS <libraries>...])
# One area of a subsystem as the static library tarvo_<subsystem_area>, built from
# src/<subsystem>/<area>/. USES names the areas below it that its files may include
# (tools/check-includes.py reads these calls); DEPS are outside libraries. A testing
# area (src/<subsystem>/<area>/testing) is declared the same way with a _testing name.
function(tarvo_area name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;DEPS" ${ARGN})
  set(uses)
  foreach(area IN LISTS ARG_USES)
    list(APPEND uses tarvo_${area})
  endforeach()
  if(ARG_SOURCES)
    add_library(tarvo_${name} STATIC ${ARG_SOURCES})
    target_include_directories(tarvo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarvo_${name} PUBLIC ${uses} ${ARG_DEPS})
    tarvo_warnings(tarvo_${name})
  else()
    add_library(tarvo_${name} INTERFACE)
    target_include_directories(tarvo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tarvo_${name} INTERFACE ${uses} ${ARG_DEPS})
  endif()
endfunction()

# tarvo_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# One gtest program, registered with CTest test by test.
function(tarvo_test name)
  if(NOT TARVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tarvo_test_support GTest::gtest_main GTest::gmock)
  tarvo_warnings(${name})
  # Log lines use local time; the tests fix the zone.
  set(properties ENVIRONMENT "TZ=UTC")
  if(ARG_LABELS)
    # gtest discovery expands the property list four times before it writes the
    # test file; a separator escaped for each of them keeps a second label.
    string(REPLACE ";" "\\\\\\\\\\\\\\\;" labels "${ARG_LABELS}")
    list(APPEND properties LABELS "${labels}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# tarvo_bench(<name> SOURCES ... [DEPS ...])
function(tarvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tarvo_warnings(${name})
endfunction()

# tarvo_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target; its seed corpus,
# when there is one, is fuzz/corpus/<name>/.
function(tarvo_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # Every target lands in one folder, whichever subsystem's folder declares it.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  tarvo_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_TARGETS ${name})
endfunction()
