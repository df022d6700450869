# Guest-to-screen latency and frames per second of the picture scene on lavapipe (prints its figures; not a
# test): the interpreted test release with the bench's timing hook, run in a window of an Xvfb server of its own.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  add_executable(corvane_picture_bench "${PROJECT_SOURCE_DIR}/rt/main.cpp"
                 "${PROJECT_SOURCE_DIR}/tests/rt/e2e_testrel.cpp" bench/picture_bench_hook.cpp)
  set_target_properties(corvane_picture_bench PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(corvane_picture_bench PRIVATE rt_core rt_generated rt_hw rt_gfx rt_input rt_game rt_menu
                        rt_mods rt_services kiln_gfx)
  target_compile_definitions(corvane_picture_bench PRIVATE CVN_VERSION="${PROJECT_VERSION}")

  add_executable(picture_bench bench/picture_bench.cpp)
  set_target_properties(picture_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/bench")
  target_link_libraries(picture_bench PRIVATE disc_writers test_support)
  target_compile_definitions(picture_bench PRIVATE
    CVN_BENCH_PROGRAM="$<TARGET_FILE:corvane_picture_bench>"
    CVN_BENCH_DOL="${CMAKE_BINARY_DIR}/tests/guest/e2e_picture_bench.dol")
  add_dependencies(picture_bench corvane_picture_bench guest_e2e_picture_bench)
  cvn_bench_test(picture_bench GPU SEEN "picture bench: guest-to-screen latency"
                 LAST "^picture bench: [0-9.]+ frames per second of the picture scene over 5 frames")
endif()
