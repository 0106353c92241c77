/*
 * Checks what InterestingSystemInformation collects and the line Describe makes of it. One test
 * fills the fields by hand to pin the exact text; others call Collect and compare with a virtual X
 * server, system tools, /etc/os-release or a registry fixture. Collect reads its surroundings when
 * called, so DISPLAY, the registry and the processor affinity have to be arranged before it.
 */
#include "app/InterestingSystemInformation.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "SystemFactsTestSupport.h"
#include "platform/ScopedEnv.h"
#include "platform/SystemFacts.h"
#include "support/ChildProcess.h"
#include "support/XvfbServer.h"

namespace {

// Returns what the tool printed. The awaited marker is text no tool here prints, so reading goes
// on until the output ends or 30 seconds pass; closing the input keeps a tool from waiting for it.
std::string RunTool(const std::vector<std::string>& argv) {
  testsupport::ChildProcess child(argv);
  EXPECT_TRUE(child.ok());
  child.CloseInput();
  child.ReadUntil("\x01never", std::chrono::seconds(30));
  return child.output();
}

// Collect asks $DISPLAY: never the caller's display.
class InterestingSystemInformationTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("DISPLAY", std::nullopt); }

  platformtest::ScopedEnv env_;
};

TEST_F(InterestingSystemInformationTest, DescribeGivesTheExactLine) {
  InterestingSystemInformation info;
  // Code 3 is the one ArchName calls AMD64. osFamily and slowMachine are left at their defaults,
  // which print as (Unknown) and no.
  info.archCode = 3;
  info.archBits = 64;
  info.numberOfProcessors = 8;
  info.desktopKnown = true;
  info.monitors = 2;
  info.virtualScreenWidth = 3840;
  info.virtualScreenHeight = 1080;
  info.osText = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
  info.osBits = 64;
  info.processorName = "Test CPU";
  info.processorMhz = 2999;
  // 17179869184 is 16384 times 1048576, and the added 1048575 is one byte short of another
  // megabyte, so rounding would print 16385 where 16384 is expected.
  info.totalPhysicalMemory = 17179869184ULL + 1048575;  // truncated to whole megabytes
  info.memoryLoad = 37;
  EXPECT_EQ(info.Describe(),
            "System information:  Arch AMD64 (64 bits); Cpu's 8;  Slow machine no Monitors 2;  Vscreen 3840x1080; "
            " Operating system Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)  (64 bits) (Unknown);  Cpu Test CPU "
            "(2999 Mhz);  Memory 16384 mbytes (37 percent used)");
}

TEST_F(InterestingSystemInformationTest, WithoutADisplayTheDesktopIsUnknownNotZero) {
  for (const char* display : {"", ":"}) {
    SCOPED_TRACE(display);
    // The empty case keeps the state SetUp left; ":" is a display name without a number, which
    // cannot be opened.
    if (*display != '\0') env_.Set("DISPLAY", std::string(display));
    InterestingSystemInformation info;
    info.Collect();
    EXPECT_FALSE(info.desktopKnown);
    const std::string line = info.Describe();
    EXPECT_NE(line.find(" Slow machine unknown Monitors unknown;  Vscreen unknown;  Operating system "),
              std::string::npos)
        << line;
  }
}

// Two monitors that leave part of the root uncovered: the virtual screen is
// what they cover, as the log line has always meant.
TEST_F(InterestingSystemInformationTest, DesktopComesFromTheMonitorsOfTheDisplay) {
  testsupport::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  env_.Set("DISPLAY", xvfb.display());
  // The first row must stay first: it sets no monitors and relies on the server's initial single
  // screen, while later layouts persist. Side by side the widths add up, 1920 + 1280 = 3200, and
  // the taller 1080 counts; stacked, the heights add up, 600 + 480 = 1080, and the wider 1280
  // counts.
  const struct {
    std::vector<testsupport::XvfbServer::Monitor> monitors;
    int count;
    int width;
    int height;
  } cases[] = {
      {{}, 1, 3840, 1080},
      {{{"LEFT", 0, 0, 1920, 1080, false}, {"RIGHT", 1920, 0, 1280, 1024, true}}, 2, 3200, 1080},
      {{{"TOP", 0, 0, 1280, 600}, {"BELOW", 0, 600, 1024, 480}}, 2, 1280, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    if (!c.monitors.empty()) {
      ASSERT_TRUE(xvfb.SetMonitors(c.monitors));
    }
    InterestingSystemInformation info;
    info.Collect();
    EXPECT_TRUE(info.desktopKnown);
    EXPECT_FALSE(info.slowMachine);
    EXPECT_EQ(info.monitors, c.count);
    EXPECT_EQ(info.virtualScreenWidth, c.width);
    EXPECT_EQ(info.virtualScreenHeight, c.height);
    const std::string expected = " Slow machine no Monitors " + std::to_string(c.count) + ";  Vscreen " +
                                 std::to_string(c.width) + "x" + std::to_string(c.height) + ";  Operating system ";
    EXPECT_NE(info.Describe().find(expected), std::string::npos) << info.Describe();
  }
}

TEST_F(InterestingSystemInformationTest, NamesOfTheCodes) {
  // The last index lies one past the known codes and must give Unknown, not read beyond a table.
  // The family table below does the same with 6.
  const char* arch[] = {"Unknown", "x86", "IA64", "AMD64", "Unknown"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(InterestingSystemInformation::ArchName(i), arch[i]);
  const char* family[] = {"Unknown", "XP", "Vista", "Windows 7", "2003 Server", "2008 Server", "Unknown"};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(InterestingSystemInformation::OsFamilyName(i), family[i]);
  EXPECT_STREQ(InterestingSystemInformation::Fail(nullptr).what(), "");
}

TEST_F(InterestingSystemInformationTest, CollectAgreesWithTheSystemTools) {
  systemfacts_test::RegistryFixture registry;  // empty store: the name comes from /proc
  InterestingSystemInformation info;
  info.Collect();

  // nproc counts the processors this process may run on, as the client does.
  EXPECT_EQ(info.numberOfProcessors, std::atoi(RunTool({"nproc"}).c_str()));

  std::istringstream free(RunTool({"free", "-b"}));
  std::string line, label;
  std::uint64_t total = 0;
  // The Mem: row starts with its label, so the first number after it is the total, in bytes
  // because of -b. The total is compared exactly; the load changes from moment to moment, so just
  // its range is checked.
  while (std::getline(free, line))
    if (line.rfind("Mem:", 0) == 0) std::istringstream(line) >> label >> total;
  EXPECT_EQ(info.totalPhysicalMemory, total);
  EXPECT_GE(info.memoryLoad, 0);
  EXPECT_LE(info.memoryLoad, 100);

  const std::string lscpu = RunTool({"lscpu"});
  const auto model = lscpu.find("Model name:");
  // lscpu may print no model name on some machines, and then the comparison is skipped. The 11 is
  // the length of "Model name:"; the padding after it is stripped next.
  if (model != std::string::npos) {
    std::string name = lscpu.substr(model + 11, lscpu.find('\n', model) - model - 11);
    name = name.substr(name.find_first_not_of(' '));
    EXPECT_EQ(info.processorName, name);
  }

  std::ifstream osRelease("/etc/os-release");
  std::stringstream text;
  text << osRelease.rdbuf();
  const std::string pretty = plat::sys::ParseOsRelease(text.str());
  // A prefix check, since osText may go on after the distribution's name, for example with the
  // kernel release.
  EXPECT_EQ(info.osText.rfind(pretty, 0), 0u) << info.osText;
  utsname u{};
  uname(&u);
  if (std::string(u.machine) == "x86_64") {
    EXPECT_STREQ(InterestingSystemInformation::ArchName(info.archCode), "AMD64");
    EXPECT_EQ(info.osBits, 64);
  }
  EXPECT_EQ(info.osFamily, 0);
}

// Kept to some cores (taskset, a container's cpuset), the client counts
// those: its threads and its share of the load can use no more.
TEST_F(InterestingSystemInformationTest, ProcessorsAreThoseTheProcessMayRunOn) {
  systemfacts_test::RegistryFixture registry;
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Searches for a processor in the current mask instead of taking 0, because pinning to one
  // outside the allowed set would fail.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  InterestingSystemInformation info;
  info.Collect();
  // The old mask is restored before the result is checked, so a wrong count does not leave later
  // tests pinned to one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(info.numberOfProcessors, 1);
}

TEST_F(InterestingSystemInformationTest, RegistryProcessorNameWins) {
  systemfacts_test::RegistryFixture registry;
  // The key is written under the 64 or 32 prefix that matches the machine. The dword is
  // hexadecimal: 00000064 is 6 * 16 + 4 = 100, the expected processorMhz.
  registry.Machine(std::string("[") + (plat::sys::Is64BitMachine() ? "64" : "32") +
                   "\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]\n"
                   "\"ProcessorNameString\"=sz:\"Stored CPU\"\n\"~Mhz\"=dword:00000064\n");
  InterestingSystemInformation info;
  info.Collect();
  EXPECT_EQ(info.processorName, "Stored CPU");
  EXPECT_EQ(info.processorMhz, 100);
}

}  // namespace
