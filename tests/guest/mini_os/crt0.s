# Entry of the mini OS program: its own stack, the small-data bases (the idle loop reads r13-relative data), then
# main; its result goes to the exit system call.

  .section .text.start, "ax", @progbits
  .globl _start
  .type _start, @function
_start:
  lis r1, s_stackTop@ha
  addi r1, r1, s_stackTop@l
  lis r13, _SDA_BASE_@ha
  addi r13, r13, _SDA_BASE_@l
  lis r2, _SDA2_BASE_@ha
  addi r2, r2, _SDA2_BASE_@l
  li r0, 0
  stwu r0, -16(r1)
  bl main
  li r0, 1
  sc
1:
  b 1b
  .size _start, . - _start

  .section .bss
  .balign 16
  .space 0x4000
s_stackTop:

  .section .note.GNU-stack, "", @progbits
