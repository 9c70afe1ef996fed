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
# On Windows: OnyxPlayer.exe, a window (GUI) program with the WebView2 window, its
# manifest, icon and version block, and the per-user installer beside it.
if(WIN32 AND TARGET onyx_shell_win)
  set_target_properties(onyxplayer PROPERTIES OUTPUT_NAME OnyxPlayer WIN32_EXECUTABLE ON)
  target_sources(onyxplayer PRIVATE ${PROJECT_SOURCE_DIR}/packaging/windows/OnyxPlayer.rc)
  target_link_libraries(onyxplayer PRIVATE onyx_shell_win)
  target_compile_definitions(onyxplayer PRIVATE ONYX_HAVE_WIN_WINDOW=1)
  if(ONYX_BUILD_TESTS AND TARGET onyx_resources_check)
    add_test(NAME win.resources COMMAND onyx_resources_check $<TARGET_FILE:onyxplayer>)
  endif()
  find_program(ONYX_MAKENSIS makensis)
  if(ONYX_MAKENSIS)
    set(installer ${CMAKE_BINARY_DIR}/OnyxPlayer-Setup.exe)
    file(GLOB packaging_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/*)
    add_custom_command(OUTPUT ${installer}
                       COMMAND ${ONYX_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DEXE=$<TARGET_FILE:onyxplayer>
                               -DOUTFILE=${installer} installer.nsi
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/windows
                       DEPENDS onyxplayer ${packaging_files}
                       COMMENT "Building the installer")
    # Users get the optimised program (./dev windows-release): a debug tree makes its
    # installer only when asked (--target onyx_installer).
    if(CMAKE_BUILD_TYPE STREQUAL "Release")
      add_custom_target(onyx_installer ALL DEPENDS ${installer})
    else()
      add_custom_target(onyx_installer DEPENDS ${installer})
    endif()
  endif()
endif()
install(TARGETS onyxplayer RUNTIME DESTINATION bin)

# The process suites run the program itself.
if(TARGET onyx_integration_tests)
  # ONYX_WINE_RUN: how the same suites run OnyxPlayer.exe under Wine when ONYX_PLAYER_EXE
  # names it.
  target_compile_definitions(onyx_integration_tests PRIVATE ONYX_PLAYER_BIN="$<TARGET_FILE:onyxplayer>"
                             ONYX_WINE_RUN="${PROJECT_SOURCE_DIR}/cmake/wine-run.sh")
  add_dependencies(onyx_integration_tests onyxplayer)
endif()
