// The run from start to exit, and the one failure path of the utility.
#pragma once

#include "services.h"
#include "stops.h"

// The program directory: the installation directory the run works on, with
// no trailing separator (empty at the file-system root). Written once by the
// run, read by the slot paths.
extern char program_dir[PROGRAM_DIR_SIZE];

// The utility's main logic; the start-up hands it the command-line words
// (word 0 is the program's own name; a null entry ends the list).
[[noreturn]] void run_initialization(int16_t argc, char** argv);

// Prints the stop's message and the closing line and exits with
// EXIT_STOPPED; removals already decided in the transfer pass are carried
// out first.
[[noreturn]] void stop_run(StopCode code);

// A block of size bytes, or the run stops with STOP_NO_MEMORY.
void* alloc_or_stop(uint16_t size);
