// The sharing session's states and reports, driven through its public
// operations and a hub stand-in on loopback.

#include "vnc_server/VNCServerImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SessionFixture.h"
#include "support/HangLimit.h"
#include "support/PrivateResolver.h"
#include "vnc_server/ProxyConnection.h"

namespace sessiontest {
namespace {

using Names = std::vector<std::string>;

class VNCServerImplTest : public SessionFixture {
 protected:
  // Remote control is granted only where input can be injected.
  void Configure(VNCServerOptions& options) override {
    options.openInput = [] { return std::make_unique<AcceptingInput>(); };
  }
  std::unique_ptr<HubPeer> ConnectToAFailedShare();
};

TEST_F(VNCServerImplTest, AcceptedHandshakeAndFirstCaptureReportStarted) {
  // At construction and again in Run.
  EXPECT_EQ(calls_.Count("capture.SetBlockSize(64)"), 2);
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
  EXPECT_EQ(session_->GetShareId(), "APP");
  EXPECT_EQ(session_->GetReconnectsLeft(), 3);
  EXPECT_EQ(calls_.Count("capture.InitializeSharedArrea(0)"), 1);
  EXPECT_EQ(calls_.Count("reflector.NewClientSlot"), 1);
  EXPECT_EQ(reflector_->Handler(), std::static_pointer_cast<ICallbackHandler>(session_));
  // The RFB bytes reach the hub connection's slot.
  ASSERT_TRUE(calls_.WaitFor("slot.OnData"));
  EXPECT_EQ(reflector_->Slot(0)->Data(), "RFB 003.008\n");
  EXPECT_TRUE(log_.Contains("Hub response: '200 OK'", norv::log::INFO));
}

// START for a hub whose name the resolver holds: a stop, or the session's
// end, does not wait for the look-up (whose late answer finds the hub
// connection gone).
TEST_F(VNCServerImplTest, AStopDoesNotWaitForTheHubNamesLookUp) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "stop.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  HubParameters parameters = Params();
  parameters.hubhost = name;
  session_->SetHubConnectionInfo(parameters);
  ASSERT_TRUE(dns.WaitForQueries(name));
  session_->Stop();
  const bool stopped = events_->log.WaitFor("STOPPED");
  dns.Set(name, testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  EXPECT_TRUE(stopped) << "the stop waited for the resolver";
  EXPECT_EQ(session_->GetState(), ProxyManager::kStopped);
}

TEST_F(VNCServerImplTest, TheSessionsEndDoesNotWaitForTheHubNamesLookUp) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "end.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  HubParameters parameters = Params();
  parameters.hubhost = name;
  session_->SetHubConnectionInfo(parameters);
  ASSERT_TRUE(dns.WaitForQueries(name));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread closer([&] {
    session_->Shutdown();
    ended.set_value();
  });
  const bool early = done.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  dns.Set(name, testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  closer.join();
  EXPECT_TRUE(early) << "the shutdown waited for the resolver";
}

TEST_F(VNCServerImplTest, StartWhileLiveRepliesInProgressAndLeavesTheSession) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->SetHubConnectionInfo(Params("OTHER"));
  // The answer is immediate, on the caller's thread.
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "IN_PROGRESS"}));
  Drain();
  EXPECT_EQ(session_->GetShareId(), "APP");
  EXPECT_EQ(session_->GetState(), ProxyManager::kSharing);
}

TEST_F(VNCServerImplTest, SuspendAndResumeActOnlyWhileSharing) {
  session_->SetSuspended(true);
  Drain();
  EXPECT_FALSE(session_->IsSuspended());
  EXPECT_TRUE(events_->log.Names().empty());

  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->SetSuspended(true);
  session_->SetSuspended(true);
  Drain();
  EXPECT_TRUE(session_->IsSuspended());
  session_->SetSuspended(false);
  session_->SetSuspended(false);
  Drain();
  EXPECT_FALSE(session_->IsSuspended());
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "SUSPENDED", "RESUMED"}));
}

TEST_F(VNCServerImplTest, StopEndsRemoteControlFirstAndReportsOnce) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->SetRemoteControl(true, "Bob");
  Drain();
  EXPECT_EQ(session_->GetRemoteController(), "Bob");

  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "RC_ENABLED(Bob)", "RC_DISABLED", "STOPPED"}));
  EXPECT_EQ(session_->GetRemoteController(), "");
  EXPECT_EQ(session_->GetShareId(), "");
  EXPECT_FALSE(session_->IsRemoteControlEnabled());
  EXPECT_EQ(session_->GetState(), ProxyManager::kStopped);
  EXPECT_TRUE(calls_.WaitFor("capture.Release"));
  EXPECT_TRUE(peer->WaitForClose());

  // A second stop reports nothing but still clears the flags.
  session_->Pause(true);
  Drain();
  EXPECT_TRUE(session_->IsPaused());
  session_->Stop();
  Drain();
  EXPECT_FALSE(session_->IsPaused());
  EXPECT_EQ(events_->log.Count("STOPPED"), 1);
}

TEST_F(VNCServerImplTest, StopBeforeAnyStartReportsStoppedOnce) {
  session_->Stop();
  session_->Stop();
  Drain();
  EXPECT_EQ(events_->log.Names(), Names{"STOPPED"});
}

TEST_F(VNCServerImplTest, StartAfterStopStartsAnewSession) {
  std::unique_ptr<HubPeer> first = StartSharing();
  ASSERT_TRUE(first);
  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
  std::unique_ptr<HubPeer> second = StartSharing();
  ASSERT_TRUE(second);
  EXPECT_EQ(events_->log.Names(), (Names{"STARTED", "STOPPED", "STARTED"}));
}

// The web UI's grant of remote control crosses a stop (the control bar's or
// the hub's): the session that ended never had it, and the next session does
// not inherit it either; its viewers get control only when granted anew.
TEST_F(VNCServerImplTest, RemoteControlGrantedAcrossAStopDoesNotReachTheNextSession) {
  struct Crossing {
    const char* name;
    bool grantedBefore;  // remote control was on when the stop came
    Names reports;       // after the first STARTED
  };
  const Crossing crossings[] = {
      {"grant behind the stop", false, {"STOPPED", "RC_ENABLED(Bob)", "RC_DISABLED", "STARTED"}},
      {"grant again behind the stop", true,
       {"RC_ENABLED(Ann)", "RC_DISABLED", "STOPPED", "RC_ENABLED(Bob)", "RC_DISABLED", "STARTED"}},
  };
  for (const Crossing& crossing : crossings) {
    SCOPED_TRACE(crossing.name);
    std::unique_ptr<HubPeer> first = StartSharing();
    ASSERT_TRUE(first);
    if (crossing.grantedBefore) session_->SetRemoteControl(true, "Ann");
    session_->Stop();
    session_->SetRemoteControl(true, "Bob");
    Drain();
    std::unique_ptr<HubPeer> second = StartSharing();
    ASSERT_TRUE(second);
    Names reports = events_->log.Names();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(crossing.reports, Names(reports.begin() + 1, reports.end()));
    EXPECT_FALSE(session_->IsRemoteControlEnabled());
    EXPECT_EQ(session_->GetRemoteController(), "");
    session_->Stop();
    ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
    Drain();
    events_->log.Clear();
  }
}

TEST_F(VNCServerImplTest, PauseAndResumeReportByWhoAsked) {
  session_->Pause(true);
  session_->Resume(true);
  session_->Pause(false);
  session_->Resume(false);
  Drain();
  EXPECT_EQ(events_->log.Names(), (Names{"SS_PAUSED", "SS_UNPAUSED", "PL_PAUSE_SS", "PL_UNPAUSE_SS", "RESUMED"}));
  EXPECT_FALSE(session_->IsPaused());
}

// The start a local viewer's open posts may run after the shutdown; the
// reflector must not get the session back.
TEST_F(VNCServerImplTest, AStartThatRunsAfterTheShutdownLeavesTheReflectorAlone) {
  session_->Shutdown();
  session_->StartSession();
  EXPECT_EQ(reflector_->Handler(), nullptr);
  EXPECT_EQ(calls_.Count("capture.InitializeSharedArrea(0)"), 0);
}

TEST_F(VNCServerImplTest, LateCommandsAfterShutdownAreDropped) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->Shutdown();
  // The clean-up drops the hub connection first, so its suspension finds
  // the session no longer sharing and reports nothing.
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  EXPECT_TRUE(log_.Contains("VNC Server Shut Down"));
  session_->SetSuspended(false);
  session_->Pause(true);
  session_->Stop();
  session_->SetHubConnectionInfo(Params());
  // Runs whatever is still queued, here on this thread.
  pool_.Stop();
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
  EXPECT_FALSE(session_->IsPaused());
  EXPECT_EQ(session_->GetState(), ProxyManager::kIdle);
}

TEST_F(VNCServerImplTest, DataFromAnOldHubConnectionIsDropped) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  auto old = std::make_shared<ProxyConnection>(session_, ProxyConnection::kHubId, HubNetwork());
  session_->OnConnectionData(std::make_shared<CByteStorage>("late\x01", 5), old);
  ASSERT_TRUE(log_.WaitFor("VNCServer::OnConnectionData late. from destroyed connection"));
  EXPECT_EQ(reflector_->Slot(0)->Data(), "RFB 003.008\n");

  session_->OnConnectionClosed(old);
  EXPECT_TRUE(log_.WaitFor("Old Connection to HUB closed. "));
  Drain();
  EXPECT_EQ(events_->log.Names(), Names{"STARTED"});
}

TEST_F(VNCServerImplTest, DataAfterStopClosesThatConnection) {
  session_->Stop();
  auto viewer = std::make_shared<ProxyConnection>(session_, 0, HubNetwork());
  session_->OnConnectionData(std::make_shared<CByteStorage>("x", 1), viewer);
  EXPECT_TRUE(log_.WaitFor("but state is stopped. Close the connection"));
}

// A hub that accepted a share whose shared area failed: sharing never
// starts. Null when the session did not get there.
std::unique_ptr<HubPeer> VNCServerImplTest::ConnectToAFailedShare() {
  // The capture is made at construction; its next answer is a failure.
  capture_->initResult = IDesktopCapture::uas_failed;
  std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK"));
  if (!peer || !log_.WaitFor("HandleUpdateAreaFailed uas_failed  move to Paused State and share primary monitor"))
    return nullptr;
  Drain();
  return peer;
}

TEST_F(VNCServerImplTest, SharedAreaFailureDoesNotStart) {
  std::unique_ptr<HubPeer> peer = ConnectToAFailedShare();
  ASSERT_TRUE(peer);
  EXPECT_EQ(session_->GetState(), ProxyManager::kAccepted);
  EXPECT_TRUE(session_->IsPaused());
  EXPECT_TRUE(events_->log.Names().empty());
}

// Until sharing starts the hub's bytes are held for the RFB side; a hub
// that keeps sending meanwhile is closed once they pass the limit.
TEST_F(VNCServerImplTest, AHubThatSendsPastTheHoldLimitBeforeSharingIsClosed) {
  std::unique_ptr<HubPeer> peer = ConnectToAFailedShare();
  ASSERT_TRUE(peer);
  ASSERT_EQ(session_->GetState(), ProxyManager::kAccepted);
  peer->Write(std::string(ProxyManager::kMaxHeldBytes, 'x'));
  peer->Write("y");
  EXPECT_TRUE(peer->WaitForClose());
  EXPECT_TRUE(log_.WaitFor("sent more than"));
}

// A local viewer stays connected across a stop. An update it finished
// writing after the stop still completes in the reflector: dropped, its slot
// would wait for that completion for good and send the viewer nothing more,
// also once sharing starts again.
TEST_F(VNCServerImplTest, AWriteFinishedAfterTheStopStillCompletesInTheReflector) {
  std::unique_ptr<HubPeer> peer = StartSharing();
  ASSERT_TRUE(peer);
  session_->Stop();
  ASSERT_TRUE(events_->log.WaitFor("STOPPED"));
  std::atomic<bool> completed{false};
  session_->OnUpdateSent([&completed] { completed = true; });
  Drain();
  EXPECT_TRUE(completed);
}

// The send function kept for a viewer's Idle messages goes with the
// viewer; kept, one would pile up for every viewer the session ever had.
TEST_F(VNCServerImplTest, ALeavingViewersSendFunctionIsLetGo) {
  auto probe = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = probe;
  session_->UpdateRequested(0, 7, [probe](int, int, const void*) {});
  probe.reset();
  Drain();
  ASSERT_FALSE(watch.expired());
  session_->RemoveClient(7);
  Drain();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace sessiontest
