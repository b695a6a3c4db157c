// Attributes on POSIX: what a copy gets of its source's rights, owner
// write for a moved file, a copy's time given again, and the owner of a
// directory made by root. Every change after a check is made through a
// descriptor of the file checked.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

const char ACCESS_LIST[] = "system.posix_acl_access";

// What an access list (the kernel's form: a version word, then entries of
// tag, permissions and id) lets the owning group have at most: its own
// entry within the mask. 7 when the value cannot be read.
mode_t list_group_bits(const void* value, size_t length) {
  struct Entry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
  };
  const uint16_t GROUP_OBJ = 0x04;
  const uint16_t MASK = 0x10;
  mode_t group = 7;
  mode_t mask = 7;
  for (size_t at = 4; at + sizeof(Entry) <= length; at += sizeof(Entry)) {
    Entry entry;
    memcpy(&entry, static_cast<const char*>(value) + at, sizeof entry);
    if (entry.tag == GROUP_OBJ) group = entry.permissions & 7;
    if (entry.tag == MASK) mask = entry.permissions & 7;
  }
  return group & mask;
}

// Extended attributes (access lists included) of from onto to. Names or
// values the copy's file system or the process cannot take are passed over;
// false only when the copy runs out of room or the device fails. An access
// list that is not kept narrows *group_bits to what it let the owning group
// have.
bool copy_xattrs(int from, int to, mode_t* group_bits) {
  ssize_t size = flistxattr(from, nullptr, 0);
  if (size <= 0) return true; // none, or none kept here
  char* names = static_cast<char*>(malloc(size_t(size)));
  if (names == nullptr) return fail(ERROR_NO_MEMORY);
  size = flistxattr(from, names, size_t(size));
  bool ok = true;
  void* value = nullptr;
  for (ssize_t at = 0; ok && at < size; at += ssize_t(strlen(names + at) + 1)) {
    const char* name = names + at;
    // A file capability is a privilege like setuid, which a copy never gets.
    if (strcmp(name, "security.capability") == 0) continue;
    ssize_t length = fgetxattr(from, name, nullptr, 0);
    if (length < 0) continue;
    void* grown = realloc(value, size_t(length) + 1);
    if (grown == nullptr) {
      ok = fail(ERROR_NO_MEMORY);
      break;
    }
    value = grown;
    length = fgetxattr(from, name, value, size_t(length));
    if (length < 0) continue;
    if (fsetxattr(to, name, value, size_t(length), 0) != 0) {
      if (errno == ENOSPC || errno == EDQUOT || errno == EIO)
        ok = fail_errno(errno);
      else if (strcmp(name, ACCESS_LIST) == 0)
        *group_bits &= list_group_bits(value, size_t(length));
    }
  }
  free(value);
  free(names);
  return ok;
}

// A descriptor of the entry at real_path itself (a link is not followed;
// it opens even a file nobody may read) when that is the file expected, so
// that a change goes to that file whatever its name holds by then. -1 and
// the cell set otherwise.
int open_expected(const char* real_path, const FileInfo* expected) {
  int fd = open(kernel_path(real_path), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno), -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != expected->device ||
      uint64_t(st.st_ino) != expected->node) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED), -1;
  }
  return fd;
}

// Carries out act (0 or an errno value) on the file a descriptor from
// open_expected holds, through the descriptor's name in /proc, which leads
// to that very file.
template <typename Act>
Bool by_descriptor(int fd, Act act) {
  char file[32];
  snprintf(file, sizeof file, "/proc/self/fd/%d", fd);
  int err = act(file);
  return err == 0 ? Bool(1) : fail_errno(err);
}

} // namespace

Bool make_owned_directory(const char* path) {
  char parent[PATH_CELL_SIZE];
  size_t length = size_t(last_name(path) - path);
  if (length == 0 || length >= sizeof parent) return fail(ERROR_PATH_NOT_FOUND);
  if (length > 1) --length; // the separator goes, but the root's
  memcpy(parent, path, length);
  parent[length] = 0;
  struct stat above;
  if (stat(kernel_path(parent), &above) != 0) return fail_errno(errno);
  mode_t mode = (above.st_mode & 03777) | S_IRWXU;
  // Made as the installation's owner and group (file-system identity
  // only) and with its bits exactly, so that no moment shows it otherwise:
  // a run killed right after leaves it as it should be.
  mode_t mask = umask(0);
  uid_t own_uid = uid_t(setfsuid(uid_t(-1)));
  gid_t own_gid = gid_t(setfsgid(gid_t(-1)));
  setfsgid(above.st_gid);
  setfsuid(above.st_uid);
  int result = mkdir(kernel_path(path), mode);
  int err = errno;
  setfsuid(own_uid);
  setfsgid(own_gid);
  if (result != 0 && err == EACCES) { // the owner may not write there: made by root, then given
    result = mkdir(kernel_path(path), 0700);
    err = errno;
    if (result == 0) {
      int fd = open(kernel_path(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat made;
      err = fd < 0 ? errno : 0;
      if (fd >= 0 &&
          (fstat(fd, &made) != 0 || made.st_uid != geteuid() || // not the one made
           (fchown(fd, above.st_uid, above.st_gid) != 0 && errno != EPERM && !unsupported(errno)) ||
           (fchmod(fd, mode) != 0 && !unsupported(errno))))
        err = errno == 0 ? EACCES : errno;
      if (fd >= 0) close(fd);
      if (err != 0) {
        rmdir(kernel_path(path)); // not left as root's: the next run makes it again
        result = -1;
      }
    }
  }
  umask(mask);
  return result == 0 ? Bool(1) : fail_errno(err);
}

Bool file_settle_stamp(const char* path, const FileInfo* expected, FileStamp stamp,
                       FileStamp* kept) {
  FAULT_POINT("file_settle_stamp", fail(ERROR_GENERAL));
  RealPath real;
  struct timespec times[2];
  if (!times_of(stamp, times) || !look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  int fd = open_expected(real.text, expected);
  if (fd < 0) return 0;
  // Set again unasked (a file system's cache may not know yet), on the file
  // the descriptor holds.
  struct stat st;
  Bool ok = by_descriptor(
      fd, [&](const char* file) { return utimensat(AT_FDCWD, file, times, 0) == 0 ? 0 : errno; });
  if (ok && fstat(fd, &st) != 0) ok = fail_errno(errno);
  if (ok) *kept = stamp_of(st.st_mtim);
  close(fd);
  return ok;
}

Bool file_copy_attributes(FileHandle from, FileHandle to) {
  FAULT_POINT("file_copy_attributes", fail(ERROR_GENERAL));
  struct stat st;
  struct stat copy;
  if (fstat(from, &st) != 0) return fail_errno(errno);
  // Owner and group first: a change of owner clears privileges set before.
  if (fchown(to, st.st_uid, st.st_gid) != 0 && errno == EPERM)
    (void)!fchown(to, uid_t(-1), st.st_gid);
  if (fstat(to, &copy) != 0) return fail_errno(errno);
  // The copy is never more open than its source: a group it could not get
  // gets nothing, nor do others.
  mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
  if (copy.st_gid != st.st_gid) mode &= ~mode_t(077);
  // An access list the copy took from its directory's default goes; the
  // source's own list, where it has one, takes its place.
  if (fremovexattr(to, ACCESS_LIST) != 0 && errno != ENODATA && !unsupported(errno))
    return fail_errno(errno);
  mode_t group_bits = 7;
  if (!copy_xattrs(from, to, &group_bits)) return 0;
  mode &= ~((~group_bits & 7) << 3);
  // Last, since an access list sets the group bits: the source's bits, never
  // setuid, setgid or sticky, and the owner may always read and write.
  // A file system without permission bits (FAT through FUSE) is no error.
  if (fchmod(to, mode) != 0 && !unsupported(errno)) return fail_errno(errno);
  return 1;
}

Bool file_allow_writing(const char* path, const FileInfo* expected) {
  FAULT_POINT("file_allow_writing", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  int fd = open_expected(real.text, expected);
  if (fd < 0) return 0;
  struct stat st;
  Bool ok = fstat(fd, &st) == 0 ? Bool(1) : fail_errno(errno);
  if (ok && (st.st_mode & S_IWUSR) == 0) {
    mode_t mode = (st.st_mode & 07777) | S_IWUSR;
    ok = by_descriptor(fd, [&](const char* file) { return chmod(file, mode) == 0 ? 0 : errno; });
  }
  close(fd);
  return ok;
}
