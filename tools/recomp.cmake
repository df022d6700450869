# The translator of guest executables into C++ (used by cmake/Recomp.cmake at build time, and by a player on the
# disc image: tools/translate_disc.sh). It reads discs through the runtime's disc image objects alone.
add_executable(recomp recomp/recomp.cpp recomp/image.cpp recomp/regcache.cpp recomp/disc_input.cpp
               ${PROJECT_SOURCE_DIR}/rt/interp_disasm.cpp)
target_link_libraries(recomp PRIVATE cvn_options rt_disc_image)
