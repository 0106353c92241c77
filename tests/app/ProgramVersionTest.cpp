/*
 * Checks that GetProgramVersion returns four dot-separated numbers equal to GetModuleFileVersion,
 * and that one call logs exactly one DEBUG line, seen by a LogCapture made beforehand.
 */
#include "app/ProgramVersion.h"

#include <gtest/gtest.h>

#include <regex>

#include "SystemFactsTestSupport.h"

namespace {

TEST(ProgramVersionTest, TheBuildVersionHasFourPartsAndIsLogged) {
  systemfacts_test::LogCapture log;
  const std::string version = GetProgramVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+"))) << version;
  EXPECT_EQ(version, GetModuleFileVersion());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"DEBUG GetProgramVersion " + version}));
}

}  // namespace
