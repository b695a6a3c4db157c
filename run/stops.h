// Stop codes and exit codes of the whole utility.
#pragma once

#include <stdint.h>

// The number given to stop_run; each but STOP_DECLINED has a message.
typedef uint16_t StopCode;
enum : StopCode {
  STOP_DECLINED = 0, // the answer was N: no message
  STOP_WRONG_PLACE = 7,
  STOP_NO_MEMORY = 12,
  STOP_DISK_FULL = 20,
  STOP_WRITE_ERROR = 21,
};

enum : uint16_t {
  EXIT_COMPLETED = 0,
  EXIT_ESCAPE = 1,
  EXIT_STOPPED = 255,
};
