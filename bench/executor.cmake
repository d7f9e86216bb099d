# Action round trip through a relay on loopback, the agent's executor and the stand-in probe.
# Then a chat reply on a recorded Codex window through the chat readers and chat steps.
if(TARGET agent AND TARGET relay AND TARGET probe AND TARGET apps)
  add_executable(act_load ${CMAKE_CURRENT_SOURCE_DIR}/act_load.cpp ${PROJECT_SOURCE_DIR}/capture/dump_outline.cpp)
  target_link_libraries(act_load PRIVATE agent relay apps)
  target_compile_definitions(act_load PRIVATE ORVIK_BENCH_PROBE="$<TARGET_FILE:probe>"
                             ORVIK_BENCH_SOURCE="${PROJECT_SOURCE_DIR}")
  add_dependencies(act_load probe)
  set_target_properties(act_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
