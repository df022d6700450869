# Save and load times of a full state, in ms (prints its figures; not a test).
add_executable(savestate_bench bench/savestate_bench.cpp)
target_link_libraries(savestate_bench PRIVATE rt_core)
