# kiln_smoke: brings the graphics layer up and runs frames, for tests and for people (build/tools/kiln_smoke).
add_executable(kiln_smoke kiln_smoke/main.cpp)
target_link_libraries(kiln_smoke PRIVATE kiln_core)
