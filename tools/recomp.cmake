# The translator of guest executables into C++ (used by cmake/Recomp.cmake at build time).
add_executable(recomp recomp/recomp.cpp recomp/image.cpp recomp/regcache.cpp ${PROJECT_SOURCE_DIR}/rt/interp_disasm.cpp)
target_link_libraries(recomp PRIVATE cvn_options)
