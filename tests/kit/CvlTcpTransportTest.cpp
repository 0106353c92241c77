#include "platform/kit/CvlTcpTransport.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/KitTransportFixture.h"
#include "kit/KitWait.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"

namespace {
// The listening descriptor whose accept attempts are counted (-1: none).
std::atomic<int> countedListener{-1};
std::atomic<int> acceptAttempts{0};
// While not 0, accepts on the counted listener fail with it and leave the
// connection pending, as a shortage of kernel memory does.
std::atomic<int> acceptFailure{0};
// The thread whose waits are counted (0: none), and the waits that returned
// at least one event.
std::atomic<pid_t> countedWaiter{0};
std::atomic<int> eventfulWaits{0};
}  // namespace

// Stands in for the C library's, counting the loop's waits that ended with
// an event; the real one still runs.
extern "C" int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeout) {
  using Real = int (*)(int, epoll_event*, int, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "epoll_wait"));
  const int n = real(epfd, events, maxEvents, timeout);
  if (n > 0 && countedWaiter.load() == ::gettid()) ++eventfulWaits;
  return n;
}

// Stands in for the C library's, counting the attempts on one listener; the
// real one still runs. Counted once it has returned: a test that ends the
// shortage as soon as it sees an attempt must not let that attempt succeed.
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Real = int (*)(int, sockaddr*, socklen_t*, int);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "accept4"));
  const int failure = fd == countedListener.load() ? acceptFailure.load() : 0;
  const int accepted = failure != 0 ? -1 : real(fd, address, length, flags);
  if (fd == countedListener.load()) ++acceptAttempts;
  if (failure != 0) errno = failure;
  return accepted;
}

namespace {

using CvlTcpTransportTest = KitTransportFixture<CvlTcpTransportCreate, CvlTcpTransportDestroy>;

constexpr int64_t kSecondNs = 1000000000;

// The listening descriptor on the loopback port.
int ListenerOn(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// While it lives no new descriptor can be had: the limit is lowered to the
// lowest free descriptor number.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(lowest);
    ok_ = lowest >= 0 && getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorShortage() {
    if (ok_) {
      EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0);
    }
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors, accepting is left to a kit timer on a clock of the
// test's own; the connection waiting at a client socket shows the listener
// readable all the while.
class CvlTcpTransportShortageTest : public CvlTcpTransportTest {
 protected:
  void SetUp() override {
    CvlTcpTransportTest::SetUp();
    CvlClockSetSource(CvlManualClockInit(&clock_, 1000 * kSecondNs, 0));
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
    server_ = Listening("127.0.0.1:0");
    ASSERT_NE(server_, nullptr);
    const std::string local = Local(server_);
    port_ = std::stoi(local.substr(local.rfind(':') + 1));
    countedListener = ListenerOn(port_);
    ASSERT_GE(countedListener.load(), 0);
    acceptAttempts = 0;
  }
  void TearDown() override {
    countedListener = -1;
    acceptFailure = 0;
    if (client_ >= 0) close(client_);
    CvlTcpTransportTest::TearDown();
    CvlClockSetSource(nullptr);
  }
  // The connection stays pending: the listener tries once, then leaves it
  // while the loop goes on serving its other work, and tries once more at
  // the end of the pause, still short, and pauses again.
  void ExpectOneTryPerPause() {
    ASSERT_TRUE(KitWaitUntil([] { return acceptAttempts > 0; }));
    ASSERT_TRUE(RunTurns(20));
    EXPECT_EQ(acceptAttempts.load(), 1);
    Advance(kSecondNs);
    ASSERT_TRUE(KitWaitUntil([] { return acceptAttempts > 1; }));
    ASSERT_TRUE(RunTurns(20));
    EXPECT_EQ(acceptAttempts.load(), 2);
  }
  bool ConnectClient() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    return ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Turns of the loop, each ended by a task posted to it: a listener still
  // watched while its connection waits would be tried on every one. (Nothing
  // here meets a new polymorphic type: the sanitizers' first check of one
  // needs descriptors.)
  bool RunTurns(int turns) {
    for (int i = 0; i < turns; ++i) {
      const int before = turnsRun_.load();
      auto count = [](void* run) { ++*static_cast<std::atomic<int>*>(run); };
      if (!CvlSocketTimerLoopPost(&loop_, count, &turnsRun_)) return false;
      if (!KitWaitUntil([&] { return turnsRun_.load() > before; })) return false;
    }
    return true;
  }
  // The accepted connection carries the client's bytes; destroyed at the end.
  void ExpectServed(CvlConnection* in) {
    ASSERT_NE(in, nullptr);
    // Once its bytes arrived the transport has done with the accept.
    ASSERT_EQ(::send(client_, "x", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(recorder_.WaitData(in, 1));
    connections_.push_back({server_, in});
  }
  void Advance(int64_t ns) {
    CvlManualClockAdvance(&clock_, ns);
    CvlSocketTimerLoopPoke(&loop_);
  }

  CvlManualClock clock_;
  std::atomic<int> turnsRun_{0};
  int client_ = -1;
  CvlSocket* server_ = nullptr;
  int port_ = 0;
};

TEST_F(CvlTcpTransportTest, DescribesItself) {
  EXPECT_STREQ(transport_->ops->name, "TCP");
  EXPECT_TRUE(transport_->ops->connectionOriented);
  EXPECT_FALSE(transport_->ops->preservesBoundaries);
}

TEST_F(CvlTcpTransportTest, BindsAnEphemeralPortAndRefusesAPortInUse) {
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    CvlSocket* first = Socket(any);
    ASSERT_NE(first, nullptr) << any;
    const std::string bound = Local(first);
    EXPECT_NE(bound.substr(bound.rfind(':')), ":0");
    EXPECT_EQ(Socket(bound.c_str()), nullptr) << bound;
  }
}

TEST_F(CvlTcpTransportTest, ConnectsAcceptsAndCarriesBytesInOrderBothWays) {
  size_t acceptedBefore = 0;
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(any);
    CvlSocket* server = Listening(any);
    CvlSocket* client = Listening(nullptr);
    ASSERT_TRUE(server && client);
    const size_t connectsBefore = recorder_.Connects().size();
    int status = -1;
    CvlConnection* out = Connect(client, Local(server), &status);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(status == CVL_CONNECTION_CONNECTING || status == CVL_CONNECTION_CONNECTED);
    // Bytes sent while connecting wait for the connection.
    const CvlBuffer parts[] = {{"first,", 6}, {"second,", 7}, {"third", 5}};
    ASSERT_TRUE(out->ops->sendv(out, parts, 3));
    if (status == CVL_CONNECTION_CONNECTING) {
      ASSERT_TRUE(recorder_.Wait([&] { return recorder_.Connects().size() > connectsBefore; }));
      EXPECT_EQ(recorder_.Connects().back(), std::make_pair(out, true));
    }
    EXPECT_EQ(out->ops->state(out), CVL_CONNECTION_CONNECTED);
    ASSERT_TRUE(out->ops->send(out, "!", 1));
    CvlConnection* in = recorder_.WaitAccepted(acceptedBefore++);
    ASSERT_NE(in, nullptr);
    connections_.push_back({server, in});
    ASSERT_TRUE(recorder_.WaitData(in, 19));
    EXPECT_EQ(recorder_.Data(in), "first,second,third!");

    // Four megabytes back: they arrive in pieces, all of them, in order.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(in->ops->send(in, big.data(), big.size()));
    ASSERT_TRUE(recorder_.WaitData(out, big.size()));
    EXPECT_TRUE(recorder_.Data(out) == big);
    EXPECT_GT(recorder_.Pieces(out), 1);

    // The client goes: the server hears of it once.
    client->ops->destroyConnection(client, out);
    Forget(out);
    ASSERT_TRUE(recorder_.WaitClosed(in));
    EXPECT_EQ(in->ops->state(in), CVL_CONNECTION_CLOSED);
    EXPECT_FALSE(in->ops->send(in, "x", 1));
    EXPECT_EQ(recorder_.Closed(in), 1);
    server->ops->destroyConnection(server, in);
    Forget(in);
    recorder_.Forget(in);
    recorder_.Forget(out);
  }
  EXPECT_TRUE(recorder_.AllOnLoopThread());
}

TEST_F(CvlTcpTransportTest, AConnectionNobodyAcceptsFailsOnce) {
  CvlSocket* client = Listening(nullptr);
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  int status = -1;
  CvlConnection* c = Connect(client, "127.0.0.1:" + std::to_string(port), &status);
  if (status == CVL_CONNECTION_CLOSED) {
    EXPECT_EQ(c, nullptr);
    return;
  }
  ASSERT_EQ(status, CVL_CONNECTION_CONNECTING);
  ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.Connects().empty(); }));
  EXPECT_EQ(recorder_.Connects(), (std::vector<std::pair<CvlConnection*, bool>>{{c, false}}));
  EXPECT_EQ(c->ops->state(c), CVL_CONNECTION_CLOSED);
}

// A connection that has closed stays with its user until destroyed; the loop
// must not be woken by its socket meanwhile. Counted over a fixed while: a
// socket left in the wait set at its hang-up wakes the loop at once, every
// time, thousands of times; otherwise nothing wakes it at all.
TEST_F(CvlTcpTransportTest, AClosedConnectionKeptByItsUserWakesTheLoopNoMore) {
  std::atomic<pid_t> loopThread{0};
  ASSERT_TRUE(CvlSocketTimerLoopPost(
      &loop_, [](void* tid) { *static_cast<std::atomic<pid_t>*>(tid) = ::gettid(); }, &loopThread));
  ASSERT_TRUE(KitWaitUntil([&] { return loopThread.load() != 0; }));
  struct Case {
    const char* name;
    bool refused;  // the connection fails; else the peer ends it
  };
  for (const Case& c : {Case{"connect refused", true}, Case{"peer closed", false}}) {
    SCOPED_TRACE(c.name);
    CvlSocket* client = Listening(nullptr);
    int status = -1;
    CvlConnection* out = nullptr;
    if (c.refused) {
      // Bound but not listening: the port stays ours, and refuses.
      const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(bound, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
      out = Connect(client, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), &status);
      const bool reported = status != CVL_CONNECTION_CLOSED && recorder_.Wait([&] {
        for (const auto& [connection, ok] : recorder_.Connects())
          if (connection == out) return true;
        return false;
      });
      ::close(bound);
      if (status == CVL_CONNECTION_CLOSED) continue;  // refused at once: never watched
      ASSERT_NE(out, nullptr);
      ASSERT_TRUE(reported);
    } else {
      const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(peer, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(peer, 1), 0);
      ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
      out = Connect(client, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), &status);
      ASSERT_NE(out, nullptr);
      // Connected before the peer goes, so that its end is a close.
      ASSERT_TRUE(recorder_.Wait([&] { return out->ops->state(out) == CVL_CONNECTION_CONNECTED; }));
      const int accepted = ::accept4(peer, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(peer);
      ASSERT_GE(accepted, 0);
      // Reset rather than closed in order: both directions end at once.
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      ::close(accepted);
      ASSERT_TRUE(recorder_.WaitClosed(out));
    }
    EXPECT_EQ(out->ops->state(out), CVL_CONNECTION_CLOSED);
    eventfulWaits = 0;
    countedWaiter = loopThread.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    countedWaiter = 0;
    EXPECT_LE(eventfulWaits.load(), 3);
  }
}

TEST_F(CvlTcpTransportTest, ARefusedAcceptClosesThePeer) {
  recorder_.Refuse(true);
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(recorder_.WaitClosed(out));
}

TEST_F(CvlTcpTransportTest, AConnectionDestroyedInItsOwnDataCallbackIsGone) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  recorder_.OnData([server](CvlConnection* c) {
    if (c->ops->state(c) == CVL_CONNECTION_CONNECTED) server->ops->destroyConnection(server, c);
  });
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->ops->send(out, "bye", 3));
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  // The server's side went inside its callback: the client sees the end.
  ASSERT_TRUE(recorder_.WaitClosed(out));
  EXPECT_EQ(recorder_.Closed(in), 0);
}

TEST_F(CvlTcpTransportTest, DestroyFromAnotherThreadWaitsForARunningCallback) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  struct Gate {
    std::promise<void> entered, release;
    std::atomic<bool> finished{false};
  } gate;
  recorder_.OnData([&gate](CvlConnection*) {
    gate.entered.set_value();
    gate.release.get_future().wait();
    gate.finished = true;
  });
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->ops->send(out, "x", 1));
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::atomic<bool> finishedWhenDestroyed{false};
  std::promise<void> destroying;
  std::thread destroyer([&] {
    destroying.set_value();
    server->ops->destroyConnection(server, in);
    finishedWhenDestroyed = gate.finished.load();
  });
  destroying.get_future().wait();
  gate.release.set_value();
  destroyer.join();
  EXPECT_TRUE(finishedWhenDestroyed.load());
  recorder_.OnData(nullptr);
}

TEST_F(CvlTcpTransportTest, ExchangesWithSocatAsEchoPeer) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testsupport::ChildProcess socat(
      {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"});
  ASSERT_TRUE(socat.ReadUntil("listening on", testsupport::kHangLimit)) << socat.output();
  CvlSocket* client = Listening(nullptr);
  int status = -1;
  CvlConnection* c = Connect(client, "127.0.0.1:" + std::to_string(port), &status);
  ASSERT_NE(c, nullptr);
  const std::string text = "echo through socat";
  ASSERT_TRUE(c->ops->send(c, text.data(), text.size()));
  ASSERT_TRUE(recorder_.WaitData(c, text.size()));
  EXPECT_EQ(recorder_.Data(c), text);
}

TEST_F(CvlTcpTransportTest, ALoopEndedWithLiveConnectionsLeavesThemToBeDestroyed) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  connections_.push_back({server, in});
  CvlSocketTimerLoopDestruct(&loop_);
  // No thread is left to report anything; sends still queue or fail cleanly.
  out->ops->send(out, "late", 4);
  EXPECT_EQ(recorder_.Closed(in), 0);
}

// Peers that keep connecting (each accept brings the next connection here)
// leave the listener never drained: the loop's timers and posted work still
// get their turn. The verdict counts accepts, never time.
TEST_F(CvlTcpTransportTest, PeersThatKeepConnectingLeaveTimersAndPostedWorkServed) {
  constexpr int kGiveUpAfter = 500;
  struct Flood {
    CvlSocketTimerLoop* loop = nullptr;
    CvlTimer* timer = nullptr;
    int port = 0;
    int accepts = 0;
    std::atomic<int> acceptsWhenFired{-1};
    std::atomic<int> acceptsWhenPosted{-1};
    std::promise<void> ended;
    bool done = false;

    // A blocking connect on the loopback is queued at the listener when it
    // returns; closed at once, it still waits to be accepted.
    void ConnectOne() {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
  } flood;
  flood.loop = &loop_;
  flood.timer = CvlTimerCreate(
      &loop_,
      [](CvlTimer*, void* user) {
        auto* f = static_cast<Flood*>(user);
        f->acceptsWhenFired = f->accepts;
      },
      &flood, nullptr);
  ASSERT_NE(flood.timer, nullptr);
  CvlConnectionHandler handler{};
  handler.context = &flood;
  handler.accepted = [](CvlSocket*, CvlConnection*, CvlTransport*, void* context) -> void* {
    auto* f = static_cast<Flood*>(context);
    if (f->done) return nullptr;
    if (++f->accepts == 1) {
      // Both wait behind this accept only.
      EXPECT_TRUE(CvlTimerStartAt(f->timer, 0));
      EXPECT_TRUE(CvlSocketTimerLoopPost(
          f->loop, [](void* p) { static_cast<Flood*>(p)->acceptsWhenPosted = static_cast<Flood*>(p)->accepts; },
          f));
    }
    if ((f->acceptsWhenFired >= 0 && f->acceptsWhenPosted >= 0) || f->accepts >= kGiveUpAfter) {
      f->done = true;
      f->ended.set_value();
      return nullptr;
    }
    f->ConnectOne();
    return nullptr;  // refused: the transport closes it
  };
  CvlSocket* server = Socket("127.0.0.1:0");
  ASSERT_NE(server, nullptr);
  const std::string local = Local(server);
  flood.port = std::stoi(local.substr(local.rfind(':') + 1));
  ASSERT_TRUE(server->ops->listen(server, &handler));
  flood.ConnectOne();
  ASSERT_EQ(flood.ended.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  CvlSocketTimerLoopDestruct(&loop_);
  CvlTimerDestroy(flood.timer);
  EXPECT_GE(flood.acceptsWhenFired, 0) << "the timer never fired";
  EXPECT_LE(flood.acceptsWhenFired, 64);
  EXPECT_GE(flood.acceptsWhenPosted, 0) << "the posted work never ran";
  EXPECT_LE(flood.acceptsWhenPosted, 64);
  EXPECT_LT(flood.accepts, kGiveUpAfter);
}

TEST_F(CvlTcpTransportShortageTest, TheListenerPausesInsteadOfSpinningAndAcceptsOnceDescriptorsAreFree) {
  testsupport::LogCapture log;
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    ASSERT_TRUE(ConnectClient());
    ASSERT_NO_FATAL_FAILURE(ExpectOneTryPerPause());
  }
  EXPECT_EQ(log.Count("TCP socket cannot accept"), 1) << log.Dump();
  Advance(kSecondNs);
  ExpectServed(recorder_.WaitAccepted());
}

// Without kernel memory for the new socket the connection stays pending as
// it does without descriptors: the listener pauses the same way.
class CvlTcpTransportMemoryShortageTest : public CvlTcpTransportShortageTest,
                                          public ::testing::WithParamInterface<int> {};

TEST_P(CvlTcpTransportMemoryShortageTest, TheListenerPausesInsteadOfSpinningAndAcceptsOnceMemoryIsBack) {
  testsupport::LogCapture log;
  acceptFailure = GetParam();
  ASSERT_TRUE(ConnectClient());
  ASSERT_NO_FATAL_FAILURE(ExpectOneTryPerPause());
  EXPECT_EQ(log.Count("TCP socket cannot accept: " + std::string(std::strerror(GetParam()))), 1)
      << log.Dump();
  acceptFailure = 0;
  Advance(kSecondNs);
  ExpectServed(recorder_.WaitAccepted());
}

INSTANTIATE_TEST_SUITE_P(Errors, CvlTcpTransportMemoryShortageTest, ::testing::Values(ENOBUFS, ENOMEM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == ENOBUFS ? "ENOBUFS" : "ENOMEM");
                         });

TEST_F(CvlTcpTransportShortageTest, AListenerStoppedWhilePausedStaysStoppedUntilItListensAgain) {
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    ASSERT_TRUE(ConnectClient());
    ASSERT_TRUE(KitWaitUntil([] { return acceptAttempts > 0; }));
  }
  server_->ops->stopListening(server_);
  Advance(kSecondNs);
  ASSERT_TRUE(RunTurns(3));
  EXPECT_EQ(recorder_.Accepted(), 0u);
  ASSERT_TRUE(server_->ops->listen(server_, recorder_.handler()));
  ExpectServed(recorder_.WaitAccepted());
}

}  // namespace
