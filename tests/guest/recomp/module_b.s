# Code module B of the disc translation test: its entry calls a function of its own and module A's entry.
  .section .text.start, "ax", @progbits
  .globl mod_b_start
  .type mod_b_start, @function
mod_b_start:
  mflr r0
  stwu r1, -16(r1)
  stw r0, 20(r1)
  bl b_work
  bl mod_a_start
  lwz r0, 20(r1)
  addi r1, r1, 16
  mtlr r0
  blr
  .size mod_b_start, . - mod_b_start

  .type b_work, @function
b_work:
  li r4, 3
  mullw r3, r3, r4
  blr
  .size b_work, . - b_work

  .section .note.GNU-stack, "", @progbits
