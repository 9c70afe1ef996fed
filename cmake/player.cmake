# The player executable: the application with both shells.
add_executable(onyxplayer ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(onyxplayer PRIVATE onyx_app onyx_shell_browser)
if(TARGET onyx_shell_gtk)
  target_link_libraries(onyxplayer PRIVATE onyx_shell_gtk)
  target_compile_definitions(onyxplayer PRIVATE ONYX_HAVE_GTK=1)
endif()
install(TARGETS onyxplayer RUNTIME DESTINATION bin)
