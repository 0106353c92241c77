#include "platform/XConnection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that its names would meet.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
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

// Reads exactly size bytes within the hang limit.
bool ReadFully(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) != 1) return false;
    const ssize_t got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Xlib's open waits for replies of its own once the server has accepted the
// connection; a server that goes just then must fail that one open, not end
// the process (Xlib's default). A relay on the display's TCP port passes the
// connection's set-up to a real server, then closes at the first request.
TEST(XConnectionTest, AServerThatGoesWhileTheDisplayOpensFailsTheOpenAndTheProcessGoesOn) {
  testsupport::XvfbServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  int number = 0;
  for (int n = 300; n < 1300 && number == 0; ++n) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) number = n;
  }
  ASSERT_NE(number, 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto connection = XConnection::Open("127.0.0.1:" + std::to_string(number));
    if (connection) ::_exit(3);
    // Nothing of the failed open holds up the next one.
    auto next = XConnection::Open(server.display());
    ::_exit(next && next->Alive() ? 0 : 4);
  }
  pollfd incoming{listener, POLLIN, 0};
  const int client = ::poll(&incoming, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) == 1
                         ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                         : -1;
  ::close(listener);
  const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un path{};
  path.sun_family = AF_UNIX;
  const std::string socketPath = "/tmp/.X11-unix/X" + server.display().substr(server.display().find(':') + 1);
  std::strncpy(path.sun_path, socketPath.c_str(), sizeof path.sun_path - 1);
  bool relayed = client >= 0 && upstream >= 0 &&
                 ::connect(upstream, reinterpret_cast<sockaddr*>(&path), sizeof path) == 0;
  // The set-up request: a 12-byte head, then the authorisation's name and
  // data, each padded to 4 bytes; lengths in the byte order it names.
  std::uint8_t head[12];
  relayed = relayed && ReadFully(client, head, sizeof head);
  const bool little = head[0] == 'l';
  auto number16 = [little](const std::uint8_t* at) {
    return little ? at[0] | at[1] << 8 : at[0] << 8 | at[1];
  };
  std::vector<std::uint8_t> rest;
  if (relayed) rest.resize(static_cast<std::size_t>((number16(head + 6) + 3) / 4 * 4 + (number16(head + 8) + 3) / 4 * 4));
  relayed = relayed && ReadFully(client, rest.data(), rest.size()) && WriteFully(upstream, head, sizeof head) &&
            WriteFully(upstream, rest.data(), rest.size());
  // The server's answer: an 8-byte head whose last two bytes count the
  // 4-byte units that follow.
  std::uint8_t answer[8];
  relayed = relayed && ReadFully(upstream, answer, sizeof answer);
  std::vector<std::uint8_t> body;
  if (relayed) body.resize(static_cast<std::size_t>(number16(answer + 6)) * 4);
  relayed = relayed && ReadFully(upstream, body.data(), body.size()) && WriteFully(client, answer, sizeof answer) &&
            WriteFully(client, body.data(), body.size());
  // The first request after the set-up: the server goes.
  pollfd request{client, POLLIN, 0};
  relayed = relayed && ::poll(&request, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) == 1;
  if (client >= 0) ::close(client);
  if (upstream >= 0) ::close(upstream);

  int status = -1;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(relayed) << "the relay did not see the set-up through";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 1: Xlib's default ended the process; 3: an open display over a lost
  // server; 4: the next display did not open.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The first key a server takes from XTEST switches its keyboard to that
// device's map, and a window manager then drops all its key grabs and takes
// them again: a key that arrives meanwhile (a test's F4 right after its Alt)
// passes its bindings by and goes to the focused window. A server with a
// window manager is handed over with that switch behind it.
TEST(XvfbServerTest, ATestsFirstKeyLeavesTheKeyboardMapAsItIs) {
  testsupport::XvfbServer::Options options;
  options.windowManager = true;
  testsupport::XvfbServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  int opcode = 0, xkbEvent = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  ASSERT_TRUE(XkbQueryExtension(display, &opcode, &xkbEvent, &xkbError, &major, &minor));
  const unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  ASSERT_TRUE(XkbSelectEvents(display, XkbUseCoreKbd, changes, changes));
  XSync(display, False);
  ASSERT_EQ(server.Run({"xdotool", "key", "alt"}), 0);
  // The key was taken before xdotool ended; whatever it changed was told by now.
  XSync(display, False);
  std::vector<int> told;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == xkbEvent) told.push_back(reinterpret_cast<XkbAnyEvent&>(event).xkb_type);
    if (event.type == MappingNotify) told.push_back(-1);
  }
  EXPECT_EQ(told, std::vector<int>{}) << "XkbNewKeyboardNotify is " << XkbNewKeyboardNotify;
  XCloseDisplay(display);
}

}  // namespace
