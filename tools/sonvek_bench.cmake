# Voice blocks rendered per millisecond by the sound DSP emulation (prints its figures; not a test).
add_executable(sonvek_bench bench/sonvek_bench.cpp)
target_link_libraries(sonvek_bench PRIVATE rt_core rt_hw benchmark::benchmark)
cvn_bench_test(sonvek_bench LAST "^adpcm/64 +[0-9.]+ [mun]?s +[0-9.]+ [mun]?s +[0-9]+" ARGS --benchmark_min_time=0.001)
