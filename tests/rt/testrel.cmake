# The translated test release: our guest threads program (tests/guest/e2e/threads_fp.c) translated at build time
# as the USA release and linked into the program's start-up, booted from synthetic discs; and the hook tables of
# that release in a unit test. The picture program is translated the same way for the on-screen test.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  include(Recomp)
  set(_trg "${CMAKE_BINARY_DIR}/tests/guest")
  cvn_recomp(testrel_gkve52 ID GKVE52 IMAGE "${_trg}/e2e_threads_fp.elf" ELF "${_trg}/e2e_threads_fp.elf"
             CONFIG "${PROJECT_SOURCE_DIR}/tests/guest/recomp/testrel.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/testrel"
             GROUPS 2 DEPENDS guest_e2e_threads_fp)

  # The same release translated without its config's save-context and idle-loop lines, to show that thread
  # switching rests on them.
  set(_trcfg "${PROJECT_SOURCE_DIR}/tests/guest/recomp/testrel.cfg")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_trcfg}")
  file(READ "${_trcfg}" _trtext)
  string(REGEX REPLACE "\n(save_context|idle_loop) [^\n]*" "" _trtext "${_trtext}")
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/testrel_nosites.cfg" "${_trtext}")
  cvn_recomp(testrel_gkve52_nosites ID GKVE52 IMAGE "${_trg}/e2e_threads_fp.elf" ELF "${_trg}/e2e_threads_fp.elf"
             CONFIG "${CMAKE_CURRENT_BINARY_DIR}/testrel_nosites.cfg" OUT "${CMAKE_CURRENT_BINARY_DIR}/testrel_nosites"
             GROUPS 2 DEPENDS guest_e2e_threads_fp)

  # The picture program (tests/guest/e2e/picture.c) on the same mini OS, for the on-screen test (picture.cmake).
  cvn_recomp(picture_gkve52 ID GKVE52 IMAGE "${_trg}/e2e_picture.elf" ELF "${_trg}/e2e_picture.elf"
             CONFIG "${_trcfg}" OUT "${CMAKE_CURRENT_BINARY_DIR}/picture" GROUPS 1 DEPENDS guest_e2e_picture)

  # The release list with the USA record the translator wrote (CVN_HAS_GKVE52) and the other two known by their
  # ids alone; the release's tables come first, so the linker takes the USA record from them.
  set(_trregions "${PROJECT_SOURCE_DIR}/rt/generated/regions.cpp")
  foreach(_trv "corvane_testrel;testrel_gkve52" "corvane_testrel_nosites;testrel_gkve52_nosites"
               "corvane_picture_testrel;picture_gkve52")
    list(GET _trv 0 _trexe)
    list(GET _trv 1 _trlib)
    add_executable(${_trexe} "${PROJECT_SOURCE_DIR}/rt/main.cpp" "${_trregions}")
    set_target_properties(${_trexe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}" ENABLE_EXPORTS ON)
    target_link_libraries(${_trexe} PRIVATE ${_trlib} rt_core rt_generated rt_hw rt_gfx rt_input rt_game rt_menu
                          rt_mods rt_services)
    target_compile_definitions(${_trexe} PRIVATE CVN_VERSION="${PROJECT_VERSION}" CVN_HAS_GKVE52)
  endforeach()

  cvn_test(testrel_run_test SOURCES testrel_run_test.cpp LIBS disc_writers test_support LABELS testrel TIMEOUT 300)
  target_compile_definitions(testrel_run_test PRIVATE
    CVN_TESTREL_TRANSLATED="$<TARGET_FILE:corvane_testrel>"
    CVN_TESTREL_NOSITES="$<TARGET_FILE:corvane_testrel_nosites>"
    CVN_TESTREL_INTERPRETED="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_PROGRAM="$<TARGET_FILE:corvane>"
    CVN_GUEST_DIR="${_trg}"
    CVN_RECOMP_OUT="${CMAKE_CURRENT_BINARY_DIR}/testrel")
  add_dependencies(testrel_run_test corvane_testrel corvane_testrel_nosites corvane_e2e_testrel corvane
                   guest_e2e_threads_fp)

  cvn_test(testrel_hooks_test SOURCES testrel_hooks_test.cpp "${_trregions}" LIBS testrel_gkve52 rt_core
           LABELS testrel)
  target_compile_definitions(testrel_hooks_test PRIVATE CVN_GUEST_DIR="${_trg}" CVN_HAS_GKVE52)
  add_dependencies(testrel_hooks_test guest_e2e_threads_fp)
endif()
