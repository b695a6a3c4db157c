// Directory listings of find_first_file / find_next_file: regular files
// only, sorted without regard to case. A directory's regular files are read
// once (one readdir) into a reading that later listings of that directory
// share until the process changes any name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

// One reading of a directory: the names of its regular files one after the
// other in one block (each with its terminator), their offsets, and the
// count of name changes by this process when it was read.
struct Reading {
  char* directory; // as looked up, owned
  char* names;
  size_t names_used;
  size_t names_room;
  uint32_t* offsets;
  size_t count;
  size_t room;
  unsigned long changes;
};

// Every name the process makes, removes or exchanges counts here; a reading
// taken at another count is read again.
unsigned long name_changes;

// The readings kept: the program directory's and one data directory's, so
// that a data directory's listings between two of the program directory's
// do not cost it its reading.
constexpr size_t READINGS_KEPT = 2;
Reading readings[READINGS_KEPT];
size_t next_reading;

// The listing in progress: offsets into one reading's names, in order.
const Reading* listed_from;
uint32_t* listed;
size_t listed_count;
size_t listed_room;
size_t listed_next;

void listing_clear() {
  listed_from = nullptr;
  listed_count = listed_next = 0;
}

void reading_free(Reading* reading) {
  free(reading->directory);
  free(reading->names);
  free(reading->offsets);
  *reading = Reading{};
}

// Adds a name to the reading; false when memory runs out.
bool reading_add(Reading* reading, const char* name) {
  if (reading->count == reading->room) {
    size_t room = reading->room == 0 ? 256 : reading->room * 2;
    uint32_t* grown = static_cast<uint32_t*>(realloc(reading->offsets, room * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    reading->offsets = grown;
    reading->room = room;
  }
  size_t offset;
  if (!append_name(&reading->names, &reading->names_used, &reading->names_room, name, UINT32_MAX,
                   &offset))
    return false;
  reading->offsets[reading->count++] = uint32_t(offset);
  return true;
}

// Adds an offset to the listing in progress; false when memory runs out.
bool listing_add(uint32_t offset) {
  if (listed_count == listed_room) {
    size_t room = listed_room == 0 ? 256 : listed_room * 2;
    uint32_t* grown = static_cast<uint32_t*>(realloc(listed, room * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    listed = grown;
    listed_room = room;
  }
  listed[listed_count++] = offset;
  return true;
}

// Wildcards * and ?, letters without regard to case.
bool matches(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != 0) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' ||
               (*pattern != 0 && upper_char(uint8_t(*pattern)) == upper_char(uint8_t(*name)))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

int compare_listed(const void* a, const void* b) {
  return compare_names(listed_from->names + *static_cast<const uint32_t*>(a),
                       listed_from->names + *static_cast<const uint32_t*>(b));
}

// The run's own standard output and standard error where they are regular
// files: a listing leaves them out, since what the run writes is no data.
struct OwnOutputs {
  struct stat files[2];
  int count;

  void find() {
    count = 0;
    for (int fd = 1; fd <= 2; ++fd)
      if (fstat(fd, &files[count]) == 0 && S_ISREG(files[count].st_mode)) ++count;
  }

  bool holds(const struct stat& st) const {
    for (int i = 0; i < count; ++i)
      if (files[i].st_dev == st.st_dev && files[i].st_ino == st.st_ino) return true;
    return false;
  }
};

Bool give_name(const char* name, char* name_out, uint16_t capacity) {
  if (strlen(name) >= capacity) return fail(ERROR_NAME_TOO_LONG);
  strcpy(name_out, name);
  return 1;
}

// The reading of the directory at path (as looked up): a kept one where
// the process has changed no name since it was read, else read now; null
// with the cell set when the directory cannot be read. A reading kept is
// the listing of the directory as it was a moment before, when nothing of
// the run's own came in between: to the caller, the same as a listing made
// then.
const Reading* read_directory(const char* path) {
  Reading* reading = nullptr;
  for (Reading& kept : readings) {
    bool same = kept.directory != nullptr && strcmp(kept.directory, path) == 0;
    if (same && kept.changes == name_changes) return &kept;
    if (same || (reading == nullptr && kept.changes != name_changes)) reading = &kept;
  }
  if (reading == nullptr) { // both current, of other directories
    reading = &readings[next_reading];
    next_reading = (next_reading + 1) % READINGS_KEPT;
  }
  reading_free(reading);
  DIR* dir = opendir(kernel_path(path));
  if (dir == nullptr) {
    fail_errno(errno);
    return nullptr;
  }
  int err = 0;
  reading->directory = strdup(path);
  if (reading->directory == nullptr) err = ENOMEM;
  while (err == 0) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue; // links are never followed
    if (!reading_add(reading, name)) err = ENOMEM;
  }
  closedir(dir);
  if (err != 0) {
    reading_free(reading);
    fail_errno(err);
    return nullptr;
  }
  reading->changes = name_changes;
  return reading;
}

} // namespace

void names_changed() { ++name_changes; }

Bool find_first_file(const char* pattern_path, uint16_t attributes, char* name_out,
                     uint16_t capacity) {
  FAULT_POINT("find_first_file", fail(ERROR_GENERAL));
  listing_clear();
  const char* pattern = last_name(pattern_path);
  char given_dir[PATH_CELL_SIZE];
  size_t dir_length = size_t(pattern - pattern_path);
  if (dir_length == 0 || dir_length >= sizeof given_dir) return fail(ERROR_PATH_NOT_FOUND);
  if (dir_length > 1) --dir_length; // the separator goes, but the root's
  memcpy(given_dir, pattern_path, dir_length);
  given_dir[dir_length] = 0;
  RealPath real;
  if (!look_up(given_dir, &real)) return 0;
  const Reading* reading = read_directory(real.found ? real.text : given_dir);
  if (reading == nullptr) return 0;
  OwnOutputs own;
  own.find();
  for (size_t at = 0; at < reading->count; ++at) {
    const char* name = reading->names + reading->offsets[at];
    if (name[0] == '.' && (attributes & FIND_HIDDEN) == 0) continue;
    if (!matches(pattern, name)) continue;
    if (own.count > 0) {
      // The entry's own identity (d_ino may differ: overlays), by the name
      // the run's later acts use. A path too long for that stays listed:
      // the run cannot name it and stops there.
      char path[PATH_CELL_SIZE];
      struct stat st;
      int length = snprintf(path, sizeof path, "%s/%s", reading->directory, name);
      if (length >= 0 && size_t(length) < sizeof path &&
          (lstat(kernel_path(path), &st) != 0 || !S_ISREG(st.st_mode) || own.holds(st)))
        continue;
    }
    if (!listing_add(reading->offsets[at])) {
      listing_clear();
      return fail_errno(ENOMEM);
    }
  }
  listed_from = reading;
  if (listed_count > 1) qsort(listed, listed_count, sizeof(uint32_t), compare_listed);
  return find_next_file(name_out, capacity);
}

Bool find_next_file(char* name_out, uint16_t capacity) {
  FAULT_POINT("find_next_file", fail(ERROR_GENERAL));
  if (listed_next >= listed_count) {
    listing_clear();
    return 0; // the end: the cell stays as it is
  }
  return give_name(listed_from->names + listed[listed_next++], name_out, capacity);
}
