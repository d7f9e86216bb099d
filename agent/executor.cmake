# The job executor: effect checks, the generic action steps, fetch answers, the privacy
# pause and the status and audit lines.
target_sources(agent PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/effect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/executor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fetch_answer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/privacy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/status.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/steps.cpp)

orvik_test(executor_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/effect_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/executor_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fetch_answer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/launcher_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/privacy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/status_test.cpp
    ${PROJECT_SOURCE_DIR}/capture/dump_outline.cpp
  DEPS agent)
if(TARGET executor_test)
  target_compile_definitions(executor_test PRIVATE ORVIK_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVIK_TEST_PROBE_PATH="$<TARGET_FILE:probe>" ORVIK_BIN="$<TARGET_FILE:orvik>")
  add_dependencies(executor_test probe orvik)
endif()
