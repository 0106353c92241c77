// The seed corpora of the reflector's fuzz targets, replayed: every input
// made by hand for a fault found (and every one a fuzzer found since) keeps
// each viewer's stream readable and its picture equal to the framebuffer.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/reflector/ModelSessions.h"

namespace {

std::vector<std::string> Inputs(const std::string& target) {
  const std::string folder = std::string(NORV_FUZZ_CORPUS) + "/" + target;
  std::vector<std::string> files;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(folder + "/" + entry->d_name);
    ::closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ReflectorSeeds, HostStreamsKeepEveryViewerReadableAndTrue) {
  const auto files = Inputs("reflector_host");
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const auto bytes = Read(file);
    EXPECT_EQ(testsupport::RunHostStream(bytes.data(), bytes.size()), "") << file;
  }
}

TEST(ReflectorSeeds, ViewerScriptsKeepEveryViewerReadableAndTrue) {
  const auto files = Inputs("reflector_viewer");
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    const auto bytes = Read(file);
    EXPECT_EQ(testsupport::RunViewerScript(bytes.data(), bytes.size()), "") << file;
  }
}

}  // namespace
