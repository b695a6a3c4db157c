// Temporary names on POSIX: fresh hidden names, the temporary copy's
// creation, and the registry through which the signal handlers and the
// exit remove a copy still in progress (only the file made here).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

// --- The temporary copy in progress, for the signal handlers -------------
char temp_path[PATH_CELL_SIZE];
dev_t temp_device;
ino_t temp_node;
volatile sig_atomic_t temp_pending;

} // namespace

int temp_candidate(const char* real_dir, char* path, size_t capacity, const char* record) {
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

void hold_signals(sigset_t* before) {
  sigset_t caught;
  sigemptyset(&caught);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  sigaddset(&caught, SIGHUP);
  sigprocmask(SIG_BLOCK, &caught, before);
}

bool hold_signals_for_temp(sigset_t* before) {
  // Only this process's own code registers a copy; a handler only ends one.
  if (!temp_pending) return false;
  hold_signals(before);
  return true;
}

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

void temp_moved(const char* from, const char* to) {
  if (!temp_pending || strcmp(temp_path, from) != 0) return;
  struct stat made;
  made.st_dev = temp_device;
  made.st_ino = temp_node;
  temp_register(to, &made);
}

Bool file_create_temp(const char* directory, char* path_out, uint16_t capacity,
                      FileHandle* handle) {
  FAULT_POINT("file_create_temp", fail(ERROR_GENERAL));
  names_changed();
  RealPath real;
  int err = resolve_directory(directory, real.text, sizeof real.text);
  if (err != 0) return fail_errno(err);
  for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS; ++attempt) {
    char path[PATH_CELL_SIZE];
    if (temp_candidate(real.text, path, capacity < sizeof path ? capacity : sizeof path) != 0)
      return fail(ERROR_NAME_TOO_LONG);
    // The signals that remove a registered copy wait until it is both made
    // and registered: a name another process made (EEXIST) is never
    // registered, and one made here never goes unregistered.
    sigset_t before;
    hold_signals(&before);
    // Private until the mover gives it the source's rights.
    int fd = open(kernel_path(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = errno;
    struct stat made;
    if (fd >= 0 && fstat(fd, &made) != 0) { // unknown, so never removed blind: none made
      err = errno;
      unlink(kernel_path(path));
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
