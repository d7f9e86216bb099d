# The agent child's output reader and stop.
if(TARGET kelvane_core)
  add_executable(agent_output_load ${CMAKE_CURRENT_SOURCE_DIR}/agent_output_load.cpp)
  target_link_libraries(agent_output_load PRIVATE kelvane_core)
  set_target_properties(agent_output_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
