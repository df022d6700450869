# Read throughput of every disc image format next to a plain read (prints MB/s; not a test).
add_executable(disc_bench disc_bench.cpp)
target_link_libraries(disc_bench PRIVATE rt_disc_image disc_writers test_support)
target_compile_definitions(disc_bench PRIVATE CVN_DISC_DATA="${PROJECT_SOURCE_DIR}/tests/rt/data")
