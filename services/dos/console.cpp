// Console: the video BIOS for the screen (int 10h), MS-DOS character output
// (02h), keyboard input without echo (08h) and other input read raw (3Fh).
#include "dos.h"

namespace {

// Some video BIOSes do not keep BP, SI and DI: they are saved here or named.
void video_call(uint16_t ax, uint16_t bx, uint16_t dx) {
  asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp"
               : "+a"(ax), "+b"(bx), "+d"(dx)
               :
               : "cx", "si", "di", "memory");
}

void put_char(uint8_t ch) {
  Regs r = {0x0200, 0, 0, ch, 0, 0};
  dos_call(r);
}

// One byte of input, or -1 at its end. The console's input (a device,
// bit 7, that is the console input, bit 0) is read with 08h (without echo,
// with the system's Ctrl-C check), whatever its other bits say: its "end of
// input" bit only tells whether a key is waiting. Anything else (a file,
// another device) is read raw with 3Fh, whose 0 bytes mark the end: 08h
// would hand back a stale byte there instead of waiting. Another device
// that reports the end of its input (NUL) is not read at all: some systems
// (DOSBox) hand out endless zero bytes from it.
int read_key_byte() {
  Regs r = {0x4400, 0, 0, 0, 0, 0};
  bool device = dos_call(r) && (r.dx & 0x80) != 0;
  if (device && (r.dx & 0x01) != 0) { // the console's keyboard
    r = {0x0800, 0, 0, 0, 0, 0};
    dos_call(r);
    return r.ax & 0xFF;
  }
  if (device && (r.dx & 0x40) == 0) return -1; // at its end
  uint8_t byte;
  r = {0x3F00, 0, 1, near_offset(&byte), 0, 0};
  if (!dos_call(r) || r.ax == 0) return -1;
  return byte;
}

} // namespace

// The screen's page, size and cursor are set here and never read back, so
// no cells keep them and no text asks the BIOS where the cursor went.
void screen_init() {
  video_call(0x0003, 0, 0); // 80x25 text mode, which clears the screen
  video_call(0x0500, 0, 0); // page 0
  video_call(0x0200, 0, 0); // cursor to row 0, column 0
}

void put_text(const char* text) {
  for (; *text != 0; ++text) {
    put_char(uint8_t(*text));
    if (*text == '\n') put_char('\r');
  }
}

uint8_t wait_key() {
  for (;;) {
    int key = read_key_byte();
    if (key < 0) return 'N'; // no answer can come
    if (key != 0) return uint8_t(key);
    if (read_key_byte() < 0) return 'N'; // the extended key's scan code
  }
}

void key_input_end() {}
