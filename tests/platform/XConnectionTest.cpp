#include "platform/XConnection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that its names would meet.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "support/HangLimit.h"
#include "support/XvfbServer.h"

namespace {
std::atomic<int> freedExtensionLists{0};
}

// Stands in for libXext's own, counting the process-wide extension lists it
// frees; the real one still runs.
extern "C" void XextDestroyExtension(void* info) {
  ++freedExtensionLists;
  using Real = void (*)(void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XextDestroyExtension"));
  real(info);
}

namespace {

using plat::XConnection;

TEST(XConnectionTest, AnErrorInsideATrapIsRecordedAndTheProcessGoesOn) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  XConnection::ErrorTrap trap(*connection);
  XWindowAttributes attributes;
  // An id from a range no client of this server has been given.
  EXPECT_EQ(XGetWindowAttributes(connection->display(), 0x7ff00001, &attributes), 0);
  EXPECT_EQ(trap.Sync(), BadWindow);
  EXPECT_TRUE(connection->Alive());
}

TEST(XConnectionTest, AnErrorOutsideATrapIsDropped) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  XMapWindow(connection->display(), 0x7ff00001);
  XSync(connection->display(), False);
  XConnection::ErrorTrap trap(*connection);
  EXPECT_EQ(trap.Sync(), 0);
}

// Freeing the list races with a thread setting up an extension on a new
// connection, and the two happen on different threads in the client.
TEST(XConnectionTest, ClosingEveryConnectionKeepsTheExtensionList) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  for (int round = 0; round < 2; ++round) {
    auto connection = XConnection::Open(server.display());
    ASSERT_TRUE(connection);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(connection->display(), &event, &error, &major, &minor));
  }
  EXPECT_EQ(freedExtensionLists.load(), 0);
}

TEST(XConnectionTest, ALostServerMarksTheConnection) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto connection = XConnection::Open(server.display());
  ASSERT_TRUE(connection);
  server.KillServer();
  XConnection::ErrorTrap trap(*connection);
  EXPECT_EQ(trap.Sync(), -1);
  EXPECT_FALSE(connection->Alive());
}

// A lost-connection test reconnects to the killed server's display and must
// be refused, also when another test's server starts in the meantime.
TEST(XConnectionTest, AKilledServersDisplayIsNotTakenByTheNextServer) {
  testsupport::XvfbServer lost;
  ASSERT_TRUE(lost.ok()) << lost.error();
  lost.KillServer();
  testsupport::XvfbServer next({64, 64, 24});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next.display(), lost.display());
  EXPECT_FALSE(XConnection::Open(lost.display()));
}

// Nothing else can take the number meanwhile, so nothing else can have
// made the path anew.
TEST(XConnectionTest, AKilledServerLeavesNoSocketPathBehind) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string path = "/tmp/.X11-unix/X" + server.display().substr(1);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  server.KillServer();
  EXPECT_NE(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(errno, ENOENT);
}

// A test program that dies (a crash, ctest's SIGKILL at its time-out) runs
// no destructor; its server must not run on, holding its number.
TEST(XConnectionTest, TheServerOfATestProgramThatDiesEnds) {
  int words[2];
  ASSERT_EQ(::pipe(words), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(words[0]);
    testsupport::XvfbServer server;
    const std::string said = server.ok() ? server.display() + "\n" : "\n";
    if (::write(words[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(words[1]);
  std::string display;
  char c = 0;
  pollfd ready{words[0], POLLIN, 0};
  while (::poll(&ready, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) == 1 &&
         ::read(words[0], &c, 1) == 1 && c != '\n')
    display += c;
  ::close(words[0]);
  auto connection = display.empty() ? nullptr : XConnection::Open(display);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  ASSERT_TRUE(connection) << "the program's server did not start";
  // The connection made before shows the server's end, whoever takes its
  // number next.
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  for (;;) {
    XConnection::ErrorTrap trap(*connection);
    if (trap.Sync() == -1 || std::chrono::steady_clock::now() > limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(connection->Alive());
}

}  // namespace
