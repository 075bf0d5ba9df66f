# Sealing and checking datagrams of a keyed ring.
add_executable(auth_bench auth_bench.cpp)
target_link_libraries(auth_bench PRIVATE pulsefold_auth benchmark::benchmark_main)
