# pulsefold-settings: the window that writes Pulsefold.cfg, the ring key and the login entry.
add_executable(pulsefold-settings settings_main.cpp)
target_link_libraries(pulsefold-settings PRIVATE pulsefold_settings pulsefold_cli)
install(TARGETS pulsefold-settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
