// Files and directories on POSIX: every path goes through the
// case-insensitive lookup; temporary copies, replacement and syncs are the
// primitives the mover orders into safe moves.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "posix.h"

namespace {

// A path as it is on disk; fails with the mapped error when the lookup does.
struct RealPath {
  char text[PATH_CELL_SIZE];
  struct stat st;
  bool found;
};

Bool look_up(const char* path, RealPath* real) {
  int err = resolve_path(path, real->text, sizeof real->text, &real->found, &real->st);
  return err == 0 ? Bool(1) : fail_errno(err);
}

FileStamp stamp_of(const struct timespec& time) {
  return FileStamp{int64_t(time.tv_sec), uint32_t(time.tv_nsec)};
}

void info_of(const struct stat& st, FileInfo* info) {
  info->size = FileSize(st.st_size);
  info->stamp = stamp_of(st.st_mtim);
  info->change = stamp_of(st.st_ctim);
  info->kind = S_ISREG(st.st_mode)   ? FILE_KIND_REGULAR
               : S_ISDIR(st.st_mode) ? FILE_KIND_DIRECTORY
                                     : FILE_KIND_OTHER;
  info->read_only = (st.st_mode & 0222) == 0;
  info->owner_write = (st.st_mode & S_IWUSR) != 0;
  info->device = uint64_t(st.st_dev);
  info->node = uint64_t(st.st_ino);
}

// Access and modification time for futimens and utimensat, both the stamp:
// some file systems ignore a modification time set alone.
Bool times_of(FileStamp stamp, struct timespec times[2]) {
  if (stamp.nanoseconds >= 1000000000 || time_t(stamp.seconds) != stamp.seconds)
    return fail(ERROR_GENERAL);
  times[0] = times[1] = {time_t(stamp.seconds), long(stamp.nanoseconds)};
  return 1;
}

// A fresh hidden name in the directory real_dir, into path, followed by
// record: 0, or ENAMETOOLONG. Each call gives another name.
int temp_candidate(const char* real_dir, char* path, size_t capacity, const char* record = "") {
  static uint64_t counter;
  static uint64_t seed;
  if (seed == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    seed = (uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ (uint64_t(getpid()) << 40)) | 1;
  }
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = (seed + ++counter) * 0x9E3779B97F4A7C15ull;
  char name[16] = ".qtinit-";
  for (int i = 0; i < 6; ++i, bits >>= 6) name[8 + i] = letters[bits % 36];
  name[14] = 0;
  if (strlen(name) + strlen(record) >= NAME_SIZE) return ENAMETOOLONG;
  int length = snprintf(path, capacity, "%s%s%s%s", real_dir, strcmp(real_dir, "/") == 0 ? "" : "/",
                        name, record);
  return length < 0 || size_t(length) >= capacity ? ENAMETOOLONG : 0;
}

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

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// File systems without hard links (FAT) refuse them in several ways.
Bool fail_link(int err) {
  bool refused = err == EPERM || err == EMLINK || err == ENOSYS || unsupported(err);
  return refused ? fail(ERROR_NOT_SUPPORTED) : fail_errno(err);
}

Bool fail_rename(int err) { return unsupported(err) ? fail(ERROR_NOT_SUPPORTED) : fail_errno(err); }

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

// --- The temporary copy in progress, for the signal handlers -------------

char temp_path[PATH_CELL_SIZE];
dev_t temp_device;
ino_t temp_node;
volatile sig_atomic_t temp_pending;

// --- The listing of find_first_file / find_next_file ----------------------

// The names one after the other in one block, and their offsets in order.
char* listed_names;
size_t names_used;
size_t names_room;
uint32_t* listed;
size_t listed_count;
size_t listed_room;
size_t listed_next;

void listing_clear() {
  free(listed_names);
  free(listed);
  listed_names = nullptr;
  listed = nullptr;
  names_used = names_room = listed_count = listed_room = listed_next = 0;
}

// Adds a name to the listing; false when memory runs out.
bool listing_add(const char* name) {
  size_t length = strlen(name) + 1;
  if (names_used + length > UINT32_MAX) return false;
  if (names_used + length > names_room) {
    size_t room = names_room == 0 ? 4096 : names_room * 2;
    while (room < names_used + length) room *= 2;
    char* grown = static_cast<char*>(realloc(listed_names, room));
    if (grown == nullptr) return false;
    listed_names = grown;
    names_room = room;
  }
  if (listed_count == listed_room) {
    size_t room = listed_room == 0 ? 256 : listed_room * 2;
    uint32_t* grown = static_cast<uint32_t*>(realloc(listed, room * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    listed = grown;
    listed_room = room;
  }
  memcpy(listed_names + names_used, name, length);
  listed[listed_count++] = uint32_t(names_used);
  names_used += length;
  return true;
}

uint8_t fold(uint8_t ch) { return (ch >= 'a' && ch <= 'z') ? uint8_t(ch - 32) : ch; }

// Wildcards * and ?, letters without regard to case.
bool matches(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != 0) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' ||
               (*pattern != 0 && fold(uint8_t(*pattern)) == fold(uint8_t(*name)))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

int compare_listed(const void* a, const void* b) {
  return compare_names(listed_names + *static_cast<const uint32_t*>(a),
                       listed_names + *static_cast<const uint32_t*>(b));
}

// The run's own standard output and standard error where they are regular
// files: a listing leaves them out, since what the run writes is no data.
struct OwnOutputs {
  struct stat files[2];
  int count;

  void find() {
    count = 0;
    for (int fd = 1; fd <= 2; ++fd)
      if (fstat(fd, &files[count]) == 0 && S_ISREG(files[count].st_mode)) ++count;
  }

  bool holds(const struct stat& st) const {
    for (int i = 0; i < count; ++i)
      if (files[i].st_dev == st.st_dev && files[i].st_ino == st.st_ino) return true;
    return false;
  }
};

// The directory just made at path gets the owner, group and permission
// bits (owner rwx at least, never setuid) of its parent, through its own
// descriptor. A file system without owners or bits is no error.
Bool give_to_parent_owner(const char* path) {
  char parent[PATH_CELL_SIZE];
  size_t length = size_t(last_name(path) - path);
  if (length == 0 || length >= sizeof parent) return fail(ERROR_PATH_NOT_FOUND);
  if (length > 1) --length; // the separator goes, but the root's
  memcpy(parent, path, length);
  parent[length] = 0;
  struct stat above;
  struct stat made;
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  Bool ok = 1;
  if (stat(parent, &above) != 0 || fstat(fd, &made) != 0)
    ok = fail_errno(errno);
  else if (made.st_uid != geteuid()) // not the directory made here
    ok = fail(ERROR_ACCESS_DENIED);
  else if ((fchown(fd, above.st_uid, above.st_gid) != 0 && errno != EPERM && !unsupported(errno)) ||
           (fchmod(fd, (above.st_mode & 03777) | S_IRWXU) != 0 && !unsupported(errno)))
    ok = fail_errno(errno);
  close(fd);
  return ok;
}

// A descriptor of the entry at real_path itself (a link is not followed;
// it opens even a file nobody may read) when that is the file expected, so
// that a change goes to that file whatever its name holds by then. -1 and
// the cell set otherwise.
int open_expected(const char* real_path, const FileInfo* expected) {
  int fd = open(real_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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

// Holds back the signals whose handlers remove the registered temporary
// copy; sigprocmask(SIG_SETMASK, before) lets them through again.
void hold_signals(sigset_t* before) {
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  sigaddset(&caught, SIGHUP);
  sigprocmask(SIG_BLOCK, &caught, before);
}

Bool give_name(const char* name, char* name_out, uint16_t capacity) {
  if (strlen(name) >= capacity) return fail(ERROR_NAME_TOO_LONG);
  strcpy(name_out, name);
  return 1;
}

} // namespace

void temp_register(const char* path, const struct stat* made) {
  temp_pending = 0;
  strcpy(temp_path, path);
  temp_device = made->st_dev;
  temp_node = made->st_ino;
  temp_pending = 1;
}

void temp_forget(const char* path) {
  if (temp_pending && strcmp(path, temp_path) == 0) temp_pending = 0;
}

void temp_remove_now() {
  struct stat st; // only the file made here, whatever the name holds by now
  if (temp_pending && lstat(temp_path, &st) == 0 && st.st_dev == temp_device &&
      st.st_ino == temp_node)
    unlink(temp_path);
  temp_pending = 0;
}

Bool file_open(const char* path, uint16_t access, FileHandle* handle) {
  FAULT_POINT("file_open", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  struct stat st = real.st; // a link is followed for the look at its target
  bool no_link = (access & ACCESS_NO_LINK) != 0;
  if (!real.found || (S_ISLNK(st.st_mode) && (no_link || stat(real.text, &st) != 0)) ||
      !S_ISREG(st.st_mode))
    return fail(ERROR_FILE_NOT_FOUND); // never opened: a pipe or device could block
  access &= uint16_t(~ACCESS_NO_LINK);
  int flags = access == ACCESS_READ ? O_RDONLY : access == ACCESS_WRITE ? O_WRONLY : O_RDWR;
  if (no_link) flags |= O_NOFOLLOW;
  int fd = open(real.text, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { // swapped since the look
    close(fd);
    return fail(ERROR_FILE_NOT_FOUND);
  }
  *handle = fd;
  return 1;
}

Bool file_close(FileHandle handle) {
  FAULT_POINT("file_close", fail(ERROR_GENERAL));
  if (close(handle) != 0 && errno != EINTR) return fail_errno(errno);
  return 1;
}

Bool file_flush(FileHandle handle) {
  FAULT_POINT("file_flush", fail(ERROR_GENERAL));
  FAULT_SKIP_POINT("file_flush", 1);
  while (fdatasync(handle) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS || errno == ENOSYS || errno == ENOTSUP)
      return 1; // a file system that keeps nothing to flush
    return errno == EIO ? fail(ERROR_WRITE_FAULT) : fail_errno(errno);
  }
  return 1;
}

Bool file_read(FileHandle handle, void* buffer, uint16_t size, uint16_t* done) {
  FAULT_POINT("file_read", fail(ERROR_GENERAL));
  uint16_t total = 0;
  while (total < size) {
    ssize_t got = read(handle, static_cast<char*>(buffer) + total, size - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EIO ? fail(ERROR_READ_FAULT) : fail_errno(errno);
    if (got == 0) break; // the end of the file
    total = uint16_t(total + got);
  }
  *done = total;
  return 1;
}

Bool file_write(FileHandle handle, const void* buffer, uint16_t size) {
  FAULT_POINT("file_write", fail(ERROR_GENERAL));
  uint16_t total = 0;
  while (total < size) {
    ssize_t put = write(handle, static_cast<const char*>(buffer) + total,
                        size_t(fault_write_size(long(size - total))));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail_errno(errno);
    if (put == 0) return fail(ERROR_NOTHING_WRITTEN);
    total = uint16_t(total + put);
  }
  return 1;
}

Bool file_get_info(FileHandle handle, FileInfo* info) {
  FAULT_POINT("file_get_info", fail(ERROR_GENERAL));
  struct stat st;
  if (fstat(handle, &st) != 0) return fail_errno(errno);
  info_of(st, info);
  return 1;
}

Bool file_set_stamp(FileHandle handle, FileStamp stamp, FileStamp* kept) {
  FAULT_POINT("file_set_stamp", fail(ERROR_GENERAL));
  struct timespec times[2];
  struct stat st;
  if (!times_of(stamp, times)) return 0;
  if (futimens(handle, times) != 0 || fstat(handle, &st) != 0) return fail_errno(errno);
  *kept = stamp_of(st.st_mtim);
  return 1;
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

Bool path_get_info(const char* path, FileInfo* info) {
  FAULT_POINT("path_get_info", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  info_of(real.st, info);
  return 1;
}

Bool file_remove(const char* path) {
  FAULT_POINT("file_remove", fail(ERROR_GENERAL));
  if (unlink(path) == 0) { // the exact name, which always wins: no lookup needed
    temp_forget(path);
    index_note_removed(path);
    return 1;
  }
  if (errno != ENOENT && errno != ENOTDIR) return fail_errno(errno);
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  if (unlink(real.text) != 0) return fail_errno(errno);
  temp_forget(real.text);
  index_note_removed(real.text);
  return 1;
}

Bool file_create_temp(const char* directory, char* path_out, uint16_t capacity,
                      FileHandle* handle) {
  FAULT_POINT("file_create_temp", fail(ERROR_GENERAL));
  RealPath real;
  int err = resolve_directory(directory, real.text, sizeof real.text);
  if (err != 0) return fail_errno(err);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char path[PATH_CELL_SIZE];
    if (temp_candidate(real.text, path, capacity < sizeof path ? capacity : sizeof path) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    // The signals that remove a registered copy wait until it is both made
    // and registered: a name another process made (EEXIST) is never
    // registered, and one made here never goes unregistered.
    sigset_t before;
    hold_signals(&before);
    // Private until the mover gives it the source's rights.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = errno;
    struct stat made;
    if (fd >= 0 && fstat(fd, &made) != 0) { // unknown, so never removed blind: none made
      err = errno;
      unlink(path);
      close(fd);
      fd = -1;
    }
    if (fd >= 0) temp_register(path, &made);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd >= 0) {
      strcpy(path_out, path);
      *handle = fd;
      return 1;
    }
    if (err != EEXIST) return fail_errno(err);
  }
  return fail(ERROR_FILE_EXISTS);
}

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
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  char real_dir[PATH_CELL_SIZE];
  int err = resolve_directory(directory, real_dir, sizeof real_dir);
  if (err != 0) return fail_errno(err);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (temp_candidate(real_dir, aside_out, capacity, record) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    sigset_t before;
    hold_signals(&before); // a temporary copy set aside is registered under its new name
    err = rename_with(real.text, aside_out, RENAME_NOREPLACE);
    if (err == 0 && temp_pending && strcmp(temp_path, real.text) == 0) {
      struct stat made;
      made.st_dev = temp_device;
      made.st_ino = temp_node;
      temp_register(aside_out, &made);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (err == 0) {
      index_note_removed(real.text);
      return 1;
    }
    if (err != EEXIST) return fail_rename(err);
  }
  return fail(ERROR_FILE_EXISTS);
}

Bool file_link_aside(const char* path, const char* directory, const char* record, char* aside_out,
                     uint16_t capacity) {
  FAULT_POINT("file_link_aside", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  if (!S_ISREG(real.st.st_mode)) return fail(ERROR_ACCESS_DENIED); // a link is not followed
  char real_dir[PATH_CELL_SIZE];
  int err = resolve_directory(directory, real_dir, sizeof real_dir);
  if (err != 0) return fail_errno(err);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (temp_candidate(real_dir, aside_out, capacity, record) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    if (linkat(AT_FDCWD, real.text, AT_FDCWD, aside_out, 0) == 0) return 1;
    if (errno != EEXIST) return fail_link(errno);
  }
  return fail(ERROR_FILE_EXISTS);
}

Bool fs_sync(const char* path) {
  FAULT_POINT("fs_sync", fail(ERROR_GENERAL));
  FAULT_SKIP_POINT("fs_sync", 1);
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_PATH_NOT_FOUND);
  int fd = open(real.text, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

Bool find_first_file(const char* pattern_path, uint16_t attributes, char* name_out,
                     uint16_t capacity) {
  FAULT_POINT("find_first_file", fail(ERROR_GENERAL));
  listing_clear();
  const char* pattern = last_name(pattern_path);
  char given_dir[PATH_CELL_SIZE];
  size_t dir_length = size_t(pattern - pattern_path);
  if (dir_length == 0 || dir_length >= sizeof given_dir) return fail(ERROR_PATH_NOT_FOUND);
  if (dir_length > 1) --dir_length; // the separator goes, but the root's
  memcpy(given_dir, pattern_path, dir_length);
  given_dir[dir_length] = 0;
  RealPath real;
  if (!look_up(given_dir, &real)) return 0;
  DIR* dir = opendir(real.found ? real.text : given_dir);
  if (dir == nullptr) return fail_errno(errno);
  OwnOutputs own;
  own.find();
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (name[0] == '.' && (attributes & FIND_HIDDEN) == 0) continue;
    if (!matches(pattern, name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || (regular && own.count > 0)) {
      struct stat st; // the entry's own identity: d_ino may differ (overlays)
      regular = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                !own.holds(st);
    }
    if (!regular) continue; // links are never followed
    if (!listing_add(name)) {
      err = ENOMEM;
      break;
    }
  }
  closedir(dir);
  if (err != 0) {
    listing_clear();
    return fail_errno(err);
  }
  if (listed_count > 1) qsort(listed, listed_count, sizeof(uint32_t), compare_listed);
  return find_next_file(name_out, capacity);
}

Bool find_next_file(char* name_out, uint16_t capacity) {
  FAULT_POINT("find_next_file", fail(ERROR_GENERAL));
  if (listed_next >= listed_count) {
    listing_clear();
    return 0; // the end: the cell stays as it is
  }
  return give_name(listed_names + listed[listed_next++], name_out, capacity);
}

Bool dir_change(const char* path) {
  FAULT_POINT("dir_change", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (chdir(real.text) != 0) return fail_errno(errno);
  return 1;
}

Bool dir_make(const char* path) {
  FAULT_POINT("dir_make", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (real.found) return fail(ERROR_FILE_EXISTS); // taken, in whatever case
  // Made by root, a directory belongs to the installation: owner, group and
  // permission bits of the directory it is made in (the owner keeps rwx),
  // and private until then.
  bool as_root = geteuid() == 0;
  if (mkdir(real.text, as_root ? 0700 : 0777) != 0) return fail_errno(errno);
  if (as_root && !give_to_parent_owner(real.text)) {
    rmdir(real.text); // not left as root's: the next run makes it again
    return 0;
  }
  index_note_added(real.text);
  return 1;
}

Bool dir_lock(const char* path) {
  FAULT_POINT("dir_lock", fail(ERROR_GENERAL));
  static int held = -1; // kept open to the end: closing it would let go
  if (held >= 0) {      // a second lock of this process would wait for the first
    close(held);
    held = -1;
  }
  RealPath real;
  if (!look_up(path, &real)) return 0;
  int fd = open(real.text, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  int result;
  do result = flock(fd, LOCK_EX);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    int err = errno;
    close(fd);
    // A file system that cannot lock a directory (some network file
    // systems): runs go unlocked, as they always did there.
    if (err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == EBADF) return 1;
    return fail_errno(err);
  }
  held = fd;
  return 1;
}

Bool dir_current(char* text_out, uint16_t capacity) {
  FAULT_POINT("dir_current", fail(ERROR_GENERAL));
  char cwd[PATH_CELL_SIZE];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fail_errno(errno == ERANGE ? ENAMETOOLONG : errno);
  if (cwd[0] != '/') return fail(ERROR_PATH_NOT_FOUND); // "(unreachable)" and the like
  if (strlen(cwd) >= capacity) return fail(ERROR_NAME_TOO_LONG);
  strcpy(text_out, cwd);
  return 1;
}
