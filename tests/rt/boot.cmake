# The disc identity, file list, levels and boot; the OS library hooks.
cvn_test(boot_test SOURCES boot_test.cpp LIBS rt_core disc_writers LABELS boot)
cvn_test(os_hooks_test SOURCES os_hooks_test.cpp LIBS rt_core LABELS boot)

# The program booting our own guest programs from synthetic discs of every format, all of it interpreted: the
# program's start-up linked with a test release that binds only the OS hooks.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  add_executable(corvane_interp_testrel "${PROJECT_SOURCE_DIR}/rt/main.cpp" boot_testrel.cpp)
  set_target_properties(corvane_interp_testrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" ENABLE_EXPORTS ON)
  target_link_libraries(corvane_interp_testrel PRIVATE rt_core rt_generated rt_hw rt_gfx rt_input rt_game rt_menu
                        rt_mods rt_services)
  target_compile_definitions(corvane_interp_testrel PRIVATE CVN_VERSION="${PROJECT_VERSION}")

  cvn_test(boot_run_test SOURCES boot_run_test.cpp LIBS disc_writers test_support LABELS boot TIMEOUT 300)
  target_compile_definitions(boot_run_test PRIVATE
    CVN_TESTREL="$<TARGET_FILE:corvane_interp_testrel>"
    CVN_PROGRAM="$<TARGET_FILE:corvane>"
    CVN_GUEST_DIR="${PROJECT_BINARY_DIR}/tests/guest")
  add_dependencies(boot_run_test corvane_interp_testrel corvane guest_boot_hello guest_boot_halt)
endif()
