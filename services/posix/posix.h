// Shared pieces of the POSIX services.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstddef>

#include "services.h"

// Stores the error code for errno value err and returns false: every failing
// service path ends here.
Bool fail_errno(int err);
Bool fail(uint16_t code);

// The console's input mode before the first wait for a key; restored on
// every way out, signal handlers included (async-signal-safe).
void terminal_restore();

// The temporary copy being written (made is its fstat), removed by the
// signal handlers and at exit while its name still holds that file.
void temp_register(const char* path, const struct stat* made);
void temp_forget(const char* path);
void temp_remove_now();

// Case-insensitive lookup: real gets the path as it is on disk. *found
// tells whether an entry exists (then *st holds its lstat); when it does
// not, real holds the path with the last name as given. Returns 0, or an
// errno value when a directory on the way cannot be resolved or a path does
// not fit.
int resolve_path(const char* path, char* real, size_t capacity, bool* found, struct stat* st);

// The path with its directory part as on disk (resolve_directory) and its
// last name as given, without looking at that name: 0, or an errno value.
// A service that acts on the exact name first needs no lookup where it is
// there (the exact name wins); where the act finds nothing, resolve_path.
int resolve_parent(const char* path, char* real, size_t capacity);

// For a name about to be made at real_path (from resolve_parent): *taken
// when the directory's index knows an entry of that name in any letter
// case and it is there now. An exact name that another process made since
// the directory was read is not seen here: the act must refuse to replace
// it (RENAME_NOREPLACE, link). 0, or an errno value.
int case_variant_taken(const char* real_path, bool* taken);

// The real path of a directory (kept once found): 0, or an errno value
// (ENOTDIR when a directory on the way is missing).
int resolve_directory(const char* path, char* real, size_t capacity);

// The directory's index learns of a name made or removed by this process.
void index_note_added(const char* real_path);
void index_note_removed(const char* real_path);

// The path as the system walks it least: relative to the working directory
// where it lies below it (the rest after that directory's path and its
// separators; "." for the directory itself), else as given. It names the
// same entry as long as the working directory's path still leads to it,
// and where that path came to lead elsewhere meanwhile, the entry in the
// directory the run went into. Every path a service hands the system goes
// through here, so that all of them are walked from the same place.
const char* kernel_path(const char* path);

// Copies name with its terminator to the end of a block of names (*block,
// *room bytes long, the first *used of them taken), grown by doubling from
// 4 KiB; *offset gets where it starts. False when memory runs out or the
// names would reach limit bytes.
bool append_name(char** block, size_t* used, size_t* room, const char* name, size_t limit,
                 size_t* offset);

// The name part of a path and the length of its directory part.
const char* last_name(const char* path);

// Unsigned bytewise order after upper-casing a to z, raw bytes on a tie.
int compare_names(const char* a, const char* b);

// Writes the bytes to standard output as they are (no line-break rule);
// output errors are not looked at.
void write_all(const char* bytes, size_t count);

// Installs the signal handling; called once by the start-up.
void console_start();

// At the end of a run: on a terminal, ends the line the last text left
// open, so that the shell's prompt starts on a line of its own.
void console_end();
