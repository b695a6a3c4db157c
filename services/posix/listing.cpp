// Directory listings of find_first_file / find_next_file: one readdir
// per listing, regular files only, sorted without regard to case.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "faults.h"
#include "files.h"

namespace {

// The names one after the other in one block, and their offsets in order.
char* listed_names;
size_t names_used;
size_t names_room;
uint32_t* listed;
size_t listed_count;
size_t listed_room;
size_t listed_next;

void listing_clear() {
  free(listed_names);
  free(listed);
  listed_names = nullptr;
  listed = nullptr;
  names_used = names_room = listed_count = listed_room = listed_next = 0;
}

// Adds a name to the listing; false when memory runs out.
bool listing_add(const char* name) {
  size_t length = strlen(name) + 1;
  if (names_used + length > UINT32_MAX) return false;
  if (names_used + length > names_room) {
    size_t room = names_room == 0 ? 4096 : names_room * 2;
    while (room < names_used + length) room *= 2;
    char* grown = static_cast<char*>(realloc(listed_names, room));
    if (grown == nullptr) return false;
    listed_names = grown;
    names_room = room;
  }
  if (listed_count == listed_room) {
    size_t room = listed_room == 0 ? 256 : listed_room * 2;
    uint32_t* grown = static_cast<uint32_t*>(realloc(listed, room * sizeof(uint32_t)));
    if (grown == nullptr) return false;
    listed = grown;
    listed_room = room;
  }
  memcpy(listed_names + names_used, name, length);
  listed[listed_count++] = uint32_t(names_used);
  names_used += length;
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
  return compare_names(listed_names + *static_cast<const uint32_t*>(a),
                       listed_names + *static_cast<const uint32_t*>(b));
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

} // namespace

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
  DIR* dir = opendir(real.found ? real.text : given_dir);
  if (dir == nullptr) return fail_errno(errno);
  OwnOutputs own;
  own.find();
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (name[0] == '.' && (attributes & FIND_HIDDEN) == 0) continue;
    if (!matches(pattern, name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || (regular && own.count > 0)) {
      struct stat st; // the entry's own identity: d_ino may differ (overlays)
      regular = fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                !own.holds(st);
    }
    if (!regular) continue; // links are never followed
    if (!listing_add(name)) {
      err = ENOMEM;
      break;
    }
  }
  closedir(dir);
  if (err != 0) {
    listing_clear();
    return fail_errno(err);
  }
  if (listed_count > 1) qsort(listed, listed_count, sizeof(uint32_t), compare_listed);
  return find_next_file(name_out, capacity);
}

Bool find_next_file(char* name_out, uint16_t capacity) {
  FAULT_POINT("find_next_file", fail(ERROR_GENERAL));
  if (listed_next >= listed_count) {
    listing_clear();
    return 0; // the end: the cell stays as it is
  }
  return give_name(listed_names + listed[listed_next++], name_out, capacity);
}
