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

# The terminal source on a private tmux server: captures against a bare capture-pane.
if(TARGET sources)
  add_executable(term_load ${CMAKE_CURRENT_SOURCE_DIR}/term_load.cpp)
  target_link_libraries(term_load PRIVATE sources)
  set_target_properties(term_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()

# The built-in terminals' screen emulator against libvterm (when installed) on the same bytes.
if(TARGET sources)
  add_executable(term_screen_load ${CMAKE_CURRENT_SOURCE_DIR}/term_screen_load.cpp)
  target_link_libraries(term_screen_load PRIVATE sources agent)
  target_include_directories(term_screen_load PRIVATE ${PROJECT_SOURCE_DIR})
  pkg_check_modules(VTERM IMPORTED_TARGET vterm)
  if(VTERM_FOUND)
    target_link_libraries(term_screen_load PRIVATE PkgConfig::VTERM)
    target_compile_definitions(term_screen_load PRIVATE ORVIK_HAVE_VTERM)
  endif()
  set_target_properties(term_screen_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
