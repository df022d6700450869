# The mini OS's context routines, storing and loading the OS context record of the console's OS:
# r0-r31 at 0x000, CR 0x080, LR 0x084, CTR 0x088, XER 0x08C, SRR0 0x198, SRR1 0x19C, mode 0x1A0,
# state 0x1A2 (0x2: saved by an exception, r5-r12 then come back too), GQR0-7 at 0x1A4.

  .text

# r3 = record. Returns 0; loading the record later returns here again with r3 = 1.
  .globl OSSaveContext
  .type OSSaveContext, @function
OSSaveContext:
  stmw r13, 52(r3)
  mfspr r0, 913
  stw r0, 424(r3)
  mfspr r0, 914
  stw r0, 428(r3)
  mfspr r0, 915
  stw r0, 432(r3)
  mfspr r0, 916
  stw r0, 436(r3)
  mfspr r0, 917
  stw r0, 440(r3)
  mfspr r0, 918
  stw r0, 444(r3)
  mfspr r0, 919
  stw r0, 448(r3)
  mfcr r0
  stw r0, 128(r3)
  mflr r0
  stw r0, 132(r3)
  stw r0, 408(r3)
  mfmsr r0
  stw r0, 412(r3)
  mfctr r0
  stw r0, 136(r3)
  mfxer r0
  stw r0, 140(r3)
  stw r1, 4(r3)
  stw r2, 8(r3)
  li r0, 1
  stw r0, 12(r3)
  li r3, 0
  blr
  .size OSSaveContext, . - OSSaveContext

# r3 = record. Does not return: continues the record's thread at its SRR0.
  .globl OSLoadContext
  .type OSLoadContext, @function
OSLoadContext:
  lwz r0, 0(r3)
  lwz r1, 4(r3)
  lwz r2, 8(r3)
  lhz r4, 418(r3)
  andi. r5, r4, 2
  beq 1f
  rlwinm r4, r4, 0, 31, 29
  sth r4, 418(r3)
  lmw r5, 20(r3)
  b 2f
1:
  lmw r13, 52(r3)
2:
  lwz r4, 424(r3)
  mtspr 913, r4
  lwz r4, 428(r3)
  mtspr 914, r4
  lwz r4, 432(r3)
  mtspr 915, r4
  lwz r4, 436(r3)
  mtspr 916, r4
  lwz r4, 440(r3)
  mtspr 917, r4
  lwz r4, 444(r3)
  mtspr 918, r4
  lwz r4, 448(r3)
  mtspr 919, r4
  lwz r4, 128(r3)
  mtcrf 0xFF, r4
  lwz r4, 132(r3)
  mtlr r4
  lwz r4, 136(r3)
  mtctr r4
  lwz r4, 140(r3)
  mtxer r4
  # EE and RI off until rfi: nothing may interrupt between the SRR writes and the return.
  mfmsr r4
  rlwinm r4, r4, 0, 17, 15
  rlwinm r4, r4, 0, 31, 29
  mtmsr r4
  lwz r4, 408(r3)
  mtsrr0 r4
  lwz r4, 412(r3)
  mtsrr1 r4
  lwz r4, 16(r3)
  lwz r3, 12(r3)
  rfi
  .size OSLoadContext, . - OSLoadContext

# r3 = record, r4 = entry, r5 = stack pointer. r0, LR and CTR slots are left as they are.
  .globl OSInitContext
  .type OSInitContext, @function
OSInitContext:
  stw r4, 408(r3)
  stw r5, 4(r3)
  li r11, 0
  ori r11, r11, 0x9032
  stw r11, 412(r3)
  stw r2, 8(r3)
  li r0, 0
  stw r0, 128(r3)
  stw r0, 140(r3)
  li r6, 12
1:
  stwx r0, r3, r6
  addi r6, r6, 4
  cmpwi r6, 128
  blt 1b
  stw r13, 52(r3)
  li r6, 420
2:
  stwx r0, r3, r6
  addi r6, r6, 4
  cmpwi r6, 452
  blt 2b
  b OSClearContext
  .size OSInitContext, . - OSInitContext

# Mode and state to 0; the record no longer owns the floating-point unit.
  .globl OSClearContext
  .type OSClearContext, @function
OSClearContext:
  li r0, 0
  sth r0, 416(r3)
  sth r0, 418(r3)
  lis r4, 0x8000
  lwz r5, 0xD8(r4)
  cmpw r5, r3
  bnelr
  stw r0, 0xD8(r4)
  blr
  .size OSClearContext, . - OSClearContext

# r3 = record: the current context at 0x800000D4, its physical address at 0x800000C0.
  .globl OSSetCurrentContext
  .type OSSetCurrentContext, @function
OSSetCurrentContext:
  lis r4, 0x8000
  stw r3, 0xD4(r4)
  clrlwi r5, r3, 2
  stw r5, 0xC0(r4)
  mfmsr r6
  ori r6, r6, 2
  mtmsr r6
  blr
  .size OSSetCurrentContext, . - OSSetCurrentContext

  .section .note.GNU-stack, "", @progbits
