# Load driver of commits (view saves, logins) beside pushes, against a relay on loopback.
if(TARGET views)
  add_executable(commit_load ${CMAKE_CURRENT_SOURCE_DIR}/commit_load.cpp)
  target_link_libraries(commit_load PRIVATE views relay)
  set_target_properties(commit_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
