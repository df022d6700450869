# Guest threads on fibers: the context hooks, exception delivery, the safepoint, "THRD", the stack guard.
cvn_test(threads_test SOURCES threads_test.cpp LIBS rt_core LABELS threads)
