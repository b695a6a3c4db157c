// Files and directories on POSIX: every path goes through the
// case-insensitive lookup. Opening, reading, writing, times, removal,
// and directories; listings, renames, attributes, temporary names, locks
// and durability have files of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

// The working directory by the absolute path that the last change into it
// used, or getcwd gave; its length 0 while not known.
char work_dir[PATH_CELL_SIZE];
size_t work_dir_length;

void note_work_dir(const char* path) {
  size_t length = strlen(path);
  work_dir_length = 0;
  if (path[0] != '/' || length >= sizeof work_dir) return; // a relative one is no anchor
  memcpy(work_dir, path, length + 1);
  while (length > 1 && work_dir[length - 1] == '/') work_dir[--length] = 0;
  work_dir_length = length;
}

} // namespace

const char* kernel_path(const char* path) {
  if (work_dir_length == 0 || strncmp(path, work_dir, work_dir_length) != 0) return path;
  const char* rest = path + work_dir_length;
  if (*rest != 0 && *rest != '/') return path; // another name that begins the same way
  if (work_dir_length == 1) return path;       // the root: nothing to save
  while (*rest == '/') ++rest;
  return *rest == 0 ? "." : rest;
}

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

Bool times_of(FileStamp stamp, struct timespec times[2]) {
  if (stamp.nanoseconds >= 1000000000 || time_t(stamp.seconds) != stamp.seconds)
    return fail(ERROR_GENERAL);
  times[0] = times[1] = {time_t(stamp.seconds), long(stamp.nanoseconds)};
  return 1;
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

Bool file_open(const char* path, uint16_t access, FileHandle* handle) {
  FAULT_POINT("file_open", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  struct stat st = real.st; // a link is followed for the look at its target
  bool no_link = (access & ACCESS_NO_LINK) != 0;
  if (!real.found || (S_ISLNK(st.st_mode) && (no_link || stat(kernel_path(real.text), &st) != 0)) ||
      !S_ISREG(st.st_mode))
    return fail(ERROR_FILE_NOT_FOUND); // never opened: a pipe or device could block
  access &= uint16_t(~ACCESS_NO_LINK);
  int flags = access == ACCESS_READ ? O_RDONLY : access == ACCESS_WRITE ? O_WRONLY : O_RDWR;
  if (no_link) flags |= O_NOFOLLOW;
  int fd = open(kernel_path(real.text), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  names_changed();
  if (unlink(kernel_path(path)) == 0) { // the exact name, which always wins: no lookup needed
    temp_forget(path);
    index_note_removed(path);
    return 1;
  }
  if (errno != ENOENT && errno != ENOTDIR) return fail_errno(errno);
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (!real.found) return fail(ERROR_FILE_NOT_FOUND);
  if (unlink(kernel_path(real.text)) != 0) return fail_errno(errno);
  temp_forget(real.text);
  index_note_removed(real.text);
  return 1;
}

Bool dir_change(const char* path) {
  FAULT_POINT("dir_change", fail(ERROR_GENERAL));
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (chdir(kernel_path(real.text)) != 0) return fail_errno(errno);
  note_work_dir(real.text);
  return 1;
}

Bool dir_make(const char* path) {
  FAULT_POINT("dir_make", fail(ERROR_GENERAL));
  names_changed();
  RealPath real;
  if (!look_up(path, &real)) return 0;
  if (real.found) return fail(ERROR_FILE_EXISTS); // taken, in whatever case
  // Made by root, a directory belongs to the installation: owner, group and
  // permission bits of the directory it is made in (the owner keeps rwx).
  if (geteuid() == 0) {
    if (!make_owned_directory(real.text)) return 0;
  } else if (mkdir(kernel_path(real.text), 0777) != 0) {
    return fail_errno(errno);
  }
  index_note_added(real.text);
  return 1;
}

Bool dir_current(char* text_out, uint16_t capacity) {
  FAULT_POINT("dir_current", fail(ERROR_GENERAL));
  char cwd[PATH_CELL_SIZE];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fail_errno(errno == ERANGE ? ENAMETOOLONG : errno);
  if (cwd[0] != '/') return fail(ERROR_PATH_NOT_FOUND); // "(unreachable)" and the like
  if (strlen(cwd) >= capacity) return fail(ERROR_NAME_TOO_LONG);
  strcpy(text_out, cwd);
  note_work_dir(cwd);
  return 1;
}
