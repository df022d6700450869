# gx_shader_bench: specialised GX shaders written per second (text only) and shader modules created per second on
# lavapipe, for developers (build/tools/gx_shader_bench, or the run_gx_shader_bench target).
add_executable(gx_shader_bench gx_shader_bench/main.cpp)
target_link_libraries(gx_shader_bench PRIVATE kiln_gx kiln_webgpu)
add_custom_target(run_gx_shader_bench COMMAND gx_shader_bench USES_TERMINAL)
