// Process start-up: signal handling, then the run with the command words.
#include "posix.h"
#include "run.h"

namespace {

// The run takes a 16-bit count of words, and only switches change it: a
// word that begins with a slash, of which only the byte after the slash
// counts. The first word for each such byte says all that any later one
// says, so the run gets those (257 at most, the program's name included)
// and a switch counts however many words come before it. Returns the count.
int switch_words(int argc, char** argv) {
  if (argc < 1) return argc;
  bool seen[256] = {};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '/') continue;
    uint8_t letter = uint8_t(argv[i][1]);
    if (seen[letter]) continue;
    seen[letter] = true;
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  return kept;
}

} // namespace

int main(int argc, char** argv) {
  console_start();
  run_initialization(int16_t(switch_words(argc, argv)), argv);
}
