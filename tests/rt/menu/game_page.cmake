# The GAME page: the disc page and its dialog mailbox, the main face's rows and their actions. The browser, the game
# hooks, the restart and SDL's file dialog are wrapped and recorded by the test.
cvn_test(menu_game_page_test SOURCES menu_game_page_test.cpp LIBS menu_harness disc_writers LABELS menu)
target_link_options(menu_game_page_test PRIVATE
  -Wl,--wrap=_ZN2rt3gfx10discChooseERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
  -Wl,--wrap=_ZN2rt3gfx11browseBeginENS0_10BrowseModeEiNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE
  -Wl,--wrap=_ZN2rt3gfx10pageBrowseERNS_8settings8SettingsE
  -Wl,--wrap=_ZN2rt7mission14retryAvailableEv -Wl,--wrap=_ZN2rt7mission5retryEv
  -Wl,--wrap=_ZN2rt9resetGameEb -Wl,--wrap=SDL_ShowOpenFileDialog)
