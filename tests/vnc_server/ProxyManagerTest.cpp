// The hub connection of the session: handshake outcomes against a hub
// stand-in, reconnects on held timers, and the local viewer listener.

#include "vnc_server/ProxyManager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "SessionFixture.h"
#include "app/VncServerSettings.h"
#include "net/detail/ReactorLoop.h"
#include "platform/Fs.h"
#include "platform/ScopedEnv.h"
#include "support/BoundedWait.h"
#include "support/NetNamespace.h"
#include "support/OtherUserClient.h"

namespace sessiontest {
namespace {

using Names = std::vector<std::string>;

// The hub's address and the sharer's end of the link in the namespace test.
constexpr char kNetnsHub[] = "10.77.0.2";
constexpr char kNetnsLink[] = "nzsharelink";

// The hub connection's route time limit now running, to be fired by hand.
std::shared_ptr<ITimeoutHandler> RunningRouteLimit(const HeldTimers& timers) {
  std::shared_ptr<ITimeoutHandler> handler;
  for (const HeldTimers::Armed& timer : timers.Timers()) {
    if (timer.seconds == 30 && !*timer.cancelled) handler = timer.handler.lock();
  }
  return handler;
}

// The route's time limit runs out just as the session takes in the hub's
// close: its expiry is under way while the close cancels it. The flag tells
// that it came.
std::shared_ptr<std::atomic<bool>> ExpireAsTheCloseCancels(HeldTimers& timers,
                                                          const std::shared_ptr<ITimeoutHandler>& limit) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  timers.OnNextCancel([limit, expired] {
    limit->HandleTimeout(ACE_Time_Value::zero);
    *expired = true;
  });
  return expired;
}

class ProxyManagerTest : public SessionFixture {
 protected:
  // After the hub's loss-th loss: the reconnect's timer is set and fired, and
  // the hub takes the new connection and its request; null when any fails.
  std::unique_ptr<HubPeer> Reconnected(std::size_t loss) {
    if (!timers_.WaitForOtherThan(30, loss)) {
      ADD_FAILURE() << "no reconnect timer after loss " << loss;
      return nullptr;
    }
    if (!timers_.FireLastOtherThan(30)) {
      ADD_FAILURE() << "the reconnect timer did not fire after loss " << loss;
      return nullptr;
    }
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    if (peer) {
      EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    }
    return peer;
  }
};

struct OutcomeCase {
  const char* name;
  std::string answer;
  const char* report;
};
void PrintTo(const OutcomeCase& row, std::ostream* os) { *os << row.name; }

class HandshakeOutcomeTest : public SessionFixture, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(HandshakeOutcomeTest, ReportsItsOutcome) {
  const OutcomeCase& row = GetParam();
  std::unique_ptr<HubPeer> peer = Connect(row.answer);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor(row.report));
  Drain();
  EXPECT_EQ(events_->log.Names(), Names{row.report});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandshakeOutcomeTest,
    testing::Values(OutcomeCase{"Code500IsAccepted", HubResponse(500, "busy?"), "STARTED"},
                    OutcomeCase{"LengthSeven", std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9), "INVALID_USR"},
                    OutcomeCase{"WrongVersion", HubResponse(200, "OK", 1), "HUB_UNSUPPORTED_VERSION"},
                    OutcomeCase{"DescriptionTooLong", std::string("\x00\x08\x01\x00\x00\xc8\x00\x03xyz", 11),
                                "INVALID_USR"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A hub that refused the handshake is done with: the user was told why, and
// neither its close nor its silence may start another route or a reconnect,
// which would end in a second report.
class RefusedHandshakeTest : public SessionFixture, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(RefusedHandshakeTest, TheRefusingHubIsLeftAndNothingMoreIsReported) {
  const OutcomeCase& row = GetParam();
  std::unique_ptr<HubPeer> peer = Connect(row.answer);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor(row.report));
  EXPECT_TRUE(peer->WaitForClose());
  Drain();
  // A route limit left running would end in the next route.
  if (std::shared_ptr<ITimeoutHandler> limit = RunningRouteLimit(timers_)) {
    limit->HandleTimeout(ACE_Time_Value::zero);
    Drain();
    Drain();
  }
  EXPECT_EQ(events_->log.Names(), Names{row.report});
  EXPECT_FALSE(log_.Contains("Try other options"));
  EXPECT_EQ(timers_.DelaysOtherThan(30), std::vector<long>{});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedHandshakeTest,
    testing::Values(OutcomeCase{"InvalidUser", std::string("\x00\x07\x01\x00\x00\xc8\x00\x00\x00", 9), "INVALID_USR"},
                    OutcomeCase{"WrongVersion", HubResponse(200, "OK", 1), "HUB_UNSUPPORTED_VERSION"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST_F(ProxyManagerTest, OverLongFrameWaitsForMoreBytes) {
  // Announces 65535 bytes and sends fewer: the session waits, reporting
  // nothing, until the hub closes.
  std::unique_ptr<HubPeer> peer = Connect(std::string("\xff\xff\x01\x00", 4));
  ASSERT_TRUE(peer);
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kConnecting);
  EXPECT_TRUE(events_->log.Names().empty());
}

TEST_F(ProxyManagerTest, Code404LeavesTheStateUntilTheHubCloses) {
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(404, "not here"));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(log_.WaitFor("Hub response: '404 not here'"));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kConnecting);
  EXPECT_TRUE(events_->log.Names().empty());
  peer->Close();
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  EXPECT_EQ(events_->log.Names(), Names{"HUB_CONNECT"});
}

TEST_F(ProxyManagerTest, ResponseSplitOverChunksCompletes) {
  const std::string answer = HubResponse(200, "OK");
  std::unique_ptr<HubPeer> peer = Connect(answer.substr(0, 3));
  ASSERT_TRUE(peer);
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kConnecting);
  peer->Write(answer.substr(3));
  EXPECT_TRUE(events_->log.WaitFor("STARTED"));
}

TEST_F(ProxyManagerTest, BytesAfterTheResponseReachTheSlotFirst) {
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK") + "RFB 003.008\n");
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  peer->Write("more");
  ASSERT_TRUE(calls_.WaitFor("slot.OnData", 2));
  EXPECT_EQ(reflector_->Slot(0)->Data(), "RFB 003.008\nmore");
  EXPECT_FALSE(log_.Contains("Internal error"));
}

TEST_F(ProxyManagerTest, ThreeReconnectsAfterAnAcceptanceThenFailure) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  for (std::size_t loss = 1; loss <= 3; ++loss) {
    peer->Close();
    peer = Reconnected(loss);
    ASSERT_TRUE(peer);
    // The start of an answer, then the hub goes before accepting: during a
    // reconnect that is one more loss, not a new route.
    peer->Write(std::string("\x01", 1));
  }
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5, 10}));
  EXPECT_EQ(log_.Count("Reconnect to HUB"), 3);
  peer->Close();
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "HUB_CONNECT"}));
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
}

// An accepted answer shorter than 256 bytes starts with a zero byte; the
// hub closing right after it is a loss of an accepted hub.
TEST_F(ProxyManagerTest, AHubClosingRightAfterAcceptingIsReconnected) {
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK"));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(log_.WaitFor("HandshakeGenerator::resOK"));
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 1));
  EXPECT_EQ(timers_.DelaysOtherThan(30), std::vector<long>{0});
  ASSERT_TRUE(timers_.FireLastOtherThan(30));
  peer = hub_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  Drain();
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Connect to HUB using proxy"));
  EXPECT_EQ(events_->log.Count("HUB_CONNECT"), 0);
}

// The first grab of a share waits until the test lets it go.
class HeldFirstGrab : public FakeCapture {
 public:
  using FakeCapture::FakeCapture;
  bool CaptureFrame(const CaptureRect& rect, ChangesList& changes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!grabbed_) {
      grabbed_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, testsupport::kHangLimit, [this] { return released_; });
    }
    return FakeCapture::CaptureFrame(rect, changes);
  }
  bool WaitForGrab() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [this] { return grabbed_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool grabbed_ = false;
  bool released_ = false;
};

class ProxyManagerHeldGrabTest : public ProxyManagerTest {
 protected:
  void Configure(VNCServerOptions& options) override {
    options.createCapture = [this] {
      held_ = std::make_shared<HeldFirstGrab>(calls_);
      capture_ = held_;
      return held_;
    };
  }
  void TearDown() override {
    if (held_) held_->Release();
    ProxyManagerTest::TearDown();
  }
  std::shared_ptr<HeldFirstGrab> held_;
};

// The hub goes after accepting but before the share's first picture was
// taken: the reconnect that follows is the share's start, which the web UI
// still waits to hear of.
TEST_F(ProxyManagerHeldGrabTest, AHubLostBeforeTheFirstPictureStillReportsTheStartOnce) {
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK"));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(held_->WaitForGrab());
  peer->Close();
  peer = Reconnected(1);
  ASSERT_TRUE(peer);
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(log_.WaitFor("HandshakeGenerator::resOK", 2));
  held_->Release();
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot"));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  // A later loss and reconnect of the started share reports nothing more.
  peer->Close();
  peer = Reconnected(2);
  ASSERT_TRUE(peer);
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// A reconnect waiting out its delay is overtaken by the one the unanswered
// update asks for: once that one has made the hub connection again, the
// waiting one must not tear it down.
TEST_F(ProxyManagerTest, AReconnectMadeByTheUpdateTimeOutRetiresTheOneWaitingItsDelay) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->OnUpdateComplete(0);
  ASSERT_TRUE(log_.WaitFor("start Update Request Timer"));
  Drain();
  std::shared_ptr<ITimeoutHandler> updateLimit;
  for (const HeldTimers::Armed& timer : timers_.Timers()) {
    if (timer.seconds == 7 && !*timer.cancelled) updateLimit = timer.handler.lock();
  }
  ASSERT_TRUE(updateLimit);
  // Lost; the reconnect's hub begins an answer and goes too: the next
  // reconnect waits 5 seconds.
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 2));
  ASSERT_TRUE(timers_.FireLastOtherThan(30));
  peer = hub_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  peer->Write(std::string("\x01", 1));
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 3));
  HeldTimers::Armed waiting{};
  for (const HeldTimers::Armed& timer : timers_.Timers()) {
    if (timer.seconds == 5) waiting = timer;
  }
  ASSERT_TRUE(waiting.cancelled);
  // The update's time limit runs out first and reconnects at once.
  updateLimit->HandleTimeout(ACE_Time_Value::zero);
  peer = hub_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  // Its time comes, unless it was retired: the share keeps its hub.
  if (!*waiting.cancelled) {
    if (std::shared_ptr<ITimeoutHandler> handler = waiting.handler.lock())
      handler->HandleTimeout(ACE_Time_Value::zero);
  }
  Drain();
  EXPECT_EQ(log_.Count("ProxyManager::DoReconnect()"), 2);
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// The route's time limit bounds the handshake and ends with the acceptance:
// a hub quiet after accepting is not sent down another route.
TEST_F(ProxyManagerTest, TheRouteTimeLimitEndsWithTheAcceptedAnswer) {
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK"));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  Drain();
  const std::vector<HeldTimers::Armed> armed = timers_.Timers();
  ASSERT_FALSE(armed.empty());
  for (const HeldTimers::Armed& timer : armed) {
    if (timer.seconds == 30) { EXPECT_TRUE(*timer.cancelled); }
  }
}

// A hub that starts an answer and stays silent is given up after the route's
// time limit, and the start ends with a report.
TEST_F(ProxyManagerTest, AnAnswerStartedAndLeftEndsTheStartAfterTheTimeLimit) {
  std::unique_ptr<HubPeer> peer = Connect(std::string("\x01", 1));
  ASSERT_TRUE(peer);
  Drain();
  ASSERT_TRUE(timers_.FireLastOtherThan(0));
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  EXPECT_TRUE(peer->WaitForClose());
  EXPECT_EQ(events_->log.Names(), Names{"HUB_CONNECT"});
}

// The user's proxy is a stand-in the test drives, reached after the direct
// route.
class ProxyManagerWithProxyTest : public SessionFixture {
 protected:
  void Configure(VNCServerOptions& options) override {
    const std::string proxy = "127.0.0.1:" + std::to_string(proxy_.Port());
    options.network.proxyFor = [proxy](const std::string&, bool) { return proxy; };
  }
  // The next route, through the proxy, opens and the share starts on it.
  void StartsThroughTheProxy() {
    std::unique_ptr<HubPeer> tunnel = proxy_.Accept();
    ASSERT_TRUE(tunnel);
    const std::string request = tunnel->ReadHead();
    ASSERT_EQ(request.rfind("CONNECT 127.0.0.1:" + std::to_string(hub_.Port()) + " HTTP/1.", 0), 0u) << request;
    tunnel->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(tunnel->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    tunnel->Write(HubResponse(200, "OK"));
    ASSERT_TRUE(events_->log.WaitFor("STARTED"));
    EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  }
  HubStandIn proxy_;
};

// The direct route's hub begins an answer and falls silent; through the
// proxy the hub answers in full, and that answer alone is read.
TEST_F(ProxyManagerWithProxyTest, AnAnswerBegunOnAnEarlierRouteIsNotReadIntoTheNext) {
  std::unique_ptr<HubPeer> direct = Connect(std::string("\x01", 1));
  ASSERT_TRUE(direct);
  // The byte has reached the manager: the I/O thread handed it on (its
  // next task runs only after that) and the session ran what it posted.
  ASSERT_TRUE(log_.WaitFor(": received 1 bytes"));
  std::promise<void> handed;
  ASSERT_TRUE(transport::detail::ReactorLoop::Post([&handed] { handed.set_value(); }));
  ASSERT_EQ(handed.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  Drain();
  ASSERT_TRUE(timers_.FireLastOtherThan(0));
  StartsThroughTheProxy();
}

// The hub goes during the handshake just as the direct route's time limit
// runs out: the start moves on by one route, to the proxy, not past it.
TEST_F(ProxyManagerWithProxyTest, AHubClosingAsTheRouteLimitExpiresSkipsNoRoute) {
  session_->SetHubConnectionInfo(Params());
  std::unique_ptr<HubPeer> direct = hub_.Accept();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  std::shared_ptr<ITimeoutHandler> limit = RunningRouteLimit(timers_);
  ASSERT_TRUE(limit);
  const std::shared_ptr<std::atomic<bool>> expired = ExpireAsTheCloseCancels(timers_, limit);
  direct->Close();
  StartsThroughTheProxy();
  EXPECT_TRUE(*expired);
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Connecting to BOSH"));
}

TEST_F(ProxyManagerTest, SuccessfulReconnectReportsNothing) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  peer->Close();
  peer = Reconnected(1);
  ASSERT_TRUE(peer);
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(session_->GetReconnectsLeft(), 3);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// A close and the route's time limit ending the same reconnect attempt are
// one loss: the budget keeps a reconnect for the next loss.
TEST_F(ProxyManagerTest, AHubClosingAsTheRouteLimitExpiresIsOneLossOfAReconnect) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  peer->Close();
  peer = Reconnected(1);
  ASSERT_TRUE(peer);
  Drain();
  std::shared_ptr<ITimeoutHandler> limit = RunningRouteLimit(timers_);
  ASSERT_TRUE(limit);
  const std::shared_ptr<std::atomic<bool>> expired = ExpireAsTheCloseCancels(timers_, limit);
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 2));
  Drain();
  EXPECT_TRUE(*expired);
  EXPECT_EQ(session_->GetReconnectsLeft(), 1);
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5}));
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// The update's time limit, armed by an update sent to the hub; null when
// none runs.
std::shared_ptr<ITimeoutHandler> RunningUpdateLimit(const HeldTimers& timers) {
  std::shared_ptr<ITimeoutHandler> handler;
  for (const HeldTimers::Armed& timer : timers.Timers()) {
    if (timer.seconds == 7 && !*timer.cancelled) handler = timer.handler.lock();
  }
  return handler;
}

// The path to the hub falls silent, and the network stays away a moment
// longer (a resume, a change of network): the update's time limit
// reconnects, no route reaches the hub, and the share waits and tries again
// on its reconnect budget instead of ending.
TEST_F(ProxyManagerTest, AHubFallenSilentAndOutOfReachIsReconnectedOnceItIsBack) {
  std::unique_ptr<HubPeer> silent = StartSharing();
  ASSERT_TRUE(silent);
  session_->OnUpdateComplete(0);
  ASSERT_TRUE(log_.WaitFor("start Update Request Timer"));
  Drain();
  const std::shared_ptr<ITimeoutHandler> updateLimit = RunningUpdateLimit(timers_);
  ASSERT_TRUE(updateLimit);
  hub_.Unreachable();
  updateLimit->HandleTimeout(ACE_Time_Value::zero);
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 2)) << "no new attempt after the hub was out of reach";
  ASSERT_TRUE(hub_.Reachable());
  ASSERT_TRUE(timers_.FireLastOtherThan(30));
  std::unique_ptr<HubPeer> peer = hub_.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{7, 0}));
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(session_->GetReconnectsLeft(), 3);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  EXPECT_TRUE(log_.Contains("No route reaches the HUB now; reconnects left: 3"));
}

// The hub reset the connection (as after a resume), and the network is not
// back when the reconnect runs: the next one waits its delay and finds it.
TEST_F(ProxyManagerTest, AHubLostWhileTheNetworkIsAwayIsReconnectedOnceItIsBack) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  hub_.Unreachable();
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 1));
  ASSERT_TRUE(timers_.FireLastOtherThan(30));
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 2)) << "no new attempt after the hub was out of reach";
  ASSERT_TRUE(hub_.Reachable());
  peer = Reconnected(2);
  ASSERT_TRUE(peer);
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5}));
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(session_->GetReconnectsLeft(), 3);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// A hub that stays out of reach spends the budget, then the share ends with
// one report.
TEST_F(ProxyManagerTest, AHubOutOfReachForEveryReconnectEndsTheShareOnce) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  hub_.Unreachable();
  peer->Close();
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(timers_.WaitForOtherThan(30, attempt)) << attempt;
    ASSERT_TRUE(timers_.FireLastOtherThan(30)) << attempt;
  }
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  Drain();
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5, 10}));
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "HUB_CONNECT"}));
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
  EXPECT_EQ(session_->GetReconnectsLeft(), 0);
}

// The session's clock runs with the real one, moved on by the test.
class ProxyManagerClockTest : public ProxyManagerTest {
 protected:
  void Configure(VNCServerOptions& options) override {
    options.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead_.load()); };
  }
  void MoveOn(std::chrono::seconds by) { ahead_ += by.count(); }

  // The hub accepts the reconnect that follows the loss-th loss.
  std::unique_ptr<HubPeer> ReconnectedAndAccepted(std::size_t loss) {
    std::unique_ptr<HubPeer> peer = Reconnected(loss);
    if (!peer) return nullptr;
    peer->Write(HubResponse(200, "OK"));
    if (!log_.WaitFor("HandshakeGenerator::resOK", static_cast<int>(loss) + 1)) {
      ADD_FAILURE() << "the reconnect after loss " << loss << " was not accepted";
      return nullptr;
    }
    Drain();
    return peer;
  }

  std::atomic<long> ahead_{0};
};

// A hub that accepts each reconnect and drops it at once (another start of
// the same share taking the hub's place in turn, a hub going down behind its
// balancer) must not be reconnected at once for ever: an acceptance lost
// within moments earns no fresh budget, and the share ends with one report.
TEST_F(ProxyManagerClockTest, AHubDroppingEveryAcceptedReconnectAtOnceEndsTheShareOnce) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  for (std::size_t loss = 1; loss <= 3; ++loss) {
    peer->Close();
    peer = ReconnectedAndAccepted(loss);
    ASSERT_TRUE(peer);
    MoveOn(std::chrono::seconds(2));
  }
  ASSERT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5, 10}));
  peer->Close();
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  Drain();
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 5, 10}));
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "HUB_CONNECT"}));
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
}

// A reconnected hub that then served the share for a while has earned the
// whole budget again: its loss is reconnected at once.
TEST_F(ProxyManagerClockTest, AReconnectedHubThatLastedAMinuteGetsTheWholeBudgetAgain) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  peer->Close();
  peer = ReconnectedAndAccepted(1);
  ASSERT_TRUE(peer);
  EXPECT_EQ(session_->GetReconnectsLeft(), 3);
  MoveOn(std::chrono::seconds(61));
  peer->Close();
  peer = ReconnectedAndAccepted(2);
  ASSERT_TRUE(peer);
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 0}));
  // This one goes at once again: the budget it falls back to is the one
  // left by the reconnect that brought it.
  peer->Close();
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 3));
  Drain();
  EXPECT_EQ(timers_.DelaysOtherThan(30), (std::vector<long>{0, 0, 5}));
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

// Started by HubNetnsTest below inside the sharer's namespace, with the hub
// in a namespace of its own behind a veth link; does nothing elsewhere.
TEST_F(ProxyManagerTest, NetnsChildAShareWhoseLinkGoesDownAndUpIsReconnected) {
  const char* hubNamespace = std::getenv("NORV_TEST_HUB_NETNS");
  if (!hubNamespace) GTEST_SKIP() << "runs only inside the test namespaces";
  // The hub's socket belongs to the namespace it is made in: a thread of its
  // own enters the hub's.
  std::unique_ptr<HubStandIn> hub;
  std::thread([&hub, hubNamespace] {
    const int fd = ::open(("/var/run/netns/" + std::string(hubNamespace)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) hub = std::make_unique<HubStandIn>(std::string(kNetnsHub));
    if (fd >= 0) ::close(fd);
  }).join();
  ASSERT_TRUE(hub && hub->Port() != 0);
  HubParameters params = Params();
  params.hubhost = kNetnsHub;
  params.hubport = std::to_string(hub->Port());
  session_->SetHubConnectionInfo(params);
  std::unique_ptr<HubPeer> silent = hub->Accept();
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  silent->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  session_->OnUpdateComplete(0);
  ASSERT_TRUE(log_.WaitFor("start Update Request Timer"));
  Drain();
  const std::shared_ptr<ITimeoutHandler> updateLimit = RunningUpdateLimit(timers_);
  ASSERT_TRUE(updateLimit);

  // The link goes: the hub falls silent, and no route leads to it.
  ASSERT_EQ(testsupport::RunTool({"ip", "link", "set", kNetnsLink, "down"}), "");
  updateLimit->HandleTimeout(ACE_Time_Value::zero);
  ASSERT_TRUE(timers_.WaitForOtherThan(30, 2)) << "no new attempt while the link was down";
  ASSERT_EQ(testsupport::RunTool({"ip", "link", "set", kNetnsLink, "up"}), "");
  ASSERT_TRUE(testsupport::Eventually([] {
    return testsupport::RunTool({"ip", "route", "get", kNetnsHub}).find(kNetnsLink) != std::string::npos;
  }));
  ASSERT_TRUE(timers_.FireLastOtherThan(30));
  std::unique_ptr<HubPeer> peer = hub->Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 2));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

TEST(HubNetnsTest, AShareWhoseLinkGoesDownAndUpIsReconnected) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  testsupport::NetNamespace sharer("nzshare");
  testsupport::NetNamespace hub("nzhub");
  if (!sharer.ok() || !hub.ok()) GTEST_SKIP() << "ip netns is not usable here";
  ASSERT_EQ(sharer.Exec({"ip", "link", "add", kNetnsLink, "type", "veth", "peer", "name", "nzhubside"}), "");
  ASSERT_EQ(sharer.Exec({"ip", "link", "set", "nzhubside", "netns", hub.name()}), "");
  ASSERT_EQ(sharer.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", kNetnsLink}), "");
  ASSERT_EQ(hub.Exec({"ip", "addr", "add", std::string(kNetnsHub) + "/24", "dev", "nzhubside"}), "");
  for (const testsupport::NetNamespace* ns : {&sharer, &hub}) ASSERT_EQ(ns->Exec({"ip", "link", "set", "lo", "up"}), "");
  ASSERT_EQ(sharer.Exec({"ip", "link", "set", kNetnsLink, "up"}), "");
  ASSERT_EQ(hub.Exec({"ip", "link", "set", "nzhubside", "up"}), "");

  platformtest::ScopedEnv env;
  env.Set("NORV_TEST_HUB_NETNS", hub.name());
  const std::string out = sharer.Exec(
      {plat::fs::ModulePath(), "--gtest_filter=ProxyManagerTest.NetnsChildAShareWhoseLinkGoesDownAndUpIsReconnected"});
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

TEST_F(ProxyManagerTest, UnreachableHubReportsConnectFailure) {
  HubParameters params = Params();
  params.hubport = "1";  // nothing listens there
  session_->SetHubConnectionInfo(params);
  ASSERT_TRUE(events_->log.WaitFor("HUB_CONNECT"));
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Failed to connect HUB! Send Connect Failed to Flash"));
}

TEST_F(ProxyManagerTest, LocalViewersGetIdsAndStartSharingWhileIdle) {
  session_->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0);
  std::vector<int> viewers;
  for (int id = 0; id < 3; ++id) {
    viewers.push_back(ConnectToLoopback(port));
    ASSERT_GE(viewers.back(), 0);
    ASSERT_TRUE(log_.WaitFor("Client connection id = " + std::to_string(id) + " opened."));
  }
  ASSERT_TRUE(events_->log.WaitFor("STARTED"));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot", 3));
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(log_.Count("Local viewer connection id = "), 3);
  // A viewer's bytes go to its slot, never to the handshake.
  ASSERT_EQ(::write(viewers[1], "RFB 003.003\n", 12), 12);
  ASSERT_TRUE(calls_.WaitFor("slot.OnData"));
  EXPECT_EQ(reflector_->Slot(1)->Data(), "RFB 003.003\n");
  for (int fd : viewers) ::close(fd);
  EXPECT_TRUE(log_.WaitFor("Client connection id = 2 closed."));
}

TEST_F(ProxyManagerTest, ViewerClosingBeforeSendingIsDetached) {
  session_->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0);
  const int viewer = ConnectToLoopback(port);
  ASSERT_GE(viewer, 0);
  ASSERT_TRUE(log_.WaitFor("Client connection id = 0 opened."));
  ASSERT_TRUE(calls_.WaitFor("reflector.NewClientSlot"));
  ::close(viewer);
  EXPECT_TRUE(log_.WaitFor("Client connection id = 0 closed."));
  EXPECT_TRUE(calls_.WaitFor("slot.Close"));
  EXPECT_FALSE(log_.Contains("Failed to connect HUB"));
}

// The desktop and its input are for the user who shares: a viewer of
// another uid is closed before a byte is read or written.
TEST_F(ProxyManagerTest, ALocalViewerOfAnotherUserIsRefusedBeforeAnyByte) {
  session_->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0);
  testsupport::OtherUserClient other(port, "RFB 003.003\n\x01");
  const testsupport::OtherUserClient::Result result = other.Wait();
  if (result.outcome == testsupport::OtherUserClient::CANNOT_CHANGE_UID) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  EXPECT_EQ(result.outcome, testsupport::OtherUserClient::CLOSED_BY_SERVER);
  EXPECT_EQ(result.received, "");
  const std::vector<std::string> warnings = log_.Texts(norv::log::WARN);
  ASSERT_EQ(warnings.size(), 1u) << log_.Dump();
  EXPECT_EQ(warnings[0].rfind("Refusing connection from 127.0.0.1:", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("it belongs to uid 65534, not to this user"), std::string::npos) << warnings[0];
  Drain();
  EXPECT_FALSE(log_.Contains("Local viewer connection id = "));
  EXPECT_EQ(calls_.Count("reflector.NewClientSlot"), 0);
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
}

// Bounded wait for the peer's end of a connection: true when it closed it.
bool ClosedByPeer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(testsupport::kHangLimit.count())) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// The listener closes only in the session's destructor, after the last
// owner let go: a viewer accepted meanwhile is refused, and the session is
// not brought back for it.
TEST_F(ProxyManagerTest, AViewerAcceptedAfterTheLastOwnerLetGoIsRefused) {
  session_->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0);
  // A hub that answered 404: the connection waits out its route's time
  // limit, whose timer the session's end cancels before it closes the
  // listener. No capture cycle holds the session meanwhile.
  std::unique_ptr<HubPeer> hub = Connect(HubResponse(404, "not here"));
  ASSERT_TRUE(hub);
  ASSERT_TRUE(log_.WaitFor("Hub response: '404 not here'"));
  Drain();
  // The I/O thread waits, so that the viewer is accepted only when let go.
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(transport::detail::ReactorLoop::Post([&held, released] {
    held.set_value();
    released.wait_for(testsupport::kHangLimit);
  }));
  ASSERT_EQ(held.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  const int viewer = ConnectToLoopback(port);
  ASSERT_GE(viewer, 0);
  // There, inside the destructor, the accept runs and the viewer learns
  // its fate.
  std::promise<bool> closed;
  timers_.OnNextCancel([&release, &closed, viewer] {
    release.set_value();
    closed.set_value(ClosedByPeer(viewer));
  });
  session_.reset();
  std::future<bool> outcome = closed.get_future();
  ASSERT_EQ(outcome.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  ::close(viewer);
  EXPECT_TRUE(log_.WaitFor("VNC Server Shut Down"));
  EXPECT_TRUE(log_.Contains("Local viewer connection from 127.0.0.1:")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("refused: the session is ending"));
  EXPECT_FALSE(log_.Contains("Local viewer connection id = "));
  EXPECT_TRUE(log_.Texts(norv::log::ERROR).empty()) << log_.Dump();
}

struct ListenerRow {
  const char* name;
  VncServerSettings settings;
};
void PrintTo(const ListenerRow& row, std::ostream* os) { *os << row.name; }

class ListenerAddressTest : public SessionFixture, public testing::WithParamInterface<ListenerRow> {};

// What the settings let through, the listener opens, and it serves.
TEST_P(ListenerAddressTest, TheSettingsAddressOpensAndServes) {
  session_->SetProxyServer(GetParam().settings);
  const unsigned short port = session_->GetLocalListenerPort();
  ASSERT_NE(port, 0) << log_.Dump();
  const int viewer = ConnectToLoopback(port);
  ASSERT_GE(viewer, 0);
  EXPECT_TRUE(log_.WaitFor("Client connection id = 0 opened."));
  ::close(viewer);
  EXPECT_FALSE(log_.Contains("Refusing connection"));
}

INSTANTIATE_TEST_SUITE_P(Rows, ListenerAddressTest,
                         testing::Values(ListenerRow{"Localhost", VncServerSettings{true, "localhost", "0"}},
                                         ListenerRow{"MappedIPv4Loopback", VncServerSettings{true, "::ffff:127.0.0.1", "0"}},
                                         ListenerRow{"AllowedEverywhere",
                                                     VncServerSettings{true, "0.0.0.0", "0", true}}),
                         [](const testing::TestParamInfo<ListenerRow>& info) { return std::string(info.param.name); });

// hostip ::1, with or without brackets, opens the listener there, and on no
// IPv4 address.
TEST_F(ProxyManagerTest, TheIPv6LoopbackHostipOpensThereAndServesItsViewers) {
  int id = 0;
  for (const char* hostip : {"::1", "[::1]"}) {
    SCOPED_TRACE(hostip);
    session_->SetProxyServer(VncServerSettings{true, hostip, "0"});
    const unsigned short port = session_->GetLocalListenerPort();
    ASSERT_NE(port, 0) << log_.Dump();
    EXPECT_TRUE(log_.Contains("VNC_Server: local viewers are accepted on " + std::string(hostip) + " (port " +
                              std::to_string(port) + ")"))
        << log_.Dump();
    // Another program may listen on 127.0.0.1 at that number: what shows is
    // that a connect there never reaches the session, which would take it
    // before the ::1 viewer behind it.
    const int v4 = ConnectToLoopback(port);
    const int viewer = ConnectToLoopback6(port);
    ASSERT_GE(viewer, 0);
    const std::string number = std::to_string(id++);
    EXPECT_TRUE(log_.WaitFor("Client connection id = " + number + " opened.")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("Local viewer connection id = " + number + " accepted from [::1]:")) << log_.Dump();
    EXPECT_FALSE(log_.Contains("accepted from 127.0.0.1")) << log_.Dump();
    if (v4 >= 0) ::close(v4);
    ::close(viewer);
    EXPECT_FALSE(log_.Contains("Refusing connection"));
    EXPECT_FALSE(log_.Contains("is not a loopback address"));
  }
}

TEST_F(ProxyManagerTest, NonLoopbackListenerIsRefused) {
  session_->SetProxyServer(VncServerSettings{true, "0.0.0.0", "0"});
  EXPECT_EQ(session_->GetLocalListenerPort(), 0);
  EXPECT_TRUE(log_.Contains("hostip \"0.0.0.0\" is not a loopback address", norv::log::ERROR));
  session_->SetProxyServer(VncServerSettings{false, "127.0.0.1", "0"});
  EXPECT_EQ(session_->GetLocalListenerPort(), 0);
}

}  // namespace
}  // namespace sessiontest
