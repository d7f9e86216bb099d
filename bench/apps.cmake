# The chat surface reader on the scan path, beside the classifier alone.
if(TARGET apps)
  add_executable(chat_bench ${CMAKE_CURRENT_SOURCE_DIR}/chat.bench.cpp)
  target_link_libraries(chat_bench PRIVATE apps benchmark::benchmark)
  target_include_directories(chat_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(chat_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The transcript reader on a long conversation and the history page answer.
if(TARGET apps)
  add_executable(transcript_bench ${CMAKE_CURRENT_SOURCE_DIR}/transcript.bench.cpp)
  target_link_libraries(transcript_bench PRIVATE apps benchmark::benchmark)
  target_include_directories(transcript_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(transcript_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The Antigravity pane reader on a large window, beside the classifier alone.
if(TARGET apps)
  add_executable(gravity_bench ${CMAKE_CURRENT_SOURCE_DIR}/gravity.bench.cpp)
  target_link_libraries(gravity_bench PRIVATE apps benchmark::benchmark)
  target_include_directories(gravity_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(gravity_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The Antigravity catalog: a store read beside bare sqlite3, the cached load, the merge.
if(TARGET apps)
  add_executable(gravity_catalog_bench ${CMAKE_CURRENT_SOURCE_DIR}/gravity_catalog.bench.cpp)
  target_link_libraries(gravity_catalog_bench PRIVATE apps benchmark::benchmark)
  target_include_directories(gravity_catalog_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(gravity_catalog_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The conversation visuals index at its largest and the ring's memory bound.
if(TARGET apps)
  add_executable(visuals_bench ${CMAKE_CURRENT_SOURCE_DIR}/visuals.bench.cpp)
  target_link_libraries(visuals_bench PRIVATE apps benchmark::benchmark)
  target_include_directories(visuals_bench PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(visuals_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
