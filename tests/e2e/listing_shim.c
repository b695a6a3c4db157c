/* Preloaded into the utility by listing_test: a directory listing that
   ends early and a removal that reports success and removes nothing, the
   way some file systems misbehave.
     LISTING_CUT_AFTER=N  the first directory stream read past N entries
                          ends there, once, without an error
     LISTING_KEEP=NAME    unlink of a file called NAME returns 0 and
                          leaves it in place */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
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

int unlink(const char* path) {
  static int (*real)(const char*);
  if (real == NULL) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  const char* keep = getenv("LISTING_KEEP");
  const char* base = strrchr(path, '/');
  if (keep != NULL && strcmp(base != NULL ? base + 1 : path, keep) == 0) return 0;
  return real(path);
}
