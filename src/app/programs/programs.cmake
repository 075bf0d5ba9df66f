# Each program's main, one file each (included from src/app, so the programs are built there).
set(programs ${CMAKE_CURRENT_LIST_DIR})

# pulsefold-sim: a whole ring on a virtual LAN, in virtual time.
add_executable(pulsefold-sim ${programs}/pulsefold_sim.cpp)
target_link_libraries(pulsefold-sim PRIVATE pulsefold_sim pulsefold_version)
install(TARGETS pulsefold-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(PULSEFOLD_QT)
  # pulsefold: the desktop program, one node with its windows and tray icon.
  add_executable(pulsefold ${programs}/pulsefold.cpp)
  target_link_libraries(pulsefold PRIVATE pulsefold_desktop_run pulsefold_platform)
  install(TARGETS pulsefold RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # pulsefold-node: the node without a display, for hosts without a desktop.
  add_executable(pulsefold-node ${programs}/pulsefold_node.cpp)
  target_link_libraries(pulsefold-node PRIVATE pulsefold_service_run)
  install(TARGETS pulsefold-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # pulsefold-settings: the window that writes Pulsefold.cfg, the ring key and the login entry.
  add_executable(pulsefold-settings ${programs}/pulsefold_settings.cpp)
  target_link_libraries(pulsefold-settings PRIVATE pulsefold_settings pulsefold_cli
    pulsefold_config_dir pulsefold_folders)
  install(TARGETS pulsefold-settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
