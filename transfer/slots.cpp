// The data slot table and the paths composed from it.
#include "run.h"
#include "transfer.h"

const DataSlot data_slots[SLOT_COUNT] = {
    {"", ""}, // the program directory itself
    {"GRAPHICS", "qpl"},
    {"BOOKS", "qbk"},
    {"MELODY", "qml"},
    {"SOUNDS", "voc"},
    {"TEXT", "txt"},
    {"FMMUSIC", "cmf"},
    {nullptr, ""},
    {nullptr, ""},
    {"SCRIPTS", "qsl"},
    {"PCX", "pcx"},
};

namespace {
char composed_path[COMPOSED_PATH_SIZE];

// The data directory of the refusals below, and what it refused.
char refusing_dir[PATH_CELL_SIZE];
uint8_t refused;

// Points the record at destination, afresh when it is another directory;
// false when its path does not fit.
Bool record_for(const char* destination) {
  if (refusing_dir[0] != 0 && compare_nocase(destination, refusing_dir) == 0) return 1;
  refused = 0;
  if (copy_to_end_within(refusing_dir, refusing_dir + PATH_CELL_SIZE, destination) == nullptr)
    return 0;
  // Where a rename comes through a power cut whole, a file is moved by one.
  if (HARD_LINKS && fs_keeps_renames_whole(destination)) refused = REFUSES_LINK;
  return 1;
}
} // namespace

Bool join_path(char* cell, uint16_t size, const char* directory, const char* name) {
  const char* limit = cell + size;
  char* end = copy_to_end_within(cell, limit, directory);
  end = copy_to_end_within(end, limit, PATH_SEPARATOR_TEXT);
  end = copy_to_end_within(end, limit, name);
  if (end == nullptr) cell[0] = 0;
  return end != nullptr;
}

char* slot_dir_path(uint16_t slot) {
  char* block = static_cast<char*>(alloc_or_stop(PATH_BLOCK_SIZE));
  Bool fits = slot == 0
                  ? copy_to_end_within(block, block + PATH_BLOCK_SIZE, program_dir) != nullptr
                  : join_path(block, PATH_BLOCK_SIZE, program_dir, data_slots[slot].directory);
  if (fits) return block;
  mem_free(block);
  return nullptr;
}

const char* slot_file_path(const char* name, uint16_t slot) {
  char* directory = slot_dir_path(slot);
  if (directory == nullptr) return nullptr;
  const char* limit = composed_path + COMPOSED_PATH_SIZE;
  char* end = join_path(composed_path, COMPOSED_PATH_SIZE, directory, name)
                  ? composed_path + string_length(composed_path)
                  : nullptr;
  if (slot != 0 && find_char(name, '.') == nullptr) {
    end = copy_to_end_within(end, limit, ".");
    end = copy_to_end_within(end, limit, data_slots[slot].extension);
  }
  mem_free(directory);
  if (end == nullptr) {
    composed_path[0] = 0;
    return nullptr;
  }
  return composed_path;
}

Bool file_exists_in_slot(const char* name, uint16_t slot) {
  const char* path = slot_file_path(name, slot);
  FileInfo info;
  if (path == nullptr || !path_get_info(path, &info)) return 0;
  if (info.kind == FILE_KIND_REGULAR) return 1; // by its entry: readable or not
  // A link counts where it leads to a plain file.
  FileHandle handle;
  if (info.kind != FILE_KIND_OTHER || !file_open(path, ACCESS_READ, &handle)) return 0;
  file_close(handle);
  return 1;
}

Bool remove_from_slot(const char* name, uint16_t slot) {
  if (!file_exists_in_slot(name, slot)) return 0;
  const char* path = slot_file_path(name, slot);
  if (path != nullptr) file_remove(path);
  return 1;
}

Bool dir_refuses(const char* destination, uint8_t what) {
  return record_for(destination) && (refused & what) != 0;
}

void note_dir_refuses(const char* destination, uint8_t what) {
  if (record_for(destination)) refused = uint8_t(refused | what);
}
