// Renames on POSIX: renameat2 with no replacement or as an exchange, the
// replacement of a copy where the file system has neither, hard links, and
// the set-aside (or a second name) under a fresh hidden name.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

// renameat2 with flags; EINVAL (flags the file system does not know) and a
// kernel or C library without it come back as ENOTSUP.
int rename_with(const char* from, const char* to, unsigned flags) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, kernel_path(from), AT_FDCWD, kernel_path(to), flags) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS ? ENOTSUP : errno;
#else
  (void)from, (void)to, (void)flags;
  return ENOTSUP;
#endif
}

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 0
#define RENAME_EXCHANGE 0
#endif

Bool fail_rename(int err) { return unsupported(err) ? fail(ERROR_NOT_SUPPORTED) : fail_errno(err); }

// File systems without hard links (FAT) refuse them in several ways.
Bool fail_link(int err) {
  bool refused = err == EPERM || err == EMLINK || err == ENOSYS || unsupported(err);
  return refused ? fail(ERROR_NOT_SUPPORTED) : fail_errno(err);
}

// Gives the entry at path a fresh hidden name (the temporary name and
// record) in directory, replacing nothing: as its only name (a rename) or,
// for a regular file, as a second name (a hard link). The new path goes to
// fresh_out. A rename is tried on the exact name first, which wins where it
// is there; only where it is not is the name looked up.
Bool give_fresh_name(const char* path, const char* directory, const char* record, char* fresh_out,
                     uint16_t capacity, bool second_name) {
  char from[PATH_CELL_SIZE];
  bool looked_up = second_name;
  if (second_name) {
    RealPath real;
    if (!look_up(path, &real)) return 0;
    if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
    if (!S_ISREG(real.st.st_mode)) return fail(ERROR_ACCESS_DENIED); // no link followed
    strcpy(from, real.text);
  } else {
    int err = resolve_parent(path, from, sizeof from);
    if (err != 0) return fail_errno(err);
  }
  char real_dir[PATH_CELL_SIZE];
  int err = resolve_directory(directory, real_dir, sizeof real_dir);
  if (err != 0) {
    RealPath real; // a missing entry is reported as such first
    if (!looked_up && look_up(path, &real) && !real.found) return fail(ERROR_FILE_NOT_FOUND);
    return fail_errno(err);
  }
  for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS; ++attempt) {
    if (temp_candidate(real_dir, fresh_out, capacity, record) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    if (second_name) {
      err =
          linkat(AT_FDCWD, kernel_path(from), AT_FDCWD, kernel_path(fresh_out), 0) == 0 ? 0 : errno;
    } else {
      sigset_t before; // a temporary copy set aside is registered under its new name
      bool held = hold_signals_for_temp(&before);
      err = rename_with(from, fresh_out, RENAME_NOREPLACE);
      if (err == 0) temp_moved(from, fresh_out);
      if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
      if (err == 0) index_note_removed(from);
    }
    if (err == 0) return 1;
    if (err == ENOENT && !looked_up) { // no exact name: the lookup's, if any
      looked_up = true;
      RealPath real;
      if (!look_up(path, &real)) return 0;
      if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
      strcpy(from, real.text);
      continue;
    }
    if (err != EEXIST) return second_name ? fail_link(err) : fail_rename(err);
  }
  return fail(ERROR_FILE_EXISTS);
}

// The act of file_rename on paths as they are on disk: 0, or an errno value.
int rename_act(const char* from, const char* to, uint8_t how) {
  if (how == RENAME_LINK)
    return linkat(AT_FDCWD, kernel_path(from), AT_FDCWD, kernel_path(to), 0) == 0 ? 0 : errno;
  sigset_t before; // a temporary copy exchanged is no longer the run's to remove
  bool held = hold_signals_for_temp(&before);
  int err = rename_with(from, to, how == RENAME_SWAP ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (err == 0 && how == RENAME_SWAP) {
    temp_forget(from);
    temp_forget(to);
  }
  if (held) sigprocmask(SIG_SETMASK, &before, nullptr);
  return err;
}

// What the process knows of the names after rename_act succeeded.
Bool renamed(const char* from, const char* to, uint8_t how) {
  if (how != RENAME_SWAP && how != RENAME_LINK) {
    temp_forget(from);
    index_note_removed(from);
  }
  if (how != RENAME_SWAP) index_note_added(to);
  return 1;
}

// The quick way of file_rename, for names as they are on disk (the common
// case: names from a listing or made by the run): the act on the exact
// names, which win where they are there. False where it did not act (a name
// not there exactly, a new name taken in another case, any refusal): the
// full way below then looks the names up and decides.
bool rename_exact(const char* from, const char* to, uint8_t how) {
  char old_path[PATH_CELL_SIZE];
  char new_path[PATH_CELL_SIZE];
  if (resolve_parent(from, old_path, sizeof old_path) != 0) return false;
  if (how == RENAME_BACK) { // the name as given, whatever other cases exist
    if (strlen(to) >= sizeof new_path) return false;
    strcpy(new_path, to);
  } else if (resolve_parent(to, new_path, sizeof new_path) != 0) {
    return false;
  }
  if (how == RENAME_NEW || how == RENAME_LINK) {
    // Taken in another case? The exact name the act itself refuses to replace.
    bool taken;
    if (case_variant_taken(new_path, &taken) != 0 || taken) return false;
  }
  if (rename_act(old_path, new_path, how) != 0) return false;
  return renamed(old_path, new_path, how);
}

} // namespace

Bool file_replace(const char* temp, const char* path, const FileInfo* expected) {
  FAULT_POINT("file_replace", fail(ERROR_GENERAL));
  names_changed();
  RealPath to; // the temporary copy's own path is as on disk already
  if (!look_up(path, &to)) return 0;
  const struct stat& st = to.st;
  if (expected == nullptr
          ? to.found
          : !to.found || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != expected->device ||
                uint64_t(st.st_ino) != expected->node || FileSize(st.st_size) != expected->size ||
                st.st_mtim.tv_sec != expected->stamp.seconds ||
                uint64_t(st.st_mtim.tv_nsec) != expected->stamp.nanoseconds)
    return fail(ERROR_FILE_EXISTS); // not the file the caller means to replace
  if (rename(kernel_path(temp), kernel_path(to.text)) != 0) return fail_errno(errno);
  temp_forget(temp);
  if (!to.found) index_note_added(to.text);
  return 1;
}

Bool file_rename(const char* from, const char* to, uint8_t how) {
  FAULT_POINT("file_rename", fail(ERROR_GENERAL));
  names_changed();
  if (rename_exact(from, to, how)) return 1;
  RealPath old_path;
  RealPath new_path;
  if (!look_up(from, &old_path)) return 0;
  if (how == RENAME_BACK) { // the name as given, whatever other cases exist
    size_t length = strlen(to);
    if (length >= sizeof new_path.text) return fail(ERROR_NAME_TOO_LONG);
    memcpy(new_path.text, to, length + 1);
    new_path.found = false;
  } else if (!look_up(to, &new_path)) {
    return 0;
  }
  if (!old_path.found) return fail(ERROR_FILE_NOT_FOUND);
  if (how == RENAME_NEW && new_path.found) return fail(ERROR_FILE_EXISTS); // in another case
  if (how == RENAME_SWAP && !new_path.found) return fail(ERROR_FILE_NOT_FOUND);
  if (how == RENAME_LINK && new_path.found) return fail(ERROR_FILE_EXISTS); // in another case
  int err = rename_act(old_path.text, new_path.text, how);
  if (err != 0) return how == RENAME_LINK ? fail_link(err) : fail_rename(err);
  return renamed(old_path.text, new_path.text, how);
}

Bool file_set_aside(const char* path, const char* directory, const char* record, char* aside_out,
                    uint16_t capacity) {
  FAULT_POINT("file_set_aside", fail(ERROR_GENERAL));
  names_changed();
  return give_fresh_name(path, directory, record, aside_out, capacity, false);
}

Bool file_link_aside(const char* path, const char* directory, const char* record, char* aside_out,
                     uint16_t capacity) {
  FAULT_POINT("file_link_aside", fail(ERROR_GENERAL));
  names_changed();
  return give_fresh_name(path, directory, record, aside_out, capacity, true);
}
