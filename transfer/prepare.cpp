// Directory preparation: every data directory exists before any file moves.
#include "run.h"
#include "transfer.h"

namespace {

// True when the slot's directory can be entered (the current directory is
// kept).
Bool slot_dir_exists(uint16_t slot) {
  char* saved = static_cast<char*>(alloc_or_stop(PATH_BLOCK_SIZE));
  Bool saved_ok = dir_current(saved, PATH_BLOCK_SIZE);
  char* path = slot_dir_path(slot);
  Bool result = path != nullptr && dir_change(path);
  mem_free(path);
  if (saved_ok) dir_change(saved); // never a path that was not read
  mem_free(saved);
  return result;
}

Bool make_slot_dir(uint16_t slot) {
  char* path = slot_dir_path(slot);
  Bool result = path != nullptr && dir_make(path);
  mem_free(path);
  return result;
}

} // namespace

void prepare_directories() {
  for (uint16_t slot = 1; slot < SLOT_COUNT; ++slot) {
    if (data_slots[slot].directory == nullptr) continue;
    if (!slot_dir_exists(slot) && !make_slot_dir(slot)) stop_run(STOP_DISK_FULL);
  }
}
