# Debug aids test programs, booted by the interpreter test release like the boot test programs.
cvn_guest_program(debug_watch SOURCES boot/crt0.s debug/watch.c)
