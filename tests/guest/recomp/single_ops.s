# Single-precision work for the translator's tests, which keeps the singles in float copies of the registers.
# run(out) goes round a loop (bdnz) over a table of rows (a, b, c, w) of float bit patterns loaded with the lfs
# forms, and per row records at r12, as words: the four multiply-adds a*b+c, the four arithmetic forms on a and
# b, sign moves of results and of a, frsp of a double product and an fadds on its result, several of them also
# as doubles (stfd), and an accumulator acc = w*w + acc that goes round the loop in f20. Returns the count of
# words written. The rows cover the cases where single rounding is easy to get wrong: a multiply-add whose
# fused result lies next to a tie of the double one, NaNs quiet and signalling (in a product and in the
# addend), inf*0 and inf-inf, signed zeros, denormals, overflow, division by zero and a sum with a large exponent
# gap. No form has NaNs in two operands: which of them a host sum or product gives depends on the operand order
# its compiler picks, in the interpreter as in the translated code.
#
# accumulate(out) sums the squares of three singles into an accumulator that also goes round a loop; the loop's
# head is acc_loop. It records each new sum as a single and the last one as a double, and returns the count.
# Only volatile GPRs are used.

  .machine gekko

  .macro rec freg
  stfs \freg,0(r12)
  addi r12,r12,4
  .endm

  .macro recd freg
  stfd \freg,0(r12)
  addi r12,r12,8
  .endm

  .text
  .globl run
  .type run, @function
run:
  mr r12,r3
  lis r4,s_rows@ha
  addi r4,r4,s_rows@l
  li r9,4
  li r10,0
  lfs f20,s_acc0-s_rows(r4)
  li r5,(s_rows_end-s_rows)/16
  mtctr r5
row:
  lfs f1,0(r4)                 # a
  lfsx f2,r4,r9                # b
  lfs f3,8(r4)                 # c
  lfsu f21,12(r4)              # w, r4 = row + 12
  fmadds f4,f1,f2,f3
  fmsubs f5,f1,f2,f3
  fnmadds f6,f1,f2,f3
  fnmsubs f7,f1,f2,f3
  fadds f8,f1,f2
  fsubs f9,f1,f2
  fmuls f10,f1,f2
  fdivs f11,f1,f2
  fadds f12,f2,f3
  fmr f13,f1
  fneg f14,f4
  fabs f15,f5
  fnabs f16,f8
  fmul f18,f1,f2               # in double
  frsp f17,f18
  fadds f18,f17,f3
  fneg f19,f1
  fmadds f20,f21,f21,f20       # the accumulator
  rec f4                       # word 0
  rec f5
  rec f6
  rec f7
  rec f8                       # word 4
  stfsx f9,r12,r10
  addi r12,r12,4
  addi r12,r12,-4
  stfsu f10,4(r12)             # word 6
  addi r12,r12,4
  rec f11
  rec f12                      # word 8
  rec f13
  rec f14
  rec f15
  rec f16                      # word 12
  rec f17
  rec f18
  rec f19
  rec f20                      # word 16
  recd f4                      # words 17-18
  recd f6                      # words 19-20
  recd f13                     # words 21-22
  recd f14                     # words 23-24
  recd f19                     # words 25-26
  addi r4,r4,4
  bdnz row

  recd f20
  subf r3,r3,r12
  srwi r3,r3,2
  blr
  .size run, . - run

  .globl accumulate
  .type accumulate, @function
accumulate:
  mr r12,r3
  lis r11,s_acc@ha
  addi r11,r11,s_acc@l
  lfs f1,0(r11)
  li r5,3
  mtctr r5
acc_loop:
  lfsu f2,4(r11)
  fmadds f1,f2,f2,f1
  rec f1
  bdnz acc_loop
  recd f1
  subf r3,r3,r12
  srwi r3,r3,2
  blr
  .size accumulate, . - accumulate

  .data
  .balign 32
# Rows of a, b, c, w; the row numbers are the test's.
s_rows:
  .long 0x3FC00000, 0x40000000, 0x3E800000, 0x3F000000   #  0: 1.5, 2.0, 0.25
  .long 0x3F8007F9, 0x337FF00F, 0x3F800000, 0x3F400000   #  1: a*b next to half an ulp of 1.0, + 1.0
  .long 0x3F8007F9, 0x337FF00F, 0xBF800000, 0x3F000000   #  2: the same minus -1.0 (fmsubs)
  .long 0xBF8007F9, 0x337FF00F, 0xBF800000, 0x3E800000   #  3: the same negative
  .long 0x7FC00000, 0x40000000, 0x3F800000, 0x3F000000   #  4: quiet NaN in a
  .long 0x7F800001, 0x3F800000, 0x3F800000, 0x3F400000   #  5: signalling NaN in a
  .long 0x40000000, 0x40400000, 0x7F800001, 0x3F000000   #  6: signalling NaN in the addend
  .long 0x40000000, 0xFFC00001, 0x3F800000, 0x3E800000   #  7: a negative quiet NaN in b
  .long 0x7F800000, 0x00000000, 0x3F800000, 0x3F000000   #  8: inf * 0
  .long 0x7F800000, 0xFF800000, 0x7F800000, 0x3F400000   #  9: inf + -inf, -inf + inf
  .long 0x80000000, 0x40A00000, 0x80000000, 0x3F000000   # 10: -0 * 5 + -0
  .long 0x00000000, 0xBF800000, 0x00000000, 0x3E800000   # 11: +0 * -1 + +0
  .long 0x00000001, 0x3F800000, 0x00800000, 0x3F000000   # 12: the least denormal, the least normal
  .long 0x00800000, 0x3F000000, 0x807FFFFF, 0x3F400000   # 13: a product that becomes denormal
  .long 0x3F400000, 0x00000001, 0x80000001, 0x3F000000   # 14: 0.75 of the least denormal
  .long 0x17800000, 0x17800000, 0x80000000, 0x3E800000   # 15: 2^-80 squared underflows to zero
  .long 0x7F000000, 0x40000000, 0x7F7FFFFF, 0x3F000000   # 16: 2^127 * 2 overflows
  .long 0x3F800000, 0x00000000, 0x80000000, 0x3F400000   # 17: 1 / +0
  .long 0x00000000, 0x80000000, 0x3F800000, 0x3F000000   # 18: 0 / -0
  .long 0x3F800000, 0x30800000, 0x3F800000, 0x3E800000   # 19: 1.0 + 2^-30
  .long 0x40000000, 0x40400000, 0x7FC00003, 0x3F000000   # 20: quiet NaN in the addend
s_rows_end:
s_acc0:
  .long 0x3F800000                                      # the accumulator starts at 1.0
# accumulate's start and its three terms: 0.25 + 1.5^2, then 2^-14 squared, then 0.5 squared.
s_acc:
  .long 0x3E800000, 0x3FC00000, 0x38800000, 0x3F000000

  .section .note.GNU-stack, "", @progbits
