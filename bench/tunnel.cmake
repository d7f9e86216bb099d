# Preview tunnels: script and style rewriting rates and the mint round trip through a fake agent.
if(TARGET tunnel)
  add_executable(tunnel_load ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_load.cpp)
  target_link_libraries(tunnel_load PRIVATE tunnel)
  set_target_properties(tunnel_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
# Whole previews: downloads, uploads, small requests, events and websockets through relay and agent.
if(TARGET tunnel)
  add_executable(tunnel_proxy_load ${CMAKE_CURRENT_SOURCE_DIR}/tunnel_proxy_load.cpp)
  target_link_libraries(tunnel_proxy_load PRIVATE tunnel)
  set_target_properties(tunnel_proxy_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
