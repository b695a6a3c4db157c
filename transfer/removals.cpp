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
  uint8_t how;  // REMOVAL_PLAIN, REMOVAL_SKIPPED, REMOVAL_SAME_FILE or REMOVAL_LINKED
  uint8_t gone; // removed by this queue
  uint8_t own;  // another name of it was removed by the run since it was queued
};

constexpr uint16_t header_size = (sizeof(RemovalBlock) + 7) & ~7u;
static_assert(REMOVAL_BLOCK_SIZE >= header_size + sizeof(RemovalEntry) + NAME_SIZE + 8,
              "a removal block holds the longest name");

RemovalBlock* first_block;
RemovalBlock* last_block;
uint16_t block_count;
const char* pending_destination;
const char* pending_source;

uint16_t entry_size(uint16_t name_length) {
  return uint16_t((sizeof(RemovalEntry) + name_length + 1 + 7) & ~7u);
}

char* entries_of(RemovalBlock* block) { return reinterpret_cast<char*>(block) + header_size; }

FileInfo judged_of(const RemovalEntry* entry) {
  FileInfo judged;
  judged.kind = FILE_KIND_REGULAR;
  judged.size = entry->size;
  judged.stamp = entry->stamp;
  judged.change = entry->change;
  judged.device = entry->device;
  judged.node = entry->node;
  return judged;
}

// The entries of the queue being carried out, for the look back below.
RemovalBlock* queue_first;

// True when an earlier entry of this queue was another name of the same
// file, judged with the same change time and removed by this queue: that
// removal is what changed the file's change time.
Bool changed_by_own_removal(const RemovalEntry* entry) {
  if (entry->node == 0) return 0;
  for (RemovalBlock* block = queue_first; block != nullptr; block = block->next) {
    for (uint16_t at = 0; at < block->used;) {
      const RemovalEntry* earlier = reinterpret_cast<const RemovalEntry*>(entries_of(block) + at);
      if (earlier == entry) return 0;
      if (earlier->gone && earlier->device == entry->device && earlier->node == entry->node &&
          compare_stamps(&earlier->change, &entry->change) == 0)
        return 1;
      at = uint16_t(at + entry_size(string_length(reinterpret_cast<const char*>(earlier + 1))));
    }
  }
  return 0;
}

// A skipped source goes only while its copy is still there: a regular file
// not older than the source judged (another name of that file counts).
Bool copy_still_there(const RemovalEntry* entry, const char* name) {
  if (entry->how == REMOVAL_PLAIN) return 1;
  char path[PATH_CELL_SIZE];
  FileInfo copy;
  return join_path(path, PATH_CELL_SIZE, pending_destination, name) && path_get_info(path, &copy) &&
         copy.kind == FILE_KIND_REGULAR && compare_stamps(&copy.stamp, &entry->stamp) >= 0;
}

// Sets the source at path aside under a name that records judged (see
// compose_record), into the data directory where it is on the same file
// system, else beside the source; where the path would be too long, the
// record leaves out the name. False and the cell set when it cannot.
Bool set_aside(const char* path, const FileInfo* judged, const char* name, char* aside) {
  char record[RECORD_SIZE];
  for (uint16_t attempt = 0; attempt < 2; ++attempt) {
    Bool beside = dir_refuses(pending_destination, REFUSES_SET_ASIDE);
    compose_record(judged, nullptr, attempt == 0 ? name : nullptr, beside ? '-' : '+', record);
    set_last_error(0);
    Bool set = 0;
    if (!beside) set = file_set_aside(path, pending_destination, record, aside, PATH_CELL_SIZE);
    if (!set &&
        (beside || (last_error != ERROR_FILE_NOT_FOUND && last_error != ERROR_NOT_SUPPORTED &&
                    last_error != ERROR_NAME_TOO_LONG))) {
      // another file system, or no writing there: beside the source
      note_dir_refuses(pending_destination, REFUSES_SET_ASIDE);
      compose_record(judged, nullptr, attempt == 0 ? name : nullptr, '-', record);
      set_last_error(0);
      set = file_set_aside(path, pending_source, record, aside, PATH_CELL_SIZE);
    }
    if (set || last_error != ERROR_NAME_TOO_LONG) return set;
  }
  return 0;
}

// Removes one source if it is the file judged; false when it stays
// although it should have gone.
Bool remove_source(RemovalEntry* entry, const char* name) {
  char path[PATH_CELL_SIZE];
  if (!join_path(path, PATH_CELL_SIZE, pending_source, name)) return 0;
  FileInfo judged = judged_of(entry);
  FileInfo now;
  set_last_error(0);
  if (!path_get_info(path, &now)) return last_error == ERROR_FILE_NOT_FOUND; // gone already
  if (!is_judged_file(&now, &judged, 1) &&
      !(is_judged_file(&now, &judged, 0) && (entry->own || changed_by_own_removal(entry))))
    return 0; // changed or replaced since: it stays
  // Out of the way first, into the data directory where it is on the same
  // file system, under a name that records the file: a run killed now
  // leaves a name that the next run removes only while it holds that file.
  // A source that is another name of its copy gets the giving-back record:
  // until the copy is seen after the set-aside, it may be the copy itself
  // (not so a source the run itself gave its copy's name).
  char aside[PATH_CELL_SIZE];
  Bool set = set_aside(path, entry->how == REMOVAL_SAME_FILE ? nullptr : &judged, name, aside);
  if (!set) {
    if (last_error == ERROR_FILE_NOT_FOUND) return 1;
    // Removed by name where nothing can be set aside; never a source that
    // may be its copy itself, which only a set-aside tells apart.
    if (last_error != ERROR_NOT_SUPPORTED || entry->how == REMOVAL_SAME_FILE ||
        !copy_still_there(entry, name) || !file_remove(path))
      return 0;
    entry->gone = 1;
    return 1;
  }
  // Setting aside changes the change time; the rest must still be as judged,
  // and a skipped source's copy still there.
  if (path_get_info(aside, &now) && is_judged_file(&now, &judged, 0) &&
      copy_still_there(entry, name) && file_remove(aside)) {
    entry->gone = 1;
    return 1;
  }
  // Not the file judged, or it cannot go: back to its name, or else under a
  // name that a later run gives back.
  if (!file_rename(aside, path, RENAME_BACK)) {
    char record[RECORD_SIZE];
    compose_record(nullptr, nullptr, name, '-', record);
    file_set_aside(aside, pending_source, record, path, PATH_CELL_SIZE);
  }
  return 0;
}

// Carries out the queue; true when every source went.
Bool run_queue() {
  RemovalBlock* block = first_block;
  first_block = last_block = nullptr; // detached first: a stop from here finds nothing
  block_count = 0;
  if (block == nullptr) return 1;
  Bool durable = fs_sync(pending_destination);
  Bool all_gone = durable;
  queue_first = block;
  for (RemovalBlock* at_block = block; durable && at_block != nullptr; at_block = at_block->next) {
    for (uint16_t at = 0; at < at_block->used;) {
      RemovalEntry* entry = reinterpret_cast<RemovalEntry*>(entries_of(at_block) + at);
      const char* name = reinterpret_cast<const char*>(entry + 1);
      if (!remove_source(entry, name)) all_gone = 0;
      at = uint16_t(at + entry_size(string_length(name)));
    }
  }
  queue_first = nullptr;
  while (block != nullptr) {
    RemovalBlock* next = block->next;
    mem_free(block);
    block = next;
  }
  return all_gone;
}

} // namespace

void queue_removal(const char* destination, const char* source, const char* name,
                   const FileInfo* judged, uint8_t how) {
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
  entry->how = how;
  entry->gone = 0;
  entry->own = 0;
  copy_string(reinterpret_cast<char*>(entry + 1), name);
  last_block->used = uint16_t(last_block->used + size);
}

void note_name_removed(const FileInfo* removed) {
  for (RemovalBlock* block = first_block; block != nullptr; block = block->next) {
    for (uint16_t at = 0; at < block->used;) {
      RemovalEntry* entry = reinterpret_cast<RemovalEntry*>(entries_of(block) + at);
      if (entry->node != 0 && entry->device == removed->device && entry->node == removed->node)
        entry->own = 1;
      at = uint16_t(at + entry_size(string_length(reinterpret_cast<const char*>(entry + 1))));
    }
  }
}

void carry_out_removals() {
  if (!run_queue()) stop_run(STOP_WRITE_ERROR);
}

void finish_pending_removals() { run_queue(); }

uint64_t file_fingerprint(const FileInfo* info) {
  const uint64_t parts[4] = {info->node, info->size, uint64_t(info->stamp.seconds),
                             info->stamp.nanoseconds};
  uint64_t hash = 14695981039346656037ull; // FNV-1a over the parts' bytes
  for (uint64_t part : parts)
    for (uint16_t byte = 0; byte < 8; ++byte, part >>= 8)
      hash = (hash ^ (part & 0xFF)) * 1099511628211ull;
  return hash == 0 ? 1 : hash;
}

namespace {

char* put_print(char* at, uint64_t print) {
  for (int16_t shift = 4 * (PRINT_DIGITS - 1); shift >= 0; shift = int16_t(shift - 4))
    *at++ = "0123456789abcdef"[(print >> shift) & 0xF];
  *at = 0;
  return at;
}

} // namespace

void compose_record(const FileInfo* judged, const FileInfo* also, const char* name, char home,
                    char* record) {
  char* at = record;
  if (!NAMES_HOLD_RECORDS) {
    *at = 0; // set-aside names are fixed here
    return;
  }
  *at++ = '-';
  at = put_print(at, judged == nullptr ? 0 : file_fingerprint(judged));
  if (also != nullptr) {
    *at++ = '.';
    at = put_print(at, file_fingerprint(also));
  }
  // The name where the whole hidden name still fits one directory entry:
  // the temporary name, the record's fixed part and some room to spare.
  constexpr uint16_t HIDDEN_NAME_ROOM = 66;
  if (name != nullptr && string_length(name) + HIDDEN_NAME_ROOM < NAME_SIZE) {
    *at++ = home;
    copy_to_end(at, name);
  }
}
