# Commands handed over per second by the gather pipe and command FIFO for large synthetic streams (prints its
# figures; not a test).
add_executable(gx_fifo_bench bench/gx_fifo_bench.cpp)
target_link_libraries(gx_fifo_bench PRIVATE rt_core rt_hw benchmark::benchmark)
cvn_bench_test(gx_fifo_bench SEEN "worst frame of 8: "
               LAST "^commands is GX commands handed to the sink per second" ARGS --benchmark_min_time=0.001)
