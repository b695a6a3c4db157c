// Text helpers shared by every platform: no system calls, nothing but bytes.
#include "services.h"

// Byte-level text helpers shared by every platform. copy_to_end and its bounded form return the
// terminator they write, so pieces of a path chain, and copy_string wraps copy_to_end to return
// the start instead.
char* copy_to_end(char* destination, const char* source) {
  while ((*destination = *source) != 0) {
    ++destination;
    ++source;
  }
  return destination;
}

char* copy_to_end_within(char* destination, const char* limit, const char* source) {
  if (destination == nullptr) return nullptr;
  char* start = destination;
  while (destination < limit) {
    if ((*destination = *source) == 0) return destination;
    ++destination;
    ++source;
  }
  // Example: source "abcd" with limit four bytes past destination copies four bytes and ends the
  // loop with no terminator written, so the first byte is cleared and the result is null.
  if (start < limit) *start = 0; // did not fit: leave an empty text
  return nullptr;
}

char* copy_string(char* destination, const char* source) {
  copy_to_end(destination, source);
  return destination;
}

uint8_t upper_char(uint8_t ch) { return (ch >= 'a' && ch <= 'z') ? uint8_t(ch - ('a' - 'A')) : ch; }

char* upper_in_place(char* text) {
  for (char* at = text; *at != 0; ++at) *at = char(upper_char(uint8_t(*at)));
  return text;
}

uint16_t string_length(const char* text) {
  uint16_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

const char* find_char(const char* text, char ch) {
  for (; *text != 0; ++text)
    if (*text == ch) return text;
  return nullptr;
}

int16_t compare_nocase(const char* a, const char* b) {
  uint8_t x, y;
  do {
    x = upper_char(uint8_t(*a++));
    y = upper_char(uint8_t(*b++));
  } while (x == y && x != 0);
  // Example: "a" against "B" upper-cases to 'A' and 'B', whose difference 255 as uint8_t reads as
  // -1 through int8_t.
  return int16_t(int8_t(uint8_t(x - y)));
}
