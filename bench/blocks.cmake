# Text blocks written by the agent and parsed by the relay; patches applied to a large dump.
if(TARGET relay AND TARGET capture)
  add_executable(blocks_bench ${CMAKE_CURRENT_SOURCE_DIR}/blocks.bench.cpp)
  target_link_libraries(blocks_bench PRIVATE relay capture benchmark::benchmark)
  set_target_properties(blocks_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
