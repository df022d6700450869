# Control transfers for the translator's tests: a bounded table jump, loops that poll, a counted loop, calls
# through lr and ctr, a tail call, a fall-through into the next function, a lone return, a hooked function, the
# idle loop and the save-context call site. run(out) writes result words and returns their count.
  .text
  .globl run
  .type run, @function
run:
  mflr r0
  stwu r1,-48(r1)
  stw r0,52(r1)
  stmw r28,16(r1)
  mr r31,r3
  mr r28,r3
  li r30,0
1:
  mr r3,r30
  bl jt
  stw r3,0(r31)
  addi r31,r31,4
  addi r30,r30,1
  cmpwi r30,8
  blt 1b
  li r3,5
  mtctr r3
  li r4,0
2:
  addi r4,r4,3
  bdnz 2b
  stw r4,0(r31)
  lis r5,leaf@ha
  addi r5,r5,leaf@l
  mtlr r5
  li r3,11
  blrl
  stw r3,4(r31)
  mflr r6
  stw r6,8(r31)
  lis r5,leaf@ha
  addi r5,r5,leaf@l
  mtctr r5
  li r3,20
  bctrl
  stw r3,12(r31)
  li r3,30
  bl tailer
  stw r3,16(r31)
  li r3,1
  bl fallA
  stw r3,20(r31)
  bl empty
  bl idler
  stw r3,24(r31)
  li r3,40
  bl hooked
  stw r3,28(r31)
  bl counted
  stw r3,32(r31)
  addi r31,r31,36
  subf r3,r28,r31
  srwi r3,r3,2
  lmw r28,16(r1)
  lwz r0,52(r1)
  mtlr r0
  addi r1,r1,48
  blr
  .size run, . - run

# Index 0-5 through a table of absolute code addresses; above 5 it returns -1.
  .globl jt
  .type jt, @function
jt:
  cmplwi r3,5
  bgt 9f
  lis r4,jtab@ha
  addi r4,r4,jtab@l
  slwi r5,r3,2
  lwzx r6,r4,r5
  mtctr r6
  bctr
3:
  li r3,100
  blr
4:
  li r3,101
  blr
5:
  li r3,102
  blr
6:
  li r3,103
  blr
9:
  li r3,-1
  blr
  .size jt, . - jt

  .globl leaf
  .type leaf, @function
leaf:
  addi r3,r3,1
  blr
  .size leaf, . - leaf

  .globl tailer
  .type tailer, @function
tailer:
  addi r3,r3,2
  b leaf
  .size tailer, . - tailer

  .globl fallA
  .type fallA, @function
fallA:
  addi r3,r3,5
  .size fallA, . - fallA
  .globl fallB
  .type fallB, @function
fallB:
  slwi r3,r3,1
  blr
  .size fallB, . - fallB

  .globl empty
  .type empty, @function
empty:
  blr
  .size empty, . - empty

# Waits until idleWord is not zero.
  .globl idler
  .type idler, @function
idler:
  lis r5,idleWord@ha
  addi r5,r5,idleWord@l
1:
  lwz r3,0(r5)
  cmpwi r3,0
  beq 1b
  blr
  .size idler, . - idler

  .globl hooked
  .type hooked, @function
hooked:
  addi r3,r3,1000
  blr
  .size hooked, . - hooked

# A loop back to the function's own entry, counted down in r3 from 3.
  .globl counted
  .type counted, @function
counted:
  lis r5,countWord@ha
  lwz r4,countWord@l(r5)
  addi r4,r4,1
  stw r4,countWord@l(r5)
  cmpwi r4,3
  blt counted
  mr r3,r4
  blr
  .size counted, . - counted

# The scheduler's call of the save-context routine (translated, never run by the differential tests).
  .globl scheduler
  .type scheduler, @function
scheduler:
  mflr r0
  stwu r1,-16(r1)
  stw r0,20(r1)
  bl saveContext
  cmpwi r3,0
  lwz r0,20(r1)
  mtlr r0
  addi r1,r1,16
  blr
  .size scheduler, . - scheduler

  .globl saveContext
  .type saveContext, @function
saveContext:
  li r3,0
  blr
  .size saveContext, . - saveContext

  .section .rodata
  .balign 4
jtab:
  .long 3b, 4b, 5b, 6b, 3b, 6b

  .data
  .balign 4
  .globl idleWord
idleWord:
  .long 7
countWord:
  .long 0

  .section .note.GNU-stack, "", @progbits
