#include "app/SystemInformationLog.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "SystemFactsTestSupport.h"

namespace {

TEST(SystemInformationLogTest, LogsTheLineAndKeepsItsValues) {
  systemfacts_test::RegistryFixture registry;
  systemfacts_test::LogCapture log;
  LogSystemInformation();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO " + GetSystemInformationText());
  EXPECT_EQ(GetSystemInformationText().rfind("System information:  Arch ", 0), 0u);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(GetNumberOfProcessors(), CPU_COUNT(&allowed));
  EXPECT_TRUE(GetProcessorArchitectureBits() == 0 || GetProcessorArchitectureBits() == 32 ||
              GetProcessorArchitectureBits() == 64);
}

}  // namespace
