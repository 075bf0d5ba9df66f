# pulsefold-node: the node without a display, for hosts without a desktop.
add_executable(pulsefold-node node_main.cpp)
target_link_libraries(pulsefold-node PRIVATE pulsefold_net)
install(TARGETS pulsefold-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
