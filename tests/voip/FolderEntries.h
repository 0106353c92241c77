#pragma once
// The number of entries of a folder such as /proc/self/task or
// /proc/self/fd, to see threads and descriptors left behind.

#include <dirent.h>

namespace voiptest {

inline int FolderEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace voiptest
