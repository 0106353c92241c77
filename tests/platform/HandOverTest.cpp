#include "platform/HandOver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "ScopedEnv.h"
#include "platform/Fs.h"
#include "support/BoundedWait.h"
#include "support/ChildExit.h"
#include "support/HangLimit.h"
#include "support/ResourceLimits.h"
#include "support/TempDir.h"

namespace {
// Accepts of this program that found no descriptor left.
std::atomic<int> acceptsOutOfDescriptors{0};
}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  const long result = ::syscall(SYS_accept4, fd, address, length, flags);
  if (result < 0 && errno == EMFILE) ++acceptsOutOfDescriptors;
  return static_cast<int>(result);
}

namespace {

using namespace std::chrono_literals;
using plat::proc::HandOverEndpoint;

constexpr const char* kClass = "Zederid window";

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_RUNTIME_DIR", dir_.path());
    ASSERT_FALSE(plat::fs::TempDir().empty());
  }

  // Collects texts; answers with `accept`.
  std::unique_ptr<HandOverEndpoint> Publish(bool accept = true) {
    return HandOverEndpoint::Publish(kClass, [this, accept](const std::u16string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(text);
      return accept;
    });
  }
  std::vector<std::u16string> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  testsupport::TempDir dir_;
  platformtest::ScopedEnv env_;
  std::mutex mutex_;
  std::vector<std::u16string> received_;
};

TEST_F(HandOverTest, TextArrivesUnchangedAndTheAnswerReturns) {
  auto endpoint = Publish();
  ASSERT_TRUE(endpoint);
  const std::u16string text = u"Multiinstance:https://host/j?m=\u00e9t\u00e9 \U0001F600";
  EXPECT_TRUE(plat::proc::SendCopyData(kClass, text, testsupport::kHangLimit));
  EXPECT_TRUE(plat::proc::SendCopyData(kClass, u"", testsupport::kHangLimit));
  EXPECT_EQ(Received(), (std::vector<std::u16string>{text, u""}));

  const auto found = plat::proc::FindInstance(kClass);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.pid, getpid());
  // Looking does not hand anything over.
  EXPECT_EQ(Received().size(), 2u);
}

// Without a runtime folder the endpoint lies under TMPDIR, which may lie
// deep (a folder in a home with a long name): longer than a socket address
// holds. The endpoint is still published and found, or a second start would
// end the running client as one that shows no meeting window.
TEST_F(HandOverTest, AnEndpointDeeperThanASocketAddressHoldsIsStillServed) {
  const std::string deep = dir_.path() + "/Jö Doe's temporary files/" + std::string(120, 'x');
  ASSERT_TRUE(plat::fs::MakeDirs(deep));
  env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  env_.Set("TMPDIR", deep);
  ASSERT_GE(plat::proc::HandOverPath(kClass).size(), sizeof(sockaddr_un::sun_path));
  ASSERT_EQ(plat::proc::HandOverPath(kClass).rfind(deep + "/norv-zederid-", 0), 0u);

  auto endpoint = Publish();
  ASSERT_TRUE(endpoint);
  struct stat st {};
  ASSERT_EQ(lstat(endpoint->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Publish()) << "one live endpoint per name";
  const auto found = plat::proc::FindInstance(kClass);
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.pid, getpid());
  EXPECT_TRUE(plat::proc::SendCopyData(kClass, u"Multiinstance:https://host/j", testsupport::kHangLimit));
  EXPECT_EQ(Received(), std::vector<std::u16string>{u"Multiinstance:https://host/j"});
  endpoint.reset();
  EXPECT_FALSE(plat::proc::FindInstance(kClass).found);
}

TEST_F(HandOverTest, RefusalReachesTheSender) {
  auto endpoint = Publish(false);
  ASSERT_TRUE(endpoint);
  EXPECT_FALSE(plat::proc::SendCopyData(kClass, u"x", 5s));
}

TEST_F(HandOverTest, NothingPublishedIsNotFound) {
  EXPECT_FALSE(plat::proc::FindInstance(kClass).found);
  EXPECT_FALSE(plat::proc::SendCopyData(kClass, u"x", 1s));
  {
    auto endpoint = Publish();
    ASSERT_TRUE(endpoint);
  }
  // The socket went with the endpoint.
  EXPECT_FALSE(plat::proc::FindInstance(kClass).found);
}

TEST_F(HandOverTest, OneLiveEndpointPerNameAndStaleOnesAreReplaced) {
  auto first = Publish();
  ASSERT_TRUE(first);
  EXPECT_FALSE(Publish());

  // A socket file left by an instance that died.
  const std::string path = first->Path();
  first.reset();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto second = Publish();
  ASSERT_TRUE(second);
  EXPECT_TRUE(plat::proc::SendCopyData(kClass, u"again", testsupport::kHangLimit));
}

TEST_F(HandOverTest, MalformedSendersAreDroppedAndServingGoesOn) {
  auto endpoint = Publish();
  ASSERT_TRUE(endpoint);
  const std::vector<std::string> garbage = {
      std::string("\xff\xff\xff\x7f", 4),  // far too long
      std::string("\x03\x00\x00\x00", 4),  // odd byte count
      std::string("\x08\x00\x00\x00" "ab", 6),  // ends early
  };
  for (const auto& bytes : garbage) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint->Path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    char answer;
    EXPECT_LE(read(fd, &answer, 1), 0);
    close(fd);
  }
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(plat::proc::SendCopyData(kClass, u"ok", testsupport::kHangLimit));
  EXPECT_EQ(Received(), std::vector<std::u16string>{u"ok"});
}

TEST_F(HandOverTest, PeersOfAnotherUidAreNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
  auto endpoint = Publish();
  ASSERT_TRUE(endpoint);
  // Let the other uid reach the socket at all; the check under test is ours.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(plat::fs::TempDir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(endpoint->Path().c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, endpoint->Path().c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    const char bytes[] = "\x04\x00\x00\x00" "x\0\0\0";
    if (send(fd, bytes, 8, MSG_NOSIGNAL) != 8) _exit(0);  // already dropped
    char answer = 0;
    _exit(read(fd, &answer, 1) == 1 && answer == 1 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Received().empty());
}

// The limits below are lowered in a child process of the test's own, which
// reports through its exit code and standard error.
class HandOverLimitsTest : public HandOverTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HandOverTest::SetUp();
  }
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    testsupport::ChildExit(1);
  }
};

// A second start stays pending while the endpoint has no descriptor for it;
// the endpoint retries after a pause rather than at once, and serves it once
// a descriptor is free again.
TEST_F(HandOverLimitsTest, NoDescriptorLeftPausesAcceptingAndTheSenderIsServedLater) {
  EXPECT_EXIT(
      {
        auto endpoint = Publish();
        if (!endpoint) Fail("not published");
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, endpoint->Path().c_str(), sizeof addr.sun_path - 1);
        // Connected once no descriptor is left, so the endpoint cannot take
        // the peer in between.
        testsupport::LoweredLimit noDescriptor(RLIMIT_NOFILE, testsupport::LowestFreeDescriptor());
        if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("no connection");
        if (!testsupport::Eventually([] { return acceptsOutOfDescriptors > 0; })) Fail("no accept attempt");
        // Pauses of 100 and 200 ms leave room for three attempts or four on
        // a slow machine; an endpoint that retries at once makes thousands.
        ::poll(nullptr, 0, 500);
        const int attempts = acceptsOutOfDescriptors;
        ::close(peer);
        noDescriptor.Restore();
        if (attempts > 5) Fail(std::to_string(attempts) + " attempts in 500 ms");
        if (!plat::proc::SendCopyData(kClass, u"later", testsupport::kHangLimit)) Fail("not served later");
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Publishing without room for the endpoint's stop signal or its thread
// fails or gives an endpoint that ends: the window goes on without it, and
// publishing once the room is back works.
TEST_F(HandOverLimitsTest, NoRoomForTheServingPartsFailsThePublishingCleanly) {
  struct Row {
    const char* name;
    int resource;
    rlim_t (*limit)();
  };
  const Row rows[] = {
      // The socket gets the last descriptor; nothing is left for the stop.
      {"descriptors", RLIMIT_NOFILE, [] { return static_cast<rlim_t>(testsupport::LowestFreeDescriptor() + 1); }},
      {"memory", RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(
        {
          testsupport::LoweredLimit lowered(row.resource, row.limit());
          auto endpoint = Publish();
          lowered.Restore();
          if (endpoint && !testsupport::FinishesInTime([&] { endpoint.reset(); })) Fail("the endpoint never ends");
          auto again = Publish();
          if (!again) Fail("not published with the room back");
          if (!plat::proc::SendCopyData(kClass, u"again", testsupport::kHangLimit)) Fail("not served");
          testsupport::ChildExit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
