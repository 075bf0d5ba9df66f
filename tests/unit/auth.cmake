# The ring key: trailer, replay windows, key files and the endpoint wrappers.
add_executable(auth_tests trailer_test.cpp guard_test.cpp floor_test.cpp key_file_test.cpp
  auth_ports_test.cpp keyed_ring_test.cpp)
target_link_libraries(auth_tests PRIVATE pulsefold_auth pulsefold_sim GTest::gtest_main)
gtest_discover_tests(auth_tests)
