#pragma once
// Standard output of a fixed command line run through popen (tests only).

#include <cstdio>
#include <string>

namespace utilities_test {

// Fails the calling test through the returned flag when the command can't be
// started or exits non-zero.
inline bool ShellOutput(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  return ::pclose(pipe) == 0;
}

}  // namespace utilities_test
