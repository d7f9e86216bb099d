# Logins and commits of a relay that holds many accounts.
if(TARGET relay)
  add_executable(accounts_bench ${CMAKE_CURRENT_SOURCE_DIR}/accounts.bench.cpp)
  target_link_libraries(accounts_bench PRIVATE relay benchmark::benchmark)
  set_target_properties(accounts_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
