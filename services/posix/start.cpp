// Process start-up: the two words that ask the command what it is, then
// signal handling and the run with the command words.
#include <cstring>

#include "posix.h"
#include "run.h"

namespace {

const char usage[] =
    "Usage: qtinit [/S | /V]\n"
    "       qtinit --help | --version\n"
    "\n"
    "Run in the installation directory of the product (the current directory,\n"
    "which must hold quill.exe), qtinit creates the eight data directories,\n"
    "moves every data file into the directory for its extension (copying it\n"
    "only when it is newer than the copy already there, keeping its date and\n"
    "time), and removes install.exe and setup.dat. It shows a banner and asks\n"
    "before it starts; nothing outside the current directory is touched.\n"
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
  run_initialization(int16_t(argc > 32767 ? 32767 : argc), argv);
}
