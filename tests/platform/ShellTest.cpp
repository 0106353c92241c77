#include "platform/Shell.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildExit.h"
#include "support/HangLimit.h"
#include "support/ResourceLimits.h"
#include "support/TempDir.h"

namespace {

// Records what would run instead of running it.
class RecordingSpawner {
 public:
  RecordingSpawner() {
    previous_ = plat::shell::SetSpawner([this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return pid_t(4242);
    });
  }
  ~RecordingSpawner() { plat::shell::SetSpawner(previous_); }
  std::vector<std::vector<std::string>> calls;

 private:
  plat::shell::Spawner previous_;
};

struct UrlCase {
  const char* name;
  const char* url;
  bool web;
};

// ctest lists the case by its name.
void PrintTo(const UrlCase& row, std::ostream* out) { *out << row.name; }

class IsWebUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(IsWebUrlTest, AcceptsOnlyAbsoluteHttpAndHttps) {
  EXPECT_EQ(plat::shell::IsWebUrl(GetParam().url), GetParam().web) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsWebUrlTest,
    ::testing::Values(UrlCase{"Https", "https://meet.example/norv?id=1", true},
                      UrlCase{"UpperCaseHttpWithPort", "HTTP://host:8080", true},
                      UrlCase{"HttpsWithUser", "https://u@host/", true},
                      UrlCase{"File", "file:///etc/passwd", false}, UrlCase{"Path", "/usr/bin/xterm", false},
                      UrlCase{"NoScheme", "meet.example/norv", false},
                      UrlCase{"Javascript", "javascript://host/%0aalert(1)", false},
                      UrlCase{"NoHost", "https://", false}, UrlCase{"PortWithoutHost", "https://:80/", false},
                      UrlCase{"Blank", "https://host/a b", false},
                      UrlCase{"NewLine", "https://host/\n--help", false}, UrlCase{"Empty", "", false}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(OpenUrlTest, HandsTheWholeUrlToTheOpenerAsOneArgument) {
  RecordingSpawner spawner;
  const std::string url = "https://host/p?a=\"x\"&b='y';rm${IFS}-rf";
  const plat::shell::Started started = plat::shell::OpenUrl(url);
  EXPECT_TRUE(started.ok);
  EXPECT_GT(started.code, 32);
  ASSERT_EQ(spawner.calls.size(), 1u);
  EXPECT_EQ(spawner.calls[0], (std::vector<std::string>{"xdg-open", url}));
}

TEST(OpenUrlTest, RefusesWhatIsNotAWebUrlWithoutStartingAnything) {
  RecordingSpawner spawner;
  for (const char* url : {"file:///tmp/x.desktop", "xterm", "https://h/a b"}) {
    const plat::shell::Started started = plat::shell::OpenUrl(url);
    EXPECT_FALSE(started.ok);
    EXPECT_EQ(started.code, 0);
  }
  EXPECT_TRUE(spawner.calls.empty());
}

// The child reports through a FIFO the test already has open, so the wait
// is a poll with a time-out rather than a guess. -1 when it can't be had.
std::size_t ThreadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

int OpenReportFifo(testsupport::TempDir& dir, std::string& fifo) {
  fifo = dir.File("fifo");
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  return open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
}

TEST(SpawnTest, StartsARealProgramAndReportsAMissingOne) {
  testsupport::TempDir dir;
  std::string fifo;
  int fd = OpenReportFifo(dir, fifo);
  ASSERT_GE(fd, 0);
  const plat::shell::Started started = plat::shell::Spawn("/bin/sh", {"-c", "echo ok > \"$0\"", fifo});
  EXPECT_TRUE(started.ok);
  EXPECT_GT(started.code, 32);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  char buffer[8] = {};
  EXPECT_EQ(read(fd, buffer, sizeof(buffer) - 1), 3);
  EXPECT_STREQ(buffer, "ok\n");
  close(fd);

  const plat::shell::Started missing = plat::shell::Spawn(dir.File("no-such-program"), {});
  EXPECT_FALSE(missing.ok);
  EXPECT_GT(missing.code, 0);
  EXPECT_LE(missing.code, 32);
}

TEST(SpawnTest, AStartedProgramReadsAndWritesNothingOfTheCallersStandardStreams) {
  testsupport::TempDir dir;
  std::string fifo;
  int fd = OpenReportFifo(dir, fifo);
  ASSERT_GE(fd, 0);
  // The shell's own descriptors, read through /proc before any redirection.
  ASSERT_TRUE(
      plat::shell::Spawn("/bin/sh", {"-c", "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$fds\" > \"$0\"", fifo})
          .ok);
  std::string text;
  const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (text.size() < std::string("/dev/null\n/dev/null\n").size() && std::chrono::steady_clock::now() < giveUp) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n == 0 && !text.empty()) break;  // the shell closed it: all is there
  }
  close(fd);
  EXPECT_EQ(text, "/dev/null\n/dev/null\n");
}

// Without memory for a thread (lowered in a child process of the test's
// own) the helper still starts and the start is reported as it is; the
// reaping in the background is what goes without.
TEST(SpawnTest, NoMemoryForTheReapingThreadStillReportsTheStartedHelper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const auto startWithoutRoom = [&dir] {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      testsupport::ChildExit(1);
    };
    std::string fifo;
    const int fd = OpenReportFifo(dir, fifo);
    if (fd < 0) fail("no fifo");
    // Room for the start of a program, none for a thread's stack.
    testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
    const plat::shell::Started started = plat::shell::Spawn("/bin/sh", {"-c", "echo ok > \"$0\"", fifo});
    noThread.Restore();
    if (!started.ok) fail("reported as not started: " + std::to_string(started.code));
    pollfd p{fd, POLLIN, 0};
    char buffer[8] = {};
    if (poll(&p, 1, 60000) != 1 || read(fd, buffer, sizeof(buffer) - 1) != 3) fail("the helper did not run");
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(startWithoutRoom(), ::testing::ExitedWithCode(0), "");
}

// A parent may start us with SIGCHLD ignored, and then the system reaps the
// started helpers itself. The thread that would reap one ends with it all
// the same, instead of looking for it again and again, a core busy for
// every page ever opened.
TEST(SpawnTest, TheReapingThreadEndsWhenTheSystemReapsTheHelper) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const auto startWithChildrenIgnored = [&dir] {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      testsupport::ChildExit(1);
    };
    std::signal(SIGCHLD, SIG_IGN);
    const std::size_t before = ThreadCount();
    std::string fifo;
    const int fd = OpenReportFifo(dir, fifo);
    if (fd < 0) fail("no fifo");
    if (!plat::shell::Spawn("/bin/sh", {"-c", "echo ok > \"$0\"", fifo}).ok) fail("not started");
    pollfd p{fd, POLLIN, 0};
    char buffer[8] = {};
    if (poll(&p, 1, 60000) != 1 || read(fd, buffer, sizeof(buffer) - 1) != 3) fail("the helper did not run");
    // The helper ends right after its line; its reaping thread follows.
    const auto giveUp = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (ThreadCount() > before && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ThreadCount() > before) fail("the reaping thread still runs");
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(startWithChildrenIgnored(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
