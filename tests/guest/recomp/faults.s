# Page faults in the virtual window for the translator's tests. run(out) maps nothing at first: it sets up a
# hashed page table with one entry slot for the window page at 0x7E010000, installs dsiHandler as the game's
# page-fault handler and then makes every load and store form (integer, byte-reversed, multiple, floating-point,
# paired single, dcbz, and the loads through a sum of two registers) access that page while it is unmapped, each
# right after changing every register it does not need, the CR fields, CTR, XER, LR and the floating-point
# registers. The handler logs what it is shown (the interrupted registers from the context record, DAR, DSISR,
# both slots of every floating-point register) at s_faultLog and maps the page; run unmaps it again after each
# access, records the loaded values at r2 and returns their count. One store meets a read-only entry instead.

  .machine gekko

  .equ PAGE, 0x7E010000
  .equ FRAME, 0x00A00000        # physical frame of the page, MEM1 0x80A00000
  .equ HTAB, 0x00B00000         # the page table, 64 KiB, MEM1 0x80B00000
  .equ VSID, 0x123
  .equ HASH, (VSID ^ ((PAGE >> 12) & 0xFFFF)) & 0x3FF
  .equ PTE, 0x80000000 | HTAB | (HASH << 6)
  .equ PTE0, 0x80000000 | (VSID << 7) | ((PAGE >> 22) & 0x3F)
  .equ PTE1, FRAME | 2          # read and write
  .equ HANDLER_WORD, 0x80095D00

  .macro li32 reg, value
  lis \reg,(\value)@h
  ori \reg,\reg,(\value)@l
  .endm

  .macro rec reg
  stw \reg,0(r2)
  addi r2,r2,4
  .endm

  # Every register but r1, the result cursor r2, the page base r20 and the index r21 changes, and so do four CR
  # fields, CTR, XER (from r13, rotated so that its top bits change), LR and all floating-point registers but
  # f31 (the single-precision adds leave singles in f16-f30).
  .macro scramble
  add r0,r0,r3
  .irp n, 3,4,5,6,7,8,9,10,11,12,14,15,16,17,18,19,22,23,24,25,26,27,28,29,30,31
  addis \n,\n,1
  .endr
  rotlwi r13,r13,1
  cmpw cr0,r5,r9
  cmpwi cr1,r6,0x100
  cmplw cr6,r7,r8
  cmpw cr7,r10,r11
  mtctr r12
  mtxer r13
  mtlr r14
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
  fadd f\n,f\n,f31
  .endr
  .irp n, 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
  fadds f\n,f\n,f31
  .endr
  .endm

  # The page's entry cleared and its translation dropped, so that the next access faults again.
  .macro unmap
  li32 r4, PTE
  li r5,0
  stw r5,0(r4)
  tlbie r20
  .endm

  .macro load insn, dst, args:vararg
  scramble
  \insn \dst,\args
  rec \dst
  unmap
  .endm

  # An update form through a copy of the page base; the updated base is recorded too.
  .macro loadu insn, dst, disp
  scramble
  mr r19,r20
  \insn \dst,\disp(r19)
  rec \dst
  rec r19
  unmap
  .endm

  .macro loadux insn, dst
  scramble
  mr r19,r20
  \insn \dst,r19,r21
  rec \dst
  rec r19
  unmap
  .endm

  # A store, or a floating-point load (whose register the next fault's log and the end show).
  .macro access insn, reg, args:vararg
  scramble
  \insn \reg,\args
  unmap
  .endm

  .macro accessu insn, reg, args:vararg
  scramble
  mr r19,r20
  \insn \reg,\args
  rec r19
  unmap
  .endm

  .macro recf freg
  stfd \freg,0(r2)
  ps_merge11 f31,\freg,\freg
  stfd f31,8(r2)
  addi r2,r2,16
  .endm

  .text
  .globl run
  .type run, @function
run:
  stwu r1,-32(r1)
  mflr r0
  stw r0,36(r1)
  stw r3,8(r1)
  mr r2,r3

  # The page's bytes: normal floats, so that every floating-point load gives a number.
  lis r4,0x80A0
  li32 r5, 0x3F800000
  li r6,1024
  mtctr r6
1:
  stw r5,0(r4)
  addi r5,r5,16
  addi r4,r4,4
  bdnz 1b

  # The MMU: the table's address, the window's segment, the handler; the log cursor at the log's start.
  li32 r4, HTAB
  mtspr 25,r4
  li r4,VSID
  mtsr 7,r4
  li32 r4, HANDLER_WORD
  lis r5,dsiHandler@ha
  addi r5,r5,dsiHandler@l
  stw r5,0(r4)
  lis r4,s_faultAt@ha
  lis r5,s_faultLog@ha
  addi r5,r5,s_faultLog@l
  stw r5,s_faultAt@l(r4)
  li32 r4, 0x00020002           # GQR2: floats
  mtspr 914,r4
  li32 r4, 0x00040004           # GQR3: unsigned bytes
  mtspr 915,r4

  # Distinct register values to start from.
  .irp n, 0,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,22,23,24,25,26,27,28,29,30,31
  li32 \n, 0x01010101 * \n + 0x10000000
  .endr
  lis r4,s_floats@ha
  addi r4,r4,s_floats@l
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  lfd f\n,8*\n(r4)
  .endr
  li32 r20, PAGE
  li r21,0x24

  # Two registers set and compared just before the access: the handler must see them and the compare.
  li r5,0x1234
  li r9,0x5678
  cmpw r9,r5
  lwz r4,0x10(r20)
  rec r4
  unmap

  # A field whose compare's register changes before the access, and one that two compares reach at a label
  # (once along each way): the handler sees the values the compares gave them.
  .irp way, beq, bne
  scramble
  cmplw cr3,r7,r8
  addi r7,r7,1
  cmpwi cr2,r6,0
  \way cr2,3f
  cmpw cr5,r10,r11
  b 4f
3:
  cmpw cr5,r11,r10
4:
  lwz r4,0x30(r20)
  rec r4
  unmap
  .endr

  # A record form with a carry between the changes and the access: the registers changed before it, field 0 and
  # CA are all shown.
  scramble
  addic. r4,r4,-1
  lwz r4,0x50(r20)
  rec r4
  unmap

  # A loop's head that the way in reaches with cr7 a value no compare gives (mtcrf) and the way round with cr7
  # a compare, and an access there: the handler sees the value, then the compare's field.
  scramble
  li r4,6
  mtcrf 0x01,r4
  li r22,2
5:
  lwz r4,0x70(r20)
  rec r4
  unmap
  addi r22,r22,-1
  cmpwi cr7,r22,0
  bne cr7,5b

  load lbz, r4, 1(r20)
  loadu lbzu, r4, 3
  load lbzx, r4, r20, r21
  loadux lbzux, r4
  load lhz, r4, 2(r20)
  loadu lhzu, r4, 6
  load lhzx, r4, r20, r21
  loadux lhzux, r4
  load lha, r4, 10(r20)
  loadu lhau, r4, 14
  load lhax, r4, r20, r21
  loadux lhaux, r4
  load lwz, r4, 0x20(r20)
  loadu lwzu, r4, 0x28
  load lwzx, r4, r20, r21
  loadux lwzux, r4
  load lhbrx, r4, r20, r21
  load lwbrx, r4, r20, r21

  # Through the sum of two registers, plain and with the index scaled.
  scramble
  add r9,r20,r21
  lwz r4,8(r9)
  rec r4
  unmap
  scramble
  slwi r9,r21,2
  add r9,r20,r9
  lhz r4,4(r9)
  rec r4
  unmap

  scramble
  lmw r27,0x40(r20)
  .irp n, 27,28,29,30,31
  rec \n
  .endr
  unmap

  access stb, r6, 0x101(r20)
  accessu stbu, r6, 0x103(r19)
  access stbx, r6, r20, r21
  accessu stbux, r6, r19, r21
  access sth, r7, 0x110(r20)
  accessu sthu, r7, 0x116(r19)
  access sthx, r7, r20, r21
  accessu sthux, r7, r19, r21
  access stw, r8, 0x120(r20)
  accessu stwu, r8, 0x128(r19)
  access stwx, r8, r20, r21
  accessu stwux, r8, r19, r21
  access sthbrx, r9, r20, r21
  access stwbrx, r9, r20, r21

  # A store to a page whose entry allows only loads: a protection fault, which the handler grants.
  li32 r4, PTE
  li32 r5, PTE0
  li32 r6, FRAME | 3
  stw r6,4(r4)
  stw r5,0(r4)
  tlbie r20
  access stw, r10, 0x140(r20)

  scramble
  stmw r26,0x180(r20)
  unmap

  access lfs, f5, 0x200(r20)
  accessu lfsu, f6, 0x204(r19)
  access lfsx, f7, r20, r21
  accessu lfsux, f8, r19, r21
  access lfd, f9, 0x210(r20)
  accessu lfdu, f10, 0x218(r19)
  access lfdx, f11, r20, r21
  accessu lfdux, f12, r19, r21
  access stfs, f16, 0x300(r20)
  accessu stfsu, f17, 0x304(r19)
  access stfsx, f18, r20, r21
  accessu stfsux, f19, r19, r21
  access stfd, f1, 0x310(r20)
  accessu stfdu, f2, 0x318(r19)
  access stfdx, f3, r20, r21
  accessu stfdux, f4, r19, r21
  access stfiwx, f5, r20, r21

  # Paired singles: the float type (GQR2) and the quantized one (GQR3), every addressing form.
  access psq_l, f13, 0x400(r20), 0, 2
  access psq_l, f14, 0x408(r20), 0, 3
  accessu psq_lu, f15, 0x410(r19), 1, 2
  access psq_lx, f13, r20, r21, 0, 3
  accessu psq_lux, f14, r19, r21, 0, 2
  access psq_st, f20, 0x500(r20), 0, 2
  access psq_st, f21, 0x508(r20), 0, 3
  accessu psq_stu, f22, 0x510(r19), 1, 3
  access psq_stx, f23, r20, r21, 0, 2
  accessu psq_stux, f24, r19, r21, 0, 3

  scramble
  dcbz r20,r21
  unmap

  # The floating-point registers, then the page's bytes as the stores left them.
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
  recf f\n
  .endr
  lis r4,0x80A0
  li r6,0x180
  mtctr r6
2:
  lwz r5,0(r4)
  rec r5
  addi r4,r4,4
  bdnz 2b

  lwz r3,8(r1)
  subf r3,r3,r2
  srwi r3,r3,2
  lwz r0,36(r1)
  mtlr r0
  addi r1,r1,32
  blr
  .size run, . - run

  # The game's page-fault handler: r3 = 2, r4 = the context record of the interrupted registers. It logs the
  # record's registers, SRR0 and SRR1, DAR, DSISR and both slots of every floating-point register, then enters
  # the page into the table for loads and stores.
  .globl dsiHandler
  .type dsiHandler, @function
dsiHandler:
  lis r5,s_faultAt@ha
  lwz r6,s_faultAt@l(r5)
  stw r3,0(r6)
  addi r6,r6,4
  li r7,36
  mtctr r7
  mr r8,r4
3:
  lwz r9,0(r8)
  stw r9,0(r6)
  addi r8,r8,4
  addi r6,r6,4
  bdnz 3b
  lwz r9,0x198(r4)
  stw r9,0(r6)
  lwz r9,0x19C(r4)
  stw r9,4(r6)
  mfspr r9,19
  stw r9,8(r6)
  mfspr r9,18
  stw r9,12(r6)
  addi r6,r6,16
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  stfd f\n,8*\n(r6)
  .endr
  addi r6,r6,256
  # The second slots, each register's moved into f0 (whose own was stored first).
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
  ps_merge11 f0,f\n,f\n
  stfd f0,8*\n(r6)
  .endr
  addi r6,r6,256
  stw r6,s_faultAt@l(r5)
  li32 r4, PTE
  li32 r5, PTE0
  li32 r6, PTE1
  stw r6,4(r4)
  stw r5,0(r4)
  blr
  .size dsiHandler, . - dsiHandler

  .data
  .balign 8
s_floats:
  .double 1.0, 1.125, 1.25, 1.375, 1.5, 1.625, 1.75, 1.875, 2.0, 2.125, 2.25, 2.375, 2.5, 2.625, 2.75, 2.875, 3.0, 3.125, 3.25, 3.375, 3.5, 3.625, 3.75, 3.875, 4.0, 4.125, 4.25, 4.375, 4.5, 4.625, 4.75, 4.875
  .globl s_faultAt
s_faultAt:
  .long 0

  .bss
  .balign 8
  .globl s_faultLog
s_faultLog:
  .space 0x10000

  .section .note.GNU-stack, "", @progbits
