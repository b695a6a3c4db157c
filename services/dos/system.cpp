// Last-error cell, memory blocks (MS-DOS 48h/49h) and process exit (4Ch).
#include "dos.h"

uint16_t last_error;

void set_last_error(uint16_t code) { last_error = code; }

Bool fail(uint16_t code) {
  last_error = code;
  return 0;
}

bool dos_call(Regs& r) {
  bool carry;
  asm volatile("int $0x21"
               : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di),
                 "=@ccc"(carry)
               :
               : "memory");
  return !carry;
}

namespace {

uint16_t data_segment() {
  uint16_t segment;
  asm volatile("movw %%ds, %0" : "=r"(segment));
  return segment;
}

} // namespace

namespace {

// Gives a block back by its segment (49h takes it in ES).
bool release_segment(uint16_t segment, uint16_t* error) {
  uint16_t ax = 0x4900;
  bool carry;
  asm volatile("pushw %%es\n\tmovw %[segment], %%es\n\tint $0x21\n\tpopw %%es"
               : "+a"(ax), "=@ccc"(carry)
               : [segment] "r"(segment)
               : "memory");
  *error = ax;
  return !carry;
}

} // namespace

// MS-DOS may offer a free block that a near pointer cannot reach (one below
// the program, left by whatever ran before it). Such blocks are held while
// the next one is asked for, then given back.
void* mem_alloc(uint16_t size) {
  constexpr uint16_t held_max = 8;
  uint16_t held[held_max];
  uint16_t held_count = 0;
  uint16_t base = data_segment();
  void* block = nullptr;
  for (;;) {
    Regs r = {0x4800, uint16_t((uint32_t(size) + 15) >> 4), 0, 0, 0, 0};
    if (!dos_call(r)) {
      fail(r.ax);
      break;
    }
    uint32_t offset = uint32_t(uint16_t(r.ax - base)) << 4;
    if (r.ax >= base && offset + size <= 0xFFF0u) {
      block = reinterpret_cast<void*>(uintptr_t(offset));
      break;
    }
    if (held_count == held_max) { // out of reach: refused
      uint16_t ignored;
      release_segment(r.ax, &ignored);
      fail(ERROR_NO_MEMORY);
      break;
    }
    held[held_count++] = r.ax;
  }
  for (uint16_t i = 0; i < held_count; ++i) {
    uint16_t ignored;
    release_segment(held[i], &ignored);
  }
  return block;
}

Bool mem_free(void* block) {
  if (block == nullptr) return 1;
  uintptr_t offset = reinterpret_cast<uintptr_t>(block);
  if (offset % 16 != 0) return fail(ERROR_BAD_BLOCK);
  uint16_t error;
  if (!release_segment(uint16_t(data_segment() + (offset >> 4)), &error)) return fail(error);
  return 1;
}

void proc_exit(uint16_t code) {
  Regs r = {uint16_t(0x4C00 | (code & 0xFF)), 0, 0, 0, 0, 0};
  dos_call(r);
  __builtin_unreachable();
}
