// File-system helpers shared by the unit tests.
#pragma once

#include <dirent.h>

#include <set>
#include <string>

// The names in a directory (without . and ..), in bytewise order; empty
// when it cannot be read.
inline std::set<std::string> names_in(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}
