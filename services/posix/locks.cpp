// The directory lock on POSIX: one run at a time per installation.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "faults.h"
#include "files.h"

Bool dir_lock(const char* path) {
  FAULT_POINT("dir_lock", fail(ERROR_GENERAL));
  static int held = -1; // kept open to the end: closing it would let go
  if (held >= 0) {      // a second lock of this process would wait for the first
    close(held);
    held = -1;
  }
  RealPath real;
  if (!look_up(path, &real)) return 0;
  int fd = open(kernel_path(real.text), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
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
