# Guest programs of the translator's tests (the integer, memory and benchmark programs are the interpreter's).
cvn_guest_program(recomp_flow SOURCES start.S interp/harness.c recomp/flow.s)
cvn_guest_program(recomp_ps SOURCES start.S interp/harness.c recomp/ps_ops.s)
cvn_guest_program(recomp_sys SOURCES start.S interp/harness.c recomp/sys_ops.s)
