# The command line and the stop signals shared by pulsefold and pulsefold-node.
add_library(pulsefold_cli STATIC command_line.cpp stop_signals.cpp)
target_include_directories(pulsefold_cli PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pulsefold_cli PUBLIC Qt6::Core pulsefold_version)
