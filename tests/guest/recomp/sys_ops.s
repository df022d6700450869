# System instructions for the translator's tests. run(out) records the results of the forms that run in a plain
# test as words at r12 and returns their count: MSR moves with EE clear, the GQRs, SRR0/SRR1, the SPRGs, DAR and
# DSISR, PVR, the masked bits of HID2 and WPAR, DEC, plain SPRs, the time base (the test freezes it), dcbz
# (rA = 0 and rA + rB), dcbz_l, icbi/dcbi, sc and sync/isync, the segment registers and tlbie, traps, eieio,
# tlbsync, dcbt and dcbtst. setMsr (mtmsr r3), decHandler (the decrementer's
# handler) and doRfi are for the tests of interrupt delivery and of rfi.

  .macro rec reg
  stw \reg,0(r12)
  addi r12,r12,4
  .endm

  .macro li32 reg, value
  lis \reg,(\value)@h
  ori \reg,\reg,(\value)@l
  .endm

  .machine gekko
  .text
  .globl run
  .type run, @function
run:
  mr r12,r3

  # MSR: read, FP set, written back with EE clear, read again.
  mfmsr r4
  rec r4
  ori r4,r4,0x2032
  mtmsr r4
  isync
  mfmsr r5
  rec r5

  # GQRs inline, then the registers the runtime keeps in the context.
  li32 r4, 0x00070007
  mtspr 915,r4
  mfspr r5,915
  rec r5
  li32 r4, 0x80001234
  mtspr 26,r4
  li32 r4, 0x00009032
  mtspr 27,r4
  mfspr r5,26
  rec r5
  mfspr r5,27
  rec r5
  li r4,0x100
  mtspr 272,r4
  li r4,0x101
  mtspr 273,r4
  li r4,0x102
  mtspr 274,r4
  li r4,0x103
  mtspr 275,r4
  mfspr r5,272
  rec r5
  mfspr r5,275
  rec r5
  li32 r4, 0x8000ABC0
  mtspr 19,r4
  li32 r4, 0x42000000
  mtspr 18,r4
  mfspr r5,19
  rec r5
  mfspr r5,18
  rec r5

  # PVR ignores writes; HID2's DMA queue length and WPAR's bit 0 read 0; other SPRs are storage.
  li r4,-1
  mtspr 287,r4
  mfspr r5,287
  rec r5
  mtspr 920,r4
  mfspr r5,920
  rec r5
  li32 r4, 0x0C008001
  mtspr 921,r4
  mfspr r5,921
  rec r5
  li32 r4, 0x0011C264
  mtspr 1008,r4
  mfspr r5,1008
  rec r5
  li32 r4, 0x12345678
  mtspr 1017,r4
  mfspr r5,1017
  rec r5
  mtspr 543,r4
  mfspr r5,543
  rec r5

  # DEC counts from the written value; the test holds the time base still.
  li r4,1000
  mtspr 22,r4
  mfspr r5,22
  rec r5

  # The time base: written through 284/285, read with mftb and mftbu (and mfspr 268/269).
  li32 r4, 0x00000012
  mtspr 285,r4
  li32 r4, 0xFFFFFFF0
  mtspr 284,r4
  .long 0x7CAD42E6           # mftbu r5
  rec r5
  .long 0x7CCC42E6           # mftb r6
  rec r6
  .long 0x7CED42E6           # mftbu r7
  rec r7
  mfspr r5,268
  rec r5
  mfspr r5,269
  rec r5

  # XER, LR and CTR round trips.
  li32 r4, 0xE000007F
  mtxer r4
  mfxer r5
  rec r5
  mflr r0
  li32 r4, 0x80005550
  mtlr r4
  mflr r5
  rec r5
  mtlr r0
  mtctr r4
  mfctr r5
  rec r5

  # dcbz on a line of ones: rA = 0 with a full address, rA + rB with an address inside the line.
  lis r11,s_lines@ha
  addi r11,r11,s_lines@l
  dcbz 0,r11
  li r8,0x2D
  dcbz r11,r8
  dcbst 0,r11
  dcbf 0,r11
  sync
  li r6,24
  mtctr r6
  mr r6,r11
5:
  lwz r4,0(r6)
  rec r4
  addi r6,r6,4
  bdnz 5b

  # dcbz_l: a MEM1 address and a locked-cache address choose the same locked-cache line.
  lis r6,0xE000
  ori r6,r6,0x1000
  li r4,-1
  stw r4,0(r6)
  stw r4,28(r6)
  stw r4,32(r6)
  lis r8,0x8000
  ori r8,r8,0x1004
  dcbz_l 0,r8
  lwz r4,0(r6)
  rec r4
  lwz r4,28(r6)
  rec r4
  lwz r4,32(r6)
  rec r4
  li r4,-1
  stw r4,0(r6)
  li r8,0x10
  dcbz_l r6,r8
  lwz r4,0(r6)
  rec r4

  # Cache invalidation and the system call change nothing.
  icbi 0,r11
  dcbi r11,r8
  sc
  isync
  rec r11

  # Segment registers by number and by an address's top four bits, and a TLB invalidation.
  li32 r4, 0x00000456
  mtsr 5,r4
  mfsr r5,5
  rec r5
  lis r6,0x6000
  li32 r4, 0x00000789
  mtsrin r4,r6
  mfsrin r5,r6
  rec r5
  mfsr r5,6
  rec r5
  tlbie r6

  # Traps whose conditions fail and hold (each that holds is logged), then the ordering and touch hints, which
  # do nothing.
  li r4,5
  li r5,6
  twi 4,r4,6
  twi 2,r4,0
  tw 4,r4,r5
  tw 16,r4,r4
  twi 8,r4,3
  tw 16,r4,r5
  tw 4,r4,r4
  eieio
  tlbsync
  dcbt 0,r11
  dcbtst r11,r8
  rec r4

  subf r3,r3,r12
  srwi r3,r3,2
  blr
  .size run, . - run

  .globl setMsr
  .type setMsr, @function
setMsr:
  mtmsr r3
  blr
  .size setMsr, . - setMsr

  # Exception 8: records its number and SRR0, then returns.
  .globl decHandler
  .type decHandler, @function
decHandler:
  lis r5,s_irq@ha
  addi r5,r5,s_irq@l
  stw r3,0(r5)
  mfspr r6,26
  stw r6,4(r5)
  blr
  .size decHandler, . - decHandler

  .globl doRfi
  .type doRfi, @function
doRfi:
  lis r4,0x8000
  ori r4,r4,0x4560
  mtspr 26,r4
  rfi
  .size doRfi, . - doRfi

  .data
  .balign 32
s_lines:
  .fill 96, 1, 0xFF
  .globl s_irq
s_irq:
  .long 0, 0

  .section .note.GNU-stack, "", @progbits
