// The countdown behind the fault points of the test build (see faults.h).
#include "faults.h"

#if QTINIT_TEST_SWITCHES
#include <cstdlib>
#include <cstring>

// Read from the environment at each call, with nothing cached: "link-first" gives 0, "rename"
// gives 1, and an unset or any other value gives -1.
int pinned_move_order() {
  const char* order = getenv("QTINIT_MOVE_ORDER");
  if (order == nullptr) return -1;
  if (strcmp(order, "link-first") == 0) return 0;
  if (strcmp(order, "rename") == 0) return 1;
  return -1;
}
#endif

#if QTINIT_FAULTS
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Mode {
  MODE_NONE,
  MODE_FAIL,
  MODE_FAIL_FROM,
  MODE_ZERO_WRITE,
  MODE_SHORT_WRITE,
  MODE_DIE,
  MODE_STOP,
  MODE_STOP_AROUND,
  MODE_SKIP
};

Mode mode;
long target;
long calls;
long writes;
// Set by the first firing of any mode; stop-around uses it to tell its second stop from its first,
// and fault_report_exit uses it to spot a run that never fired.
bool fired;
bool armed_read;
char stop_name[64]; // the service of stop:NAME:N
long stop_calls;
bool stopped_after;  // stop-around: the second stop came
const char* skipped; // the names after skip:, separated by commas

// Reads QTINIT_FAULT once. The loop does not stop at a match, and target is atol of the text after
// the prefix, so "fail:3" gives 3 while a text with no number gives 0.
void arm() {
  armed_read = true;
  const char* setting = getenv("QTINIT_FAULT");
  if (setting == nullptr) return;
  const struct {
    const char* prefix;
    Mode mode;
  } modes[] = {{"fail:", MODE_FAIL},
               {"fail-from:", MODE_FAIL_FROM},
               {"zero-write:", MODE_ZERO_WRITE},
               {"short-write:", MODE_SHORT_WRITE},
               {"die:", MODE_DIE},
               {"stop:", MODE_STOP},
               {"stop-around:", MODE_STOP_AROUND},
               {"skip:", MODE_SKIP}};
  for (const auto& entry : modes) {
    size_t length = strlen(entry.prefix);
    if (strncmp(setting, entry.prefix, length) == 0) {
      mode = entry.mode;
      target = atol(setting + length);
      skipped = setting + length;
    }
  }
  // The name runs from the first colon to the second: "stop:fs_sync:2" gives stop_name "fs_sync"
  // and target 2. A missing second colon, an empty name or one of 64 characters or more disarms.
  if (mode == MODE_STOP || mode == MODE_STOP_AROUND) { // stop:NAME:N, stop-around:NAME:N
    const char* name = strchr(setting, ':') + 1;
    const char* colon = strchr(name, ':');
    size_t length = colon == nullptr ? 0 : size_t(colon - name);
    if (length == 0 || length >= sizeof stop_name) {
      mode = MODE_NONE;
      return;
    }
    memcpy(stop_name, name, length);
    stop_name[length] = 0;
    target = atol(colon + 1);
  }
}

void report(const char* what, const char* name, long at) {
  char line[160];
  int length = snprintf(line, sizeof line, "qtinit-fault: %s at %ld (%s)\n", what, at, name);
  if (length > 0) (void)!write(STDERR_FILENO, line, size_t(length));
}

} // namespace

bool fault_skips(const char* name) {
  if (!armed_read) arm();
  if (mode != MODE_SKIP) return false;
  size_t length = strlen(name);
  // Only whole entries count: for name "fs_sync" in "file_flush,fs_sync", the match follows a
  // comma and ends at the terminator. A hit inside a longer entry fails the start or end check,
  // and the search goes on.
  for (const char* at = skipped; (at = strstr(at, name)) != nullptr; at += length) {
    bool starts = at == skipped || at[-1] == ',';
    if (starts && (at[length] == 0 || at[length] == ',')) {
      fired = true;
      return true;
    }
  }
  return false;
}

bool fault_fires(FaultKind kind, const char* name) {
  if (!armed_read) arm();
  if (mode == MODE_NONE || mode == MODE_SKIP) return false;
  if (mode == MODE_ZERO_WRITE || mode == MODE_SHORT_WRITE) {
    if (kind == FAULT_WRITE && ++writes == target) {
      fired = true;
      report(mode == MODE_ZERO_WRITE ? "zero-write" : "short-write", name, writes);
      return true;
    }
    return false;
  }
  // In the call-counting modes a write is not counted again, since file_write already passed its
  // own FAULT_POINT.
  if (kind == FAULT_WRITE) return false; // counted as its own call already
  if (mode == MODE_STOP || mode == MODE_STOP_AROUND) {
    // Once the first stop has come, stop-around stops again at the very next call of any service,
    // whatever its name, and only once.
    bool after = mode == MODE_STOP_AROUND && fired && !stopped_after;
    if (!after && (fired || strcmp(name, stop_name) != 0 || ++stop_calls != target)) return false;
    if (after) stopped_after = true;
    fired = true;
    report(after ? "stop after" : "stop", name, stop_calls);
    raise(SIGSTOP); // the test changes the files, then continues the process
    return false;
  }
  ++calls;
  // fail:N fires at call N alone, and fail-from:N at N and at every later call; only the first
  // firing is reported.
  bool fire = mode == MODE_FAIL_FROM ? calls >= target : calls == target;
  if (!fire) return false;
  if (!fired) report(mode == MODE_DIE ? "die" : "fail", name, calls);
  fired = true;
  if (mode == MODE_DIE) kill(getpid(), SIGKILL);
  return true;
}

long fault_write_size(long asked) {
  if (!fault_fires(FAULT_WRITE, "write")) return asked;
  return mode == MODE_ZERO_WRITE ? 0 : asked - 1;
}

void fault_report_exit() {
  if (!armed_read) arm();
  if (mode != MODE_NONE && !fired) {
    char line[96];
    int length = snprintf(line, sizeof line, "qtinit-fault: not reached (%ld calls, %ld writes)\n",
                          calls, writes);
    if (length > 0) (void)!write(STDERR_FILENO, line, size_t(length));
  }
}
#endif
