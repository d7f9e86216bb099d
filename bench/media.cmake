# Load driver of live window video through the relay.
if(TARGET media)
  add_executable(video_load ${CMAKE_CURRENT_SOURCE_DIR}/video_load.cpp)
  target_link_libraries(video_load PRIVATE media)
  set_target_properties(video_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# Dictation: post-correction, corpus, stop-to-final latency and pairs through the relay.
if(TARGET voice_fake)
  add_executable(voice_load ${CMAKE_CURRENT_SOURCE_DIR}/voice_load.cpp)
  target_link_libraries(voice_load PRIVATE voice_fake)
  set_target_properties(voice_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# Codex voice and the dialogue endpoint: tick jitter, Opus encoding, stop to final (WebRTC in a
# private network namespace).
if(TARGET voice_fake AND TARGET fake-codex)
  add_executable(voice_rtc_load ${CMAKE_CURRENT_SOURCE_DIR}/voice_rtc_load.cpp)
  target_link_libraries(voice_rtc_load PRIVATE voice_fake)
  target_compile_definitions(voice_rtc_load PRIVATE ORVIK_NETNS_RUN="${PROJECT_SOURCE_DIR}/scripts/netns-run"
                             FAKE_CODEX_DIR="$<TARGET_FILE_DIR:fake-codex>")
  add_dependencies(voice_rtc_load fake-codex)
  set_target_properties(voice_rtc_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# Images: normalisation of a 12 MP JPEG and staging throughput.
if(TARGET media)
  add_executable(image_load ${CMAKE_CURRENT_SOURCE_DIR}/image_load.cpp)
  target_link_libraries(image_load PRIVATE media)
  set_target_properties(image_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
