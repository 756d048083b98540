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
# A static library of one subsystem; includes are written from src/.
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tarvo_warnings(${name})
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
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# tarvo_bench(<name> SOURCES ... [DEPS ...])
function(tarvo_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  tarvo_warnings(${name})
endfunction()

# tarvo_fuzz(<name> SOURCES ... [DEPS ...]): a libFuzzer target; its seed corpus,
# when there is one, is fuzz/corpus/<name>/.
function(tarvo_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tarvo_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_TARGETS ${name})
endfunction()
