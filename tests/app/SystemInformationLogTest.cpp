#include "app/SystemInformationLog.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "SystemFactsTestSupport.h"
#include "platform/ScopedEnv.h"
#include "support/XvfbServer.h"

namespace {

// The line, and the text kept for the web UI, describe the display the
// client runs on: here two monitors set with xrandr.
TEST(SystemInformationLogTest, LogsTheLineAndKeepsItsValues) {
  testsupport::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ASSERT_TRUE(xvfb.SetMonitors({{"A", 0, 0, 1920, 1080, true}, {"B", 1920, 0, 1920, 1080, false}}));
  platformtest::ScopedEnv env;
  env.Set("DISPLAY", xvfb.display());
  systemfacts_test::RegistryFixture registry;
  systemfacts_test::LogCapture log;
  LogSystemInformation();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO " + GetSystemInformationText());
  EXPECT_EQ(GetSystemInformationText().rfind("System information:  Arch ", 0), 0u);
  EXPECT_NE(GetSystemInformationText().find(" Slow machine no Monitors 2;  Vscreen 3840x1080;  Operating system "),
            std::string::npos)
      << GetSystemInformationText();
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(GetNumberOfProcessors(), CPU_COUNT(&allowed));
  EXPECT_TRUE(GetProcessorArchitectureBits() == 0 || GetProcessorArchitectureBits() == 32 ||
              GetProcessorArchitectureBits() == 64);
}

}  // namespace
