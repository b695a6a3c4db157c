// The file mover: a complete copy under a temporary name, given the source's
// time and then put in place of the old copy in one step; the source's
// removal is queued for when the copies are durable.
#include "run.h"
#include "transfer.h"

namespace {

constexpr uint16_t CHUNK_SIZE = 32000;

// Copies exactly size bytes, then expects the end of the source. 0, or the
// stop code of what went wrong.
StopCode copy_data(FileHandle from, FileHandle to, FileSize size, char* buffer) {
  uint16_t got;
  for (FileSize remaining = size; remaining != 0;) {
    uint16_t chunk = remaining < CHUNK_SIZE ? uint16_t(remaining) : CHUNK_SIZE;
    if (!file_read(from, buffer, chunk, &got)) return STOP_DISK_FULL;
    if (got != chunk) return STOP_WRITE_ERROR; // the source shrank under us
    if (!file_write(to, buffer, chunk)) return STOP_DISK_FULL;
    remaining -= chunk;
  }
  if (!file_read(from, buffer, 1, &got)) return STOP_DISK_FULL;
  return got == 0 ? 0 : STOP_WRITE_ERROR; // more than its size: it grew
}

} // namespace

Bool move_file(const char* destination, const char* source, const char* name, Bool transfer,
               const JudgedFile* judged) {
  if (compare_nocase(destination, source) == 0) return 0; // same place: nothing to do safely
  if (judged->copy_state == COPY_PRESENT && judged->copy.node != 0 &&
      judged->copy.node == judged->source.node && judged->copy.device == judged->source.device)
    return 0; // the "copy" is the source itself (a linked directory): removing it would lose it
  if (!transfer) {
    queue_removal(destination, source, name, &judged->source);
    return 1;
  }
  if (judged->copy_state == COPY_BLOCKED ||
      (judged->copy_state == COPY_PRESENT && judged->copy.read_only))
    return 0; // not a file we may replace

  char* buffer = static_cast<char*>(alloc_or_stop(CHUNK_SIZE));
  char source_path[PATH_CELL_SIZE];
  char copy_path[PATH_CELL_SIZE];
  char temp_path[PATH_CELL_SIZE];
  FileHandle from;
  FileHandle to;
  if (!join_path(source_path, PATH_CELL_SIZE, source, name) ||
      !join_path(copy_path, PATH_CELL_SIZE, destination, name) ||
      !file_open(source_path, ACCESS_READ, &from)) {
    mem_free(buffer);
    return 0;
  }
  FileInfo opened;
  if (!file_get_info(from, &opened)) {
    file_close(from);
    mem_free(buffer);
    stop_run(STOP_WRITE_ERROR); // the size to copy is unknown
  }
  if (!file_create_temp(destination, temp_path, PATH_CELL_SIZE, &to)) {
    file_close(from);
    mem_free(buffer);
    return 0;
  }

  StopCode error = copy_data(from, to, opened.size, buffer);
  if (error == 0 && !file_set_stamp(to, opened.stamp)) error = STOP_WRITE_ERROR;
  if (!file_close(to) && error == 0) error = STOP_DISK_FULL; // a late write error
  file_close(from);
  mem_free(buffer);
  if (error != 0) {
    file_remove(temp_path);
    stop_run(error);
  }
  if (!file_replace(temp_path, copy_path)) {
    file_remove(temp_path);
    return 0;
  }
  queue_removal(destination, source, name, &judged->source);
  return 1;
}
