/* Guest programs of our own. Code starts where a DOL's first text section usually does; read-only data and
   writable data each start on their own 4 KiB page, because qemu-ppc maps every segment with its own page
   protections and would otherwise make code writable or data unreadable. Sections stay 32-byte aligned, the
   granule a DOL loader copies in. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(_start)

/* One segment per kind, without the ELF headers in them, so the first text section starts at .text exactly. */
PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0x80003100;
  .text : ALIGN(32) { *(.text.start) *(.text .text.*) } :text

  . = ALIGN(0x1000);
  .rodata : ALIGN(32) { *(.rodata .rodata.*) } :rodata
  /* ld sets _SDA2_BASE_ from these (r2-relative small constants of -meabi -msdata=eabi). */
  .sdata2 : ALIGN(32) { *(.sdata2 .sdata2.*) } :rodata
  .sbss2 : ALIGN(32) { *(.sbss2 .sbss2.*) } :rodata

  . = ALIGN(0x1000);
  .data : ALIGN(32) { *(.data .data.*) } :data
  /* ld sets _SDA_BASE_ from these (r13-relative small data). */
  .sdata : ALIGN(32) { *(.sdata .sdata.*) } :data
  . = ALIGN(32);
  __bss_start = .;
  .sbss : ALIGN(32) { *(.sbss .sbss.*) *(.scommon) } :data
  .bss : ALIGN(32) { *(.bss .bss.*) *(COMMON) } :data
  . = ALIGN(32);
  _end = .;

  /DISCARD/ : { *(.eh_frame .eh_frame_hdr .comment .note .note.* .gnu.attributes) }
}
