# The Claude Code source: a scan over 200 session logs, unchanged and with one log growing.
if(TARGET sources)
  add_executable(claude_scan_load ${CMAKE_CURRENT_SOURCE_DIR}/claude_scan_load.cpp)
  target_link_libraries(claude_scan_load PRIVATE sources)
  set_target_properties(claude_scan_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
