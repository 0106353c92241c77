// The capture and update cycle of a live session on a private Xvfb: the real
// X11 capture (behind a recorder), a recording reflector, a hub stand-in on
// loopback, held timers, an injected clock and power source.

#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CycleDoubles.h"
#include "SessionDoubles.h"
#include "app/HubParameters.h"
#include "app/RfbLimiterSettings.h"
#include "net/HttpClientSettings.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnector.h"
#include "net/IOThread.h"
#include "net/Transport.h"
#include "support/BoundedWait.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/DesktopCapture.h"
#include "vnc_server/RfbLimiter.h"
#include "vnc_server/VNCServerImpl.h"

// After the project's headers: Xlib's macros would meet their names.
#include <X11/Xlib.h>

namespace cycletest {
namespace {

using sessiontest::HubPeer;
using sessiontest::HubRequest;
using sessiontest::HubResponse;
using sessiontest::HubStandIn;
using testsupport::XTestClient;
using testsupport::XvfbServer;

constexpr int kWidth = 320;
constexpr int kHeight = 200;

class UpdateCycleTest : public testing::Test {
 protected:
  UpdateCycleTest() : server_(XvfbServer::Options{kWidth + 200, kHeight, 24}) {}

  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    ASSERT_TRUE(server_.SetMonitors({{"A", 0, 0, kWidth, kHeight, true}, {"B", kWidth, 0, 200, 120, false}}));
    client_ = std::make_unique<XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
    io_ = StartIOThread(IOThread::REACTOR);
    pool_.Start(7, 0, {});
    limiterSettings_.enabled = false;
    limiter_ = std::make_unique<RfbLimiter>(limiterSettings_);
    events_->gui = gui_;
    session_ = VNCServerImpl::Create(Options());
    session_->SetEvents(events_);
    session_->Run();
  }

  VNCServerOptions Options() {
    VNCServerOptions options;
    options.createCapture = [this] {
      auto env = DesktopCapture::Environment::ForDisplay(server_.display());
      // Every cursor read is past its throttle.
      env.tick = [this] { return tick_ += 1000; };
      capture_ = std::make_shared<RecordingCapture>(std::make_shared<DesktopCapture>(std::move(env)), calls_);
      return capture_;
    };
    options.createReflector = [this](const std::shared_ptr<IParticipantManager>&) { return reflector_; };
    options.pool = &pool_;
    options.network.timers = [this] { return timers_.Factory(); };
    options.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs_.load())); };
    options.power = [this] {
      ++powerReads_;
      return plat::PowerStatus{true, onMains_.load()};
    };
    options.limiter = limiter_.get();
    options.sleep = [this](int ms) { calls_.Add("sleep(" + std::to_string(ms) + ")"); };
    return options;
  }

  void TearDown() override {
    if (capture_) capture_->HoldWaits(false);
    if (session_) session_->Shutdown();
    session_.reset();
    pool_.Stop();
    if (io_) io_->Stop();
  }

  HubParameters Params() const {
    HubParameters p;
    p.hubhost = "127.0.0.1";
    p.hubport = std::to_string(hub_.Port());
    p.appid = "APP";
    p.hostid = "HOST";
    return p;
  }

  // The hub's request read and its acceptance written.
  std::unique_ptr<HubPeer> Accept() {
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    if (!peer) return nullptr;
    EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    peer->Write(HubResponse(200, "OK"));
    return peer;
  }

  // START, the hub's acceptance and the first update at the reflector.
  std::unique_ptr<HubPeer> StartSharing() {
    session_->SetHubConnectionInfo(Params());
    std::unique_ptr<HubPeer> peer = Accept();
    EXPECT_TRUE(peer);
    EXPECT_TRUE(events_->log.WaitFor("STARTED"));
    EXPECT_TRUE(calls_.WaitFor("Send"));
    return peer;
  }

  void Drain() { ASSERT_TRUE(DrainSession(*session_)); }
  // Drained, and the worker that ran the last step has let go of the
  // sequencer: a step offered now runs on the offering thread.
  void DrainToIdle() {
    Drain();
    ASSERT_TRUE(testsupport::Eventually([this] { return session_->IsControlIdle(); }));
  }
  // A request waits between grabs: the cursor poll is armed, the capture
  // parked in its wait until released, the control side idle.
  void ParkBetweenGrabs() {
    capture_->HoldWaits(true);
    ASSERT_TRUE(timers_.WaitFor(100));
    ASSERT_TRUE(capture_->WaitUntilParked());
    DrainToIdle();
  }

  // Another program moves the pointer; the next cursor read sees it.
  void WarpPointer(int x, int y) {
    XWarpPointer(client_->display(), 0L, DefaultRootWindow(client_->display()), 0, 0, 0, 0, x, y);
    client_->Sync();
  }

  // Names recorded after the given index.
  std::vector<std::string> After(std::size_t index) const {
    std::vector<std::string> all = calls_.Names();
    return std::vector<std::string>(all.begin() + std::min(index, all.size()), all.end());
  }

  XTestClient::Window Paint(const XTestClient::Box& box, unsigned long rgb) {
    const auto window = client_->CreateFilled(box, rgb, true);
    EXPECT_NE(0u, window);
    return window;
  }

  testsupport::LogCapture log_;
  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
  std::shared_ptr<IOThread> io_;
  ThreadPool pool_;
  HubStandIn hub_;
  MsTimers timers_;
  Recorder calls_;
  Recorder guiCalls_;
  std::atomic<std::uint32_t> tick_{0};
  std::atomic<long long> nowMs_{3600000};
  std::atomic<bool> onMains_{true};
  std::atomic<int> powerReads_{0};
  RfbLimiterSettings limiterSettings_;
  std::unique_ptr<RfbLimiter> limiter_;
  std::shared_ptr<RecordingCapture> capture_;
  std::shared_ptr<CycleReflector> reflector_ = std::make_shared<CycleReflector>(calls_);
  std::shared_ptr<RecordingGui> gui_ = std::make_shared<RecordingGui>(guiCalls_);
  std::shared_ptr<EventsWithGui> events_ = std::make_shared<EventsWithGui>();
  std::shared_ptr<VNCServerImpl> session_;
};

TEST_F(UpdateCycleTest, TheFirstCaptureStartsSharingOnceAndSendsTheWholeAreaWithoutCopies) {
  Paint({40, 30, 20, 10}, 0xff0000);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  EXPECT_EQ(events_->log.Names(), std::vector<std::string>{"STARTED"});
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(calls_.Count("NewClientSlot"), 1);
  EXPECT_GE(calls_.Count("Resize(320x200)"), 1);
  EXPECT_EQ(calls_.Count("SendBuffer(4096)"), calls_.Count("Resize(320x200)"));
  // The first grab goes whole; the reflector holds the grabbed picture itself.
  const std::vector<std::string> names = calls_.Names();
  const auto send = std::find(names.begin(), names.end(), "Send");
  ASSERT_NE(std::find(names.begin(), send, "Rect(0,0,320,200)"), send);
  EXPECT_EQ(reflector_->Pixel(45, 35), 0xff0000u);
  EXPECT_EQ(reflector_->BadSwaps(), 0);
  EXPECT_EQ(reflector_->Encodings().front(), 7);
}

TEST_F(UpdateCycleTest, AChangePaintedLaterArrivesAsItsBlocks) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  const int sends = calls_.Count("Send");
  Paint({100, 70, 10, 10}, 0x00ff00);
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  ASSERT_TRUE(calls_.WaitFor("Rect(64,64,64,64)"));
  EXPECT_EQ(reflector_->Pixel(105, 75), 0x00ff00u);
  EXPECT_EQ(reflector_->BadSwaps(), 0);
}

TEST_F(UpdateCycleTest, AReconnectAfterAnUnansweredUpdateReportsNoSecondStarted) {
  std::unique_ptr<HubPeer> first = StartSharing();
  ASSERT_TRUE(first);
  session_->OnUpdateComplete(0);
  ASSERT_TRUE(timers_.WaitFor(7000));
  ASSERT_TRUE(timers_.Fire(7000));
  ASSERT_TRUE(log_.WaitFor("Update request timed out. Reconnect"));
  std::unique_ptr<HubPeer> second = Accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(calls_.WaitFor("NewClientSlot", 2));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(events_->log.Count("STARTED"), 1);
}

// Over a slow, lossy path an update takes longer to leave than the time-out
// gives the hub to ask again. While its bytes keep leaving the connection
// stays; once nothing more has left for a whole time-out it is remade.
TEST_F(UpdateCycleTest, AnUpdateStillLeavingOverASlowPathKeepsTheConnection) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  Drain();
  const auto hub = std::dynamic_pointer_cast<ProxyConnection>(reflector_->LastParticipant());
  ASSERT_TRUE(hub);
  // An update of 2000 bytes queued: 7 s for the hub to ask again.
  session_->OnUpdateComplete(2000);
  ASSERT_TRUE(timers_.WaitFor(7000));
  // Within those 7 s only half of it leaves.
  const std::string first(1000, 'a'), second(1000, 'b');
  hub->Send(first.data(), first.size(), nullptr);
  ASSERT_EQ(first, peer->Read(first.size()));
  ASSERT_TRUE(testsupport::Eventually([&] { return hub->BytesSent() >= first.size(); }));
  ASSERT_TRUE(timers_.Fire(7000));
  ASSERT_TRUE(log_.WaitFor("Update request timed out while the update is still being sent. Waiting 7 seconds more"));
  ASSERT_TRUE(timers_.WaitFor(7000));
  EXPECT_FALSE(log_.Contains("Update request timed out. Reconnect"));
  // The rest leaves in the next 7 s: still alive.
  hub->Send(second.data(), second.size(), nullptr);
  ASSERT_EQ(second, peer->Read(second.size()));
  ASSERT_TRUE(testsupport::Eventually([&] { return hub->BytesSent() >= first.size() + second.size(); }));
  ASSERT_TRUE(timers_.Fire(7000));
  ASSERT_TRUE(timers_.WaitFor(7000));
  Drain();
  EXPECT_FALSE(log_.Contains("Update request timed out. Reconnect"));
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  // Then nothing leaves and the hub does not ask: the connection is remade.
  ASSERT_TRUE(timers_.Fire(7000));
  ASSERT_TRUE(log_.WaitFor("Update request timed out. Reconnect"));
  std::unique_ptr<HubPeer> remade = Accept();
  ASSERT_TRUE(remade);
  Drain();
  EXPECT_EQ(events_->log.Count("STARTED"), 1);
}

// A hub that takes the handshake and then falls silent (it never starts its
// RFB side, never asks for a picture) gets as long as it has to ask again
// after an update; then its connection is remade, as for any silent hub.
TEST_F(UpdateCycleTest, AHubThatNeverAsksForAPictureAfterItsAcceptanceIsReconnected) {
  std::unique_ptr<HubPeer> silent = StartSharing();
  ASSERT_TRUE(silent);
  Drain();
  ASSERT_TRUE(timers_.WaitFor(35000));
  EXPECT_FALSE(log_.Contains("Reconnect"));
  ASSERT_TRUE(timers_.Fire(35000));
  ASSERT_TRUE(log_.WaitFor("The hub asked for no picture within 35 seconds of the share's start. Reconnect"));
  EXPECT_TRUE(silent->WaitForClose());
  std::unique_ptr<HubPeer> remade = Accept();
  ASSERT_TRUE(remade);
  ASSERT_TRUE(calls_.WaitFor("NewClientSlot", 2));
  Drain();
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(events_->log.Count("STARTED"), 1);
  // The remade connection is watched the same way.
  ASSERT_TRUE(timers_.WaitFor(35000));
}

// A hub that asks is no silent hub: its request replaces the watch.
TEST_F(UpdateCycleTest, AHubThatAsksForItsFirstPictureKeepsItsConnection) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  Drain();
  ASSERT_TRUE(timers_.WaitFor(35000));
  session_->OnUpdateRequest();
  ASSERT_TRUE(timers_.WaitFor(10000));
  ASSERT_TRUE(timers_.WaitForNone(35000));
  EXPECT_FALSE(timers_.Fire(35000));
  Drain();
  EXPECT_FALSE(log_.Contains("Reconnect"));
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
}

TEST_F(UpdateCycleTest, ANewRequestBeforeTheTimeOutKeepsTheConnection) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->OnUpdateComplete(1000000);
  ASSERT_TRUE(timers_.WaitFor(35000));
  session_->OnUpdateRequest();
  ASSERT_TRUE(timers_.WaitFor(10000));
  // The keep-alive replaced (cancelled) the time-out.
  ASSERT_TRUE(timers_.WaitForNone(35000));
  EXPECT_FALSE(timers_.Fire(35000));
  EXPECT_FALSE(log_.Contains("Update request timed out. Reconnect"));
  EXPECT_TRUE(log_.Contains("UpdateComplete bytes_to_send: (1000000) start Update Request Timer with (35) seconds timeout"));
}

TEST_F(UpdateCycleTest, ARequestWithNoChangeForTenSecondsGetsThePointerAndOnePixel) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  // The next grab waits until released: a request is pending, no capture.
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  session_->OnUpdateRequest();
  ASSERT_TRUE(timers_.WaitFor(10000));
  const std::size_t mark = calls_.Names().size();
  const int sends = calls_.Count("Send");
  ASSERT_TRUE(timers_.Fire(10000));
  ASSERT_TRUE(log_.WaitFor("SendKeepAlive. No new updates for 10 sec. Force update."));
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  const std::vector<std::string> after = After(mark);
  ASSERT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
  EXPECT_EQ(after[0], "Rect(0,0,1,1)");
  EXPECT_EQ(after[1].rfind("CursorPos(", 0), 0u);
  EXPECT_EQ(after[2], "Send");
}

TEST_F(UpdateCycleTest, ACursorMoveBetweenGrabsGoesOutOnTheNextHundredMillisecondCheck) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  capture_->HoldWaits(true);
  // A check is armed while a request waits between grabs; whatever the
  // cycle saw of the pointer before, the check now finds it moved. A grab
  // still under way could take the new position with it and leave the
  // check nothing to send: the pointer moves once the capture is parked.
  ASSERT_TRUE(timers_.WaitFor(100));
  ASSERT_TRUE(capture_->WaitUntilParked());
  Drain();
  WarpPointer(77, 55);
  const int sends = calls_.Count("Send");
  ASSERT_TRUE(timers_.Fire(100));
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  EXPECT_GE(calls_.Count("CursorPos(77,55)"), 1);
}

TEST_F(UpdateCycleTest, AnUpdateGoesOutFromTheThreadThatGrabbedItWhenNoControlStepIsInTheWay) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  // Parked between grabs with nothing else queued: the next grab finds the
  // control side idle.
  capture_->HoldWaits(true);
  ASSERT_TRUE(capture_->WaitUntilParked());
  DrainToIdle();
  const int sends = calls_.Count("Send");
  Paint({0, 0, 40, 40}, 0xff00ff);
  capture_->HoldWaits(false);
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  const std::vector<bool> byGrabber = reflector_->SentByGrabber();
  ASSERT_GT(byGrabber.size(), static_cast<std::size_t>(sends));
  EXPECT_TRUE(byGrabber[static_cast<std::size_t>(sends)]);
}

TEST_F(UpdateCycleTest, AViewersRequestIsHandledOnTheReceivingThreadWhenNoControlStepIsInTheWay) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  std::shared_ptr<sessiontest::RecordingSlot> slot = reflector_->LastSlot();
  ASSERT_TRUE(slot);
  const std::size_t before = slot->Data().size();
  const std::string request("\x03\x01\x00\x00\x00\x00\x00\x10\x00\x10", 10);
  peer->Write(request);
  ASSERT_TRUE(testsupport::Eventually([&] { return slot->Data().size() >= before + request.size(); }));
  EXPECT_EQ(slot->Data().substr(before), request);
  // The I/O thread handed it to the reflector itself: no worker woke for it.
  EXPECT_EQ(slot->LastThread(), "IOThread");
}

TEST_F(UpdateCycleTest, ALocalViewersRequestIsHandledOnTheReceivingThreadWhenNoControlStepIsInTheWay) {
  std::unique_ptr<HubPeer> hub = StartSharing();
  ASSERT_TRUE(hub);
  std::shared_ptr<sessiontest::RecordingSlot> hubSlot = reflector_->LastSlot();
  const int fd = cycletest::ConnectLocalViewer(*session_);
  ASSERT_GE(fd, 0);
  HubPeer viewer(fd);
  ASSERT_TRUE(testsupport::Eventually([&] { return reflector_->LastSlot() != hubSlot; }));
  std::shared_ptr<sessiontest::RecordingSlot> slot = reflector_->LastSlot();
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  const std::string request("\x03\x01\x00\x00\x00\x00\x00\x10\x00\x10", 10);
  viewer.Write(request);
  ASSERT_TRUE(testsupport::Eventually([&] { return slot->Data().size() >= request.size(); }));
  EXPECT_EQ(slot->Data(), request);
  EXPECT_EQ(slot->LastThread(), "IOThread");
}

// The thread each matching line was written on.
class ThreadOfLines : public norv::log::LogEventHandler {
 public:
  explicit ThreadOfLines(std::string fragment)
      : LogEventHandler("thread-of-lines", norv::log::TRACE4, norv::log::ALL_CATEGORIES),
        fragment_(std::move(fragment)) {}
  void Write(const norv::log::LogRecord& record) override {
    if (record.text.find(fragment_) == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.push_back(plat::thread::CurrentName());
  }
  std::vector<std::string> Threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  const std::string fragment_;
  mutable std::mutex mutex_;
  std::vector<std::string> threads_;
};

TEST_F(UpdateCycleTest, AViewersRequestReportedByTheReflectorIsCountedOnTheThreadThatReadIt) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  std::shared_ptr<sessiontest::RecordingSlot> slot = reflector_->LastSlot();
  ASSERT_TRUE(slot);
  auto lines = std::make_shared<ThreadOfLines>("UpdateRequestReceived RequestType 1, client_id 7");
  log_.engine().AddHandler(lines);
  // As the reflector does: the request is reported from inside the call
  // that hands it the viewer's bytes.
  slot->SetOnData([this] {
    if (std::shared_ptr<ICallbackHandler> handler = reflector_->Handler()) {
      handler->UpdateRequested(1, 7, [](int, int, const void*) {});
    }
  });
  peer->Write(std::string("\x03\x01\x00\x00\x00\x00\x00\x10\x00\x10", 10));
  ASSERT_TRUE(testsupport::Eventually([&] { return !lines->Threads().empty(); }));
  // No worker woke for it.
  EXPECT_EQ(lines->Threads(), std::vector<std::string>{"IOThread"});
  log_.engine().RemoveHandler("thread-of-lines");
  slot->SetOnData(nullptr);
}

TEST_F(UpdateCycleTest, TheWaitAfterAGrabLeavesOutTheTimeItsUpdateTookOnTheGrabbingThread) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  // The next update takes 30 ms by the session's clock; the wait after its
  // grab parks again, so the last wait is that grab's.
  reflector_->OnNextSend([this] {
    nowMs_ += 30;
    capture_->HoldWaits(true);
  });
  const int sends = calls_.Count("Send");
  Paint({0, 0, 40, 40}, 0x00ff00);
  capture_->HoldWaits(false);
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  ASSERT_TRUE(capture_->WaitUntilParked());
  std::string wait;
  for (const std::string& name : calls_.Names()) {
    if (name.rfind("Wait(", 0) == 0) wait = name;
  }
  std::string delaying;
  for (const std::string& text : log_.Texts()) {
    if (text.rfind("Delaying poll-update of screen with ", 0) == 0) delaying = text;
  }
  ASSERT_FALSE(delaying.empty());
  const int full = std::stoi(delaying.substr(std::string("Delaying poll-update of screen with ").size()));
  ASSERT_GT(full, 30000);
  EXPECT_EQ(wait, "Wait(" + std::to_string(full - 30000) + ")");
}

TEST_F(UpdateCycleTest, ACursorPollRunsOnTheTimersThreadAndArmsTheNextFromThere) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  // This thread stands in for the timer's: a poll that finds the pointer
  // where it was reads it here and arms the next poll before returning.
  const int reads = CursorReadsOfThisThread();
  const int sends = calls_.Count("Send");
  const int made = timers_.Made();
  ASSERT_TRUE(timers_.Fire(100));
  EXPECT_EQ(CursorReadsOfThisThread(), reads + 1);
  EXPECT_EQ(timers_.Armed(100), 1u);
  EXPECT_EQ(calls_.Count("Send"), sends);
  // The fired timer itself is armed again: polls make no timers.
  ASSERT_TRUE(timers_.Fire(100));
  EXPECT_EQ(timers_.Armed(100), 1u);
  EXPECT_EQ(timers_.Made(), made);
  // A poll that finds it moved sends the pointer from here too.
  WarpPointer(31, 17);
  ASSERT_TRUE(timers_.Fire(100));
  EXPECT_EQ(CursorReadsOfThisThread(), reads + 3);
  EXPECT_EQ(calls_.Count("Send"), sends + 1);
  EXPECT_EQ(calls_.Count("CursorPos(31,17)"), 1);
}

TEST_F(UpdateCycleTest, ACursorPollLeavesTheTimersThreadWhileTheLimiterPausesUpdates) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  ASSERT_NO_FATAL_FAILURE(ParkBetweenGrabs());
  limiterSettings_.enabled = true;
  limiter_->OnRate(5000 * 1024);
  ASSERT_EQ(limiter_->SleepBeforeSend(), 5);
  WarpPointer(41, 23);
  const int reads = CursorReadsOfThisThread();
  ASSERT_TRUE(timers_.Fire(100));
  // The pause happens on a worker, never on the timer's thread.
  ASSERT_TRUE(calls_.WaitFor("CursorPos(41,23)"));
  ASSERT_TRUE(calls_.WaitFor("sleep(5)"));
  EXPECT_EQ(CursorReadsOfThisThread(), reads);
}

TEST_F(UpdateCycleTest, WhileSuspendedOnlyCursorPositionsReachTheReflector) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->SetSuspended(true);
  Drain();
  ASSERT_TRUE(events_->log.WaitFor("SUSPENDED"));
  const std::size_t mark = calls_.Names().size();
  const int sends = calls_.Count("Send");
  // The grab scheduled before the suspension may still carry pixels; the
  // ones after it carry none.
  Paint({10, 10, 50, 50}, 0x0000ff);
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 3));
  const std::vector<std::string> after = After(mark);
  const auto second = std::find(std::find(after.begin(), after.end(), "Send") + 1, after.end(), "Send");
  for (auto it = second; it != after.end(); ++it) {
    EXPECT_EQ(it->rfind("Rect(", 0), std::string::npos) << *it;
    EXPECT_NE(*it, "Swap");
  }
}

TEST_F(UpdateCycleTest, AnUnchangedScreenKeepsTheCycleGoingWithoutSends) {
  capture_->SkipWaits(true);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  // The reflector reports nothing more: only empty grabs can drive the cycle.
  reflector_->ReportSendDone(false);
  Drain();
  const int grabs = calls_.Count("CaptureFrame");
  ASSERT_TRUE(calls_.WaitFor("CaptureFrame", grabs + 5));
}

struct AreaFailureRow {
  const char* name;
  IDesktopCapture::update_area_status status;
  bool withGui;
  const char* guiCall;  // empty: none
  bool paused;
};

// Case names in test output, not byte dumps.
void PrintTo(const AreaFailureRow& row, std::ostream* out) { *out << row.name; }

class AreaFailureTest : public UpdateCycleTest, public testing::WithParamInterface<AreaFailureRow> {};

TEST_P(AreaFailureTest, PausesAndTellsTheGuiOrReinitialises) {
  const AreaFailureRow& row = GetParam();
  if (!row.withGui) events_->gui = nullptr;
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  const int resizes = calls_.Count("Resize(320x200)");
  capture_->BendNextUpdate(row.status);
  if (row.paused) {
    ASSERT_TRUE(log_.WaitFor("HandleUpdateAreaFailed"));
    Drain();
    EXPECT_TRUE(session_->IsPaused());
  } else {
    ASSERT_TRUE(calls_.WaitFor("Resize(320x200)", resizes + 1));
    EXPECT_FALSE(session_->IsPaused());
  }
  if (row.guiCall[0] != '\0') {
    EXPECT_TRUE(guiCalls_.WaitFor(row.guiCall));
  }
  EXPECT_EQ(guiCalls_.Names().size(), row.guiCall[0] != '\0' ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, AreaFailureTest,
    testing::Values(
        AreaFailureRow{"Minimised", IDesktopCapture::uas_app_minimized, true, "gui.OnSharedWindowMinimized", true},
        AreaFailureRow{"Closed", IDesktopCapture::uas_app_closed, true, "gui.OnSharedWindowClosed", true},
        AreaFailureRow{"Failed", IDesktopCapture::uas_failed, true, "gui.OnSharedWindowClosed", true},
        AreaFailureRow{"ClosedWithoutGui", IDesktopCapture::uas_app_closed, false, "", true},
        AreaFailureRow{"ScreenReopened", IDesktopCapture::uas_dc_changed, true, "", false}),
    [](const testing::TestParamInfo<AreaFailureRow>& info) { return std::string(info.param.name); });

// Pictures circulate between the capture and the reflector through share
// and resolution changes; ASan builds catch any double free or use after
// free of them.
TEST_F(UpdateCycleTest, AThousandCyclesWithShareAndResolutionChangesKeepEveryPictureOwned) {
  capture_->SkipWaits(true);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  int changes = 0;
  int areaChanges = 0;
  for (int target = 50; target <= 1000; target += 50) {
    // A moving square keeps some grabs non-empty.
    Paint({(target / 50) * 7 % 150, 20, 16, 16}, 0x100000u * (target / 50));
    switch (changes++ % 3) {
      case 0:
        session_->SetSharedArea(IGUI::SharedArea(1), 0);
        // Taken up before the whole screen comes back, which would otherwise
        // replace it unseen when the capture runs ahead of the control steps.
        ASSERT_TRUE(calls_.WaitFor("Resize(200x120)", ++areaChanges)) << target;
        break;
      case 1:
        session_->SetSharedArea(IGUI::SharedArea(0), 0);
        break;
      default:
        session_->OnDisplayChange(24, kWidth + 200, kHeight);
        break;
    }
    ASSERT_TRUE(calls_.WaitFor("CaptureFrame", target)) << target;
  }
  Drain();
  EXPECT_GE(calls_.Count("Resize(200x120)"), areaChanges);
  EXPECT_EQ(reflector_->BadSwaps(), 0);
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
}

TEST_F(UpdateCycleTest, PollIntervalIsClampedByThePowerSourceAndTimeCountsOnEachSide) {
  session_->SetPollInterval(10);
  EXPECT_EQ(session_->GetPollInterval(), 40000);
  session_->SetPollInterval(500000);
  EXPECT_EQ(session_->GetPollInterval(), 400000);
  onMains_ = false;
  // The source is read again once 30 seconds have passed.
  nowMs_ += 29999;
  session_->SetPollInterval(500000);
  EXPECT_EQ(session_->GetPollInterval(), 400000);
  nowMs_ += 1;
  session_->SetPollInterval(500000);
  EXPECT_EQ(session_->GetPollInterval(), 500000);

  const auto before = session_->GetPowerMilliseconds();
  nowMs_ += 4000;
  session_->SetPollInterval(100000);  // four seconds on battery
  onMains_ = true;
  nowMs_ += 120000;
  session_->SetPollInterval(100000);  // two minutes on mains
  // A clock that goes back counts nothing and stalls nothing.
  nowMs_ -= 60000;
  session_->SetPollInterval(100000);
  nowMs_ += 60000 + 1999;
  session_->SetPollInterval(100000);
  const auto after = session_->GetPowerMilliseconds();
  EXPECT_EQ(after.first - before.first, 120000 + 60000 + 1999);
  EXPECT_EQ(after.second - before.second, 4000);
}

// A shared window that closes pauses the session and has the GUI fall
// back to the primary monitor.
TEST_F(UpdateCycleTest, ASharedWindowThatClosesIsReported) {
  XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto window = other.Create({20, 20, 120, 80}, false);
  XSetWindowBackground(other.display(), window, 0x00aa00);
  ASSERT_TRUE(other.Map(window));
  other.Sync();
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  const int resizes = calls_.Count("Resize(119x79)");
  session_->SetSharedArea(IGUI::APPLICATION, window);
  ASSERT_TRUE(calls_.WaitFor("Resize(119x79)", resizes + 1));
  XDestroyWindow(other.display(), window);
  other.Sync();
  ASSERT_TRUE(guiCalls_.WaitFor("gui.OnSharedWindowClosed"));
  Drain();
  EXPECT_TRUE(session_->IsPaused());
}

// The shared monitor changes, then goes, on a screen that keeps its size:
// the display-change notice makes the share follow it, then report it lost.
TEST_F(UpdateCycleTest, ADisplayChangeMakesTheShareFollowItsMonitor) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->SetSharedArea(IGUI::SharedArea(1), 0);
  ASSERT_TRUE(calls_.WaitFor("Resize(200x120)"));
  ASSERT_TRUE(server_.SetMonitors({{"A", 0, 0, kWidth, kHeight, true}, {"B", kWidth, 0, 200, 80, false}}));
  session_->OnDisplayChange(24, kWidth + 200, kHeight);
  ASSERT_TRUE(calls_.WaitFor("Resize(200x80)"));
  EXPECT_TRUE(guiCalls_.Names().empty());
  ASSERT_TRUE(server_.SetMonitors({{"A", 0, 0, kWidth + 200, kHeight, true}}));
  session_->OnDisplayChange(24, kWidth + 200, kHeight);
  ASSERT_TRUE(guiCalls_.WaitFor("gui.OnSharedWindowClosed"));
  Drain();
  EXPECT_TRUE(session_->IsPaused());
}

// Cycles within one 30-second span read the power source once, and a
// paused cycle sets its interval once.
TEST_F(UpdateCycleTest, PausedCyclesSetTheirIntervalOnceAndReadThePowerSourceSeldom) {
  capture_->SkipWaits(true);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->Pause(true);
  ASSERT_TRUE(events_->log.WaitFor("SS_PAUSED"));
  Drain();
  const std::string line = "Setting poll-interval to";
  const int lines = log_.Count(line);
  const int grabs = calls_.Count("CaptureFrame");
  ASSERT_TRUE(calls_.WaitFor("CaptureFrame", grabs + 20));
  Drain();
  // Each cycle posts one grab; one more may be under way.
  EXPECT_LE(log_.Count(line) - lines, calls_.Count("CaptureFrame") - grabs + 1);
  EXPECT_EQ(powerReads_.load(), 1);
}

// A tunnel that is a plain connection to the hub: the route is the tunnel's
// as far as the session can tell.
class PlainTunnel : public IConnector {
 public:
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
               const std::string& local) override {
    transport::Transport::Instance()->GetTCPConnector()->Connect(handler, remote, local);
  }
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
               const ACE_INET_Addr& local) override {
    transport::Transport::Instance()->GetTCPConnector()->Connect(handler, remote, local);
  }
};

TEST_F(UpdateCycleTest, ThroughTheTunnelUpdatesAreWrittenInTheTunnelsBufferSize) {
  session_->Shutdown();
  VNCServerOptions options = Options();
  // Neither a direct route nor a proxy: the tunnel carries the hub.
  options.network.connector = [](bool) -> IConnector* { return nullptr; };
  options.network.prepareBosh = [] {};
  options.network.boshConnector = [](int, const transport::BoshDestination&, const transport::BoshProxySettings*) {
    return std::make_shared<PlainTunnel>();
  };
  session_ = VNCServerImpl::Create(options);
  session_->SetEvents(events_);
  session_->Run();
  const long kept = http_client::BOSH_OUT_BUF_SIZE();
  http_client::BOSH_OUT_BUF_SIZE() = 12;
  HubParameters params = Params();
  params.bosh_hubhost = "127.0.0.1";
  params.bosh_hubport = "1";
  session_->SetHubConnectionInfo(params);
  std::unique_ptr<HubPeer> peer = Accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(events_->log.WaitFor("STARTED"));
  http_client::BOSH_OUT_BUF_SIZE() = kept;
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting  through BOSH"));
  EXPECT_GE(calls_.Count("SendBuffer(12288)"), 1);
}

TEST_F(UpdateCycleTest, TheSummaryCountsWholeSecondsOnEachSide) {
  nowMs_ += 121999;
  session_->SetPollInterval(400000);
  session_->LogStatisticsSummary();
  const auto power = session_->GetPowerMilliseconds();
  const std::string expected = "Power summary: " + std::to_string(power.first / 1000) + " seconds on power and " +
                               std::to_string(power.second / 1000) + " seconds on battery";
  EXPECT_TRUE(log_.Contains(expected)) << expected;
  EXPECT_EQ(power.first / 1000, 121);
  EXPECT_EQ(log_.Count("Statistics item '"), 12);
}

TEST_F(UpdateCycleTest, BlockSizesAreClampedOnTheCaptureSequencer) {
  for (int size : {0, 1000, -5}) session_->PostBlockSize(size);
  ASSERT_TRUE(calls_.WaitFor("SetBlockSize(1)", 2));
  ASSERT_TRUE(calls_.WaitFor("SetBlockSize(512)"));
  EXPECT_TRUE(log_.Contains("SetBlockSize 512", norv::log::INFO));
}

TEST_F(UpdateCycleTest, RatesChooseBlockSizesAndDumpOnlyClientsWithSamplesInOrder) {
  std::shared_ptr<ICallbackHandler> handler;
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  handler = reflector_->Handler();
  ASSERT_TRUE(handler);
  const auto none = [](int, int, const void*) {};
  // Client 9 and 5 ask twice before any capture (one sample each); 2 once.
  for (int client : {9, 5, 2, 9, 5}) handler->UpdateRequested(1, client, none);
  Drain();
  for (int rate : {4, 5, 11, 12}) {
    session_->AfterQueuedWork([this, rate] { session_->OnRate(rate); });
  }
  ASSERT_TRUE(calls_.WaitFor("SetBlockSize(128)"));
  const std::vector<std::string> names = calls_.Names();
  std::vector<std::string> sizes;
  for (const std::string& n : names)
    if (n.rfind("SetBlockSize(", 0) == 0) sizes.push_back(n);
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(sizes.end() - 4, sizes.end()),
            (std::vector<std::string>{"SetBlockSize(32)", "SetBlockSize(64)", "SetBlockSize(64)", "SetBlockSize(128)"}));
  // Only the first dump has samples; 5 comes before 9 and 2 has none.
  const std::vector<std::string> texts = log_.Texts();
  std::vector<std::string> dumped;
  for (const std::string& t : texts)
    if (t.rfind("statistics for client ", 0) == 0) dumped.push_back(t.substr(0, 23));
  EXPECT_EQ(dumped, (std::vector<std::string>{"statistics for client 5", "statistics for client 9"}));
}

TEST_F(UpdateCycleTest, TheLimiterSleepsBeforeUpdatesOnlyWhenEnabled) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  limiter_->OnRate(5000 * 1024);  // disabled: no effect
  // Counted before the paint: its update may go out before Paint returns.
  const int sends = calls_.Count("Send");
  Paint({0, 0, 30, 30}, 0x00ffff);
  ASSERT_TRUE(calls_.WaitFor("Send", sends + 1));
  EXPECT_EQ(calls_.Count("sleep(5)"), 0);

  limiterSettings_.enabled = true;
  limiter_->OnRate(5000 * 1024);
  ASSERT_EQ(limiter_->SleepBeforeSend(), 5);
  Paint({0, 0, 60, 60}, 0xffff00);
  ASSERT_TRUE(calls_.WaitFor("sleep(5)"));
}

TEST_F(UpdateCycleTest, StopEndsTheCycleAndLogsNoSlotStatisticsForAForeignSlot) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
  EXPECT_TRUE(log_.Contains("dynamic_cast<ReflectorSlot *>: not a reflector slot"));
  EXPECT_FALSE(log_.Contains("End of Session Network"));
}

}  // namespace
}  // namespace cycletest
