/* Entry of our guest programs: calls main() and exits with its result through the PowerPC Linux exit syscall.
   r2 and r13, the small-data bases, are left as the loader set them. */

#define SYS_EXIT 1
#define STACK_SIZE 0x4000

  .section .text.start, "ax", @progbits
  .globl _start
  .type _start, @function
_start:
  /* qemu-ppc hands over a valid stack in r1; only a loader that leaves r1 zero gets ours. */
  cmpwi r1, 0
  bne 1f
  lis r1, s_stackTop@ha
  addi r1, r1, s_stackTop@l
1:
  /* ABI frame: 16-byte aligned, with a null back chain that ends stack walks. */
  clrrwi r1, r1, 4
  li r0, 0
  stwu r0, -16(r1)
  bl main
  li r0, SYS_EXIT
  sc
  /* exit does not return; stop here if a runtime's syscall handler does return. */
2:
  b 2b
  .size _start, . - _start

  .section .bss
  .balign 16
  .space STACK_SIZE
s_stackTop:

  .section .note.GNU-stack, "", @progbits
