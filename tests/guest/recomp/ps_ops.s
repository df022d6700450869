# Paired singles and the quantized moves for the translator's tests: run(out) records every result as words at
# r12 (a register's two slots as two doubles) and returns their count. Covers the float path of psq_l/psq_st
# (W set and clear, update and indexed forms, load and store types 1-3), the four quantized types with scales
# and saturation, a GQR changed by mtspr right before a load, the arithmetic with single rounding and fused
# forms, ps_sel on -0.0 and NaN, the merges (ps_merge10 with one source swaps the halves), the sums, the
# estimates, the sign moves, the compares and the record forms; then the scalar floating-point forms. Only
# volatile GPRs are used; f31 is scratch.

  .machine gekko

  .macro rec reg
  stw \reg,0(r12)
  addi r12,r12,4
  .endm

  .macro recf freg
  stfd \freg,0(r12)
  ps_merge11 f31,\freg,\freg
  stfd f31,8(r12)
  addi r12,r12,16
  .endm

  .macro gqr n, value
  lis r4,(\value)@h
  ori r4,r4,(\value)@l
  mtspr 912+\n,r4
  .endm

  .text
  .globl run
  .type run, @function
run:
  mr r12,r3
  lis r11,s_data@ha
  addi r11,r11,s_data@l
  addi r7,r11,s_q8-s_data
  addi r5,r11,s_st-s_data
  li r9,8

  # The float path with GQR0 = 0: W clear and set, update and indexed forms.
  psq_l f1,0(r11),0,0          # (1.5, 2.0)
  psq_l f2,8(r11),1,0          # (3.0, 1.0): W
  mr r10,r11
  psq_lu f3,4(r10),0,0         # (2.0, 3.0), r10 = data + 4
  psq_lx f4,r11,r9,0,0         # (3.0, 4.5)
  psq_lux f5,r10,r9,1,0        # (4.5, 1.0), r10 = data + 12
  recf f1
  recf f2
  recf f3
  recf f4
  recf f5
  subf r8,r11,r10
  rec r8

  # Quantized loads: u8 scale 2, u16, s8 scale -1, s16 scale 8.
  gqr 1, 0x02040304
  gqr 2, 0x00050005
  gqr 3, 0x3F063F06
  gqr 4, 0x08070807
  psq_l f6,0(r7),0,1           # (4.0, 63.75)
  psq_l f7,2(r7),1,1           # (32.0, 1.0)
  psq_l f8,0(r7),0,3           # (32.0, -2.0)
  psq_l f9,2(r7),1,3           # (-256.0, 1.0)
  psq_l f10,8(r7),0,2          # (4660.0, 65535.0)
  psq_l f11,12(r7),0,4         # (-128.0, 127.99609375)
  psq_l f12,8(r7),1,4          # (18.203125, 1.0)
  psq_lx f13,r7,r9,0,2         # the u16 pair again
  mr r6,r7
  psq_lux f14,r6,r9,1,4        # r6 = q8 + 8
  psq_lu f15,2(r6),0,1         # u8 from the u16 bytes, r6 = q8 + 10
  recf f6
  recf f7
  recf f8
  recf f9
  recf f10
  recf f11
  recf f12
  recf f13
  recf f14
  recf f15
  subf r8,r7,r6
  rec r8

  # The GQR is read when the load runs: GQR5 moves floats, then u8 right after mtspr.
  psq_l f16,0(r7),0,5
  gqr 5, 0x00040004
  psq_l f17,0(r7),0,5          # (16.0, 255.0)
  # Load and store type 3 and 1 are no quantized types: floats.
  gqr 6, 0x00030003
  gqr 7, 0x00010105
  psq_l f18,0(r11),0,6         # (1.5, 2.0)
  psq_l f19,0(r11),1,7         # (1.5, 1.0)
  recf f16
  recf f17
  recf f18
  recf f19
  mfspr r4,917
  rec r4

  # Stores into a line of 0xAA bytes: saturation, negative values into unsigned types, W, NaN.
  psq_l f20,s_big-s_data(r11),0,0   # (40.0, -200.0)
  psq_st f20,0(r5),0,1         # u8 x8: FF 00
  psq_st f20,2(r5),1,1         # W: FF, byte 3 untouched
  psq_st f20,4(r5),0,3         # s8 x0.5: 14 9C
  psq_st f20,6(r5),0,2         # u16: 0028 0000
  psq_st f20,10(r5),0,4        # s16 x256: 2800 8000
  psq_st f20,14(r5),1,4        # W: 2800, bytes 16-17 untouched by it
  psq_st f1,16(r5),0,0         # floats 1.5, 2.0
  psq_st f1,24(r5),1,0         # W: 1.5 only, bytes 28-31 untouched
  mr r10,r5
  psq_stu f2,32(r10),0,6       # store type 3: floats 3.0, 1.0; r10 = st + 32
  li r8,40
  psq_stx f6,r5,r8,0,1         # u8 x8 of (4, 63.75): 20 FF
  li r8,12
  psq_stux f11,r10,r8,0,4      # s16 x256 of (-128, 127.99609375): 8000 7FFF; r10 = st + 44
  psq_l f21,s_sp+8-s_data(r11),0,0  # (-0.0, NaN)
  psq_st f21,48(r5),0,1        # u8: 00 00
  psq_st f21,50(r5),0,3        # s8: 00 80
  psq_st f1,52(r5),0,7         # store type 5 scale 1 with float loads: 0003 0004
  subf r8,r5,r10
  rec r8
  li r8,16
  mtctr r8
  mr r6,r5
1:
  lwz r4,0(r6)
  rec r4
  addi r6,r6,4
  bdnz 1b

  # Arithmetic. f22 = (1.0, 2^-24), f23 = (-0.0, NaN), f24 = (3.0, -2.0).
  psq_l f22,s_sp-s_data(r11),0,0
  psq_l f23,s_sp+8-s_data(r11),0,0
  psq_l f24,s_sp+16-s_data(r11),0,0
  ps_merge00 f27,f22,f22       # (1, 1)
  ps_merge11 f26,f22,f22       # (2^-24, 2^-24)
  ps_add f28,f27,f26           # ties to even: (1, 1)
  recf f28
  ps_sub f28,f24,f1            # (1.5, -4)
  recf f28
  ps_mul f28,f1,f24            # (4.5, -4)
  recf f28
  ps_div f28,f1,f24            # (0.5, -1)
  recf f28
  ps_madd f28,f1,f2,f24        # f1 * f2 + f24: (7.5, 0)
  recf f28
  ps_msub f28,f1,f2,f24        # (1.5, 4)
  recf f28
  ps_nmadd f28,f1,f2,f24
  recf f28
  ps_nmsub f28,f1,f2,f24
  recf f28
  # One rounding of the fused product and sum: 2^-11 + 2^-24, not 2^-11.
  psq_l f25,s_fma-s_data(r11),0,0   # (1 + 2^-12, -1)
  ps_merge00 f29,f25,f25
  ps_merge11 f30,f25,f25
  ps_madd f28,f29,f29,f30
  recf f28
  ps_muls0 f28,f1,f24          # (4.5, 6)
  recf f28
  ps_muls1 f28,f1,f24          # (-3, -4)
  recf f28
  ps_madds0 f28,f1,f24,f2      # (7.5, 7)
  recf f28
  ps_madds1 f28,f1,f24,f2      # (0, -3)
  recf f28
  ps_sum0 f28,f1,f2,f24        # (1.5 + -2, c1 = 1)
  recf f28
  ps_sum1 f28,f1,f2,f24        # (c0 = 3, -0.5)
  recf f28
  ps_mr f29,f1
  ps_sum0 f29,f29,f2,f29       # in place: (3.5, 1)
  recf f29
  ps_sel f28,f23,f1,f24        # -0.0 selects c, NaN selects b: (1.5, -2)
  recf f28
  ps_sel f28,f24,f1,f23        # (1.5, NaN)
  recf f28
  ps_res f28,f24
  recf f28
  ps_rsqrte f28,f1
  recf f28
  ps_merge00 f28,f1,f24
  recf f28
  ps_merge01 f28,f1,f24
  recf f28
  ps_merge10 f28,f1,f24
  recf f28
  ps_merge11 f28,f1,f24
  recf f28
  ps_mr f30,f1
  ps_merge10 f30,f30,f30       # swapped: (2, 1.5)
  recf f30
  ps_mr f28,f23
  recf f28
  ps_neg f28,f23
  recf f28
  ps_abs f28,f23
  recf f28
  ps_nabs f28,f23
  recf f28
  ps_neg f29,f29               # in place
  recf f29

  # Compares: fields and FPCC, NaN unordered.
  ps_cmpu0 cr2,f1,f24
  ps_cmpo1 cr3,f1,f24
  ps_cmpu1 cr4,f23,f1
  ps_cmpo0 cr5,f23,f22
  ps_cmpu0 cr6,f27,f22
  mfcr r4
  rec r4
  mffs f28
  recf f28

  # Record forms copy FPSCR's top four bits into field 1; ps_mr. and the sign moves do not.
  mtfsfi 0,9
  li r4,0
  mtcrf 0x40,r4
  ps_add. f28,f1,f2
  mfcr r4
  rec r4
  li r4,0
  mtcrf 0x40,r4
  ps_mr. f28,f1
  ps_neg. f28,f1
  mfcr r4
  rec r4
  ps_merge00. f28,f1,f2
  mfcr r4
  rec r4
  mtfsfi 0,0

  # Scalar forms on f10 = (7, 8): which slots change, single rounding, the estimates, fsel, fctiw's bit
  # patterns and RN, stfiwx, the FPSCR moves, compares with XER[SO] set, the record forms.
  .macro fresh
  psq_l f10,s_seven-s_data(r11),0,0
  .endm
  addi r6,r11,s_st2-s_data
  lfs f10,s_sp+4-s_data(r11)   # both slots 2^-24
  recf f10
  fresh
  lfd f10,s_dbl+8-s_data(r11)  # ps1 stays 8
  recf f10
  fresh
  fadd f10,f27,f26             # 1 + 2^-24, ps1 stays
  recf f10
  fresh
  fadds f10,f27,f26            # 1.0 in both slots
  recf f10
  ps_merge00 f29,f25,f25
  ps_merge11 f30,f25,f25
  fresh
  fmadds f10,f29,f29,f30       # one rounding in double, one to single
  recf f10
  fresh
  fnmadds f10,f1,f2,f24        # -7.5 in both slots
  recf f10
  fresh
  fres f10,f24                 # both slots
  recf f10
  fresh
  frsqrte f10,f1               # ps1 stays
  recf f10
  fresh
  fsel f10,f23,f1,f24          # -0.0 selects c
  recf f10
  ps_merge11 f21,f23,f23
  fresh
  fsel f10,f21,f1,f24          # NaN selects b
  recf f10
  lfd f19,s_dbl-s_data(r11)    # 2.5
  fresh
  fctiw f10,f19                # RN 0: 2
  recf f10
  stfiwx f10,0,r6
  mtfsfi 7,2
  fresh
  fctiw f10,f19                # RN 2: 3
  recf f10
  li r8,4
  stfiwx f10,r6,r8
  fresh
  fctiwz f10,f19               # RN ignored: 2
  recf f10
  mtfsfi 7,3
  fadds f11,f27,f26            # still to nearest
  recf f11
  mffs f12                     # low nibble 3
  recf f12
  mtfsfi 7,0
  lwz r4,0(r6)
  rec r4
  lwz r4,4(r6)
  rec r4
  lfd f14,s_dbl+16-s_data(r11)
  mtfsf 0x81,f14               # fields 0 and 7 from the low word
  mffs f15
  recf f15
  mcrfs cr7,0
  li r4,0
  mtcrf 0x40,r4
  fresh
  fadd. f10,f1,f2              # FX to OX of the new FPSCR into field 1
  recf f10
  mfcr r4
  rec r4
  mtfsb1 28
  mffs f15
  recf f15
  mtfsb0 0
  mtfsb0 31
  mffs f15
  recf f15
  lfd f16,s_dbl+24-s_data(r11)
  mtfsf 0xFF,f16               # FPSCR = 0
  lis r4,0x8000
  mtxer r4
  fcmpu cr3,f21,f1             # unordered, SO not ORed in
  fcmpo cr4,f1,f1
  cmpw cr5,r4,r4               # the integer compare does
  mfcr r4
  rec r4
  li r4,0
  mtxer r4
  fresh
  fsqrt f10,f24
  recf f10
  fresh
  fsqrts f10,f24
  recf f10
  lfd f13,s_dbl+8-s_data(r11)
  fresh
  frsp f10,f13                 # single(1/3) in both slots
  recf f10
  fresh
  fneg f10,f21
  recf f10
  fresh
  fabs f10,f23                 # ps0 -0.0 to 0.0, ps1 stays
  recf f10
  fresh
  stfs f24,8(r6)
  stfd f1,16(r6)
  lwz r4,8(r6)
  rec r4
  lwz r4,16(r6)
  rec r4
  lwz r4,20(r6)
  rec r4

  subf r3,r3,r12
  srwi r3,r3,2
  blr
  .size run, . - run

  .data
  .balign 32
s_data:
  .float 1.5, 2.0, 3.0, 4.5
s_big:
  .float 40.0, -200.0
s_q8:
  .byte 0x10, 0xFF, 0x80, 0x7F, 0, 0, 0, 0
  .short 0x1234, 0xFFFF, 0x8000, 0x7FFF
s_sp:
  .long 0x3F800000, 0x33800000      # 1.0, 2^-24
  .long 0x80000000, 0x7FC00000      # -0.0, NaN
  .long 0x40400000, 0xC0000000      # 3.0, -2.0
s_fma:
  .long 0x3F800800, 0xBF800000      # 1 + 2^-12, -1.0
s_seven:
  .float 7.0, 8.0
  .balign 8
s_dbl:
  .double 2.5, 0.3333333333333333
  .long 0x00000000, 0x9ABCDEF7      # the low word for mtfsf
  .long 0x00000000, 0x00000000
  .balign 32
s_st:
  .fill 64, 1, 0xAA
s_st2:
  .fill 32, 1, 0xAA

  .section .note.GNU-stack, "", @progbits
