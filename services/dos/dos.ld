/* The DOS program: one 64 KiB segment, code at 100h after the PSP. The
   loaded image is .text, .rodata and .data; bss (which holds the heap)
   and the stack follow it. The start-up sizes the program's memory block
   to __paragraphs. Anything that cannot run in that model makes the link
   fail. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 4096;
/* The PSP's command tail, later the default find-first record. */
psp_command_tail = 0x80;
psp_transfer_area = 0x80;

SECTIONS
{
  . = 0x100;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  __image_end = .;
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*) *(COMMON)
    . = ALIGN(16);
    . = . + STACK_SIZE;
  }
  __end = .;
  __paragraphs = (__end + 15) / 16;

  .init_array : { KEEP(*(.init_array .init_array.*)) KEEP(*(.ctors .ctors.*)) }
  .got : { *(.got .got.plt .igot.plt) *(.plt .iplt) }
  .rel.dyn : { *(.rel.* .rela.*) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(SIZEOF(.init_array) == 0, "global constructors cannot run in the DOS program")
ASSERT(SIZEOF(.got) == 0, "the DOS program cannot use a global offset table or PLT")
ASSERT(SIZEOF(.rel.dyn) == 0, "the DOS program cannot be relocated")
ASSERT(__end <= 0xFFF0, "image, bss, heap and stack do not fit one segment")
