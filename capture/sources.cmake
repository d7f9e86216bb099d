# The accessibility source, the dump replay source and the source interface.
target_sources(capture PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/ax_act.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ax_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/browser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/chat_hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dump_driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window_picture.cpp)

if(TARGET capture_test)
  target_sources(capture_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/ax_act_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ax_driver_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/browser_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/dump_driver_test.cpp)
endif()
