# Microseconds per menu frame with a page of 40 rows, headless (prints its figure; not a test).
add_executable(menu_bench bench/menu_bench.cpp)
target_link_libraries(menu_bench PRIVATE rt_menu rt_core rt_gfx rt_input benchmark::benchmark)
cvn_bench_test(menu_bench LAST "^menuFrame +[0-9.]+ us +[0-9.]+ us +[0-9]+" ARGS --benchmark_min_time=0.01)
