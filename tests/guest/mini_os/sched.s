# The mini OS's scheduler: the one call site of OSSaveContext for a thread switch, and the idle loop of three
# instructions that waits for a ready thread (the word s_ready of the small-data area, r13-relative).

  .text

# Gives up the processor: saves the current thread unless an exception saved it, then runs the next ready one.
# Returns (r3 = 1) when the saved thread is loaded again.
  .globl OSReschedule
  .type OSReschedule, @function
OSReschedule:
  stwu r1, -16(r1)
  mflr r0
  stw r0, 20(r1)
  lis r3, 0x8000
  lwz r3, 0xD4(r3)
  lhz r4, 418(r3)
  andi. r4, r4, 2
  bne OSRunNext
  bl OSSaveContext
  cmpwi r3, 0
  bne 1f
  b OSRunNext
1:
  lwz r0, 20(r1)
  mtlr r0
  addi r1, r1, 16
  blr
  .size OSReschedule, . - OSReschedule

# Waits for a ready thread, makes it current and loads it; does not return.
  .globl OSRunNext
  .type OSRunNext, @function
OSRunNext:
OSIdle:
  lwz r0, s_ready@sdarel(r13)
  cmpwi r0, 0
  beq OSIdle
  bl PopReady
  bl OSSetCurrentContext
  b OSLoadContext
  .size OSRunNext, . - OSRunNext

  .section .note.GNU-stack, "", @progbits
