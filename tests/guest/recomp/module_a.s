# Code module A of the disc translation test: its entry calls two functions, one of which leaves by a tail
# branch; a function that nothing calls sits at a fixed offset, where the test's release config hooks it.
  .section .text.start, "ax", @progbits
  .globl mod_a_start
  .type mod_a_start, @function
mod_a_start:
  mflr r0
  stwu r1, -16(r1)
  stw r0, 20(r1)
  bl a_helper
  bl a_leaf
  lwz r0, 20(r1)
  addi r1, r1, 16
  mtlr r0
  blr
  .size mod_a_start, . - mod_a_start

  .type a_helper, @function
a_helper:
  addi r3, r3, 1
  cmpwi r3, 10
  blt 1f
  li r3, 0
1:
  b a_leaf
  .size a_helper, . - a_helper

  .type a_leaf, @function
a_leaf:
  slwi r3, r3, 1
  blr
  .size a_leaf, . - a_leaf

  .org 0x100
  .globl a_hooked
  .type a_hooked, @function
a_hooked:
  li r3, 7
  blr
  .size a_hooked, . - a_hooked

  .section .note.GNU-stack, "", @progbits
