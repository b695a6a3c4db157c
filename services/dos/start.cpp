// Start-up of the DOS program (a flat image loaded at offset 100h, all
// segment registers at the PSP). Nothing past the loaded image is touched
// before the program's memory block is known to hold image, bss, stack and
// heap: the block is resized (4Ah) to exactly that first, grown where DOS
// loaded the program into a smaller block. Then bss and stack are cleared,
// the stack set, the command tail split into words and the run started.
// A block that cannot grow ends the process with the memory stop's text and
// exit code 255, the memory chain as DOS left it.
#include "dos.h"
#include "run.h"

extern "C" {
extern const uint8_t psp_command_tail[128]; // PSP:80h, placed by dos.ld
[[noreturn]] void dos_main();
void* memcpy(void* destination, const void* source, size_t count);
void* memmove(void* destination, const void* source, size_t count);
void* memset(void* destination, int value, size_t count);
int memcmp(const void* a, const void* b, size_t count);
}

// PSP:2 holds the segment just past the block DOS gave the program. Before
// the block is known to be large enough, int 21h calls run on a small stack
// in the PSP's two file control blocks (5Ch to 7Fh), which the program
// never uses; the command tail above 80h is not touched.
asm(R"(
  .section .text.start, "ax"
  .globl _start
_start:
  cld
  movw 2, %ax
  movw %cs, %dx
  subw %dx, %ax
  cmpw $__paragraphs, %ax
  jae 1f
  movl $0x80, %esp
  movw $__paragraphs, %bx
  movb $0x4a, %ah
  int $0x21
  jc 2f
1:
  movl $__end, %esp
  movw $__paragraphs, %bx
  movb $0x4a, %ah
  int $0x21
  jc 2f
  movw $__bss_start, %di
  movw $__end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  calll dos_main
2:
  movl $0x80, %esp
  movw $start_no_memory, %dx
  movw $start_no_memory_end - start_no_memory, %cx
  movw $1, %bx
  movb $0x40, %ah
  int $0x21
  movw $0x4cff, %ax
  int $0x21

  .section .rodata.start, "a"
start_no_memory:
  .ascii "\n\r\n\rMemory allocation error.\n\r\n\rInitialization not completed."
start_no_memory_end:
)");

namespace {

constexpr uint16_t max_words = 64;
char tail[128];
char* words[max_words + 1];
char program_name[] = "QTINIT";

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

} // namespace

// The command tail at PSP:80h (a length byte, then the text) is copied
// before anything can use that area as the find-first record.
void dos_main() {
  const uint8_t* psp_tail = psp_command_tail;
  uint16_t length = psp_tail[0] < 127 ? psp_tail[0] : 127;
  for (uint16_t i = 0; i < length; ++i) tail[i] = char(psp_tail[1 + i]);
  tail[length] = 0;

  int16_t count = 0;
  words[count++] = program_name;
  for (char* at = tail; *at != 0 && count < int16_t(max_words);) {
    while (is_blank(*at) || *at == '\r') *at++ = 0;
    if (*at == 0) break;
    words[count++] = at;
    while (*at != 0 && !is_blank(*at) && *at != '\r') ++at;
  }
  words[count] = nullptr;
  run_initialization(count, words);
}

// Routines the compiler may call even in freestanding code.
extern "C" {
void* memcpy(void* destination, const void* source, size_t count) {
  char* to = static_cast<char*>(destination);
  const char* from = static_cast<const char*>(source);
  while (count-- != 0) *to++ = *from++;
  return destination;
}

void* memmove(void* destination, const void* source, size_t count) {
  char* to = static_cast<char*>(destination);
  const char* from = static_cast<const char*>(source);
  if (to < from) return memcpy(destination, source, count);
  while (count-- != 0) to[count] = from[count];
  return destination;
}

void* memset(void* destination, int value, size_t count) {
  char* to = static_cast<char*>(destination);
  while (count-- != 0) *to++ = char(value);
  return destination;
}

int memcmp(const void* a, const void* b, size_t count) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (; count != 0; --count, ++x, ++y)
    if (*x != *y) return int(*x) - int(*y);
  return 0;
}
}
