# Microseconds of one button face drawn at 128 pixels (prints its figure; not a test).
add_executable(button_icons_bench bench/button_icons_bench.cpp)
target_link_libraries(button_icons_bench PRIVATE rt_gfx rt_core benchmark::benchmark)
cvn_bench_test(button_icons_bench LAST "^drawButton128/2 +[0-9.]+ us +[0-9.]+ us +[0-9]+ Switch" ARGS --benchmark_min_time=0.01)
