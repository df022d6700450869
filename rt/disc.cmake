# The disc image formats (ISO/GCM, CISO, WIA/RVZ) as objects of their own, so that tools and tests of the
# formats need not link the whole runtime; the runtime core carries the same objects under its disc reader.
add_library(rt_disc_image OBJECT disc_image.cpp disc_format.cpp disc_ciso.cpp disc_rvz.cpp disc_junk.cpp)
target_link_libraries(rt_disc_image PUBLIC cvn_options PkgConfig::ZSTD)
target_sources(rt_core PRIVATE $<TARGET_OBJECTS:rt_disc_image>)
