# The file browser, the disc choice and the file dialog's mailbox (rt/menu/menu_browser.cpp).
cvn_test(menu_browser_test SOURCES menu_browser_test.cpp LIBS menu_harness disc_writers rt_mods PNG::PNG LABELS menu)
