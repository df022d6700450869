# End to end: our own guest programs (tests/guest/e2e.cmake) booted from synthetic discs by the program's start-up,
# all guest code interpreted but the OS hooks, the context hooks and the scheduler of e2e_testrel.cpp.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  add_executable(corvane_e2e_testrel "${PROJECT_SOURCE_DIR}/rt/main.cpp" e2e_testrel.cpp)
  set_target_properties(corvane_e2e_testrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" ENABLE_EXPORTS ON)
  target_link_libraries(corvane_e2e_testrel PRIVATE rt_core rt_generated rt_hw rt_gfx rt_input rt_game rt_menu
                        rt_mods rt_services)
  target_compile_definitions(corvane_e2e_testrel PRIVATE CVN_VERSION="${PROJECT_VERSION}")

  cvn_test(e2e_run_test SOURCES e2e_run_test.cpp LIBS disc_writers test_support LABELS e2e TIMEOUT 300)
  target_compile_definitions(e2e_run_test PRIVATE
    CVN_E2E_TESTREL="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${PROJECT_BINARY_DIR}/tests/guest")
  add_dependencies(e2e_run_test corvane_e2e_testrel guest_e2e_threads guest_e2e_dvd guest_e2e_vi guest_e2e_gx)
endif()
