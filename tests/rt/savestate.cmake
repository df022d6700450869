# Save states: the stream, the slot files and their checks, the script, and round trips on guest threads.
cvn_test(savestate_test SOURCES savestate_test.cpp LIBS rt_core LABELS savestate TIMEOUT 300)
# End to end: a guest program with guest threads booted from a synthetic disc saves and loads by the script.
if(TARGET corvane_e2e_testrel)
  cvn_test(savestate_e2e_test SOURCES savestate_e2e_test.cpp LIBS disc_writers test_support LABELS savestate e2e
           TIMEOUT 300)
  target_compile_definitions(savestate_e2e_test PRIVATE
    CVN_E2E_TESTREL="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${PROJECT_BINARY_DIR}/tests/guest")
  add_dependencies(savestate_e2e_test corvane_e2e_testrel guest_e2e_state)
endif()
