// The proactor strategy's own behaviour, beyond the shared conformance
// suite: the completion loop runs on a thread of the test, the connections,
// listeners, connectors and timers are used directly.

#include <gtest/gtest.h>
#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/ListenerTlsContext.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"
#include "net/TlsContext.h"
#include "net/Transport.h"
#include "net/proactor/CompletionLoop.h"
#include "net/proactor/ProactorConnection.h"
#include "net/proactor/ProactorConnector.h"
#include "net/proactor/ProactorListener.h"
#include "net/proactor/TimerImplementationProactor.h"
#include "net_conformance/ConformanceSupport.h"
#include "platform/Thread.h"
#include "support/TestCa.h"
#include "utilities/CByteStorage.h"

namespace {

using namespace conformance;
using transport::detail::CompletionLoop;
using transport::detail::ProactorConnector;
using transport::detail::ProactorLimits;
using transport::detail::ProactorListener;
using testsupport::TestCa;

// Runs the completion loop on its own thread for the test's lifetime.
class LoopThread {
 public:
  // Returns only after Install has run on the new thread, so a test may post to the loop or open
  // connections as soon as the fixture is built.
  LoopThread() {
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    thread_ = std::thread([&ready] {
      // The tests compare this name with the thread recorded for a callback, as in
      // "ConnectionClosed@IOThread", to prove that it ran on the loop.
      plat::thread::SetCurrentName("IOThread");
      CompletionLoop::Install();
      ready.set_value();
      CompletionLoop::Run();
    });
    started.wait();
  }
  ~LoopThread() {
    // Run keeps the thread occupied, so the loop has to be ended before the join; in the other
    // order the join would wait for ever.
    CompletionLoop::End();
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Waits until everything posted to the loop before now has run.
bool Barrier() {
  // The promise is shared with the posted closure: if the wait below gives up first, a late run
  // still sets a promise that exists.
  auto done = std::make_shared<std::promise<void>>();
  CompletionLoop::Post([done] { done->set_value(); });
  // A stuck loop gives false after kWait rather than hanging the test. It must be called from
  // outside the loop thread, which would otherwise wait for itself.
  return done->get_future().wait_for(kWait) == std::future_status::ready;
}

// Members are destroyed in reverse order: the connector goes while the loop still runs, then the
// loop thread is joined, and the log capture goes last, so it still records what the other two
// write on their way out.
class ProactorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // The limits are shared by the whole process and one test lowers this one to 100 ms, so each
    // test starts by putting both back.
    ProactorLimits::connectTimeoutMs = 0;
    ProactorLimits::handshakeTimeoutMs = 30000;
  }

  // An outbound TCP connection to a plain loopback peer; the recorder holds
  // the connection once it is activated.
  struct Link {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<IConnection> connection;
    // Stays -1 until a peer is accepted; the destructor then skips the close, which lets a
    // half-built link be destroyed after a failed assertion.
    int peerFd = -1;
    ~Link() {
      if (connection) connection->Close();
      if (peerFd >= 0) ::close(peerFd);
    }
  };
  // Builds both ends of one connection. The listener exists before the connect starts, its port
  // number coming back through port, and the connection is taken from the recorder only after the
  // activation was seen, since that happens on the loop thread.
  void Connect(Link& link) {
    unsigned short port = 0;
    const int listener = ListenLoopback(port);
    ASSERT_GE(listener, 0);
    connector.Connect(link.recorder, "127.0.0.1:" + std::to_string(port), "");
    link.peerFd = AcceptOne(listener);
    ::close(listener);
    ASSERT_GE(link.peerFd, 0);
    ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
    link.connection = link.recorder->connection();
  }

  LogCapture log;
  LoopThread loop;
  // False gives plain TCP; the TLS fixture below has a second connector built with true.
  ProactorConnector connector{false};
};

// The data is 65536 bytes and one input call may carry at most 5120, so a correct delivery takes
// at least 13 calls. Content and order are checked by comparing the joined input with the pattern.
TEST_F(ProactorTest, ReadsNothingUntilResumedThenChunksOfAtMostOneStepInOrder) {
  Link link;
  link.recorder->onActivate = [](const std::shared_ptr<IConnection>&) {};  // no ResumeReceive
  // Shared: the callback may still run after the wait below has returned.
  auto largest = std::make_shared<std::atomic<unsigned>>(0);
  link.recorder->onInput = [largest](const char*, unsigned length) {
    if (length > *largest) *largest = length;
  };
  Connect(link);
  const std::string data = Pattern(64 * 1024, 5);
  ASSERT_TRUE(SendAll(link.peerFd, data));
  ASSERT_TRUE(Barrier());
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The bytes cross the loopback on their own time, so the count is polled. The deadline only ends
  // the loop; a shortfall is reported by the expectation after it.
  while (link.connection->GetAvailableBytes() < static_cast<int>(data.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(link.connection->GetAvailableBytes(), static_cast<int>(data.size()));
  // Everything has arrived by now, so an empty input means that delivery was held back, not that
  // the data was late.
  EXPECT_TRUE(link.recorder->input().empty());

  link.connection->ResumeReceive();
  ASSERT_TRUE(link.recorder->WaitForInput(data.size()));
  EXPECT_TRUE(link.recorder->input() == data);
  EXPECT_LE(largest->load(), 5120u);
  // Guards the bound above, which would also hold if the callback had never stored a length.
  EXPECT_GT(largest->load(), 0u);
}

// One read may bring a whole burst; a handler that suspends inside its
// input call gets nothing more, and what was read stays counted as available
// until the resume delivers it in order. A handler that resumes from inside
// its input call is not re-entered.
TEST_F(ProactorTest, SuspendInsideTheHandlerHoldsTheRestOfAReadUntilResumed) {
  Link link;
  link.recorder->onActivate = [](const std::shared_ptr<IConnection>&) {};  // no ResumeReceive
  // The handler is installed before the connection exists, so it reads it from this box, filled
  // after Connect. The pointer is weak because a strong one inside the recorder's own callback
  // would keep the connection alive.
  auto connection = std::make_shared<std::weak_ptr<IConnection>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto reentered = std::make_shared<std::atomic<bool>>(false);
  auto inside = std::make_shared<std::atomic<bool>>(false);
  link.recorder->onInput = [connection, calls, reentered, inside](const char*, unsigned) {
    // The flag is cleared at the end of each call, so finding it already set means a second call
    // began inside the first.
    if (inside->exchange(true)) *reentered = true;
    auto c = connection->lock();
    // The first call suspends, which must stop the delivery after one chunk. Later calls resume
    // although reading is already on, which is the case that could re-enter the handler.
    if (c && ++*calls == 1) {
      c->SuspendReceive();
    } else if (c) {
      c->ResumeReceive();
    }
    *inside = false;
  };
  Connect(link);
  *connection = link.connection;
  const std::string data = Pattern(64 * 1024, 11);
  ASSERT_TRUE(SendAll(link.peerFd, data));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (link.connection->GetAvailableBytes() < static_cast<int>(data.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The whole burst has to be waiting before the resume; with only a little data there would be
  // nothing left over for the suspend to hold back.
  ASSERT_EQ(link.connection->GetAvailableBytes(), static_cast<int>(data.size()));

  link.connection->ResumeReceive();
  ASSERT_TRUE(link.recorder->WaitForInput(1));
  // Gives the loop a turn in which it could deliver more, so that the size taken next is that of a
  // single input call.
  ASSERT_TRUE(Barrier());
  const size_t first = link.recorder->input().size();
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, 5120u);
  // If the first chunk was a full 5120 bytes, 65536 - 5120 = 60416 must still be counted,
  // including bytes already taken from the socket but not yet handed over.
  EXPECT_EQ(link.connection->GetAvailableBytes(), static_cast<int>(data.size() - first));

  link.connection->ResumeReceive();
  ASSERT_TRUE(link.recorder->WaitForInput(data.size()));
  EXPECT_TRUE(link.recorder->input() == data);
  EXPECT_FALSE(reentered->load());
}

// The stall this layer exists to avoid: a read waits for bytes that never
// come while a write on the same socket has to finish.
TEST_F(ProactorTest, WriteCompletesWhileAReadIsOutstandingAndNothingArrives) {
  // The recorder keeps its default activation handler here, unlike in the two tests above that
  // replace it to leave reading off.
  Link link;
  Connect(link);
  const std::string big = Pattern(8 * 1024 * 1024, 9);  // more than the socket buffers hold
  auto result = std::make_shared<std::promise<std::pair<SendResult, std::string>>>();
  link.connection->AsyncSend(Payload(big),
                             [result](SendResult r) { result->set_value({r, ThreadName()}); });
  auto done = result->get_future();
  // The peer has read nothing yet, so the send must still be pending. If it had finished already,
  // the test would not show a write waiting beside a read.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Draining the peer makes room for the rest of the write, and nothing is sent back, so the read
  // stays unanswered throughout.
  EXPECT_TRUE(RecvUpTo(link.peerFd, big.size()) == big);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  const auto outcome = done.get();
  EXPECT_EQ(outcome.first, SEND_OK);
  EXPECT_EQ(outcome.second, "IOThread");
  EXPECT_TRUE(link.recorder->input().empty());
}

// A suspend does not call back a read that is already waiting: "first" is delivered in spite of
// it, and only the bytes after that, "second", wait for the resume.
TEST_F(ProactorTest, SuspendWithAReadOutstandingDeliversThatReadThenWaitsForResume) {
  Link link;
  Connect(link);
  ASSERT_TRUE(Barrier());  // the first read is outstanding now
  link.connection->SuspendReceive();
  // Lets the loop handle whatever the suspend posted before the data arrives; otherwise the two
  // could overtake each other.
  ASSERT_TRUE(Barrier());
  ASSERT_TRUE(SendAll(link.peerFd, "first"));
  ASSERT_TRUE(link.recorder->WaitForInput(5));
  ASSERT_TRUE(SendAll(link.peerFd, "second"));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Six available bytes show that "second" has reached this side. With the barrier after the loop,
  // the input check then proves it was withheld rather than still travelling.
  while (link.connection->GetAvailableBytes() != 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(link.recorder->input(), "first");
  link.connection->ResumeReceive();
  ASSERT_TRUE(link.recorder->WaitForInput(11));
  EXPECT_EQ(link.recorder->input(), "firstsecond");
}

// The close is made on the test's thread but reported on the loop thread, by the outstanding read
// ending with an error; that is why a read has to be waiting first.
TEST_F(ProactorTest, LocalCloseReportsThroughTheCancelledReadAndFailsLaterSends) {
  Link link;
  Connect(link);
  ASSERT_TRUE(Barrier());
  link.connection->Close();
  ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  // A close asked for locally still passes through the receive error path and leaves its line
  // there at warning level.
  EXPECT_EQ(log.LevelOf("handle_read_stream (receive error)"), norv::log::WARN) << log.Dump();
  EXPECT_EQ(link.recorder->calls().back(), "ConnectionClosed@IOThread");
  EXPECT_TRUE(WaitPeerClosed(link.peerFd));

  SendResult late = SEND_OK;
  // The result is compared right after the call, so a send on a closed connection has to report
  // its failure before AsyncSend returns, not later from the loop.
  link.connection->AsyncSend(Payload("late"), [&](SendResult r) { late = r; });
  EXPECT_EQ(late, SEND_FAILED);
  EXPECT_FALSE(link.connection->Send("x", 1));
  link.connection->Close();  // again: harmless
  // A second close report, from the repeated Close or the refused sends, would have run by the end
  // of this barrier and raised the count.
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(link.recorder->closes(), 1);
  link.recorder->DropConnection();
}

// User threads suspend, resume, send and close while completions run; the
// thread sanitizer build checks this one.
TEST_F(ProactorTest, UserCallsRacingWithCompletionsEndInOneClose) {
  Link link;
  Connect(link);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const std::string chunk = Pattern(2048);
    // Ends when the flag is set or when a send fails, which happens once the connection has been
    // closed under it.
    while (!stop && SendAll(link.peerFd, chunk)) {
    }
  });
  std::vector<std::thread> users;
  // Each thread has one role: 0 suspends, 1 resumes and 2 sends, 200 times each. The 600 calls
  // overlap each other and the reads fed by the peer thread.
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) link.connection->SuspendReceive();
        if (t == 1) link.connection->ResumeReceive();
        if (t == 2) link.connection->AsyncSend(Payload("x"), [](SendResult) {});
      }
    });
  }
  for (auto& user : users) user.join();
  // Whether the last suspend or the last resume won is unknown here, so one more resume leaves
  // reading on before the close.
  link.connection->ResumeReceive();
  link.connection->Close();
  ASSERT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  // The flag stops the peer between two chunks and the shutdown breaks off a send still waiting
  // for room; both have to come before the join.
  stop = true;
  ::shutdown(link.peerFd, SHUT_RDWR);
  peer.join();
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(link.recorder->closes(), 1);
  link.recorder->DropConnection();
}

// The connect limit is the trap here: the connector is destroyed before its 100 ms have passed,
// and a connect left behind would then report ConnectFailed to the recorder.
TEST_F(ProactorTest, DestroyedConnectorReportsNothingForItsPendingConnects) {
  // A listener with a full accept queue leaves connects unanswered.
  unsigned short port = 0;
  const int listener = ListenLoopback(port, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because some of these connects are meant to stay unanswered and would
    // otherwise hold up the test itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // Without the cancel, the limit would report a failure well before the
  // check below.
  ProactorLimits::connectTimeoutMs = 100;
  auto recorder = std::make_shared<Recorder>();
  {
    ProactorConnector doomed(false);
    doomed.Connect(recorder, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
    // Makes sure that the work posted by Connect has run, so the connector goes with a connect
    // under way and not merely queued.
    ASSERT_TRUE(Barrier());
  }
  // Longer than the connect limit.
  auto fired = std::make_shared<std::promise<void>>();
  auto later = std::make_shared<TimeoutHandler>([fired] { fired->set_value(); });
  auto timer = std::make_shared<transport::detail::TimerImplementationProactor>();
  // 300 * 1000 microseconds are 300 ms, three times the limit. The timer runs on the loop that
  // would also have reported the failure.
  const ACE_Time_Value delay(0, 300 * 1000);
  const std::weak_ptr<ITimeoutHandler> weak = later;
  // Schedule takes a weak pointer to the handler and returns -1 on failure, so the local "later"
  // has to stay alive until the timer has fired.
  ASSERT_NE(timer->Schedule(&delay, &weak, false), -1);
  ASSERT_EQ(fired->get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(recorder->calls().empty());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(ProactorTest, PeriodicTimerRepeatsAndIsReleasedWhenCancelledOrItsHandlerGoes) {
  struct Case {
    const char* name;
    bool dropHandler;  // else Cancel
  };
  for (const Case& c : {Case{"cancelled", false}, Case{"handler gone", true}}) {
    SCOPED_TRACE(c.name);
    auto count = std::make_shared<std::atomic<int>>(0);
    auto thrice = std::make_shared<std::promise<void>>();
    auto handler = std::make_shared<TimeoutHandler>([count, thrice] {
      // Tested for exactly three because the timer goes on firing, and setting a promise a second
      // time throws.
      if (++*count == 3) thrice->set_value();
    });
    auto timer = std::make_shared<transport::detail::TimerImplementationProactor>();
    std::weak_ptr<transport::detail::TimerImplementationProactor> watch = timer;
    const ACE_Time_Value interval(0, 5 * 1000);
    const std::weak_ptr<ITimeoutHandler> weak = handler;
    ASSERT_NE(timer->Schedule(&interval, &weak, true), -1);
    ASSERT_EQ(thrice->get_future().wait_for(kWait), std::future_status::ready);
    // Covers both ways to stop a periodic timer: an explicit cancel, and the loss of its handler,
    // which the timer knows only through a weak pointer.
    if (c.dropHandler) {
      handler.reset();
    } else {
      timer->Cancel();
    }
    timer.reset();
    // The armed wait held the last reference; it lets go at the next expiry
    // or at the cancel.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(Barrier());
    EXPECT_TRUE(watch.expired());
    // Taken once the timer is gone. Its interval is only 5 ms, but the count must not move any
    // more.
    const int seen = count->load();
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(count->load(), seen);
  }
}

// Keeps the loop thread busy until it goes, so that nothing the test arms
// meanwhile can expire before the test has finished arming.
class LoopHold {
 public:
  // The posted closure blocks the loop until the destructor sets the promise. A Barrier inside the
  // scope of a hold cannot succeed: it would run into kWait and return false.
  LoopHold() {
    std::shared_future<void> released = release_.get_future().share();
    CompletionLoop::Post([released] { released.wait(); });
  }
  ~LoopHold() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

// A handler that counts its calls and can be waited for.
struct CountingHandler {
  // The handler's closure shares the counter and the promise, so a call still works on valid
  // objects. Both must be declared before the handler, whose initializer copies them.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::promise<void>> first = std::make_shared<std::promise<void>>();
  std::shared_ptr<ITimeoutHandler> handler = std::make_shared<TimeoutHandler>([c = calls, f = first] {
    if (++*c == 1) f->set_value();
  });
  std::weak_ptr<ITimeoutHandler> weak() const { return handler; }
  // May be called once per object, because a promise hands out its future only once.
  bool Called() const { return first->get_future().wait_for(kWait) == std::future_status::ready; }
};

// Arms a one-shot timer and returns null when that fails. The caller may drop the result and the
// timer still fires, since the armed wait holds a reference; the sentinels below rely on this.
std::shared_ptr<transport::detail::TimerImplementationProactor> ArmedTimer(long ms, const CountingHandler& h) {
  auto timer = std::make_shared<transport::detail::TimerImplementationProactor>();
  ACE_Time_Value delay;
  delay.msec(ms);
  const std::weak_ptr<ITimeoutHandler> weak = h.weak();
  return timer->Schedule(&delay, &weak, false) == -1 ? nullptr : timer;
}

// Gives the timer a new delay and a new handler together. False means that the timer refused, as a
// periodic one does.
bool Move(transport::detail::TimerImplementationProactor& timer, long ms, const CountingHandler& h) {
  ACE_Time_Value delay;
  delay.msec(ms);
  const std::weak_ptr<ITimeoutHandler> weak = h.weak();
  return timer.Reschedule(&delay, &weak);
}

// Follows one timer through three states: moved from 20 ms to an hour, moved forward to now, and
// armed again after it fired. Each handler must be called only for the deadline it was last given
// with.
TEST_F(ProactorTest, AMovedTimerFiresAtItsNewDeadlineForItsNewHandlerOnly) {
  CountingHandler old, fresh, sentinel;
  std::shared_ptr<transport::detail::TimerImplementationProactor> timer;
  {
    LoopHold hold;
    timer = ArmedTimer(20, old);
    ASSERT_TRUE(timer);
    ASSERT_TRUE(Move(*timer, 3600 * 1000, fresh));
    // Later than the old deadline: once it has run, so has the old entry.
    ASSERT_TRUE(ArmedTimer(60, sentinel));
  }
  ASSERT_TRUE(sentinel.Called());
  ASSERT_TRUE(Barrier());
  // The 60 ms sentinel has run, so the original 20 ms have passed: the old handler was replaced
  // and the new one is not due for an hour.
  EXPECT_EQ(old.calls->load(), 0);
  EXPECT_EQ(fresh.calls->load(), 0);
  // Moved earlier than where its entry waits: the loop is told at once.
  ASSERT_TRUE(Move(*timer, 0, fresh));
  ASSERT_TRUE(fresh.Called());
  // Fired: moving it arms it again.
  CountingHandler again;
  ASSERT_TRUE(Move(*timer, 0, again));
  ASSERT_TRUE(again.Called());
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(old.calls->load(), 0);
  EXPECT_EQ(fresh.calls->load(), 1);
  EXPECT_EQ(again.calls->load(), 1);
}

TEST_F(ProactorTest, ACancelledTimerNeverFiresWhereverItsDeadlineWasMovedAndIsReleased) {
  struct Case {
    const char* name;
    // A negative value for moved means that the timer is cancelled without having been moved.
    long first, moved;  // ms
  };
  for (const Case& c : {Case{"moved later", 20, 30}, Case{"moved earlier", 40, 10}, Case{"not moved", 20, -1}}) {
    SCOPED_TRACE(c.name);
    CountingHandler handler, sentinel;
    std::weak_ptr<transport::detail::TimerImplementationProactor> watch;
    {
      LoopHold hold;
      auto timer = ArmedTimer(c.first, handler);
      ASSERT_TRUE(timer);
      watch = timer;
      if (c.moved >= 0) {
        ASSERT_TRUE(Move(*timer, c.moved, handler));
      }
      timer->Cancel();
      // Its 80 ms lie beyond each deadline in the table, the latest being 40, so once it has fired
      // the cancelled timer has had its chance.
      ASSERT_TRUE(ArmedTimer(80, sentinel));
    }
    ASSERT_TRUE(sentinel.Called());
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(handler.calls->load(), 0);
    // The test's own pointer ended with the scope above, so an expired watch shows that the loop
    // kept no reference either.
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(ProactorTest, APeriodicTimerIsNotMovedInPlace) {
  CountingHandler handler;
  auto timer = std::make_shared<transport::detail::TimerImplementationProactor>();
  // One hour in seconds, so that the timer cannot fire by itself while the refusal to move it is
  // checked.
  const ACE_Time_Value interval(3600);
  const std::weak_ptr<ITimeoutHandler> weak = handler.weak();
  ASSERT_NE(timer->Schedule(&interval, &weak, true), -1);
  EXPECT_FALSE(Move(*timer, 0, handler));
  timer->Cancel();
}

// Port 0 lets the system choose, so the first listener gets a free port, which the second then
// asks for by number. The failed Open must leave the second listener usable for another try.
TEST_F(ProactorTest, BusyAddressNamesTheSystemErrorAndTheListenerOpensElsewhere) {
  auto recorder = std::make_shared<Recorder>();
  ProactorListener first(false);
  ASSERT_TRUE(first.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), recorder.get()));
  ProactorListener second(false);
  EXPECT_FALSE(second.Open(ACE_INET_Addr(first.GetPort(), "127.0.0.1"), recorder.get()));
  EXPECT_EQ(log.LevelOf("Failed to open acceptor - " + std::to_string(EADDRINUSE) + ":"), norv::log::ERROR)
      << log.Dump();
  EXPECT_TRUE(second.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), recorder.get()));
  EXPECT_NE(second.GetPort(), first.GetPort());
}

TEST(ProactorTransportTest, TheProactorStrategyHasItsConnectorsListenersAndTimers) {
  transport::Transport proactor(1);
  EXPECT_EQ(proactor.GetStrategy(), 1);
  EXPECT_NE(proactor.GetTCPConnector(), nullptr);
  EXPECT_NE(proactor.GetTLSConnector(), nullptr);
  // Kinds 0 and 1 give a listener and 3 gives none, so a caller has to check the result.
  EXPECT_TRUE(proactor.CreateListener(0));
  EXPECT_TRUE(proactor.CreateListener(1));
  EXPECT_FALSE(proactor.CreateListener(3));
}

// TLS between the proactor's own listener and connector, and against raw
// peers that end the session their own way.
class ProactorTlsTest : public ProactorTest {
 protected:
  void SetUp() override {
    ProactorTest::SetUp();
    // Sets up the client's side: it trusts this authority. The rest gives the listeners a
    // certificate issued by it, so a connect to "localhost" verifies by default.
    ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, leaf.certPath.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, leaf.keyPath.c_str(), SSL_FILETYPE_PEM), 1);
    transport::ListenerTlsContext::Set(context);
    // The context is reference counted; this gives up the reference obtained from SSL_CTX_new
    // after Set was handed the context.
    SSL_CTX_free(context);
  }
  void TearDown() override { transport::ListenerTlsContext::Set(nullptr); }

  TestCa ca;
  // Declared after the authority because its initializer uses it, and filled in before SetUp reads
  // the two paths.
  TestCa::Leaf leaf = ca.Issue("server");
  ProactorConnector tlsConnector{true};
};

TEST_F(ProactorTlsTest, ExchangesBothWaysAndALocalCloseEndsThePeerOnce) {
  auto server = std::make_shared<Recorder>();
  ProactorListener listener(true);
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), server.get()));
  auto client = std::make_shared<Recorder>();
  tlsConnector.Connect(client, "localhost:" + std::to_string(listener.GetPort()), "");
  ASSERT_TRUE(client->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
  ASSERT_TRUE(server->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();

  // Reads are outstanding on both ends while a large write goes through.
  const std::string big = Pattern(300 * 1024, 4);
  auto sent = std::make_shared<std::promise<SendResult>>();
  client->connection()->AsyncSend(Payload(big), [sent](SendResult r) { sent->set_value(r); });
  ASSERT_TRUE(server->WaitForInput(big.size()));
  EXPECT_TRUE(server->input() == big);
  auto outcome = sent->get_future();
  ASSERT_EQ(outcome.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(outcome.get(), SEND_OK);
  server->connection()->AsyncSend(Payload("answer"), [](SendResult) {});
  ASSERT_TRUE(client->WaitForInput(6));
  EXPECT_EQ(client->input(), "answer");

  client->connection()->Close();
  ASSERT_TRUE(server->WaitUntil([](const Recorder& r) { return r.closes() == 1; })) << log.Dump();
  ASSERT_TRUE(client->WaitUntil([](const Recorder& r) { return r.closes() == 1; }));
  // The closes on both ends were seen once; a second report caused by the same shutdown would be
  // counted after this barrier.
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(server->closes(), 1);
  EXPECT_EQ(client->closes(), 1);
  client->DropConnection();
  server->DropConnection();
}

// A server the client's authorities do not vouch for, or whose certificate
// names another host, fails the connect once, with a line naming the host
// and the reason at a level the user's log keeps.
TEST_F(ProactorTlsTest, ARefusedCertificateFailsTheConnectWithALineNamingTheHost) {
  TestCa stranger;  // loaded nowhere
  // This certificate comes from the trusted authority and fails on its name alone: it lists only
  // other.example and no address, so nothing in it matches localhost.
  TestCa::LeafOptions otherName;
  otherName.commonName = "other.example";
  otherName.dnsNames = {"other.example"};
  otherName.ipAddresses = {};
  struct Case {
    const char* name;
    TestCa::Leaf leaf;
    const char* reason;
  };
  for (const Case& c : {Case{"authority not configured", stranger.Issue("stranger"),
                             "unable to get local issuer certificate"},
                        Case{"certificate for another name", ca.Issue("other", otherName), "hostname mismatch"}}) {
    SCOPED_TRACE(c.name);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, c.leaf.certPath.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, c.leaf.keyPath.c_str(), SSL_FILETYPE_PEM), 1);
    transport::ListenerTlsContext::Set(context);
    SSL_CTX_free(context);
    auto server = std::make_shared<Recorder>();
    ProactorListener listener(true);
    ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), server.get()));
    // Drops the lines of the previous case, so the one found below was written for this connect.
    log.Clear();
    auto client = std::make_shared<Recorder>();
    tlsConnector.Connect(client, "localhost:" + std::to_string(listener.GetPort()), "");
    ASSERT_TRUE(client->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
    ASSERT_TRUE(Barrier());
    // The full list of calls is compared, which also rules out an activation before the failure.
    EXPECT_EQ(client->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
    EXPECT_TRUE(log.Contains(std::string("TLS to localhost refused: its certificate did not verify - ") + c.reason,
                             norv::log::WARN))
        << log.Dump();
    listener.Close();
  }
}

// A blocking TLS client on a raw socket, to end the session by close_notify
// or by a TCP reset.
struct RawTlsClient {
  // Its context keeps the library's default for clients and does not verify the server, so the
  // test needs no trust setup here. The destructor copes with a Connect that stopped half way.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int fd = -1;
  ~RawTlsClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    SSL_CTX_free(context);
  }
  bool Connect(unsigned short port) {
    fd = ConnectLoopback(port);
    if (fd < 0) return false;
    ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }
};

TEST_F(ProactorTlsTest, PeerCloseNotifyOrResetEndsTheConnectionExactlyOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close_notify");
    auto server = std::make_shared<Recorder>();
    ProactorListener listener(true);
    ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), server.get()));
    RawTlsClient client;
    ASSERT_TRUE(client.Connect(listener.GetPort()));
    ASSERT_TRUE(server->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
    ASSERT_EQ(SSL_write(client.ssl, "ping", 4), 4);
    // The data must be delivered before the session ends, because a reset may discard bytes that
    // were not read yet.
    ASSERT_TRUE(server->WaitForInput(4));
    if (reset) {
      // Lingering switched on with zero seconds makes the close send a reset instead of an orderly
      // end.
      const linger abort{1, 0};
      ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      // A single call sends close_notify and does not wait for the server's answer.
      SSL_shutdown(client.ssl);
    }
    ::close(client.fd);
    // Keeps the destructor from closing the number again, which another socket may have received
    // by then.
    client.fd = -1;
    ASSERT_TRUE(server->WaitUntil([](const Recorder& r) { return r.closes() == 1; })) << log.Dump();
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(server->closes(), 1);
    EXPECT_EQ(server->input(), "ping");
    server->DropConnection();
  }
}

// The TCP connect succeeds and the failure comes in the handshake, from plain text where TLS is
// expected. The recorder must see one ConnectFailed and no activation, and the socket must be
// closed.
TEST_F(ProactorTlsTest, GarbageFromTheServerFailsTheConnectWithoutOpening) {
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  auto recorder = std::make_shared<Recorder>();
  tlsConnector.Connect(recorder, "localhost:" + std::to_string(port), "");
  const int peer = AcceptOne(listener);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendAll(peer, std::string("HTTP/1.0 400 Bad Request\r\n\r\n") + Pattern(3000)));
  ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
  EXPECT_TRUE(WaitPeerClosed(peer));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
  ::close(peer);
  ::close(listener);
}

}  // namespace
