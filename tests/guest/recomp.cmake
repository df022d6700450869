# Guest programs of the translator's tests (the integer, memory and benchmark programs are the interpreter's).
cvn_guest_program(recomp_flow SOURCES start.S interp/harness.c recomp/flow.s)
