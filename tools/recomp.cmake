# The translator of guest executables into C++ (used by cmake/Recomp.cmake at build time, and by a player on the
# disc image: tools/translate_disc.sh). It reads discs through the runtime's disc image objects alone.
add_executable(recomp recomp/main.cpp recomp/discovery.cpp recomp/groups.cpp recomp/emitter.cpp
               recomp/emit_compares.cpp recomp/emit_integer.cpp recomp/emit_memory.cpp recomp/emit_float.cpp
               recomp/emit_branch.cpp recomp/image.cpp recomp/regcache.cpp recomp/disc_input.cpp
               ${PROJECT_SOURCE_DIR}/rt/interp_disasm.cpp)
target_link_libraries(recomp PRIVATE cvn_options rt_disc_image)
