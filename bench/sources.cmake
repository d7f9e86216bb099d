# The shared-folder source: the first page of a folder listing against ls -lU; a thumbnail batch
# against one conversion, and the search walk against find -iname.
if(TARGET sources)
  add_executable(files_ls_load ${CMAKE_CURRENT_SOURCE_DIR}/files_ls_load.cpp)
  target_link_libraries(files_ls_load PRIVATE sources)
  set_target_properties(files_ls_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_executable(files_previews_load ${CMAKE_CURRENT_SOURCE_DIR}/files_previews_load.cpp)
  target_link_libraries(files_previews_load PRIVATE sources)
  set_target_properties(files_previews_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  if(TARGET sips)
    add_dependencies(files_previews_load sips qlmanage mdls)
  endif()
endif()
