# The receive check of a keyed node.
pulsefold_fuzz_copy(fuzz_files pulsefold_files)
pulsefold_fuzz_copy(fuzz_auth_lib pulsefold_auth)
find_package(Threads REQUIRED)
target_link_libraries(fuzz_auth_lib PUBLIC fuzz_ring fuzz_files PkgConfig::sodium Threads::Threads)
add_executable(fuzz_auth fuzz_auth.cpp)
target_compile_options(fuzz_auth PRIVATE ${PULSEFOLD_FUZZ_FLAGS} -fsanitize=fuzzer)
target_link_options(fuzz_auth PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_auth PRIVATE fuzz_auth_lib fuzz_sim)
