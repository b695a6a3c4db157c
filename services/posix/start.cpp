// Process start-up: the two words that ask the command what it is, then
// signal handling and the run with the command words.
#include <cstring>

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

const char usage[] =
    "Usage: qtinit [/S | /V]\n"
    "       qtinit --help | --version\n"
    "\n"
    "Run in the installation directory of the product (the current directory,\n"
    "which must hold quill.exe), qtinit creates the eight data directories,\n"
    "moves every data file into the directory for its extension (copying it\n"
    "only when it is newer than the copy already there, keeping its date and\n"
    "time), and removes install.exe and setup.dat. It shows a banner and asks\n"
    "before it starts. It touches nothing outside the current directory but\n"
    "what a data directory that is a symbolic link leads to.\n"
    "\n"
    "  /S         quiet: no banner, no question, no completion message\n"
    "  /V         quiet as with /S, and setup.dat is kept\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 the run is complete; 1 Escape at the question (nothing was\n"
    "changed); 255 the run stopped with a message (the answer N included).\n"
    "\n"
    "See qtinit(1) for the full description.\n";

const char version[] = "qtinit " QTINIT_VERSION "\n";

} // namespace

int main(int argc, char** argv) {
  // Only these two exact words; every other word is left to the run, which
  // ignores what is not a switch.
  for (int i = 1; i < argc; ++i) {
    const char* answer = strcmp(argv[i], "--help") == 0      ? usage
                         : strcmp(argv[i], "--version") == 0 ? version
                                                             : nullptr;
    if (answer != nullptr) {
      write_all(answer, strlen(answer));
      return 0;
    }
  }
  console_start();
  run_initialization(int16_t(switch_words(argc, argv)), argv);
}
