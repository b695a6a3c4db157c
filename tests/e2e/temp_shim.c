/* Preloaded into the utility by acts_test: another process takes the
   temporary name the run is about to create, and a SIGTERM arrives in that
   very instant, before the run's own create (which then finds the name
   taken).
     TEMP_TAKEN_BY_OTHER=1  the first exclusive create of a .qtinit- name
                            finds a file of someone else's there, made
                            just before it, and the process gets SIGTERM */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_function)(const char*, int, ...);

static int taken;

static void take(const char* path, int flags, open_function real) {
  if (taken || (flags & O_CREAT) == 0 || (flags & O_EXCL) == 0 ||
      strstr(path, "/.qtinit-") == NULL || getenv("TEMP_TAKEN_BY_OTHER") == NULL)
    return;
  taken = 1;
  int fd = real(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    static const char text[] = "another process's file\n";
    if (write(fd, text, sizeof text - 1) < 0) abort();
    close(fd);
  }
  kill(getpid(), SIGTERM);
}

static int opened(const char* symbol, const char* path, int flags, mode_t mode) {
  open_function real = (open_function)dlsym(RTLD_NEXT, symbol);
  take(path, flags, real);
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(list, int) : 0;
  va_end(list);
  return opened("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list list;
  va_start(list, flags);
  mode_t mode = (flags & O_CREAT) ? (mode_t)va_arg(list, int) : 0;
  va_end(list);
  return opened("open64", path, flags, mode);
}
