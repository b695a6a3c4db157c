// Shared pieces of the DOS services: one way into MS-DOS (int 21h) and the
// failure rule.
#pragma once

#include "services.h"

// The registers of an int 21h call. Pointers go in as near offsets: the
// program lives in one segment (CS = DS = ES = SS).
struct Regs {
  uint16_t ax, bx, cx, dx, si, di;
};

// Calls MS-DOS with r; true when it reports success (carry clear).
bool dos_call(Regs& r);

inline uint16_t near_offset(const void* pointer) {
  return uint16_t(reinterpret_cast<uintptr_t>(pointer));
}

// Stores code and returns false: every failing service path ends here.
Bool fail(uint16_t code);
