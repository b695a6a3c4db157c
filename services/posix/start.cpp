// Process start-up: signal handling, then the run with the command words.
#include "posix.h"
#include "run.h"

int main(int argc, char** argv) {
  console_start();
  run_initialization(int16_t(argc > 32767 ? 32767 : argc), argv);
}
