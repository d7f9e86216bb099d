# The network half of base: router, gzip, queue and shared HTTP types build in unity batches;
# the files that instantiate Asio/Beast operations build one by one.
list(APPEND BASE_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/bounded_queue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gzip.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/router.cpp
)
list(APPEND BASE_CORE_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/gzip_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/router_test.cpp
)
list(APPEND BASE_NET_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/any_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_server.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_handshake.cpp
)
list(APPEND BASE_NET_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/bounded_queue_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_server_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_client_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/websocket_test.cpp
)
