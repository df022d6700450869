# Milliseconds to open a folder of 2,000 entries holding 250 disc images in five formats (prints its figure; not a
# test).
add_executable(browser_bench bench/browser_bench.cpp)
target_link_libraries(browser_bench PRIVATE rt_menu rt_core rt_gfx rt_input disc_writers)
cvn_bench_test(browser_bench LAST "^browser: open of [0-9]+ entries with [0-9]+ disc images: [0-9.]+ ms$")
