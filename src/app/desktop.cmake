# pulsefold: the desktop program, one node with its windows and tray icon.
add_executable(pulsefold desktop_main.cpp)
target_link_libraries(pulsefold PRIVATE pulsefold_ui pulsefold_net_node pulsefold_platform
  pulsefold_desktop_notify pulsefold_cli)
install(TARGETS pulsefold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
