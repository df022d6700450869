/* Code module B of the disc translation test: code only, at 0x7FD88000 in the virtual window, as the game's
   modules load there. */
OUTPUT_FORMAT("elf32-powerpc")
OUTPUT_ARCH(powerpc:common)
ENTRY(mod_b_start)
/* Module A is loaded beside this one: its entry is called by address. */
mod_a_start = 0x7FC00000;

PHDRS
{
  text PT_LOAD FLAGS(5);
}

SECTIONS
{
  . = 0x7FD88000;
  .text : ALIGN(32) { *(.text.start) *(.text .text.*) } :text
  /DISCARD/ : { *(.data .data.* .bss .bss.* .eh_frame .comment .note .note.* .gnu.attributes) }
}
