# Entry and OS library stand-ins of the end-to-end test programs. The entry sets the small-data bases (the mini
# OS reads r13-relative data), runs main() on a stack of its own and returns to the runtime's boot thread. The OS
# functions sit at fixed addresses that tests/rt/e2e_testrel.cpp binds to the runtime's hooks; their bodies only
# run when a hook is missing, and then trap. The section ends at 0x80003300, so the mini OS's context routines,
# linked next, land at the same fixed addresses in every program.

  .section .text.start, "ax", @progbits
  .globl _start
  .type _start, @function
_start:
  mflr r0
  lis r12, s_saved@ha
  addi r12, r12, s_saved@l
  stw r0, 0(r12)
  stw r1, 4(r12)
  stw r2, 8(r12)
  stw r13, 12(r12)
  lis r1, s_stackTop@ha
  addi r1, r1, s_stackTop@l
  lis r13, _SDA_BASE_@ha
  addi r13, r13, _SDA_BASE_@l
  lis r2, _SDA2_BASE_@ha
  addi r2, r2, _SDA2_BASE_@l
  li r0, 0
  stwu r0, -16(r1)
  bl main
  lis r12, s_saved@ha
  addi r12, r12, s_saved@l
  lwz r0, 0(r12)
  lwz r1, 4(r12)
  lwz r2, 8(r12)
  lwz r13, 12(r12)
  mtlr r0
  blr
  .size _start, . - _start

  .macro os_function name, at
  .org \at
  .globl \name
  .type \name, @function
\name:
  trap
  blr
  .size \name, . - \name
  .endm

  # Offsets from 0x80003100: e2e_testrel.cpp lists the same addresses.
  os_function OSReport, 0x100
  os_function PPCHalt, 0x120
  os_function OSPanic, 0x140
  .org 0x200

  .section .bss
  .balign 16
s_saved:
  .space 16
  .space 0x4000
s_stackTop:

  .section .note.GNU-stack, "", @progbits
