add_executable(pulsefold-sim ${CMAKE_CURRENT_SOURCE_DIR}/sim_main.cpp)
target_link_libraries(pulsefold-sim PRIVATE pulsefold_sim pulsefold_version)
install(TARGETS pulsefold-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
