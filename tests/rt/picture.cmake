# On screen: the picture programs (tests/guest/e2e.cmake) booted with the graphics bridge on under an Xvfb server
# of the test's own, the window's pixels read from the X server and compared with golden pictures drawn by our own
# model (tests/support/picture_model.cpp, data/picture_*.png); the program interpreted (corvane_e2e_testrel) and
# translated at build time as the USA release (corvane_picture_testrel).
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  include(Recomp)
  set(_pg "${CMAKE_BINARY_DIR}/tests/guest")
  # The mini OS is linked as in the translated threads program, so that program's release record serves here too.
  cvn_recomp(picture_gkve52 ID GKVE52 IMAGE "${_pg}/e2e_picture.elf" ELF "${_pg}/e2e_picture.elf"
             CONFIG "${PROJECT_SOURCE_DIR}/tests/guest/recomp/testrel.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/picture"
             GROUPS 1 DEPENDS guest_e2e_picture)
  add_executable(corvane_picture_testrel "${PROJECT_SOURCE_DIR}/rt/main.cpp"
                 "${PROJECT_SOURCE_DIR}/rt/generated/regions.cpp")
  set_target_properties(corvane_picture_testrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
                        ENABLE_EXPORTS ON)
  target_link_libraries(corvane_picture_testrel PRIVATE picture_gkve52 rt_core rt_generated rt_hw rt_gfx rt_input
                        rt_game rt_menu rt_mods rt_services)
  target_compile_definitions(corvane_picture_testrel PRIVATE CVN_VERSION="${PROJECT_VERSION}" CVN_HAS_GKVE52)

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
