# Milliseconds to load a texture pack of 20,000 small files (prints its figures; not a test).
add_executable(texture_packs_bench bench/texture_packs_bench.cpp)
target_link_libraries(texture_packs_bench PRIVATE rt_mods rt_core PNG::PNG)
cvn_bench_test(texture_packs_bench LAST "^texture packs: load of [0-9]+ files: [0-9.]+ ms$")
