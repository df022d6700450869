# The file browser, the disc choice and the file dialog's mailbox (rt/menu/menu_browser.cpp).
cvn_test(menu_browser_test SOURCES menu_browser_test.cpp LIBS menu_harness disc_writers rt_mods PNG::PNG LABELS menu)
# The system file dialog through zenity on the test's own X server (zenity and xdotool are in the set-up's list).
cvn_test(menu_browser_dialog_test SOURCES menu_browser_dialog_test.cpp LIBS menu_harness disc_writers LABELS menu)
