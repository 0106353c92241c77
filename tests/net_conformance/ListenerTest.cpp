// Listeners: open, port, accept, refusal, busy addresses, close and reopen.

#include <ace/INET_Addr.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "net/IListener.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net_conformance/Conformance.h"

namespace conformance {
namespace {

TEST_P(FrameworkTest, ListenerOffersConnectionAndDeliversBytesInOrderOnIoThread) {
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  auto listener = Listen(0, recorder.get(), port);
  ASSERT_TRUE(listener);
  ASSERT_NE(port, 0);

  const int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  const std::string data = "hello" + Pattern(100 * 1024);
  ASSERT_TRUE(SendAll(peer, data));
  ASSERT_TRUE(recorder->WaitForInput(data.size())) << log.Dump();
  EXPECT_EQ(recorder->input(), data);

  const std::vector<std::string> calls = recorder->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "Accept@IOThread");
  EXPECT_EQ(calls[1], "Activate@IOThread");
  for (size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i], "HandleInput@IOThread");
  EXPECT_EQ(recorder->accepts(), 1);
  EXPECT_EQ(recorder->activates(), 1);

  const std::string opened = ": opened - <127.0.0.1:" + std::to_string(port) + "> / <127.0.0.1:";
  EXPECT_TRUE(log.Contains("Inbound Connection ")) << log.Dump();
  EXPECT_EQ(log.LevelOf(opened), norv::log::DEBUG) << log.Dump();

  ::close(peer);
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  recorder->DropConnection();
}

namespace {

// The lowest descriptor number not in use: a limit there leaves none free.
rlim_t LowestFreeDescriptor() {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int fd = 0;
  while (used.count(fd) != 0) ++fd;
  return static_cast<rlim_t>(fd);
}

}  // namespace

TEST_P(FrameworkTest, AcceptWithoutDescriptorsBacksOffAndRecovers) {
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  auto listener = Listen(0, recorder.get(), port);
  ASSERT_TRUE(listener);
  constexpr int kClients = 3;
  int clients[kClients];
  for (int& fd : clients) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = LowestFreeDescriptor();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A spinning listener logs on every turn; one that pauses (100 ms doubling
  // to 1 s) logs once per pause, each line at least its pause after the one
  // before. A slow machine only makes the gaps longer.
  const bool paused = log.WaitFor("accepting again in 800 ms", kWait);
  std::vector<norv::log::LogRecord> failures;
  for (const auto& record : log.Records()) {
    if (record.text.find("accept failed - 24:") != std::string::npos) failures.push_back(record);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(paused) << log.Dump();
  const long long pauses[] = {100, 200, 400, 800};
  ASSERT_GE(failures.size(), 4u) << log.Dump();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i].level, norv::log::WARN);
    EXPECT_NE(failures[i].text.find("; accepting again in " + std::to_string(pauses[i]) + " ms"), std::string::npos)
        << log.Dump();
    if (i > 0) {
      const auto gap = failures[i].time - failures[i - 1].time;
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count(), pauses[i - 1]);
    }
  }
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.accepts() == kClients; },
                                  std::chrono::seconds(60)))
      << log.Dump();
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.closes() == kClients; },
                                  std::chrono::seconds(60)));
  recorder->DropConnection();
}

namespace {

// Each connection it is offered brings the next one to its listener (a
// blocking loopback connect is queued there when it returns) and is refused,
// until the framework's timer has fired or it gives up.
class FloodingAcceptor : public IConnectionAcceptor {
 public:
  static constexpr int kGiveUpAfter = 500;

  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    const int accepts = ++accepts_;
    if (accepts == 1) {
      if (onFirst) onFirst();
      // One more stays queued throughout, and when the flood ends.
      ConnectOne();
    }
    if (acceptsWhenFired >= 0 || accepts >= kGiveUpAfter) {
      if (!done_.exchange(true)) ended.set_value();
      return nullptr;
    }
    ConnectOne();
    return nullptr;
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>&) override {}
  void ConnectOne() {
    const int fd = ConnectLoopback(port);
    if (fd < 0) return;
    ::close(fd);
    ++connects_;
  }
  int accepts() const { return accepts_; }
  int connects() const { return connects_; }

  unsigned short port = 0;
  std::function<void()> onFirst;
  std::atomic<int> acceptsWhenFired{-1};
  std::promise<void> ended;

 private:
  std::atomic<int> accepts_{0};
  std::atomic<int> connects_{0};
  std::atomic<bool> done_{false};
};

}  // namespace

// Peers that keep connecting never let the listener drain: the I/O thread's
// timers still fire. The verdict counts accepts, never time.
TEST_P(FrameworkTest, PeersThatKeepConnectingLeaveTheLoopsTimersServed) {
  auto acceptor = std::make_shared<FloodingAcceptor>();
  std::shared_ptr<Timer> timer;
  auto handler = std::make_shared<TimeoutHandler>([acceptor] { acceptor->acceptsWhenFired = acceptor->accepts(); });
  acceptor->onFirst = [&] { timer = transport->GetTimerFactory()->Schedule(ACE_Time_Value::zero, handler); };
  auto listener = Listen(0, acceptor.get(), acceptor->port);
  ASSERT_TRUE(listener);
  acceptor->ConnectOne();
  ASSERT_EQ(acceptor->ended.get_future().wait_for(kWait), std::future_status::ready);
  // The one still queued is taken although nothing arrives after it.
  const auto all = std::chrono::steady_clock::now() + kWait;
  while (acceptor->accepts() < acceptor->connects() && std::chrono::steady_clock::now() < all) {
    ASSERT_TRUE(Barrier());
  }
  EXPECT_EQ(acceptor->accepts(), acceptor->connects());
  listener->Close();
  ASSERT_TRUE(Barrier());
  EXPECT_GE(acceptor->acceptsWhenFired, 0) << "the timer never fired";
  EXPECT_LE(acceptor->acceptsWhenFired, 64);
  EXPECT_LT(acceptor->accepts(), FloodingAcceptor::kGiveUpAfter);
}

TEST_P(FrameworkTest, OpenOnBusyAddressFailsAndTheListenerOpensElsewhere) {
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  auto first = Listen(0, recorder.get(), port);
  ASSERT_TRUE(first);

  auto second = transport->CreateListener(0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Open(ACE_INET_Addr(port, "127.0.0.1"), recorder.get()));
  // Each strategy's listener has its own line; the proactor's adds the error.
  const bool proactor = GetParam().ioThreadStrategy == IOThread::PROACTOR;
  const std::string line = std::string(proactor ? "Failed to open acceptor at port 127.0.0.1:"
                                                : "Failed to open TCP acceptor at port 127.0.0.1:") +
                           std::to_string(port);
  EXPECT_EQ(log.LevelOf(line), norv::log::ERROR) << log.Dump();
  if (proactor) {
    EXPECT_EQ(log.LevelOf("Failed to open acceptor - " + std::to_string(EADDRINUSE) + ":"), norv::log::ERROR)
        << log.Dump();
  }

  EXPECT_TRUE(second->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), recorder.get()));
  EXPECT_NE(second->GetPort(), 0);
  EXPECT_NE(second->GetPort(), port);
}

// A listener asked for ::1 listens there, and on no IPv4 address: the local
// viewer listener must not open to the network when it is set to ::1.
TEST_P(FrameworkTest, ListenerOnTheIPv6LoopbackTakesItsPeersThereOnly) {
  auto recorder = std::make_shared<Recorder>();
  auto listener = transport->CreateListener(0);
  ASSERT_TRUE(listener);
  ACE_INET_Addr local;
  ASSERT_EQ(local.set("[::1]:0"), 0);
  ASSERT_TRUE(listener->Open(local, recorder.get())) << log.Dump();
  const unsigned short port = listener->GetPort();
  ASSERT_NE(port, 0);
  // 127.0.0.1 may have a listener of another program on that number: what
  // shows is that a connect there never reaches this one. It would be in
  // the backlog ahead of the ::1 peer.
  const int v4 = ConnectLoopback(port);

  const int peer = ConnectLoopback6(port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendAll(peer, "hello"));
  ASSERT_TRUE(recorder->WaitForInput(5)) << log.Dump();
  EXPECT_EQ(recorder->input(), "hello");
  EXPECT_EQ(recorder->accepts(), 1);
  EXPECT_STREQ(recorder->connection()->GetRemoteAddress().get_host_addr(), "::1");
  EXPECT_EQ(recorder->connection()->GetLocalAddress().get_port_number(), port);
  if (v4 >= 0) ::close(v4);
  ::close(peer);
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  recorder->DropConnection();
}

TEST_P(FrameworkTest, ClosedListenerRefusesNewConnects) {
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  auto listener = Listen(0, recorder.get(), port);
  ASSERT_TRUE(listener);
  listener->Close();
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_EQ(recorder->accepts(), 0);
  if (!GetParam().listenerReopens) return;

  ASSERT_TRUE(listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), recorder.get()));
  const int peer = ConnectLoopback(listener->GetPort());
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() == 1; }));
  ::close(peer);
  EXPECT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  recorder->DropConnection();
}

TEST_P(FrameworkTest, RefusedConnectionIsClosedWithoutActivate) {
  auto recorder = std::make_shared<Recorder>();
  recorder->refuse = true;
  unsigned short port = 0;
  auto listener = Listen(0, recorder.get(), port);
  ASSERT_TRUE(listener);
  const int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(WaitPeerClosed(peer));
  ::close(peer);
  EXPECT_EQ(recorder->accepts(), 1);
  EXPECT_EQ(recorder->activates(), 0);
  EXPECT_TRUE(log.WaitFor(": closed - no handler")) << log.Dump();
  EXPECT_FALSE(log.Contains("closed - accept failed"));
}

TEST_P(FrameworkTest, ListenerKindsOfTheTransport) {
  EXPECT_TRUE(transport->CreateListener(0));
  EXPECT_TRUE(transport->CreateListener(1));
  EXPECT_FALSE(transport->CreateListener(3));
  EXPECT_FALSE(transport->CreateListener(-1));
  // The tunnelled kind is refused, with a line saying so, until it exists.
  EXPECT_FALSE(transport->CreateListener(2));
  EXPECT_TRUE(log.Contains("kind 2")) << log.Dump();
}

}  // namespace
}  // namespace conformance
