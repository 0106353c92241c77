#pragma once
// A sharing session on its own thread pool (seven workers), with recording
// stand-ins for its reports, capture and reflector, held timers, and a hub
// stand-in on loopback reached through the real connection framework.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>

#include "SessionDoubles.h"
#include "app/HubParameters.h"
#include "net/IOThread.h"
#include "support/LogCapture.h"
#include "utilities/CByteStorage.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/VNCServerImpl.h"

namespace sessiontest {

// The session accepted the hub's handshake answer on the hub connection.
inline const std::string kHubEstablished = "Connection id = -1 established";

class SessionFixture : public testing::Test {
 protected:
  void SetUp() override {
    io_ = StartIOThread(IOThread::REACTOR);
    pool_.Start(7, 0, {});
    VNCServerOptions options;
    options.createCapture = [this] {
      capture_ = std::make_shared<FakeCapture>(calls_);
      return capture_;
    };
    options.createReflector = [this](const std::shared_ptr<IParticipantManager>&) { return reflector_; };
    options.pool = &pool_;
    options.network.timers = [this] { return timers_.Factory(); };
    Configure(options);
    session_ = VNCServerImpl::Create(options);
    session_->SetEvents(events_);
    session_->Run();
  }

  // What a test adds to the session's options before it is made.
  virtual void Configure(VNCServerOptions&) {}

  void TearDown() override {
    if (session_) session_->Shutdown();
    session_.reset();
    pool_.Stop();
    io_->Stop();
  }

  HubParameters Params(const std::string& appId = "APP") const {
    HubParameters p;
    p.hubhost = "127.0.0.1";
    p.hubport = std::to_string(hub_.Port());
    p.appid = appId;
    p.hostid = "HOST";
    return p;
  }

  // START, the hub's request and the given answer.
  std::unique_ptr<HubPeer> Connect(const std::string& answer) {
    session_->SetHubConnectionInfo(Params());
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    if (!peer) return nullptr;
    EXPECT_EQ(peer->Read(HubRequest("APP", "HOST").size()), HubRequest("APP", "HOST"));
    peer->Write(answer);
    return peer;
  }

  // A started session whose hub connection has sent RFB bytes, delivered to
  // its slot.
  std::unique_ptr<HubPeer> StartSharing() {
    const int started = events_->log.Count("STARTED");
    std::unique_ptr<HubPeer> peer = Connect(HubResponse(200, "OK"));
    EXPECT_TRUE(peer);
    if (!peer) return nullptr;
    EXPECT_TRUE(events_->log.WaitFor("STARTED", started + 1));
    EXPECT_TRUE(log_.Contains(kHubEstablished));
    const int delivered = calls_.Count("slot.OnData");
    peer->Write("RFB 003.008\n");
    EXPECT_TRUE(calls_.WaitFor("slot.OnData", delivered + 1));
    return peer;
  }

  // Returns when every control task posted before it has run.
  void Drain() {
    const int mark = ++marks_;
    session_->OnDisplayChange(32, mark, mark);
    const std::string line = "(" + std::to_string(mark) + ", " + std::to_string(mark) + ")";
    ASSERT_TRUE(log_.WaitFor(line)) << line;
  }

  testsupport::LogCapture log_;
  std::shared_ptr<IOThread> io_;
  ThreadPool pool_;
  HubStandIn hub_;
  HeldTimers timers_;
  Recorder calls_;
  std::shared_ptr<FakeCapture> capture_;
  std::shared_ptr<RecordingReflector> reflector_ = std::make_shared<RecordingReflector>(calls_);
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<VNCServerImpl> session_;
  int marks_ = 0;
};

}  // namespace sessiontest
