# Paired-single guest program: main() runs a few Gekko paired-single operations on constants and returns
# 20 when every step is right. qemu-ppc does not implement paired singles (SIGILL), so it is only run by
# our own runtime; GQR0 keeps its reset value 0, which makes psq_l/psq_st move plain floats.

  .machine gekko
  .text
  .globl main
  .type main, @function
main:
  lis r3, s_pairs@ha
  addi r3, r3, s_pairs@l
  psq_l f1, 0(r3), 0, 0        # a = (1.5, 2.0)
  psq_l f2, 8(r3), 0, 0        # b = (3.0, 4.5)
  ps_add f3, f1, f2            # (4.5, 6.5)
  ps_mul f4, f1, f2            # (4.5, 9.0)
  ps_madd f5, f1, f2, f3       # a*b + (a+b) = (9.0, 15.5)
  ps_merge10 f6, f5, f5        # swapped: (15.5, 9.0)
  ps_sum0 f7, f3, f4, f5       # (f3.ps0 + f5.ps1, f4.ps1) = (20.0, 9.0)
  psq_st f5, 16(r3), 0, 0
  psq_st f6, 24(r3), 0, 0

  # dcbz_l clears one 32-byte line of the locked cache; here it clears our scratch line.
  lis r4, s_line@ha
  addi r4, r4, s_line@l
  dcbz_l 0, r4

  fctiwz f0, f7
  stfiwx f0, 0, r4
  lwz r3, 0(r4)
  blr
  .size main, . - main

  .data
  .balign 8
s_pairs:
  .float 1.5, 2.0, 3.0, 4.5
  .space 16                    # results: a*b + (a+b), then the same pair swapped

  .bss
  .balign 32
s_line:
  .space 32

  .section .note.GNU-stack, "", @progbits
