# Load driver of device jobs and fetches through the agent link against a relay on loopback.
if(TARGET relay)
  add_executable(jobs_load ${CMAKE_CURRENT_SOURCE_DIR}/jobs_load.cpp)
  target_link_libraries(jobs_load PRIVATE relay)
  set_target_properties(jobs_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
