# Guest programs of the interpreter's tests and benchmark. interp_int, interp_fp and interp_bench run under
# qemu-ppc (main() writes run()'s result words to standard output) and in our interpreter (which calls run()
# and reads the words from guest memory); interp_ops holds one of every decoded instruction, only disassembled.
cvn_guest_program(interp_int SOURCES start.S interp/harness.c interp/int_ops.c interp/mem_moves.s)
cvn_guest_program(interp_fp SOURCES start.S interp/harness.c interp/fp_ops.c)
cvn_guest_program(interp_ops SOURCES start.S interp/all_ops.s)
cvn_guest_program(interp_bench SOURCES start.S interp/harness.c interp/bench.c)
# guest_speed_bench's integer-heavy program; its host build of the same source rounds every float operation
# separately, so the guest's must not fuse a multiply and an add either.
cvn_guest_program(speed_int SOURCES start.S interp/harness.c interp/speed_int.c C_FLAGS -ffp-contract=off)
