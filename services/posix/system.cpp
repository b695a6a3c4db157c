// Last-error cell, error mapping, memory blocks and process exit.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "faults.h"
#include "posix.h"

// Keeps the last-error cell and the services that set it. fail stores a code and returns false, so
// a service can end with return fail(code), and fail_errno maps an errno value through the table
// to the reference codes, with ERROR_GENERAL for any value not listed. mem_alloc, mem_free and
// proc_exit are built on these.
uint16_t last_error;

void set_last_error(uint16_t code) { last_error = code; }

Bool fail(uint16_t code) {
  last_error = code;
  return 0;
}

namespace {

struct ErrnoCode {
  int err;
  uint16_t code;
};

// errno values in the reference system's codes; anything else is a general
// failure.
const ErrnoCode errno_codes[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND}, {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_PATH_NOT_FOUND},  {EMFILE, ERROR_TOO_MANY_OPEN},
    {ENFILE, ERROR_TOO_MANY_OPEN},  {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},   {EROFS, ERROR_ACCESS_DENIED},
    {ETXTBSY, ERROR_ACCESS_DENIED}, {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_BAD_HANDLE},      {ENOMEM, ERROR_NO_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},      {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},       {EEXIST, ERROR_FILE_EXISTS},
    {ENOTEMPTY, ERROR_FILE_EXISTS}, {ENAMETOOLONG, ERROR_NAME_TOO_LONG},
    {EIO, ERROR_WRITE_FAULT},       {EXDEV, ERROR_NOT_SAME_DEVICE},
};

} // namespace

Bool fail_errno(int err) {
  for (const ErrnoCode& entry : errno_codes)
    if (entry.err == err) return fail(entry.code);
  return fail(ERROR_GENERAL);
}

void* mem_alloc(uint16_t size) {
  FAULT_POINT("mem_alloc", (fail(ERROR_NO_MEMORY), nullptr));
  void* block = nullptr;
  // Asking for 1 byte when size is 0 keeps the block non-null, since posix_memalign may give a
  // null pointer for size 0; it returns its error instead of setting errno.
  int err = posix_memalign(&block, 16, size == 0 ? 1 : size);
  if (err != 0) {
    fail_errno(err);
    return nullptr;
  }
  return block;
}

Bool mem_free(void* block) {
  FAULT_POINT("mem_free", fail(ERROR_GENERAL));
  // A null pointer is 0 modulo 16, so it passes this test, and free does nothing with it: true.
  if (reinterpret_cast<uintptr_t>(block) % 16 != 0) return fail(ERROR_BAD_BLOCK);
  free(block);
  return 1;
}

void proc_exit(uint16_t code) {
  fault_report_exit();
  temp_remove_now(); // a temporary copy whose removal failed earlier
  terminal_restore();
  console_end();
  // Only the low 8 bits reach the parent; _exit skips atexit handlers and stdio flushing.
  _exit(code & 0xFF);
}
