# The GAME page: the disc page and its dialog mailbox, the main face's rows and their actions. The browser, the game
# hooks, the restart and SDL's file dialog are wrapped and recorded by the test.
cvn_test(menu_game_page_test SOURCES menu_game_page_test.cpp LIBS menu_harness disc_writers LABELS menu)
target_link_options(menu_game_page_test PRIVATE
  -Wl,--wrap=_ZN2rt3gfx10discChooseERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
  -Wl,--wrap=_ZN2rt3gfx11browseBeginENS0_10BrowseModeEiNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
  -Wl,--wrap=_ZN2rt3gfx10pageBrowseERNS_8settings8SettingsE
  -Wl,--wrap=_ZN2rt7mission14retryAvailableEv -Wl,--wrap=_ZN2rt7mission5retryEv
  -Wl,--wrap=_ZN2rt9resetGameEb -Wl,--wrap=SDL_ShowOpenFileDialog)
# Reset, Back to launcher and Quit in the test build on the test's own Xvfb server, keys through XTest, and the disc
# page against a golden picture.
include(Guest)
if(CVN_GUEST_TOOLS_FOUND)
  cvn_test(game_page_screen_test SOURCES game_page_screen_test.cpp LIBS disc_writers test_support test_picture
           test_x_screen test_x_keys GPU LABELS picture TIMEOUT 900)
  target_compile_definitions(game_page_screen_test PRIVATE
    CVN_PROGRAM="$<TARGET_FILE:corvane_e2e_testrel>"
    CVN_GUEST_DIR="${CMAKE_BINARY_DIR}/tests/guest"
    CVN_GOLDEN_DIR="${PROJECT_SOURCE_DIR}/tests/rt/data")
  add_dependencies(game_page_screen_test corvane_e2e_testrel guest_e2e_copies)
endif()
