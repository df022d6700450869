# gx_shader_bench: specialised GX shaders of the shader corpus written per second (text only) and shader modules
# created per second on lavapipe, one full-screen draw of the costliest sixteen-stage configuration against the
# cheapest, and the uber program's compile time and draws against the specialised program's, for developers
# (build/tools/gx_shader_bench, or the run_gx_shader_bench target).
add_executable(gx_shader_bench gx_shader_bench/main.cpp)
target_link_libraries(gx_shader_bench PRIVATE kiln_gx kiln_webgpu gx_shader_corpus)
add_custom_target(run_gx_shader_bench COMMAND gx_shader_bench USES_TERMINAL)
