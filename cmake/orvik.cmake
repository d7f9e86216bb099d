# With ORVIK_UBSAN: UBSan on a target of one of ORVIK_UBSAN_FOLDERS.
function(orvik_ubsan_target name)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${rel}")
  if(ORVIK_UBSAN AND folder IN_LIST ORVIK_UBSAN_FOLDERS)
    target_compile_options(${name} PRIVATE ${ORVIK_UBSAN_FLAGS})
  endif()
endfunction()

# orvik_ubsan_sources(<files…>): with ORVIK_UBSAN, UBSan on these files (coroutine-free parsers
# in a network folder); orvik_no_ubsan_sources(<files…>): none on these (the network files of
# an instrumented folder).
function(orvik_ubsan_sources)
  if(ORVIK_UBSAN)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${ORVIK_UBSAN_FLAGS}")
  endif()
endfunction()
function(orvik_no_ubsan_sources)
  if(ORVIK_UBSAN)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
  endif()
endfunction()

# orvik_library(<name> [UNITY] SOURCES <files…> DEPS <targets…>)
# One static library per folder; non-network libraries build as unity batches.
function(orvik_library name)
  cmake_parse_arguments(A "UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    orvik_ubsan_target(${name})
  endif()
endfunction()

# orvik_test(<name> SOURCES <files…> DEPS <targets…>)
# One GoogleTest binary per folder, built as unity batches, run by ctest.
function(orvik_test name)
  if(NOT ORVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  orvik_ubsan_target(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${A_LABELS}" TIMEOUT 1200
    ENVIRONMENT "ORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVIK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# orvik_fuzz(<name> SOURCES <files…> DEPS <targets…> CORPUS <folder> [MUTATIONS <n>])
option(ORVIK_AFL "build the fuzz targets for scripts/fuzz-long (afl++ instrumentation), without tests" OFF)
# A fuzz target (LLVMFuzzerTestOneInput) linked with base/fuzz_main.cpp; ctest replays its
# corpus and a bounded number of mutations (under the asan preset too).
function(orvik_fuzz name)
  if(NOT ORVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS;MUTATIONS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_MUTATIONS)
    set(A_MUTATIONS 20000)
  endif()
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/base/fuzz_main.cpp)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(ORVIK_UBSAN)
    target_compile_options(${name} PRIVATE ${ORVIK_UBSAN_FLAGS})
  endif()
  if(ORVIK_AFL)
    # Long runs with afl-fuzz (scripts/fuzz-long): the corpus folder is written beside the
    # build for the script to find.
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.corpus "${A_CORPUS}")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name} --mutations ${A_MUTATIONS} ${A_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 1200)
endfunction()
