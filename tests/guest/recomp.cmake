# Guest programs of the translator's tests (the integer, memory and benchmark programs are the interpreter's).
cvn_guest_program(recomp_flow SOURCES start.S interp/harness.c recomp/flow.s)
cvn_guest_program(recomp_ps SOURCES start.S interp/harness.c recomp/ps_ops.s)
cvn_guest_program(recomp_sys SOURCES start.S interp/harness.c recomp/sys_ops.s)
cvn_guest_program(recomp_single SOURCES start.S interp/harness.c recomp/single_ops.s recomp/compares.s)
cvn_guest_program(recomp_faults SOURCES start.S interp/harness.c recomp/faults.s)
# The two code modules of the disc translation test (tests/tools/recomp_disc_test.cpp), linked where the game's
# modules load.
cvn_guest_program(recomp_module_a SOURCES recomp/module_a.s LINK_SCRIPT recomp/module_a.ld)
cvn_guest_program(recomp_module_b SOURCES recomp/module_b.s LINK_SCRIPT recomp/module_b.ld)
