// Removal of sources after their copies are durable. The pass queues every
// handled source (transferred or skipped) of a slot; after the slot's last
// file one sync makes the copies durable, then the sources go, each only if
// it is still the file judged: the same file, unchanged since, is set aside
// under a fresh name, checked again there and only then removed.
#include "run.h"
#include "transfer.h"

namespace {

struct RemovalBlock {
  RemovalBlock* next;
  uint16_t used; // bytes of entries after the header
};

// An entry: the source as judged (size, times, which file), then the name
// with its terminator, padded to a multiple of 8.
struct RemovalEntry {
  FileSize size;
  FileStamp stamp;
  FileStamp change;
  uint64_t device;
  uint64_t node;
};

constexpr uint16_t header_size = (sizeof(RemovalBlock) + 7) & ~7u;
static_assert(REMOVAL_BLOCK_SIZE >= header_size + sizeof(RemovalEntry) + NAME_SIZE + 8,
              "a removal block holds the longest name");

RemovalBlock* first_block;
RemovalBlock* last_block;
uint16_t block_count;
const char* pending_destination;
const char* pending_source;
Bool aside_beside_source; // the data directory took no set-aside in this queue

uint16_t entry_size(uint16_t name_length) {
  return uint16_t((sizeof(RemovalEntry) + name_length + 1 + 7) & ~7u);
}

char* entries_of(RemovalBlock* block) { return reinterpret_cast<char*>(block) + header_size; }

// Removes one source if it is the file judged; false when it stays
// although it should have gone.
Bool remove_source(const RemovalEntry* entry, const char* name) {
  char path[PATH_CELL_SIZE];
  if (!join_path(path, PATH_CELL_SIZE, pending_source, name)) return 0;
  FileInfo judged;
  judged.kind = FILE_KIND_REGULAR;
  judged.size = entry->size;
  judged.stamp = entry->stamp;
  judged.change = entry->change;
  judged.device = entry->device;
  judged.node = entry->node;
  FileInfo now;
  set_last_error(0);
  if (!path_get_info(path, &now)) return last_error == ERROR_FILE_NOT_FOUND; // gone already
  if (!is_judged_file(&now, &judged, 1)) return 0; // changed or replaced since: it stays
  // Out of the way first, into the data directory where it is on the same
  // file system: the name a run killed now leaves there is removed by the
  // next run, as the file was the one judged a moment ago.
  char aside[PATH_CELL_SIZE];
  set_last_error(0);
  Bool set = 0;
  if (!aside_beside_source) set = file_set_aside(path, pending_destination, aside, PATH_CELL_SIZE);
  if (!set && (aside_beside_source ||
               (last_error != ERROR_FILE_NOT_FOUND && last_error != ERROR_NOT_SUPPORTED))) {
    aside_beside_source = 1; // another file system, or no writing there: beside the source
    set_last_error(0);
    set = file_set_aside(path, pending_source, aside, PATH_CELL_SIZE);
  }
  if (!set) {
    if (last_error == ERROR_FILE_NOT_FOUND) return 1;
    return last_error == ERROR_NOT_SUPPORTED && file_remove(path);
  }
  // Setting aside changes the change time; the rest must still be as judged.
  if (path_get_info(aside, &now) && is_judged_file(&now, &judged, 0) && file_remove(aside))
    return 1;
  // Not the file judged, or it cannot go: back to its name, or else where no
  // run removes it.
  if (!file_rename(aside, path, RENAME_BACK))
    file_set_aside(aside, pending_source, path, PATH_CELL_SIZE);
  return 0;
}

// Carries out the queue; true when every source went.
Bool run_queue() {
  RemovalBlock* block = first_block;
  first_block = last_block = nullptr; // detached first: a stop from here finds nothing
  block_count = 0;
  if (block == nullptr) return 1;
  aside_beside_source = 0;
  Bool durable = fs_sync(pending_destination);
  Bool all_gone = durable;
  while (block != nullptr) {
    for (uint16_t at = 0; durable && at < block->used;) {
      const RemovalEntry* entry = reinterpret_cast<const RemovalEntry*>(entries_of(block) + at);
      const char* name = reinterpret_cast<const char*>(entry + 1);
      if (!remove_source(entry, name)) all_gone = 0;
      at = uint16_t(at + entry_size(string_length(name)));
    }
    RemovalBlock* next = block->next;
    mem_free(block);
    block = next;
  }
  return all_gone;
}

} // namespace

void queue_removal(const char* destination, const char* source, const char* name,
                   const FileInfo* judged) {
  uint16_t size = entry_size(string_length(name));
  if (last_block == nullptr || last_block->used + size > REMOVAL_BLOCK_SIZE - header_size) {
    if (block_count == REMOVAL_BLOCKS_MAX) carry_out_removals();
    RemovalBlock* block = static_cast<RemovalBlock*>(alloc_or_stop(REMOVAL_BLOCK_SIZE));
    block->next = nullptr;
    block->used = 0;
    if (last_block == nullptr)
      first_block = block;
    else
      last_block->next = block;
    last_block = block;
    ++block_count;
  }
  pending_destination = destination;
  pending_source = source;
  RemovalEntry* entry = reinterpret_cast<RemovalEntry*>(entries_of(last_block) + last_block->used);
  entry->size = judged->size;
  entry->stamp = judged->stamp;
  entry->change = judged->change;
  entry->device = judged->device;
  entry->node = judged->node;
  copy_string(reinterpret_cast<char*>(entry + 1), name);
  last_block->used = uint16_t(last_block->used + size);
}

void carry_out_removals() {
  if (!run_queue()) stop_run(STOP_WRITE_ERROR);
}

void finish_pending_removals() { run_queue(); }
