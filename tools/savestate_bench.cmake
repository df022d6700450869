# Save and load times of a full state, in ms (prints its figures; not a test).
add_executable(savestate_bench bench/savestate_bench.cpp)
target_link_libraries(savestate_bench PRIVATE rt_core)
# The smoke test keeps its states and key in a folder of its own in the build tree.
set(_savestate_dir "${CMAKE_CURRENT_BINARY_DIR}/savestate_bench_runs")
cvn_bench_test(savestate_bench SEEN "save state: save [0-9.]+ ms"
               LAST "^first save of 2 fresh processes: game paused .*: (met|NOT MET)$"
               ENV "CVN_STATE_DIR=${_savestate_dir}" "DOVRIK_DATA=${_savestate_dir}")
