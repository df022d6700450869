# Save states: the stream, the slot files and their checks, the script, and round trips on guest threads.
cvn_test(savestate_test SOURCES savestate_test.cpp LIBS rt_core LABELS savestate TIMEOUT 300)
