# pulsefold: the desktop program, one node with its windows and tray icon.
add_executable(pulsefold desktop_main.cpp)
target_link_libraries(pulsefold PRIVATE pulsefold_ui pulsefold_net_node pulsefold_platform
  pulsefold_desktop_notify pulsefold_cli)
install(TARGETS pulsefold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The first run, the settings window and starting again after a change to Pulsefold.cfg.
add_library(pulsefold_desktop_setup STATIC desktop_setup.cpp)
target_include_directories(pulsefold_desktop_setup PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pulsefold_desktop_setup PUBLIC pulsefold_setup pulsefold_ui pulsefold_cli
  pulsefold_settings)
target_link_libraries(pulsefold PRIVATE pulsefold_desktop_setup pulsefold_settings)
