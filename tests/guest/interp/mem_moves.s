# memMoves(out): every load and store addressing form, the byte-reversed, multiple and string moves, the
# reservation pair, dcbz and the float conversions of lfs/stfs (doubles far below the single range, whose
# stfs the architecture leaves undefined, are left out), each result (and each updated base, as an
# offset) recorded as a word at r12. Returns the number of words. Uses r4-r12, r14-r31 (saved) and f0-f13.

  .macro rec reg
  stw \reg,0(r12)
  addi r12,r12,4
  .endm

  # Records the base register's distance from r11 after an update form.
  .macro off reg
  subf r8,r11,\reg
  rec r8
  .endm

  # byteIndex's lookup: the table word (r4) at the low byte of r9 ^ r5, recorded.
  .macro lookup
  xor r9,r9,r5
  rlwinm r9,r9,2,22,29
  add r9,r4,r9
  lwz r8,0(r9)
  rec r8
  .endm

  .macro recf freg
  stfd \freg,0(r12)
  addi r12,r12,8
  .endm

  .text
  .globl memMoves
  .type memMoves, @function
memMoves:
  stwu r1,-96(r1)
  mflr r0
  stw r0,100(r1)
  stmw r14,8(r1)
  mr r12,r3
  lis r11,s_src@ha
  addi r11,r11,s_src@l
  li r9,4

  # Displacement forms, plain and with update.
  lbz r4,1(r11)
  rec r4
  lhz r4,2(r11)
  rec r4
  lha r4,6(r11)
  rec r4
  lwz r4,8(r11)
  rec r4
  mr r10,r11
  lbzu r4,3(r10)
  rec r4
  off r10
  lhzu r4,3(r10)
  rec r4
  off r10
  lhau r4,1(r10)
  rec r4
  off r10
  lwzu r4,6(r10)
  rec r4
  off r10

  # Indexed forms, plain and with update.
  lbzx r4,r11,r9
  rec r4
  lhzx r4,r11,r9
  rec r4
  lhax r4,r11,r9
  rec r4
  lwzx r4,r11,r9
  rec r4
  mr r10,r11
  lbzux r4,r10,r9
  rec r4
  off r10
  lhzux r4,r10,r9
  rec r4
  off r10
  lhaux r4,r10,r9
  rec r4
  off r10
  lwzux r4,r10,r9
  rec r4
  off r10
  lhbrx r4,r11,r9
  rec r4
  lwbrx r4,r11,r9
  rec r4

  # Stores of every form into s_dst, then s_dst itself.
  lis r10,s_dst@ha
  addi r10,r10,s_dst@l
  lis r4,0x1122
  ori r4,r4,0x3344
  stb r4,0(r10)
  sth r4,2(r10)
  stw r4,4(r10)
  mr r7,r10
  stbu r4,9(r7)
  subf r8,r10,r7
  rec r8
  sthu r4,1(r7)
  stwu r4,3(r7)
  subf r8,r10,r7
  rec r8
  li r6,16
  stbx r4,r10,r6
  li r6,18
  sthx r4,r10,r6
  li r6,20
  stwx r4,r10,r6
  addi r7,r10,24
  stbux r4,r7,r9
  sthux r4,r7,r9
  stwux r4,r7,r9
  subf r8,r10,r7
  rec r8
  li r6,40
  sthbrx r4,r10,r6
  li r6,44
  stwbrx r4,r10,r6
  bl dumpDst

  # Multiple moves.
  lmw r20,0(r11)
  rec r20
  rec r25
  rec r31
  addi r7,r10,4
  stmw r26,0(r7)
  # The string moves and the reservation pair, which only the interpreter carries out.
  bl interpretedMoves

  # dcbz clears the aligned 32-byte block holding its address.
  lis r7,s_block@ha
  addi r7,r7,s_block@l
  li r6,0x24
  dcbz r7,r6
  lwz r4,0x1C(r7)
  rec r4
  lwz r4,0x20(r7)
  rec r4
  lwz r4,0x3C(r7)
  rec r4
  lwz r4,0x40(r7)
  rec r4

  # Floating-point loads and stores in every form; lfs widens exactly, stfs narrows.
  lis r7,s_singles@ha
  addi r7,r7,s_singles@l
  li r5,s_singlesEnd - s_singles
1:
  addi r5,r5,-4
  lfsx f1,r7,r5
  recf f1
  cmpwi r5,0
  bne 1b
  lis r7,s_doubles@ha
  addi r7,r7,s_doubles@l
  li r5,s_doublesEnd - s_doubles
2:
  addi r5,r5,-8
  lfdx f1,r7,r5
  stfs f1,0(r12)
  addi r12,r12,4
  cmpwi r5,0
  bne 2b
  mr r6,r7
  lfsu f2,4(r6)
  off r6
  lfdu f3,8(r6)
  off r6
  lfsux f4,r6,r9
  off r6
  lfdux f5,r6,r9
  off r6
  lfd f6,16(r7)
  lfs f7,0(r11)
  recf f2
  recf f3
  recf f4
  recf f5
  recf f6
  recf f7
  mr r6,r10
  stfsu f2,4(r6)
  stfdu f3,4(r6)
  stfsux f4,r6,r9
  stfdux f5,r6,r9
  off r6
  li r8,24
  stfsx f6,r10,r8
  li r8,28
  stfdx f6,r10,r8
  fctiwz f0,f6
  li r8,36
  stfiwx f0,r10,r8
  stfd f7,40(r10)
  stfs f7,48(r10)
  bl dumpDst

  bl sumBases
  bl dumpDst
  bl byteIndex

  subf r3,r3,r12
  srwi r3,r3,2
  lmw r14,8(r1)
  lwz r0,100(r1)
  mtlr r0
  addi r1,r1,96
  blr
  .size memMoves, . - memMoves

# The string moves (immediate counts 7 and 0 meaning 32, XER counts 5 and 3) and the reservation pair: the
# translator leaves them, and so this function, to the interpreter; memMoves around it is translated. r9 = 4,
# r10 = s_dst, r11 = s_src, r12 the results; keeps lr in r0 around its call of dumpDst.
  .type interpretedMoves, @function
interpretedMoves:
  lswi r20,r11,7
  rec r20
  rec r21
  addi r7,r11,3
  lswi r24,r7,0
  rec r24
  rec r27
  rec r31
  li r8,5
  mtxer r8
  lswx r20,r11,r9
  rec r20
  rec r21
  addi r7,r10,48
  lis r20,0x6162
  ori r20,r20,0x6364
  lis r21,0x6566
  ori r21,r21,0x6768
  stswi r20,r7,6
  li r8,3
  mtxer r8
  li r6,56
  stswx r21,r10,r6
  mflr r0
  bl dumpDst
  mtlr r0

  # The reservation pair.
  addi r7,r10,60
  lwarx r4,0,r7
  addi r4,r4,7
  stwcx. r4,0,r7
  mfcr r5
  rlwinm r5,r5,0,0,3
  rec r5
  lwz r4,60(r10)
  rec r4

  blr
  .size interpretedMoves, . - interpretedMoves

# Loads and stores through a sum of two registers that a D form uses at once as its base: the sum replacing either source (the access
# still adds the old values), the base stored through itself, a load into a source, an index register holding a
# negative offset (the 32-bit sum wraps into the data) and every size, sign and float form. r10 = s_dst,
# r11 = s_src, r12 the results; a leaf.
  .type sumBases, @function
sumBases:
  li r9,8
  add r9,r11,r9
  lwz r4,4(r9)
  rec r4
  off r9
  mr r9,r11
  li r6,24
  add r9,r9,r6
  lwz r4,0(r9)
  rec r4
  off r9
  li r6,4
  add r7,r10,r6
  stw r7,8(r7)
  mr r5,r11
  li r6,16
  add r7,r5,r6
  lwz r5,-4(r7)
  rec r5
  li r6,-16
  addi r8,r11,32
  add r7,r8,r6
  lwz r4,4(r7)
  rec r4
  li r6,2
  add r7,r11,r6
  lhz r4,4(r7)
  rec r4
  add r7,r11,r6
  lha r4,2(r7)
  rec r4
  add r7,r11,r6
  lbz r4,3(r7)
  rec r4
  li r6,-8
  addi r8,r10,40
  add r7,r8,r6
  stb r4,1(r7)
  add r7,r8,r6
  sth r4,2(r7)
  lis r8,s_singles@ha
  addi r8,r8,s_singles@l
  li r6,20
  add r7,r8,r6
  lfs f2,4(r7)
  add r7,r10,r6
  stfs f2,4(r7)
  lis r8,s_doubles@ha
  addi r8,r8,s_doubles@l
  li r6,8
  add r7,r8,r6
  lfd f3,8(r7)
  add r7,r10,r6
  stfd f3,40(r7)
  # The same with an index shifted just before the add: on either source of the add, in place, into a store,
  # and with the other source negative, so that the 64-bit sum passes 4 GiB.
  li r5,3
  rlwinm r6,r5,2,22,29
  add r7,r11,r6
  lwz r4,8(r7)
  rec r4
  rlwinm r6,r5,3,21,28
  add r7,r6,r11
  lwz r4,0(r7)
  rec r4
  li r9,5
  rlwinm r9,r9,1,23,30
  add r9,r11,r9
  lhz r4,0(r9)
  rec r4
  off r9
  rlwinm r6,r5,2,22,29
  add r7,r10,r6
  stw r4,4(r7)
  addi r5,r11,16
  srwi r5,r5,2
  li r8,-16
  rlwinm r6,r5,2,0,29
  add r7,r8,r6
  lwz r4,0(r7)
  rec r4
  blr
  .size sumBases, . - sumBases

# Table lookups by a byte xored into a running value, as a table-driven checksum makes them: the byte from a byte
# load, a mask of the low byte or andi., on either side of the xor, the table on either side of the add, the
# xor's own result kept; then lookups of the same shape whose register holds more than a byte (a halfword, a byte
# changed after its load, a byte on one of two ways into the xor). r11 = s_src, r12 the results; a leaf.
  .type byteIndex, @function
byteIndex:
  lis r4,s_table@ha
  addi r4,r4,s_table@l
  li r5,-1
  li r6,64
  mtctr r6
  addi r8,r11,-1
1:
  lbzu r9,1(r8)
  rlwinm r7,r5,24,8,31
  xor r9,r9,r5
  rlwinm r9,r9,2,22,29
  add r9,r4,r9
  lwz r5,0(r9)
  xor r5,r5,r7
  bdnz 1b
  rec r5
  lis r5,0x8765
  ori r5,r5,0x43A1
  lbz r9,5(r11)
  xor r6,r5,r9
  rlwinm r7,r6,2,22,29
  add r7,r7,r4
  lwz r8,0(r7)
  rec r8
  rec r6
  rlwinm r9,r5,0,24,31
  lis r6,0x1234
  ori r6,r6,0x56C7
  xor r9,r9,r6
  rlwinm r9,r9,2,22,29
  add r9,r4,r9
  lwz r8,4(r9)
  rec r8
  andi. r9,r6,0xF0
  lookup
  lhz r9,2(r11)
  lookup
  lbz r9,1(r11)
  addi r9,r9,0x300
  lookup
  lhz r9,6(r11)
  li r6,2
  mtctr r6
  b 3f
2:
  lbz r9,7(r11)
3:
  lookup
  bdnz 2b
  blr
  .size byteIndex, . - byteIndex

# Records the 64 bytes of s_dst (r10) and clears them; keeps lr for its caller by being a leaf.
  .type dumpDst, @function
dumpDst:
  li r8,16
  mtctr r8
  addi r7,r10,-4
  li r6,0
3:
  lwzu r8,4(r7)
  stw r6,0(r7)
  rec r8
  bdnz 3b
  blr
  .size dumpDst, . - dumpDst

  .data
  .balign 32
s_src:
  .long 0x0102F304, 0x8586A788, 0x090A0B0C, 0xFDFEFF10, 0x11121314, 0x15161718, 0x191A1B1C, 0x1D1E1F20
  .long 0x21222324, 0x25262728, 0x292A2B2C, 0x2D2E2F30, 0x31323334, 0x35363738, 0x393A3B3C, 0x3D3E3F40
s_dst:
  .space 64
  .balign 32
s_block:
  .fill 24, 4, 0xA5A5A5A5
s_singles:
  .long 0x00000001, 0x80000001, 0x007FFFFF, 0x00400000, 0x00800000, 0x3F800000, 0xBFC00000, 0x7F7FFFFF
  .long 0x7F800000, 0xFF800000, 0x7FC00001, 0x00000000, 0x80000000, 0x3EAAAAAB, 0x4B7FFFFF, 0x33800000
s_singlesEnd:
  .balign 8
s_doubles:
  .double 1.0, -2.5, 0.3333333333333333, 1e-39, 1.5e-45, 4.2e-45, 3.4028235677973366e38, 1e39
  .double -0.0, 5e-324, 1.1754942106924411e-38, 16777217.0, 0.1, 65504.0, 1e-44, -1e300
s_doublesEnd:
  # byteIndex's table: 256 words and one more for a displacement of 4.
  .balign 4
s_table:
  .set tableIndex, 0
  .rept 257
  .long ((tableIndex * 0x9E3779B1) ^ (tableIndex << 24)) & 0xFFFFFFFF
  .set tableIndex, tableIndex + 1
  .endr

  .section .note.GNU-stack, "", @progbits
