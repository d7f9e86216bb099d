# Agent pushes against a relay on loopback: change-to-stream latency and bytes on the wire.
if(TARGET agent AND TARGET relay)
  add_executable(push_load ${CMAKE_CURRENT_SOURCE_DIR}/push_load.cpp)
  target_link_libraries(push_load PRIVATE agent relay)
  set_target_properties(push_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
