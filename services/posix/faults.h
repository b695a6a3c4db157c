// Fault points of the test build. At the top of every file, directory and
// memory service; in the product they are empty. The test build counts the
// calls and, armed by the environment variable QTINIT_FAULT, makes one of
// them fail:
//   fail:N        call N fails (once)
//   fail-from:N   call N and every later one fail
//   zero-write:N  the Nth write stores 0 bytes
//   short-write:N the Nth write stores one byte less than asked (then goes on)
//   die:N         the process is killed (SIGKILL) at call N
//   stop:NAME:N   the process stops itself (SIGSTOP) at the Nth call of the
//                 service NAME, before that call acts, and goes on when it
//                 is continued (SIGCONT): a test changes the files meanwhile
//   stop-around:NAME:N  the same, and once more at the next service call
//                 after it: right after that call acted (a test may kill it)
//   skip:A,B      the services named (file_flush, fs_sync) report success
//                 without acting: a build that makes nothing durable
// Each firing is reported on standard error; a run in which the fault never
// fired says so at its exit, so that a sweep over N knows where to stop.
#pragma once

enum FaultKind { FAULT_CALL, FAULT_WRITE };

// Test builds have switches; the fault build is one.
#ifndef QTINIT_TEST_SWITCHES
#define QTINIT_TEST_SWITCHES QTINIT_FAULTS
#endif

#if QTINIT_TEST_SWITCHES
// The test builds (this one and the one without sanitizers) take the move
// order that the environment variable QTINIT_MOVE_ORDER names, whatever
// the file system: "link-first" (0: a hard link, then the removal) or
// "rename" (1: one rename); -1 when it names none.
int pinned_move_order();
#endif

#if QTINIT_FAULTS
// True when this call must fail; counts the call. name is the service's.
bool fault_fires(FaultKind kind, const char* name);
// For a write that fires: the bytes it may store instead of all of them.
long fault_write_size(long asked);
void fault_report_exit();
// True when the service name must do nothing (skip mode).
bool fault_skips(const char* name);
#define FAULT_POINT(name, failure)                     \
  do {                                                 \
    if (fault_fires(FAULT_CALL, name)) return failure; \
  } while (0)
#define FAULT_SKIP_POINT(name, success)    \
  do {                                     \
    if (fault_skips(name)) return success; \
  } while (0)
#else
#define FAULT_POINT(name, failure) \
  do {                             \
  } while (0)
#define FAULT_SKIP_POINT(name, success) \
  do {                                  \
  } while (0)
inline long fault_write_size(long asked) { return asked; }
inline void fault_report_exit() {}
#endif
