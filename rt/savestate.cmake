# Save states show their outcome through the graphics bridge's toast, which calls back into the core.
target_link_libraries(rt_core PUBLIC rt_gfx)
