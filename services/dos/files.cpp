// Files and directories through MS-DOS: the system matches names without
// regard to case itself. A move within a drive is a rename (56h), which
// keeps the file's date, time and attributes. Temporary copies have one
// fixed name; a replacement removes the old copy and renames (a crash in
// between leaves the source, and the next run copies again). Find-first
// serves listings only: a look-up of one name opens the file instead, since
// some systems (DOSBox) keep a search slot for every find-first that finds
// its file.
#include "dos.h"

namespace {

// The find-first record: attribute at 21, time at 22, date at 24, size at
// 26, the name at 30.
struct [[gnu::packed]] FindRecord {
  uint8_t reserved[21];
  uint8_t attributes;
  uint16_t time;
  uint16_t date;
  uint32_t size;
  char name[13];
};
static_assert(sizeof(FindRecord) == 43, "the record of find-first");

constexpr uint8_t ATTRIBUTE_READ_ONLY = 0x01;
constexpr uint8_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint8_t ATTRIBUTE_VOLUME = 0x08;

// The default transfer area (PSP:80h) holds the listing's search.
extern "C" FindRecord psp_transfer_area; // placed by dos.ld
FindRecord* const listing_record = &psp_transfer_area;

Bool call(Regs& r) { return dos_call(r) ? Bool(1) : fail(r.ax); }

Bool path_call(uint16_t ax, const char* path) {
  Regs r = {ax, 0, 0, near_offset(path), 0, 0};
  return call(r);
}

Bool seek(FileHandle handle, uint8_t origin, uint32_t offset, uint32_t* position) {
  Regs r = {
      uint16_t(0x4200 | origin), uint16_t(handle), uint16_t(offset >> 16), uint16_t(offset), 0, 0};
  if (!call(r)) return 0;
  *position = (uint32_t(r.dx) << 16) | r.ax;
  return 1;
}

FileStamp stamp_of(uint16_t date, uint16_t time) {
  return FileStamp{int64_t((uint32_t(date) << 16) | time), 0};
}

// Opens without the device test of file_open.
Bool open_raw(const char* path, FileHandle* handle) {
  Regs r = {0x3D00, 0, 0, near_offset(path), 0, 0};
  if (!call(r)) return 0;
  *handle = r.ax;
  return 1;
}

Bool is_device(FileHandle handle) {
  Regs r = {0x4400, uint16_t(handle), 0, 0, 0, 0};
  return dos_call(r) && (r.dx & 0x80) != 0;
}

// The entry name of path: what follows its last separator.
const char* last_name(const char* path) {
  const char* name = path;
  for (const char* at = path; *at != 0; ++at)
    if (*at == PATH_SEPARATOR || *at == ':') name = at + 1;
  return name;
}

// path with its entry name replaced by name, into a path cell.
Bool beside(char* cell, const char* path, const char* name) {
  uint16_t directory = uint16_t(last_name(path) - path);
  if (directory + string_length(name) >= PATH_CELL_SIZE) return fail(ERROR_NAME_TOO_LONG);
  copy_string(cell + directory, name);
  for (uint16_t at = 0; at < directory; ++at) cell[at] = path[at];
  return 1;
}

Bool exists(const char* path) {
  Regs r = {0x4300, 0, 0, near_offset(path), 0, 0};
  return dos_call(r);
}

// One rename on one drive; 56h replaces nothing. A rename the system
// refuses while the file is there and the new name free cannot be done
// here (another host file system under DOSBox): ERROR_NOT_SUPPORTED.
Bool rename_entry(const char* from, const char* to) {
  Regs r = {0x5600, 0, 0, near_offset(from), 0, near_offset(to)};
  if (dos_call(r)) return 1;
  if (r.ax == ERROR_NOT_SAME_DEVICE) return fail(r.ax);
  if (exists(to)) return fail(ERROR_FILE_EXISTS);
  return fail(exists(from) ? uint16_t(ERROR_NOT_SUPPORTED) : r.ax);
}

Bool give_name(const FindRecord* record, char* name_out, uint16_t capacity) {
  if (string_length(record->name) >= capacity) return fail(ERROR_NAME_TOO_LONG);
  copy_string(name_out, record->name);
  return 1;
}

// End of a listing: no (more) files is no failure.
Bool listing_result(Regs& r, char* name_out, uint16_t capacity) {
  if (dos_call(r)) return give_name(listing_record, name_out, capacity);
  if (r.ax != ERROR_FILE_NOT_FOUND && r.ax != ERROR_NO_MORE_FILES) fail(r.ax);
  return 0;
}

} // namespace

Bool file_open(const char* path, uint16_t access, FileHandle* handle) {
  // No links on this system: ACCESS_NO_LINK changes nothing.
  Regs r = {uint16_t(0x3D00 | (access & 0xFF)), 0, 0, near_offset(path), 0, 0};
  if (!call(r)) return 0;
  FileHandle opened = r.ax;
  if (is_device(opened)) { // CON, NUL, ...: not a file
    file_close(opened);
    return fail(ERROR_FILE_NOT_FOUND);
  }
  *handle = opened;
  return 1;
}

Bool file_close(FileHandle handle) {
  Regs r = {0x3E00, uint16_t(handle), 0, 0, 0, 0};
  return call(r);
}

// Closing a file commits its data on this system, and a copy is closed
// before it gets its name.
Bool file_flush(FileHandle) { return 1; }

Bool file_read(FileHandle handle, void* buffer, uint16_t size, uint16_t* done) {
  uint16_t total = 0;
  while (total < size) {
    Regs r = {
        0x3F00, uint16_t(handle), uint16_t(size - total), uint16_t(near_offset(buffer) + total), 0,
        0};
    if (!call(r)) return 0;
    if (r.ax == 0) break; // the end of the file
    total = uint16_t(total + r.ax);
  }
  *done = total;
  return 1;
}

Bool file_write(FileHandle handle, const void* buffer, uint16_t size) {
  uint16_t total = 0;
  while (total < size) {
    Regs r = {
        0x4000, uint16_t(handle), uint16_t(size - total), uint16_t(near_offset(buffer) + total), 0,
        0};
    if (!call(r)) return 0;
    if (r.ax == 0) return fail(ERROR_NOTHING_WRITTEN); // the disk is full
    total = uint16_t(total + r.ax);
  }
  return 1;
}

Bool file_get_info(FileHandle handle, FileInfo* info) {
  uint32_t position;
  uint32_t size;
  if (!seek(handle, 1, 0, &position) || !seek(handle, 2, 0, &size) ||
      !seek(handle, 0, position, &position))
    return 0;
  Regs r = {0x5700, uint16_t(handle), 0, 0, 0, 0};
  if (!call(r)) return 0;
  info->size = size;
  info->stamp = stamp_of(r.dx, r.cx);
  info->kind = FILE_KIND_REGULAR;
  info->change = FileStamp{0, 0};
  info->read_only = 0;
  info->owner_write = 1;
  info->device = 0;
  info->node = 0;
  return 1;
}

// The packed date and time is the file system's own form. Some systems
// report success and keep the time of writing (DOSBox 0.74) or show the
// time given only after the close (DOSBox-X): file_settle_stamp reads it
// back then.
Bool file_set_stamp(FileHandle handle, FileStamp stamp, FileStamp* kept) {
  uint32_t packed = uint32_t(stamp.seconds);
  Regs r = {0x5701, uint16_t(handle), uint16_t(packed), uint16_t(packed >> 16), 0, 0};
  if (!call(r)) return 0;
  *kept = stamp;
  return 1;
}

// What the closed and renamed copy holds (5700h).
Bool file_settle_stamp(const char* path, const FileInfo*, FileStamp, FileStamp* kept) {
  FileInfo info;
  if (!path_get_info(path, &info)) return 0;
  *kept = info.stamp;
  return 1;
}

// Plain attributes are all a copy has here.
Bool file_copy_attributes(FileHandle, FileHandle) { return 1; }

// A file moved by rename keeps its attributes: a read-only one loses that
// bit (4301h), since a read-only copy would stop the next update.
Bool file_allow_writing(const char* path, const FileInfo*) {
  Regs r = {0x4300, 0, 0, near_offset(path), 0, 0};
  if (!call(r)) return 0;
  if ((r.cx & ATTRIBUTE_READ_ONLY) == 0) return 1;
  r = {0x4301, 0, uint16_t(r.cx & ~ATTRIBUTE_READ_ONLY & 0x27), near_offset(path), 0, 0};
  return call(r);
}

// No step exchanges two names: a swap is three renames through the
// temporary name in to's directory. to goes aside there, from takes its
// name, and the set-aside takes from's name. A stop in between leaves
// every file under a name: the set-aside is removed by the next run as a
// temporary copy, and it only ever holds the copy being replaced. Where the
// temporary name is taken (it is from itself: a finished copy), the swap
// cannot be done here.
Bool file_rename(const char* from, const char* to, uint8_t how) {
  if (how != RENAME_SWAP) return rename_entry(from, to);
  char aside[PATH_CELL_SIZE];
  if (!beside(aside, to, TEMP_NAME_PATTERN)) return 0;
  if (!rename_entry(to, aside)) return fail(ERROR_NOT_SUPPORTED);
  if (!rename_entry(from, to)) {
    uint16_t error = last_error;
    return rename_entry(aside, to) ? fail(error) : fail(ERROR_GENERAL);
  }
  return rename_entry(aside, from) ? Bool(1) : fail(ERROR_GENERAL);
}

// Only beside the file itself, under its base name with the extension
// $$$ (no run removes it, no slot lists it): a set-aside that would go
// elsewhere is not done here.
Bool file_set_aside(const char* path, const char* directory, const char*, char* aside_out,
                    uint16_t capacity) {
  const char* name = last_name(path);
  char own[PATH_CELL_SIZE]; // path's directory and the separator
  char other[PATH_CELL_SIZE] = {};
  char* end = copy_to_end_within(other, other + PATH_CELL_SIZE - 1, directory);
  if (end != nullptr && end != other && end[-1] != PATH_SEPARATOR && end[-1] != ':')
    copy_string(end, PATH_SEPARATOR_TEXT);
  if (end == nullptr || !beside(own, path, "") || compare_nocase(own, other) != 0)
    return fail(ERROR_NOT_SUPPORTED);
  char aside_name[NAME_SIZE];
  uint16_t length = 0;
  while (name[length] != 0 && name[length] != '.' && length < 8) ++length;
  for (uint16_t at = 0; at < length; ++at) aside_name[at] = name[at];
  copy_string(aside_name + length, ".$$$");
  if (capacity < PATH_CELL_SIZE || !beside(aside_out, path, aside_name))
    return fail(ERROR_NAME_TOO_LONG);
  if (rename_entry(path, aside_out)) return 1;
  // The name beside it is taken (the temporary copy itself, or a set-aside
  // left by a stopped run): no fresh name here.
  return last_error == ERROR_FILE_EXISTS ? fail(ERROR_NOT_SUPPORTED) : Bool(0);
}
Bool file_link_aside(const char*, const char*, const char*, char*, uint16_t) {
  return fail(ERROR_NOT_SUPPORTED);
}

// Attributes (43h) tell directories and volume labels; a file's size and
// time come from an open handle.
Bool path_get_info(const char* path, FileInfo* info) {
  Regs r = {0x4300, 0, 0, near_offset(path), 0, 0};
  if (!call(r)) return 0;
  uint8_t attributes = uint8_t(r.cx);
  FileHandle handle;
  if (attributes & (ATTRIBUTE_DIRECTORY | ATTRIBUTE_VOLUME)) {
    info->size = 0;
    info->stamp = FileStamp{0, 0};
    info->kind = (attributes & ATTRIBUTE_DIRECTORY) ? FILE_KIND_DIRECTORY : FILE_KIND_OTHER;
  } else if (!open_raw(path, &handle)) {
    return 0;
  } else {
    Bool device = is_device(handle);
    Bool known = device || file_get_info(handle, info);
    if (device) {
      info->size = 0;
      info->stamp = FileStamp{0, 0};
      info->kind = FILE_KIND_OTHER;
    }
    file_close(handle);
    if (!known) return 0;
  }
  info->change = FileStamp{0, 0};
  info->read_only = (attributes & ATTRIBUTE_READ_ONLY) != 0;
  info->owner_write = !info->read_only;
  info->device = 0;
  info->node = 0;
  return 1;
}

Bool file_remove(const char* path) { return path_call(0x4100, path); }

Bool file_create_temp(const char* directory, char* path_out, uint16_t capacity,
                      FileHandle* handle) {
  const char* limit = path_out + capacity;
  char* end = copy_to_end_within(path_out, limit, directory);
  end = copy_to_end_within(end, limit, PATH_SEPARATOR_TEXT);
  if (copy_to_end_within(end, limit, TEMP_NAME_PATTERN) == nullptr)
    return fail(ERROR_NAME_TOO_LONG);
  Regs r = {0x3C00, 0, 0, near_offset(path_out), 0, 0};
  if (!call(r)) return 0;
  *handle = r.ax;
  return 1;
}

// One program at a time: what was at path is still what the caller saw.
Bool file_replace(const char* temp_path, const char* path, const FileInfo*) {
  Regs r = {0x4100, 0, 0, near_offset(path), 0, 0};
  if (!dos_call(r) && r.ax != ERROR_FILE_NOT_FOUND) return fail(r.ax);
  r = {0x5600, 0, 0, near_offset(temp_path), 0, near_offset(path)};
  return call(r);
}

Bool fs_sync(const char*) {
  Regs r = {0x0D00, 0, 0, 0, 0, 0}; // disk reset: every buffer written out
  dos_call(r);
  return 1;
}

Bool find_first_file(const char* pattern_path, uint16_t attributes, char* name_out,
                     uint16_t capacity) {
  Regs r = {0x4E00, attributes, 0, near_offset(pattern_path), 0, 0};
  return listing_result(r, name_out, capacity);
}

Bool find_next_file(char* name_out, uint16_t capacity) {
  Regs r = {0x4F00, 0, 0, 0, 0, 0};
  return listing_result(r, name_out, capacity);
}

Bool dir_change(const char* path) { return path_call(0x3B00, path); }

// A data directory is found by its attributes (43h), not by changing into
// it: some systems (DOSBox on a FAT image) refuse to enter a hidden or
// system directory and would make a second one of the same name beside it,
// or beside a hidden file. Such a directory counts as made; any other entry
// of that name is in the way.
Bool dir_make(const char* path) {
  Regs r = {0x4300, 0, 0, near_offset(path), 0, 0};
  if (dos_call(r)) return (r.cx & ATTRIBUTE_DIRECTORY) != 0 ? Bool(1) : fail(ERROR_ACCESS_DENIED);
  return path_call(0x3900, path);
}

Bool dir_lock(const char*) { return 1; } // DOS runs one program at a time

Bool dir_current(char* text_out, uint16_t capacity) {
  constexpr uint16_t longest = 67; // X:\, the 63 characters 47h gives and the end
  if (capacity < longest) return fail(ERROR_NAME_TOO_LONG);
  Regs r = {0x1900, 0, 0, 0, 0, 0};
  dos_call(r);
  uint8_t drive = uint8_t(r.ax);
  r = {0x4700, 0, 0, uint16_t(drive + 1), near_offset(text_out + 3), 0};
  if (!call(r)) return 0;
  text_out[0] = char('A' + drive);
  text_out[1] = ':';
  text_out[2] = '\\';
  return 1;
}
