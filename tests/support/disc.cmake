# Writers of test disc images (ISO, CISO, WIA, RVZ), for the disc tests, the fuzz seeds and the disc bench.
add_library(disc_writers STATIC disc_writers.cpp)
target_link_libraries(disc_writers PUBLIC cvn_options PkgConfig::ZSTD test_support)
