# Compares that a loop's head reads after its label, for the translator's tests. crossLabel(n) counts n down to
# zero, adding two a round; both ways into its head (the entry and the back edge) leave cr7 the compare of r3
# with 0, so the head's branch may test r3 itself. mixedLabel(n, x, y) is the same loop entered with cr7 from
# the compare of x with y: its head tests the operands that either compare leaves in the field's own locals. Both
# return the count. cmpReturn(x, y) leaves the compare
# of x with y in cr6 for its caller; cmpTail(x, y) leaves it in cr5 and branches to readCr, which returns the
# whole CR.

  .text
  .globl crossLabel
  .type crossLabel, @function
crossLabel:
  li r4,0
  cmpwi cr7,r3,0
  .globl cross_loop
cross_loop:
  ble cr7,1f
  addi r4,r4,2
  addi r3,r3,-1
  cmpwi cr7,r3,0
  b cross_loop
1:
  mr r3,r4
  blr
  .size crossLabel, . - crossLabel

  .globl mixedLabel
  .type mixedLabel, @function
mixedLabel:
  li r6,0
  cmpw cr7,r4,r5
  .globl mixed_loop
mixed_loop:
  ble cr7,1f
  addi r6,r6,2
  addi r3,r3,-1
  cmpwi cr7,r3,0
  b mixed_loop
1:
  mr r3,r6
  blr
  .size mixedLabel, . - mixedLabel

  .globl cmpReturn
  .type cmpReturn, @function
cmpReturn:
  cmpw cr6,r3,r4
  blr
  .size cmpReturn, . - cmpReturn

  .globl cmpTail
  .type cmpTail, @function
cmpTail:
  cmplw cr5,r3,r4
  b readCr
  .size cmpTail, . - cmpTail

  .globl readCr
  .type readCr, @function
readCr:
  mfcr r3
  blr
  .size readCr, . - readCr

  .section .note.GNU-stack, "", @progbits
