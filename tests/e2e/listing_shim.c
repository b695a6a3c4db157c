/* Preloaded into the utility by listing_test: a directory listing that
   ends early and a removal that reports success and removes nothing, the
   way some file systems misbehave.
     LISTING_CUT_AFTER=N  the first directory stream read past N entries
                          ends there, once, without an error
     LISTING_KEEP=NAME    unlink of a file called NAME returns 0 and
                          leaves it in place; a rename of it gives the
                          new name as well and keeps the old one */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int entries_read;
static int cut_done;

DIR* opendir(const char* path) {
  static DIR* (*real)(const char*);
  if (real == NULL) real = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
  entries_read = 0;
  return real(path);
}

struct dirent* readdir(DIR* dir) {
  static struct dirent* (*real)(DIR*);
  if (real == NULL) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  const char* cut = getenv("LISTING_CUT_AFTER");
  if (cut != NULL && !cut_done && ++entries_read > atoi(cut)) {
    cut_done = 1;
    return NULL;
  }
  return real(dir);
}

static int kept(const char* path) {
  const char* keep = getenv("LISTING_KEEP");
  const char* base = strrchr(path, '/');
  return keep != NULL && strcmp(base != NULL ? base + 1 : path, keep) == 0;
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (real == NULL) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return kept(path) ? 0 : real(path);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  if (real == NULL)
    real = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  if (!kept(from)) return real(from_dir, from, to_dir, to, flags);
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  return linkat(from_dir, from, to_dir, to, 0);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return kept(from) ? link(from, to) : real(from, to);
}
