#pragma once
// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.

#include <string>

#include "support/ChildExit.h"

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;
  // Writes bytes to path() + "/" + name and returns that path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
  CleanupId cleanup_ = 0;
};

// Whole content of a file; empty when it can't be read.
std::string ReadFile(const std::string& path);

}  // namespace testsupport
