// Pieces shared by the POSIX file services (files, listings, renames,
// attributes, temporary names, locks).
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>

#include "posix.h"

// Fresh random names tried for a temporary copy or a set-aside before the
// directory counts as full of them.
constexpr int FRESH_NAME_ATTEMPTS = 100;

// Called by every service that makes, removes or exchanges a name (before
// it acts, whether it acts or not): a directory's reading kept by the
// listings is read again after it.
void names_changed();

// A path as it is on disk; fails with the mapped error when the lookup does.
struct RealPath {
  char text[PATH_CELL_SIZE];
  struct stat st;
  bool found;
};

Bool look_up(const char* path, RealPath* real);
FileStamp stamp_of(const struct timespec& time);
void info_of(const struct stat& st, FileInfo* info);

// Access and modification time for futimens and utimensat, both the stamp:
// some file systems ignore a modification time set alone.
Bool times_of(FileStamp stamp, struct timespec times[2]);

// errno values of a step the system or the file system does not offer.
bool unsupported(int err);

// A fresh hidden name in the directory real_dir, into path, followed by
// record: 0, or ENAMETOOLONG. Each call gives another name.
int temp_candidate(const char* real_dir, char* path, size_t capacity, const char* record = "");

// Holds back the signals whose handlers remove the registered temporary
// copy; sigprocmask(SIG_SETMASK, before) lets them through again.
void hold_signals(sigset_t* before);

// hold_signals where a temporary copy is registered (a rename may touch
// it); true when held. With none registered, the handlers remove nothing
// whatever a rename does, and none can be registered before the rename
// ends: nothing is held.
bool hold_signals_for_temp(sigset_t* before);

// The registered temporary copy, renamed from from to to (signals held):
// registered under its new name.
void temp_moved(const char* from, const char* to);

// Makes the directory at path as the super-user does: with the owner,
// group and permission bits (owner rwx at least, never setuid) of the
// directory it is made in, from its first moment where that owner may
// write there, else made private and given them through its descriptor.
Bool make_owned_directory(const char* path);
