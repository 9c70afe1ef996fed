# The player executable: the application with both shells. The window shell is a module
# loaded at run time (src/shell/gtk), which resolves the program's own symbols against
# this executable: hence the exported symbols, and the whole core and page libraries
# linked in even where the executable itself does not call every part of them.
add_executable(onyxplayer ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(onyxplayer PRIVATE onyx_app onyx_shell_browser)
if(TARGET onyxplayer_gtk)
  set_target_properties(onyxplayer PROPERTIES ENABLE_EXPORTS ON)
  target_link_options(onyxplayer PRIVATE "LINKER:--whole-archive" $<TARGET_FILE:onyx_core>
                      $<TARGET_FILE:onyx_assets> "LINKER:--no-whole-archive")
  target_link_libraries(onyxplayer PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(onyxplayer PRIVATE ONYX_HAVE_GTK=1)
  add_dependencies(onyxplayer onyxplayer_gtk)
endif()
install(TARGETS onyxplayer RUNTIME DESTINATION bin)
