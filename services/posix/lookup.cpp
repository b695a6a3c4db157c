// Case-insensitive name lookup on a case-sensitive file system. An exact
// name always wins; otherwise the directory's index gives the case variants
// of a name, and the first of them in bytewise order is taken. Each
// directory is read once; the index then follows this process's own
// changes.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "posix.h"

namespace {

// Case folding and comparison without regard to case are the text
// helpers' (upper_char, compare_nocase), shared with the core.
uint32_t folded_hash(const char* name) {
  uint32_t hash = 2166136261u;
  for (; *name != 0; ++name) hash = (hash ^ upper_char(uint8_t(*name))) * 16777619u;
  return hash;
}

bool same_folded(const char* a, const char* b) { return compare_nocase(a, b) == 0; }

// One directory's names: the names one after the other in one block (each
// with its terminator), and an open-addressing table of 8-byte slots keyed
// by the folded name. A slot holds the name's offset plus one (0: empty) or
// the tombstone of a removed name.
struct Slot {
  uint32_t name; // offset + 1 into the names, 0 (empty) or tombstone
  uint32_t hash;
};
constexpr uint32_t tombstone = UINT32_MAX;

struct DirIndex {
  char* directory; // real path, owned
  char* names;
  size_t names_used;
  size_t names_room;
  Slot* slots;
  size_t capacity; // a power of two
  size_t count;    // used slots, tombstones included
};

constexpr size_t index_max = 16;
DirIndex indexes[index_max];
size_t next_victim;

const char* name_at(const DirIndex* index, const Slot& slot) {
  return index->names + (slot.name - 1);
}

bool live(const Slot& slot) { return slot.name != 0 && slot.name != tombstone; }

void index_free(DirIndex* index) {
  free(index->names);
  free(index->slots);
  free(index->directory);
  *index = DirIndex{};
}

bool index_grow(DirIndex* index) {
  size_t capacity = index->capacity == 0 ? 64 : index->capacity * 2;
  Slot* slots = static_cast<Slot*>(calloc(capacity, sizeof(Slot)));
  if (slots == nullptr) return false;
  size_t count = 0;
  for (size_t i = 0; i < index->capacity; ++i) {
    const Slot& old = index->slots[i];
    if (!live(old)) continue; // tombstones go
    size_t at = old.hash & (capacity - 1);
    while (slots[at].name != 0) at = (at + 1) & (capacity - 1);
    slots[at] = old;
    ++count;
  }
  free(index->slots);
  index->slots = slots;
  index->capacity = capacity;
  index->count = count;
  return true;
}

bool index_add(DirIndex* index, const char* name) {
  if ((index->count + 1) * 2 > index->capacity && !index_grow(index)) return false;
  size_t offset;
  if (!append_name(&index->names, &index->names_used, &index->names_room, name, tombstone, &offset))
    return false;
  uint32_t hash = folded_hash(name);
  size_t at = hash & (index->capacity - 1);
  while (index->slots[at].name != 0) at = (at + 1) & (index->capacity - 1);
  index->slots[at] = Slot{uint32_t(offset + 1), hash};
  ++index->count;
  return true;
}

} // namespace

bool append_name(char** block, size_t* used, size_t* room, const char* name, size_t limit,
                 size_t* offset) {
  size_t length = strlen(name) + 1;
  if (*used + length >= limit) return false;
  if (*used + length > *room) {
    size_t grown_room = *room == 0 ? 4096 : *room * 2;
    while (grown_room < *used + length) grown_room *= 2;
    char* grown = static_cast<char*>(realloc(*block, grown_room));
    if (grown == nullptr) return false;
    *block = grown;
    *room = grown_room;
  }
  memcpy(*block + *used, name, length);
  *offset = *used;
  *used += length;
  return true;
}

namespace {

// The matching name that comes first in bytewise order, exact names included.
Slot* index_find(DirIndex* index, const char* name, bool exact) {
  if (index->capacity == 0) return nullptr;
  uint32_t hash = folded_hash(name);
  Slot* best = nullptr;
  for (size_t at = hash & (index->capacity - 1); index->slots[at].name != 0;
       at = (at + 1) & (index->capacity - 1)) {
    Slot& slot = index->slots[at];
    if (!live(slot) || slot.hash != hash) continue;
    const char* candidate = name_at(index, slot);
    if (exact ? strcmp(candidate, name) != 0 : !same_folded(candidate, name)) continue;
    if (best == nullptr || strcmp(candidate, name_at(index, *best)) < 0) best = &slot;
  }
  return best;
}

DirIndex* index_lookup(const char* directory) {
  for (DirIndex& index : indexes)
    if (index.directory != nullptr && strcmp(index.directory, directory) == 0) return &index;
  return nullptr;
}

// The index of a directory, read now if it is not kept yet; null with errno
// set when the directory cannot be read.
DirIndex* index_of(const char* directory) {
  if (DirIndex* kept = index_lookup(directory)) return kept;
  DIR* dir = opendir(kernel_path(directory));
  if (dir == nullptr) return nullptr;
  DirIndex* index = &indexes[next_victim];
  next_victim = (next_victim + 1) % index_max;
  index_free(index);
  index->directory = strdup(directory);
  bool ok = index->directory != nullptr;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = ok && errno == 0;
      break;
    }
    if (ok && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      ok = index_add(index, entry->d_name);
  }
  int err = errno != 0 ? errno : ENOMEM;
  closedir(dir);
  if (!ok) {
    index_free(index);
    errno = err;
    return nullptr;
  }
  return index;
}

// Splits a real path into its directory (a static copy) and name.
bool split(const char* real_path, char* directory, size_t capacity, const char** name) {
  const char* slash = strrchr(real_path, '/');
  if (slash == nullptr) return false;
  size_t length = slash == real_path ? 1 : size_t(slash - real_path);
  if (length >= capacity) return false;
  memcpy(directory, real_path, length);
  directory[length] = 0;
  *name = slash + 1;
  return true;
}

// Resolved directories: as given -> as on disk. A few entries suffice (the
// program directory and the data directories).
struct KnownDir {
  char* given;
  char* real;
};
constexpr size_t known_max = 32;
KnownDir known_dirs[known_max];

} // namespace

int resolve_directory(const char* given, char* real, size_t capacity) {
  if (given[0] == 0 || strcmp(given, "/") == 0) {
    if (capacity < 2) return ENAMETOOLONG;
    strcpy(real, "/");
    return 0;
  }
  for (const KnownDir& known : known_dirs) {
    if (known.given == nullptr) break;
    if (strcmp(known.given, given) == 0) {
      if (strlen(known.real) >= capacity) return ENAMETOOLONG;
      strcpy(real, known.real);
      return 0;
    }
  }
  struct stat st;
  if (lstat(kernel_path(given), &st) == 0) { // the usual case: every name exact
    if (strlen(given) >= capacity) return ENAMETOOLONG;
    strcpy(real, given);
  } else {
    if (errno != ENOENT) return errno;
    bool found;
    int err = resolve_path(given, real, capacity, &found, &st);
    if (err != 0) return err;
    if (!found) return ENOTDIR; // a directory on the way is missing: path not found
  }
  for (KnownDir& known : known_dirs) {
    if (known.given != nullptr) continue;
    known.given = strdup(given);
    known.real = strdup(real);
    if (known.given == nullptr || known.real == nullptr) {
      free(known.given);
      free(known.real);
      known = KnownDir{};
    }
    break;
  }
  return 0;
}

const char* last_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

int compare_names(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; upper_char(*x) == upper_char(*y); ++x, ++y)
    if (*x == 0) return strcmp(a, b);
  return int(upper_char(*x)) - int(upper_char(*y));
}

int resolve_parent(const char* path, char* real, size_t capacity) {
  size_t length = strlen(path);
  if (length == 0) return ENOENT;
  if (length >= capacity || length >= PATH_CELL_SIZE) return ENAMETOOLONG;
  const char* name = last_name(path);
  if (name == path) return ENOENT; // the core gives absolute paths only
  if (*name == 0) {                // the root, or a trailing separator
    strcpy(real, path);
    return 0;
  }
  // The directory part, resolved (and remembered) first.
  char given_dir[PATH_CELL_SIZE];
  size_t dir_length = size_t(name - 1 - path);
  memcpy(given_dir, path, dir_length);
  given_dir[dir_length] = 0;
  int err = resolve_directory(given_dir, real, capacity);
  if (err != 0) return err;
  size_t real_dir_length = strlen(real);
  char* at = real + real_dir_length;
  if (real_dir_length > 1) *at++ = '/';
  if (size_t(at - real) + strlen(name) >= capacity) return ENAMETOOLONG;
  strcpy(at, name);
  return 0;
}

int resolve_path(const char* path, char* real, size_t capacity, bool* found, struct stat* st) {
  *found = false;
  int err = resolve_parent(path, real, capacity);
  if (err != 0) return err;
  const char* name = last_name(path);
  if (*name == 0) { // the root, or a trailing separator
    if (lstat(kernel_path(real), st) != 0) return errno == ENOENT ? 0 : errno;
    *found = true;
    return 0;
  }
  char* at = real + (last_name(real) - real);
  size_t real_dir_length = size_t(at - real);
  if (real_dir_length > 1) --real_dir_length; // the separator, but the root's

  if (lstat(kernel_path(real), st) == 0) { // the exact name
    *found = true;
    return 0;
  }
  if (errno != ENOENT) return errno;
  char directory[PATH_CELL_SIZE];
  memcpy(directory, real, real_dir_length);
  directory[real_dir_length] = 0;
  DirIndex* index = index_of(directory);
  if (index == nullptr) return errno;
  Slot* variant = index_find(index, name, false);
  if (variant == nullptr) return 0;        // not there in any case
  strcpy(at, name_at(index, *variant));    // same length: folding keeps it
  if (lstat(kernel_path(real), st) != 0) { // gone behind our back
    strcpy(at, name);
    return errno == ENOENT ? 0 : errno;
  }
  *found = true;
  return 0;
}

int case_variant_taken(const char* real_path, bool* taken) {
  *taken = false;
  char directory[PATH_CELL_SIZE];
  const char* name;
  if (!split(real_path, directory, sizeof directory, &name)) return ENOENT;
  DirIndex* index = index_of(directory);
  if (index == nullptr) return errno;
  Slot* variant = index_find(index, name, false);
  if (variant == nullptr) return 0; // not there in any case
  char found[PATH_CELL_SIZE];
  size_t name_offset = size_t(name - real_path);
  memcpy(found, real_path, name_offset);
  strcpy(found + name_offset, name_at(index, *variant)); // same length: folding keeps it
  struct stat st;
  if (lstat(kernel_path(found), &st) == 0) {
    *taken = true;
    return 0;
  }
  return errno == ENOENT ? 0 : errno; // gone behind our back
}

void index_note_added(const char* real_path) {
  char directory[PATH_CELL_SIZE];
  const char* name;
  if (!split(real_path, directory, sizeof directory, &name)) return;
  DirIndex* index = index_lookup(directory);
  if (index != nullptr && index_find(index, name, true) == nullptr && !index_add(index, name))
    index_free(index); // read again when next needed
}

void index_note_removed(const char* real_path) {
  char directory[PATH_CELL_SIZE];
  const char* name;
  if (!split(real_path, directory, sizeof directory, &name)) return;
  DirIndex* index = index_lookup(directory);
  if (index == nullptr) return;
  if (Slot* slot = index_find(index, name, true))
    slot->name = tombstone; // keeps the probe chain whole
}
