// The file mover. On one file system a transfer renames the file where the
// file system commits a rename whole through a power cut; elsewhere it
// gives the file its new name first (a hard link, or a rename where there
// are none) and its old name goes with the slot's removals. Either way the
// file keeps everything it has. Across file
// systems a complete copy is written under a temporary name, given the
// source's rights and time and then put in place of the old copy in one
// step; the source's removal is queued for when the copies are durable.
// Every act by name is made so that it can be undone and is checked
// afterwards: what turns out not to be the file judged is put back as it
// was.
#include "run.h"
#include "transfer.h"

namespace {

constexpr uint16_t CHUNK_SIZE = 32000;
// A copy's time is given as the source's, then to the second, then one and
// two seconds earlier: this many tries after the first.
constexpr int64_t DATING_TRIES_BACK = 3;

// The outcome of one way of putting the file in place.
enum Placed : uint8_t {
  PLACED,
  NOT_HERE,   // this way is not open here (another file system, no such step)
  NOT_PLACED, // nothing lost, but the file is not in place: the run stops
  TRY_RENAME, // no hard links here: a rename in one step instead
};

Bool holds(const char* path, const FileInfo* judged, FileInfo* now) {
  return path_get_info(path, now) && is_judged_file(now, judged, 0);
}

// True when path names the temporary copy written, known by the handle it
// was written through: the same file (where the platform tells files
// apart) of the size written. Its time is not compared: some file systems
// date a file anew when it is closed or renamed.
Bool holds_copy(const char* path, const FileInfo* written, Bool size_too = 1) {
  FileInfo now;
  return path_get_info(path, &now) && now.kind == FILE_KIND_REGULAR &&
         now.device == written->device && now.node == written->node &&
         (!size_too || now.size == written->size);
}

// Removes the temporary copy at path, but only while it is the one written.
void remove_copy(const char* path, const FileInfo* written) {
  if (holds_copy(path, written, 0)) file_remove(path);
}

// Removes extra while it is another name of the file at path: nothing is
// lost then.
void drop_second_name(const char* extra, const char* path) {
  FileInfo one;
  FileInfo other;
  if (path_get_info(extra, &one) && path_get_info(path, &other) &&
      one.kind != FILE_KIND_DIRECTORY && one.kind == other.kind && one.node != 0 &&
      one.node == other.node && one.device == other.device)
    file_remove(extra);
}

// On one file system the source first gets its new name as well (a hard
// link), and its old name goes only with the slot's removals, once the
// data directory is durable: a file system without a journal writes two
// directories in any order, and a rename caught between them by a power
// cut leaves the file in neither. An older copy is exchanged, inside the
// data directory, with a second name of the source made beside it, then
// removed. TRY_RENAME where the file system has no hard links (FAT).
Placed link_into_place(const char* destination, const char* source, const char* name,
                       const char* source_path, const char* copy_path, const JudgedFile* judged) {
  // The old name is set aside before its removal: where no hidden name
  // fits the data directory's path, the file is renamed in one step.
  // (the separator, the temporary name, a dash and one fingerprint)
  if (string_length(destination) + 1 + sizeof(TEMP_NAME_PATTERN) + 1 + PRINT_DIGITS >
      PATH_CELL_SIZE)
    return TRY_RENAME;
  Bool present = judged->copy_state == COPY_PRESENT;
  FileInfo linked;
  set_last_error(0);
  if (!present) {
    if (!file_rename(source_path, copy_path, RENAME_LINK)) {
      return last_error == ERROR_NOT_SAME_DEVICE ? NOT_HERE
             : last_error == ERROR_NOT_SUPPORTED ? TRY_RENAME
                                                 : NOT_PLACED;
    }
    if (!holds(copy_path, &judged->source, &linked)) { // not the file judged
      drop_second_name(copy_path, source_path);
      return NOT_PLACED;
    }
  } else {
    // The record names both files the hidden name may hold: the source
    // until the exchange, the old copy after it.
    char record[RECORD_SIZE];
    char aside[PATH_CELL_SIZE];
    compose_record(&judged->copy, &judged->source, name, '-', record);
    if (!file_link_aside(source_path, destination, record, aside, PATH_CELL_SIZE)) {
      return last_error == ERROR_NOT_SAME_DEVICE ? NOT_HERE
             : last_error == ERROR_NOT_SUPPORTED ? TRY_RENAME
                                                 : NOT_PLACED;
    }
    if (!holds(aside, &judged->source, &linked)) {
      drop_second_name(aside, source_path);
      return NOT_PLACED;
    }
    set_last_error(0);
    if (!file_rename(aside, copy_path, RENAME_SWAP)) {
      uint16_t why = last_error;
      drop_second_name(aside, source_path);
      return why == ERROR_NOT_SUPPORTED ? TRY_RENAME : NOT_PLACED;
    }
    FileInfo old_copy;
    if (!holds(copy_path, &judged->source, &linked) || !holds(aside, &judged->copy, &old_copy)) {
      file_rename(aside, copy_path, RENAME_SWAP); // not the files expected: back
      drop_second_name(aside, source_path);
      return NOT_PLACED;
    }
    if (!file_remove(aside)) return NOT_PLACED; // the old copy goes
    note_name_removed(&old_copy);               // it may have been a queued source too
  }
  // A copy the owner may not write would stop the next update. The source
  // is queued as it is then (its new name changed its change time).
  if (!linked.owner_write && file_allow_writing(copy_path, &linked))
    path_get_info(copy_path, &linked);
  queue_removal(destination, source, name, &linked, REMOVAL_LINKED);
  return PLACED;
}

// One rename: the source takes the copy's name, exchanging it with an older
// copy, which then goes with the slot's removals.
Placed rename_into_place(const char* destination, const char* source, const char* name,
                         const char* source_path, const char* copy_path, const JudgedFile* judged) {
  Bool present = judged->copy_state == COPY_PRESENT;
  set_last_error(0);
  if (!file_rename(source_path, copy_path, present ? RENAME_SWAP : RENAME_NEW)) {
    // Another file system, or no such step here: a copy may still be made.
    // A rename refused for permission (a sticky directory, another user's
    // file) is no way to copy instead: the copy would be the runner's, and
    // the source it cannot remove would be skipped and removed by its
    // owner's next run. Nothing is copied then.
    Bool copy_instead = last_error == ERROR_NOT_SAME_DEVICE || last_error == ERROR_NOT_SUPPORTED;
    return copy_instead ? NOT_HERE : NOT_PLACED;
  }
  FileInfo moved;
  FileInfo old_copy;
  if (holds(copy_path, &judged->source, &moved) &&
      (!present || holds(source_path, &judged->copy, &old_copy))) {
    // A copy the owner may not write would stop the next update.
    if (!moved.owner_write) file_allow_writing(copy_path, &moved);
    if (present) queue_removal(destination, source, name, &old_copy, REMOVAL_PLAIN);
    return PLACED;
  }
  // Not the files judged: each name gets back what it had.
  if (present)
    file_rename(source_path, copy_path, RENAME_SWAP);
  else
    file_rename(copy_path, source_path, RENAME_BACK);
  return NOT_PLACED;
}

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

// Gives the copy open at handle the source's time (access and modification
// time together) and reads back what its file system keeps, which must not
// be later than the source's: a coarser time may come out later, so the copy
// is dated down to the second, then a second or two further back. The
// stamp given goes to given, for the check after closing. 0, or the stop
// code.
StopCode date_copy(FileHandle handle, const FileStamp* source, FileStamp* given) {
  FileStamp stamp = *source;
  for (int64_t back = 0;; ++back) {
    FileStamp kept;
    if (!file_set_stamp(handle, stamp, &kept)) return STOP_WRITE_ERROR;
    *given = stamp;
    if (compare_stamps(&kept, source) <= 0) return 0;
    if (back == DATING_TRIES_BACK) return STOP_WRITE_ERROR; // no earlier time holds here
    stamp = FileStamp{source->seconds - back, 0};
  }
}

// The finished copy at temp_path (written: as its handle knew it) takes the
// copy's name, replacing only the copy judged (or nothing, when there was
// none), and is checked to be there afterwards. An old copy is first given
// a name that records it and then exchanged with the new copy, so that a
// run killed in between leaves it where the next run removes it only while
// it is the copy judged. Whatever turns out not to be the file expected
// goes back; the temporary copy is removed unless placed.
Placed put_in_place(const char* destination, const char* temp_path, const char* copy_path,
                    const JudgedFile* judged, const FileInfo* written, const char* name) {
  Bool present = judged->copy_state == COPY_PRESENT;
  char aside[PATH_CELL_SIZE];
  const char* from = temp_path;
  set_last_error(0);
  if (!present) {
    if (file_rename(temp_path, copy_path, RENAME_NEW)) {
      if (holds_copy(copy_path, written)) return PLACED;
      // Not seen to be the copy: back where it was, and gone if it is.
      if (file_rename(copy_path, temp_path, RENAME_BACK)) remove_copy(temp_path, written);
      return NOT_PLACED;
    }
  } else {
    // The record names both files the name may hold: this copy until the
    // exchange, the old copy after it.
    char record[RECORD_SIZE];
    FileInfo ready;
    if (!path_get_info(temp_path, &ready) || ready.device != written->device ||
        ready.node != written->node || ready.size != written->size) {
      remove_copy(temp_path, written);
      return NOT_PLACED;
    }
    compose_record(&judged->copy, &ready, name, '-', record);
    if (file_set_aside(temp_path, destination, record, aside, PATH_CELL_SIZE)) {
      from = aside;
      set_last_error(0);
      if (file_rename(aside, copy_path, RENAME_SWAP)) {
        FileInfo old_copy;
        if (holds_copy(copy_path, written) && holds(aside, &judged->copy, &old_copy))
          return file_remove(aside) ? PLACED : NOT_PLACED; // the old copy goes
        file_rename(aside, copy_path, RENAME_SWAP);        // not the files expected: back
        remove_copy(aside, written);
        return NOT_PLACED;
      }
    }
  }
  if (last_error != ERROR_NOT_SUPPORTED) {
    remove_copy(from, written);
    return NOT_PLACED;
  }
  if (!file_replace(from, copy_path, present ? &judged->copy : nullptr)) {
    remove_copy(from, written);
    return NOT_PLACED;
  }
  return holds_copy(copy_path, written) ? PLACED : NOT_PLACED;
}

// Not a stop code: the temporary copy's name holds another file.
constexpr StopCode NOT_THE_COPY = 0xFFFF;

Placed copy_into_place(const char* destination, const char* source_path, const char* copy_path,
                       const char* name, const JudgedFile* judged) {
  char* buffer = static_cast<char*>(alloc_or_stop(CHUNK_SIZE));
  char temp_path[PATH_CELL_SIZE];
  FileHandle from;
  FileHandle to;
  if (!file_open(source_path, ACCESS_READ | ACCESS_NO_LINK, &from)) {
    mem_free(buffer);
    return NOT_PLACED;
  }
  FileInfo opened;
  if (!file_get_info(from, &opened)) {
    file_close(from);
    mem_free(buffer);
    stop_run(STOP_WRITE_ERROR); // the size to copy is unknown
  }
  if (!is_judged_file(&opened, &judged->source, 1) ||
      !file_create_temp(destination, temp_path, PATH_CELL_SIZE, &to)) {
    file_close(from);
    mem_free(buffer);
    return NOT_PLACED;
  }
  // The copy is the file written through this handle, known by it from
  // here on: which file it is, and the size it is to have.
  FileInfo written;
  if (!file_get_info(to, &written)) {
    file_close(to);
    file_close(from);
    file_remove(temp_path); // made a moment ago
    mem_free(buffer);
    stop_run(STOP_WRITE_ERROR);
  }
  written.size = opened.size;

  StopCode error = copy_data(from, to, opened.size, buffer);
  if (error == 0 && !file_copy_attributes(from, to))
    error = last_error == ERROR_DISK_FULL ? STOP_DISK_FULL : STOP_WRITE_ERROR;
  FileStamp given;
  if (error == 0) error = date_copy(to, &opened.stamp, &given);
  FileInfo after;
  // Written to while it was copied? (Its change time would also tell a
  // removal, which leaves the bytes read whole.)
  if (error == 0 && (!file_get_info(from, &after) || !is_judged_file(&after, &opened, 0)))
    error = STOP_WRITE_ERROR;
  // Durable before it can take the copy's name: a crash must not leave a
  // copy with the source's time and without its data, which the next run
  // would judge as good and remove the source.
  if (error == 0 && !file_flush(to)) error = STOP_DISK_FULL;
  if (!file_close(to) && error == 0) error = STOP_DISK_FULL; // a late write error
  // Only what the file system reports counts: some (a host folder under
  // DOSBox, a FUSE mount) accept writes and a close that stored less. And
  // only the file written through the handle is the copy: another file put
  // under its name meanwhile is not.
  if (error == 0 && !holds_copy(temp_path, &written))
    error = holds_copy(temp_path, &written, 0) ? StopCode(STOP_DISK_FULL) : NOT_THE_COPY;
  file_close(from);
  mem_free(buffer);
  if (error == NOT_THE_COPY) return NOT_PLACED; // not ours to remove
  if (error != 0) {
    remove_copy(temp_path, &written);
    stop_run(error);
  }
  Placed placed = put_in_place(destination, temp_path, copy_path, judged, &written, name);
  if (placed != PLACED) return placed;
  // Some file systems date a file anew when it is closed or renamed (FAT
  // through FUSE): the time is given again and read back once more. A copy
  // that comes out later than its source must not stay; where the time
  // cannot be given again, the one read back before holds.
  FileStamp kept;
  if (!file_settle_stamp(copy_path, &written, given, &kept)) stop_run(STOP_WRITE_ERROR);
  if (compare_stamps(&kept, &opened.stamp) > 0) {
    remove_copy(copy_path, &written);
    stop_run(STOP_WRITE_ERROR);
  }
  return PLACED;
}

// A name of the form an emulator gives a long host name (a tilde and
// digits ending the base name): where names may shift, it may name another
// file once the directory has changed, in this run or the next.
Bool is_alias_name(const char* name) {
  const char* end = name;
  while (*end != 0 && *end != '.') ++end;
  const char* digits = end;
  while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  return digits < end && digits - name >= 2 && digits[-1] == '~';
}

// True when the two files hold the same size bytes.
Bool same_bytes(const char* a_path, const char* b_path, FileSize size) {
  constexpr uint16_t HALF = CHUNK_SIZE / 2;
  char* a = static_cast<char*>(alloc_or_stop(CHUNK_SIZE));
  char* b = a + HALF;
  FileHandle a_file;
  FileHandle b_file;
  Bool same = 0;
  if (file_open(a_path, ACCESS_READ | ACCESS_NO_LINK, &a_file)) {
    if (file_open(b_path, ACCESS_READ | ACCESS_NO_LINK, &b_file)) {
      same = 1;
      uint16_t a_got;
      uint16_t b_got;
      for (FileSize remaining = size + 1; same && remaining != 0;) {
        uint16_t chunk = remaining < HALF ? uint16_t(remaining) : HALF; // one past: the end
        same = file_read(a_file, a, chunk, &a_got) && file_read(b_file, b, chunk, &b_got) &&
               a_got == b_got;
        for (uint16_t at = 0; same && at < a_got; ++at) same = a[at] == b[at];
        remaining = a_got == chunk ? remaining - chunk : 0;
      }
      file_close(b_file);
    }
    file_close(a_file);
  }
  mem_free(a);
  return same;
}

// Where the platform cannot tell files apart (no node), a copy of the
// source's size and time may be the source itself under another name (a
// host link). The source is set aside for a moment beside itself: the copy
// must still be there and unchanged.
Bool copy_is_other_file(const char* source, const char* name, const char* source_path,
                        const char* copy_path, const JudgedFile* judged) {
  char aside[PATH_CELL_SIZE];
  char record[RECORD_SIZE];
  compose_record(nullptr, nullptr, name, '-', record); // given back if left
  if (!file_set_aside(source_path, source, record, aside, PATH_CELL_SIZE)) return 0;
  FileInfo now;
  Bool other = holds(copy_path, &judged->copy, &now);
  return file_rename(aside, source_path, RENAME_BACK) && other;
}

} // namespace

int8_t compare_stamps(const FileStamp* a, const FileStamp* b) {
  if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
  if (a->nanoseconds != b->nanoseconds) return a->nanoseconds < b->nanoseconds ? -1 : 1;
  return 0;
}

Bool is_judged_file(const FileInfo* now, const FileInfo* judged, Bool check_change) {
  return now->kind == FILE_KIND_REGULAR && now->device == judged->device &&
         now->node == judged->node && now->size == judged->size &&
         compare_stamps(&now->stamp, &judged->stamp) == 0 &&
         (!check_change || compare_stamps(&now->change, &judged->change) == 0);
}

Bool move_file(const char* destination, const char* source, const char* name, Bool transfer,
               const JudgedFile* judged) {
  if (compare_nocase(destination, source) == 0) return 0; // same place: nothing to do safely
  Bool present = judged->copy_state == COPY_PRESENT;
  // The "copy" may be the source itself: another name of the file (a hard
  // link), whose removal loses nothing, or the same name reached through a
  // linked directory, whose removal would lose it. The removal tells them
  // apart: the copy must still be there once the source is set aside.
  Bool same_file = present && judged->copy.node != 0 && judged->copy.node == judged->source.node &&
                   judged->copy.device == judged->source.device;
  char source_path[PATH_CELL_SIZE];
  char copy_path[PATH_CELL_SIZE];
  if (!join_path(source_path, PATH_CELL_SIZE, source, name) ||
      !join_path(copy_path, PATH_CELL_SIZE, destination, name))
    return 0;
  if (present && judged->copy.node == 0 && judged->copy.size == judged->source.size &&
      compare_stamps(&judged->copy.stamp, &judged->source.stamp) == 0 &&
      !copy_is_other_file(source, name, source_path, copy_path, judged))
    return 0; // the same file, or it cannot be told: nothing is removed
  Bool shifting = NAMES_MAY_SHIFT && is_alias_name(name);
  if (present && shifting) {
    // The copy found under this name may be another file's: only the same
    // bytes let the source go, at once, while the name still holds.
    if (judged->copy.size != judged->source.size ||
        !same_bytes(source_path, copy_path, judged->source.size))
      return 0;
    queue_removal(destination, source, name, &judged->source, REMOVAL_PLAIN);
    carry_out_removals();
    return 1;
  }
  if (!transfer) {
    queue_removal(destination, source, name, &judged->source,
                  same_file ? REMOVAL_SAME_FILE : REMOVAL_SKIPPED);
    return 1;
  }
  if (same_file) return 0;
  if (judged->copy_state == COPY_BLOCKED || (present && judged->copy.read_only))
    return 0; // not a file we may replace

  Placed placed = NOT_HERE;
  if (!dir_refuses(destination, REFUSES_RENAME)) {
    placed = !HARD_LINKS || dir_refuses(destination, REFUSES_LINK)
                 ? TRY_RENAME
                 : link_into_place(destination, source, name, source_path, copy_path, judged);
    if (placed == TRY_RENAME) {
      if (HARD_LINKS) note_dir_refuses(destination, REFUSES_LINK);
      placed = rename_into_place(destination, source, name, source_path, copy_path, judged);
    }
    if (placed == NOT_HERE) note_dir_refuses(destination, REFUSES_RENAME);
  }
  if (placed == NOT_HERE) {
    placed = copy_into_place(destination, source_path, copy_path, name, judged);
    if (placed == PLACED) queue_removal(destination, source, name, &judged->source, REMOVAL_PLAIN);
  }
  if (placed == PLACED && shifting) carry_out_removals(); // while the name still holds
  return placed == PLACED;
}
