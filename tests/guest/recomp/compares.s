# Compares that a loop's head reads after its label, for the translator's tests. crossLabel(n) counts n down to
# zero, adding two a round; both ways into its head (the entry and the back edge) leave cr7 the compare of r3
# with 0, so the head's branch may test r3 itself. mixedLabel(n, x, y) is the same loop entered with cr7 from
# the compare of x with y: its head must read the field. Both return the count.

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

  .section .note.GNU-stack, "", @progbits
