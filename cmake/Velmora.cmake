# Helpers that keep each folder's CMakeLists.txt a short declaration.

set(VELMORA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# GCC 12 reports -Wrestrict inside libstdc++'s inlined std::string
# concatenation (a literal + a string, replace of a short text) once it
# inlines deeply, as the Release build does: false positives of that compiler
# in the library's own headers (GCC bugs 105329 and 105651), which later
# compilers no longer give. Silenced for GCC 12 only; other compilers keep it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMORA_WARNINGS -Wno-restrict)
endif()
# clang checks the lock annotations of util/mutex.h: a member marked as
# guarded by a mutex touched without it, a lock not released.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VELMORA_WARNINGS -Wthread-safety)
endif()
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()

if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build gives every library libFuzzer's coverage instrumentation, so
# the fuzzers are guided by the code under test and not only by their own.
if(VELMORA_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Every target sees the sources' root, so headers are included by subsystem:
# #include "filesystem/path.h".
set(VELMORA_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

function(velmora_apply_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VELMORA_WARNINGS}>)
endfunction()

# velmora_add_folders(<folder>...): adds each named folder of the current
# directory, in the order given. A named folder without its CMakeLists.txt
# stops the configuration (add_subdirectory does), and so does a folder here
# that the list leaves out: no folder drops out of the build, and its tests
# with it, without a word.
macro(velmora_add_folders)
  _velmora_check_folder_list(${ARGN})
  foreach(_velmora_folder ${ARGN})
    add_subdirectory(${_velmora_folder})
  endforeach()
endmacro()

function(_velmora_check_folder_list)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${entry} AND NOT entry MATCHES "^\\."
       AND NOT entry IN_LIST ARGN)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${entry} is not in the folder list of "
                          "${CMAKE_CURRENT_LIST_FILE}: name it there, or it is never built")
    endif()
  endforeach()
endfunction()

# velmora_library(NAME <subsystem> SOURCES ... [DEPS ...])
# Creates the static library velmora_<subsystem> (alias velmora::<subsystem>).
function(velmora_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target velmora_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(velmora::${ARG_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${VELMORA_SOURCE_ROOT})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  velmora_apply_warnings(${target})
endfunction()

# velmora_program(NAME <program> SOURCES ... [DEPS ...])
# An executable in build/bin.
function(velmora_program)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  velmora_apply_warnings(${ARG_NAME})
endfunction()

# velmora_test(NAME <name> SOURCES ... [DEPS ...] [LABEL <label>])
# A GoogleTest executable in build/tests, registered with CTest test by test.
# LABEL gives each of its tests a CTest label (ctest -L <label> runs them):
# "variant" marks the tests whose outcome may depend on the build's settings,
# which scripts/test runs in its extra builds too.
function(velmora_test)
  cmake_parse_arguments(ARG "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${ARG_NAME} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  velmora_apply_warnings(${ARG_NAME})
  set(properties ENVIRONMENT "VELMORA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# velmora_bench(NAME <name> SOURCES ... [DEPS ...])
# A benchmark program in build/bench; never part of the test run.
function(velmora_bench)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  set_target_properties(${ARG_NAME} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  velmora_apply_warnings(${ARG_NAME})
endfunction()

# velmora_fuzzer(NAME <name> SOURCES ... [DEPS ...])
# A libFuzzer target build/fuzz/<name>_fuzzer (clang only), part of the
# velmora_fuzzers target; its seed corpus lives in fuzz/corpus/<name>/.
function(velmora_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target ${ARG_NAME}_fuzzer)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  velmora_apply_warnings(${target})
  add_dependencies(velmora_fuzzers ${target})
endfunction()
