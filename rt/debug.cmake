# The per-retrace hook polls the controllers itself without graphics; input calls back into the core.
target_link_libraries(rt_core PUBLIC rt_input)
