/* Preloaded in front of the utility: hard links are refused with the errno
 * named by LINK_REFUSED (EPERM, EMLINK, ENOSYS or EOPNOTSUPP), as file
 * systems without them (FAT) refuse them. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>

static int refusal(void) {
  const char* name = getenv("LINK_REFUSED");
  if (name == NULL) return 0;
  if (strcmp(name, "EPERM") == 0) return EPERM;
  if (strcmp(name, "EMLINK") == 0) return EMLINK;
  if (strcmp(name, "ENOSYS") == 0) return ENOSYS;
  return EOPNOTSUPP;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
  errno = refusal();
  return -1;
}

int link(const char* from, const char* to) { return linkat(0, from, 0, to, 0); }
