# Microseconds of the overlay pass per game frame with every overlay shown, headless (prints its figure; not a test).
add_executable(overlay_bench bench/overlay_bench.cpp)
target_link_libraries(overlay_bench PRIVATE rt_menu rt_core rt_gfx rt_input benchmark::benchmark)
cvn_bench_test(overlay_bench LAST "^overlayPass +[0-9.]+ us +[0-9.]+ us +[0-9]+" ARGS --benchmark_min_time=0.01)
