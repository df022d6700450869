# On screen: the picture programs (tests/guest/e2e.cmake) booted with the graphics bridge on under an Xvfb server
# of the test's own, the window's pixels read from the X server and compared with golden pictures drawn by our own
# model (tests/support/picture_model.cpp, data/picture_*.png); the program interpreted (corvane_e2e_testrel) and
# translated at build time as the USA release (corvane_picture_testrel, testrel.cmake).
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  set(_pg "${CMAKE_BINARY_DIR}/tests/guest")
  cvn_test(picture_test SOURCES picture_test.cpp LIBS disc_writers test_support test_picture GPU LABELS picture
           TIMEOUT 900)
  target_compile_definitions(picture_test PRIVATE
    CVN_PICTURE_INTERPRETED="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_PICTURE_TRANSLATED="$<TARGET_FILE:corvane_picture_testrel>"
    CVN_GUEST_DIR="${_pg}"
    CVN_GOLDEN_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  add_dependencies(picture_test corvane_e2e_testrel corvane_picture_testrel guest_e2e_picture guest_e2e_copies
                   guest_e2e_noise)
endif()

# Start-up with special files where the user folder's input files belong, in a window on the test's Xvfb server.
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(input_files_run_test SOURCES input_files_run_test.cpp LIBS disc_writers test_support GPU LABELS input
           TIMEOUT 900)
  target_compile_definitions(input_files_run_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest")
  add_dependencies(input_files_run_test corvane_e2e_testrel guest_e2e_copies)
endif()

# The poll's self tests (virtual triggers, bumpers, stick and flight stick) in the running program, each read back
# from its log lines against a model of the shaping.
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(input_self_tests_run_test SOURCES input_self_tests_run_test.cpp LIBS disc_writers test_support GPU
           LABELS input TIMEOUT 600)
  target_compile_definitions(input_self_tests_run_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest")
  add_dependencies(input_self_tests_run_test corvane_e2e_testrel guest_e2e_copies)
endif()
