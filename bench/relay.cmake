# Load driver of the relay's client streams against a relay on loopback.
if(TARGET relay)
  add_executable(stream_load ${CMAKE_CURRENT_SOURCE_DIR}/stream_load.cpp)
  target_link_libraries(stream_load PRIVATE relay)
  set_target_properties(stream_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
