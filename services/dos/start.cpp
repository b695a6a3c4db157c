// Start-up of the DOS program (a flat image loaded at offset 100h, all
// segment registers at the PSP): clear bss and stack, set the stack, give
// the memory the program does not need back to MS-DOS (4Ah), split the
// command tail into words and run.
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

asm(R"(
  .section .text.start, "ax"
  .globl _start
_start:
  cld
  movw $__bss_start, %di
  movw $__end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  movl $__end, %esp
  movw $__end + 15, %bx
  shrw $4, %bx
  movb $0x4a, %ah
  int $0x21
  calll dos_main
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
