# gx_bench: decode speed of the GX command stream, for developers (build/tools/gx_bench, or the run_gx_bench target).
add_executable(gx_bench gx_bench/main.cpp)
target_link_libraries(gx_bench PRIVATE kiln_gx)
add_custom_target(run_gx_bench COMMAND gx_bench USES_TERMINAL)
