// The transfer pass: every data file of the program directory, slot by slot,
// judged against its copy, reported and handed to the mover.
#include "run.h"
#include "transfer.h"

namespace {

// Prints a file's line: the decision, then the name as it is on disk with
// control bytes shown as '?'. One text, so the console gets it in one piece.
void put_file_line(const char* decision, const char* name) {
  char line[16 + NAME_SIZE];
  char* at = copy_to_end(line, decision);
  for (; *name != 0 && at < line + sizeof line - 1; ++name) {
    uint8_t ch = uint8_t(*name);
    *at++ = (ch < 32 || ch == 127) ? '?' : char(ch);
  }
  *at = 0;
  put_text(line);
}

// One fingerprint of a record: 16 hex digits at at, into print; the
// position after them, or a null pointer.
const char* read_print(const char* at, uint64_t* print) {
  *print = 0;
  for (uint16_t digit = 0; digit < PRINT_DIGITS; ++digit, ++at) {
    const char* digits = "0123456789abcdef";
    const char* found = *at == 0 ? nullptr : find_char(digits, *at);
    if (found == nullptr) return nullptr;
    *print = (*print << 4) | uint64_t(found - digits);
  }
  return at;
}

// The record after the temporary name in name (see compose_record): true,
// the fingerprints (the second 0 when there is none), the name it had (an
// empty text when none) and where that belongs ('-' here, '+' in the
// installation directory).
Bool read_record(const char* name, uint64_t prints[2], const char** had, char* home) {
  const char* at = name + string_length(TEMP_NAME_PATTERN);
  if (*at++ != '-' || (at = read_print(at, &prints[0])) == nullptr) return 0;
  prints[1] = 0;
  if (*at == '.' && (at = read_print(at + 1, &prints[1])) == nullptr) return 0;
  *home = *at;
  if (*at == 0) {
    *had = at;
    return 1;
  }
  *had = at + 1;
  return (*at == '-' || *at == '+') && at[1] != 0;
}

// Names of the run's own that an interrupted run left in directory. An
// unfinished temporary copy (exactly the temporary name, only where copies
// are written) is never data: it goes. A name with a record goes only while
// it holds the file recorded; any other file under it is given back under
// a visible name: the name it had where that is free, else its own name
// without the leading dot. Every other name is a user's and stays.
void clear_left_overs(const char* directory, const char* program, char* name, Bool copies_here) {
  char pattern[PATH_CELL_SIZE];
  if (copies_here && join_path(pattern, PATH_CELL_SIZE, directory, TEMP_NAME_PATTERN)) {
    for (Bool found = find_first_file(pattern, FIND_HIDDEN, name, NAME_SIZE); found;
         found = find_next_file(name, NAME_SIZE)) {
      char victim[PATH_CELL_SIZE];
      if (join_path(victim, PATH_CELL_SIZE, directory, name)) file_remove(victim);
    }
  }
  if (!NAMES_HOLD_RECORDS || !join_path(pattern, PATH_CELL_SIZE - 2, directory, TEMP_NAME_PATTERN))
    return;
  copy_to_end(pattern + string_length(pattern), "-*");
  for (Bool found = find_first_file(pattern, FIND_HIDDEN, name, NAME_SIZE); found;
       found = find_next_file(name, NAME_SIZE)) {
    uint64_t prints[2];
    const char* had;
    char home;
    char left[PATH_CELL_SIZE];
    FileInfo now;
    if (!read_record(name, prints, &had, &home) ||
        !join_path(left, PATH_CELL_SIZE, directory, name) || !path_get_info(left, &now) ||
        now.kind != FILE_KIND_REGULAR)
      continue;
    uint64_t print = file_fingerprint(&now);
    if (prints[0] == print || prints[1] == print) { // never 0, which gives back
      file_remove(left);
      continue;
    }
    char visible[PATH_CELL_SIZE];
    if (*had != 0 && join_path(visible, PATH_CELL_SIZE, home == '+' ? program : directory, had) &&
        file_rename(left, visible, RENAME_NEW))
      continue;
    if (join_path(visible, PATH_CELL_SIZE, directory, name + 1))
      file_rename(left, visible, RENAME_NEW);
  }
}

// Reads what the decision needs, from metadata only. False when the source
// is gone (or is no longer a plain file) since it was listed; a time or size
// that cannot be read stops the run before anything is touched.
Bool judge(const char* destination, const char* source, const char* name, JudgedFile* judged) {
  char path[PATH_CELL_SIZE];
  if (!join_path(path, PATH_CELL_SIZE, source, name)) stop_run(STOP_WRITE_ERROR);
  set_last_error(0);
  if (!path_get_info(path, &judged->source)) {
    if (last_error == ERROR_FILE_NOT_FOUND) return 0;
    stop_run(STOP_WRITE_ERROR);
  }
  if (judged->source.kind != FILE_KIND_REGULAR) return 0;

  set_last_error(0);
  if (!join_path(path, PATH_CELL_SIZE, destination, name)) {
    judged->copy_state = COPY_BLOCKED; // no copy can have that path: its line, then the stop
  } else if (path_get_info(path, &judged->copy)) {
    judged->copy_state = judged->copy.kind == FILE_KIND_REGULAR ? COPY_PRESENT : COPY_BLOCKED;
  } else if (last_error == ERROR_FILE_NOT_FOUND || last_error == ERROR_PATH_NOT_FOUND) {
    judged->copy_state = COPY_ABSENT;
  } else {
    stop_run(STOP_WRITE_ERROR);
  }
  return 1;
}

// False when the file is passed over (gone, or not a plain file).
Bool transfer_one(const char* destination, const char* source, const char* name) {
  JudgedFile judged;
  if (!judge(destination, source, name, &judged)) return 0;
  Bool transfer = judged.copy_state != COPY_PRESENT ||
                  compare_stamps(&judged.copy.stamp, &judged.source.stamp) < 0;
  put_file_line(transfer ? "\nTransfering: " : "\nSkipping: ", name);
  if (!move_file(destination, source, name, transfer, &judged)) stop_run(STOP_WRITE_ERROR);
  return 1;
}

// A listing may end before its last file (DOSBox drops every search when
// its search slots run out) and files may arrive during the pass, so a slot
// is listed again until a listing yields no file to handle. Every file
// handled in one listing has left the directory by the next one (its
// removal is carried out in between) or has stopped the run; files that
// still come back after this many listings stop the run too.
constexpr uint16_t LISTINGS_MAX = 16;

// The next name of the listing; a listing that fails stops the run, so no
// run completes with files left behind.
Bool next_name(Bool first, const char* pattern, char* name) {
  set_last_error(0);
  Bool found =
      first ? find_first_file(pattern, 0, name, NAME_SIZE) : find_next_file(name, NAME_SIZE);
  if (!found && last_error != 0) stop_run(STOP_WRITE_ERROR);
  return found;
}

void transfer_slot(uint16_t slot, char* name) {
  char* destination = slot_dir_path(slot);
  char* source = slot_dir_path(0);
  char pattern[PATH_CELL_SIZE];
  if (destination == nullptr || source == nullptr ||
      !join_path(pattern, PATH_CELL_SIZE - EXTENSION_LENGTH, source, "*.")) {
    stop_run(STOP_WRITE_ERROR);
  }
  copy_to_end(pattern + string_length(pattern), data_slots[slot].extension);

  clear_left_overs(destination, source, name, 1);
  for (uint16_t listing = 0;; ++listing) {
    Bool handled = 0;
    for (Bool found = next_name(1, pattern, name); found; found = next_name(0, pattern, name))
      if (transfer_one(destination, source, name)) handled = 1;
    carry_out_removals();
    if (!handled) break;
    if (listing == LISTINGS_MAX) stop_run(STOP_WRITE_ERROR); // files that do not go away
  }

  mem_free(destination);
  mem_free(source);
}

} // namespace

void transfer_all() {
  char* name = static_cast<char*>(alloc_or_stop(NAME_SIZE));
  char* program = slot_dir_path(0);
  if (program != nullptr) clear_left_overs(program, program, name, 0); // sources set aside
  mem_free(program);
  for (uint16_t slot = 1; slot < SLOT_COUNT; ++slot)
    if (data_slots[slot].directory != nullptr) transfer_slot(slot, name);
  mem_free(name);
}
