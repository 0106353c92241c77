#pragma once
// The output of the Debian tools the tests run (sox, soxi, tshark), read to
// a known last text or to the end, and one number of sox's report.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"

namespace voicetest {

// The whole output of a program that ends by itself, up to its last text.
inline std::string Output(const std::vector<std::string>& argv, const std::string& lastText) {
  testsupport::ChildProcess child(argv);
  EXPECT_TRUE(child.ok()) << argv[0];
  EXPECT_TRUE(child.ReadUntil(lastText, testsupport::kHangLimit)) << child.output();
  return child.output();
}

// Everything a program writes until it closes its output.
inline std::string OutputToEnd(const std::vector<std::string>& argv) {
  testsupport::ChildProcess child(argv);
  EXPECT_TRUE(child.ok()) << argv[0];
  while (child.ReadAtLeast(child.output().size() + 1, testsupport::kHangLimit)) {
  }
  return child.output();
}

// The number after "name ...:" in a report such as sox's stat.
inline double Field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name);
  if (at == std::string::npos) return NAN;
  return std::stod(text.substr(text.find(':', at) + 1));
}

}  // namespace voicetest
