# Load driver of live window video through the relay.
if(TARGET media)
  add_executable(video_load ${CMAKE_CURRENT_SOURCE_DIR}/video_load.cpp)
  target_link_libraries(video_load PRIVATE media)
  set_target_properties(video_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
