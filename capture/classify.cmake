# The classifier and its helpers, plug-in packs, control identities and the scan command.
target_sources(capture PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/actions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/classifier.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pack.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/panels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/projection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rich_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scan_command.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/segments.cpp)

if(TARGET capture_test)
  target_sources(capture_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/actions_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/classifier_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dump_outline.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/pack_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/panels_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/projection_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/rich_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/rows_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/scan_command_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/segments_test.cpp)
endif()
