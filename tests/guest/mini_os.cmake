# The mini OS: context save, load and init routines, a scheduler with its save-context call site and idle loop,
# exception handlers; a program of three threads on it, with its own entry that sets the small-data bases.
cvn_guest_program(mini_os
  SOURCES mini_os/crt0.s mini_os/context.s mini_os/sched.s mini_os/os.c mini_os/main.c
  C_FLAGS -meabi -msdata=eabi)
