# Classifier throughput over generated windows.
if(TARGET capture)
  add_executable(classify_bench ${CMAKE_CURRENT_SOURCE_DIR}/classify.bench.cpp)
  target_link_libraries(classify_bench PRIVATE capture benchmark::benchmark)
  set_target_properties(classify_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
