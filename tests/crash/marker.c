/* Preloaded into the program under test: after every call that changes a
 * name, data, a time or the durability of a file, a marker (the call's
 * name) is written to the file named by QTINIT_CRASH_MARK, the marker file
 * of the logging file system. The log then shows where each call ended
 * among the block writes, and a cut there is the device as that call left
 * it. errno is kept as the call left it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int mark_fd = -2; /* -2 not opened yet, -1 no marker file */

static void mark(const char* what) {
  int saved = errno;
  if (mark_fd == -2) {
    const char* path = getenv("QTINIT_CRASH_MARK");
    mark_fd = path == NULL ? -1 : (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  }
  if (mark_fd >= 0) (void)!syscall(SYS_write, mark_fd, what, strlen(what));
  errno = saved;
}

#define MARKED(type, name, params, args)                                   \
  type name params {                                                       \
    static type(*real) params;                                             \
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name);            \
    type result = real args;                                               \
    mark(#name);                                                           \
    return result;                                                         \
  }

MARKED(int, rename, (const char* a, const char* b), (a, b))
MARKED(int, renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b))
MARKED(int, renameat2, (int fa, const char* a, int fb, const char* b, unsigned flags),
       (fa, a, fb, b, flags))
MARKED(int, link, (const char* a, const char* b), (a, b))
MARKED(int, linkat, (int fa, const char* a, int fb, const char* b, int flags),
       (fa, a, fb, b, flags))
MARKED(int, unlink, (const char* a), (a))
MARKED(int, unlinkat, (int fd, const char* a, int flags), (fd, a, flags))
MARKED(int, mkdir, (const char* a, mode_t mode), (a, mode))
MARKED(int, mkdirat, (int fd, const char* a, mode_t mode), (fd, a, mode))
MARKED(int, rmdir, (const char* a), (a))
MARKED(ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size))
MARKED(ssize_t, pwrite, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
MARKED(int, ftruncate, (int fd, off_t size), (fd, size))
MARKED(int, futimens, (int fd, const struct timespec times[2]), (fd, times))
MARKED(int, utimensat, (int dir, const char* a, const struct timespec times[2], int flags),
       (dir, a, times, flags))
MARKED(int, fchmod, (int fd, mode_t mode), (fd, mode))
MARKED(int, chmod, (const char* a, mode_t mode), (a, mode))
MARKED(int, fchown, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))
MARKED(int, fsetxattr, (int fd, const char* n, const void* v, size_t s, int flags),
       (fd, n, v, s, flags))
MARKED(int, fsync, (int fd), (fd))
MARKED(int, fdatasync, (int fd), (fd))
MARKED(int, syncfs, (int fd), (fd))

/* Opens that create or cut a file. */
static mode_t mode_of(int flags, va_list list) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(list, int) : 0;
}

#define MARKED_OPEN(name, params, before, args)                        \
  int name params {                                                    \
    static int (*real)(before, ...);                                   \
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, #name);        \
    va_list list;                                                      \
    va_start(list, flags);                                             \
    mode_t mode = mode_of(flags, list);                                \
    va_end(list);                                                      \
    int result = real args;                                            \
    if ((flags & (O_CREAT | O_TRUNC)) != 0) mark(#name);               \
    return result;                                                     \
  }
#define COMMA ,
MARKED_OPEN(open, (const char* a, int flags, ...), const char* COMMA int, (a, flags, mode))
MARKED_OPEN(open64, (const char* a, int flags, ...), const char* COMMA int, (a, flags, mode))
MARKED_OPEN(openat, (int fd, const char* a, int flags, ...), int COMMA const char* COMMA int,
            (fd, a, flags, mode))
MARKED_OPEN(openat64, (int fd, const char* a, int flags, ...), int COMMA const char* COMMA int,
            (fd, a, flags, mode))
