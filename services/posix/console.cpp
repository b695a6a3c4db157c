// Console: unbuffered output with the line-break rule, key input from a raw
// terminal (or a redirected input), and the signal handling that gives the
// terminal back.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "posix.h"

namespace {

// Escape and the first byte of a sequence arrive together; a lone Escape
// key is alone for at least this long.
constexpr int escape_wait_ms = 100;

struct termios saved_terminal;
volatile sig_atomic_t terminal_is_raw;
// Whether the last text written ended a line (or nothing was written yet).
bool line_ended = true;

// One byte of input, or -1 at the end of input or on a read error.
int read_byte() {
  for (;;) {
    unsigned char byte;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The next byte if one arrives within the escape wait, else -1.
int read_byte_soon() {
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  int ready;
  do {
    ready = poll(&input, 1, escape_wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  return read_byte();
}

void enter_raw_mode() {
  if (terminal_is_raw || !isatty(STDIN_FILENO)) return;
  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
  raw = saved_terminal;
  raw.c_lflag &= tcflag_t(~(ICANON | ECHO | ISIG | IEXTEN));
  raw.c_iflag &= tcflag_t(~(IXON | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  terminal_is_raw = 1; // set first: a signal from here on restores
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void on_signal(int signal_number) {
  terminal_restore();
  temp_remove_now();
  signal(signal_number, SIG_DFL);
  raise(signal_number); // delivered when the handler returns: death by that signal
}

} // namespace

void write_all(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t done = write(STDOUT_FILENO, bytes, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return; // console errors are not looked at
    bytes += done;
    count -= size_t(done);
  }
}

void terminal_restore() {
  if (!terminal_is_raw) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  terminal_is_raw = 0;
}

void console_start() {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  const int caught[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : caught) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : caught) sigaction(signal_number, &action, nullptr);
}

void screen_init() {
  if (isatty(STDOUT_FILENO)) write_all("\033[H\033[2J", 7);
}

void put_text(const char* text) {
  char buffer[512];
  size_t used = 0;
  for (; *text != 0; ++text) {
    if (used + 2 > sizeof buffer) {
      write_all(buffer, used);
      used = 0;
    }
    buffer[used++] = *text;
    line_ended = *text == '\n';
    if (line_ended) buffer[used++] = '\r';
  }
  write_all(buffer, used);
}

void console_end() {
  // COMMAND.COM began its prompt on a line of its own; a POSIX shell starts
  // it right behind the last text.
  if (!line_ended && isatty(STDOUT_FILENO)) put_text("\n");
}

uint8_t wait_key() {
  enter_raw_mode();
  for (;;) {
    int key = read_byte();
    if (key < 0) return 'N'; // no answer can come
    if (key == 0) {          // extended key: its second byte goes too
      if (read_byte() < 0) return 'N';
      continue;
    }
    if (key != 27) return uint8_t(key);
    int next = read_byte_soon();
    if (next < 0) return 27; // a lone Escape
    if (next == '[' || next == 'O') {
      do {
        next = read_byte();
        if (next < 0) return 'N';
      } while (next < 0x40 || next > 0x7E);
    }
    // an Alt key or a whole sequence: passed over
  }
}

void key_input_end() { terminal_restore(); }
