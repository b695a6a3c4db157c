// What the file system keeps through a power cut: syncs, and whether a
// rename comes through one whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <dirent.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

#include "faults.h"
#include "files.h"

Bool fs_sync(const char* path) {
  FAULT_POINT("fs_sync", fail(ERROR_GENERAL));
  FAULT_SKIP_POINT("fs_sync", 1);
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_PATH_NOT_FOUND);
  int fd = open(kernel_path(real.text), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail_errno(errno);
#if QTINIT_HAVE_SYNCFS
  int result = syncfs(fd);
#else
  int result = fsync(fd);
  sync();
#endif
  int err = errno;
  close(fd);
  if (result != 0) return fail_errno(err);
  return 1;
}

#if defined(__linux__)
namespace {

// File system types (statfs's f_type) whose renames come through a power
// cut whole: xfs always writes a log, btrfs copies on write and commits a
// rename as one. tmpfs and ramfs keep nothing through one, so a rename
// there loses nothing that a power cut would not. The ext family needs its
// journal (below): ext2, and ext4 made without one, write the two
// directories of a rename in any order.
constexpr unsigned long EXT_MAGIC = 0xEF53;
constexpr unsigned long WHOLE_RENAMES[] = {
    0x58465342, // xfs
    0x9123683E, // btrfs
    0x01021994, // tmpfs
    0x858458F6, // ramfs
};

// True when the ext file system on the block device dev runs a journal:
// the kernel lists it in /proc/fs/jbd2 as the device's name, a dash and the
// journal's inode. The name is the last part of the device's link in
// /sys/dev/block. An external journal is listed under its own device and
// so not found here: such a file system counts as one without a journal.
bool ext_has_journal(dev_t dev) {
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  char target[512];
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = 0;
  const char* name = strrchr(target, '/');
  name = name == nullptr ? target : name + 1;
  size_t name_length = strlen(name);
  DIR* journals = opendir("/proc/fs/jbd2");
  if (journals == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(journals)) {
    if (strncmp(entry->d_name, name, name_length) == 0 && entry->d_name[name_length] == '-') {
      found = true;
      break;
    }
  }
  closedir(journals);
  return found;
}

} // namespace
#endif

Bool fs_keeps_renames_whole(const char* path) {
#if QTINIT_TEST_SWITCHES
  int pinned = pinned_move_order();
  if (pinned >= 0) return Bool(pinned);
#endif
#if defined(__linux__)
  RealPath real;
  if (!look_up(path, &real) || !real.found) return 0;
  int fd = open(kernel_path(real.text), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY);
  if (fd < 0) return 0;
  struct statfs fs;
  struct stat st;
  bool known = fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0;
  close(fd);
  if (!known) return 0;
  unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL;
  if (type == EXT_MAGIC) return ext_has_journal(st.st_dev);
  for (unsigned long whole : WHOLE_RENAMES)
    if (type == whole) return 1;
  return 0;
#else
  (void)path;
  return 0; // not known: hard links first
#endif
}
