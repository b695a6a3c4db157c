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
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, flags) == 0) return 0;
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
// fresh_out.
Bool give_fresh_name(const char* path, const char* directory, const char* record, char* fresh_out,
                     uint16_t capacity, bool second_name) {
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  if (second_name && !S_ISREG(real.st.st_mode))
    return fail(ERROR_ACCESS_DENIED); // no link followed
  char real_dir[PATH_CELL_SIZE];
  int err = resolve_directory(directory, real_dir, sizeof real_dir);
  if (err != 0) return fail_errno(err);
  for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS; ++attempt) {
    if (temp_candidate(real_dir, fresh_out, capacity, record) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    if (second_name) {
      err = linkat(AT_FDCWD, real.text, AT_FDCWD, fresh_out, 0) == 0 ? 0 : errno;
    } else {
      sigset_t before;
      hold_signals(&before); // a temporary copy set aside is registered under its new name
      err = rename_with(real.text, fresh_out, RENAME_NOREPLACE);
      if (err == 0) temp_moved(real.text, fresh_out);
      sigprocmask(SIG_SETMASK, &before, nullptr);
      if (err == 0) index_note_removed(real.text);
    }
    if (err == 0) return 1;
    if (err != EEXIST) return second_name ? fail_link(err) : fail_rename(err);
  }
  return fail(ERROR_FILE_EXISTS);
}

} // namespace

Bool file_replace(const char* temp, const char* path, const FileInfo* expected) {
  FAULT_POINT("file_replace", fail(ERROR_GENERAL));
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
  if (rename(temp, to.text) != 0) return fail_errno(errno);
  temp_forget(temp);
  if (!to.found) index_note_added(to.text);
  return 1;
}

Bool file_rename(const char* from, const char* to, uint8_t how) {
  FAULT_POINT("file_rename", fail(ERROR_GENERAL));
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
  if (how == RENAME_LINK) {
    if (new_path.found) return fail(ERROR_FILE_EXISTS); // in another case
    if (linkat(AT_FDCWD, old_path.text, AT_FDCWD, new_path.text, 0) != 0) return fail_link(errno);
    index_note_added(new_path.text);
    return 1;
  }
  sigset_t before;
  hold_signals(&before); // a temporary copy exchanged is no longer the run's to remove
  int err = rename_with(old_path.text, new_path.text,
                        how == RENAME_SWAP ? RENAME_EXCHANGE : RENAME_NOREPLACE);
  if (err == 0 && how == RENAME_SWAP) {
    temp_forget(old_path.text);
    temp_forget(new_path.text);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (err != 0) return fail_rename(err);
  if (how != RENAME_SWAP) {
    temp_forget(old_path.text);
    index_note_removed(old_path.text);
    index_note_added(new_path.text);
  }
  return 1;
}

Bool file_set_aside(const char* path, const char* directory, const char* record, char* aside_out,
                    uint16_t capacity) {
  FAULT_POINT("file_set_aside", fail(ERROR_GENERAL));
  return give_fresh_name(path, directory, record, aside_out, capacity, false);
}

Bool file_link_aside(const char* path, const char* directory, const char* record, char* aside_out,
                     uint16_t capacity) {
  FAULT_POINT("file_link_aside", fail(ERROR_GENERAL));
  return give_fresh_name(path, directory, record, aside_out, capacity, true);
}
