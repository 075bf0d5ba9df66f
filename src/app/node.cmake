# What makes pulsefold-node a service: the service unit (node_service.h) and its outputs.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(Threads REQUIRED)
add_library(pulsefold_service STATIC node_service.cpp journal.cpp service_notify.cpp
  event_commands.cpp ring_metrics.cpp file_writer.cpp service_outputs.cpp)
target_include_directories(pulsefold_service PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pulsefold_service PUBLIC pulsefold_ring pulsefold_auth pulsefold_version
  Qt6::Core Threads::Threads PRIVATE pulsefold_cli pulsefold_files PkgConfig::SYSTEMD)

# The node's key file and the key the service gets from systemd.
add_library(pulsefold_node_key STATIC node_key.cpp)
target_include_directories(pulsefold_node_key PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pulsefold_node_key PUBLIC pulsefold_auth)

# pulsefold-node: the node without a display, for hosts without a desktop.
add_executable(pulsefold-node node_main.cpp)
target_link_libraries(pulsefold-node PRIVATE pulsefold_net_node pulsefold_cli pulsefold_service
  pulsefold_node_key)
install(TARGETS pulsefold-node RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
