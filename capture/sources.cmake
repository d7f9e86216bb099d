# The accessibility source, the dump replay source and the source interface.
target_sources(capture PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ax_act.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ax_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/browser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_claude.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_labels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_question.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_selection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_stop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dump_driver.cpp)

if(TARGET capture_test)
  target_sources(capture_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/ax_act_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ax_driver_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/browser_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_claude_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_labels_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_question_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_reader_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/chat_selection_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dump_driver_test.cpp)
endif()
