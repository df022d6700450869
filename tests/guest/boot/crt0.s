# Entry and OS library stand-ins of the boot test programs. The entry runs main() on a stack of its own and
# returns to whoever called it (the runtime's boot thread), instead of the Linux exit of start.S. The OS functions
# sit at fixed addresses, which the test release binds to the runtime's hooks; their bodies only run when a
# hook is missing, and then fail loudly (trap) rather than pass silently.

  .section .text.start, "ax", @progbits
  .globl _start
  .type _start, @function
_start:
  mflr r0
  lis r12, s_saved@ha
  addi r12, r12, s_saved@l
  stw r0, 0(r12)
  stw r1, 4(r12)
  lis r1, s_stackTop@ha
  addi r1, r1, s_stackTop@l
  li r0, 0
  stwu r0, -16(r1)
  bl main
  lis r12, s_saved@ha
  addi r12, r12, s_saved@l
  lwz r0, 0(r12)
  lwz r1, 4(r12)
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

  # Offsets from 0x80003100: boot_testrel.cpp lists the same addresses.
  os_function OSReport, 0x100
  os_function PPCHalt, 0x120
  os_function OSInitContext, 0x140
  os_function OSSaveContext, 0x160
  os_function __AI_SRC_INIT, 0x180
  os_function RealMode, 0x1A0
  os_function OSPanic, 0x1C0

  .section .bss
  .balign 16
s_saved:
  .space 16
  .space 0x4000
s_stackTop:

  .section .note.GNU-stack, "", @progbits
