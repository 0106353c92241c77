// Calls placed through the engine on the real SIP stack against sipp, with
// the recording media double: hanging up, the peer hanging up, a refusal,
// the one re-dial through the transport library after 503 or 408, and a
// hang-up at each stage before the answer followed at once by the next call.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"
#include "support/BoundedWait.h"
#include "support/EngineCallSupport.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/RecordingRtpSession.h"
#include "support/SippPeer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "transport/GetClientTransport.h"
#include "voip/CallInfo.h"
#include "voip/SipSessionImpl.h"
#include "voip/SipSessionImplStun.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using norv::SsVoip;
using norv::impl::VoipEngine;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineSettings;
using testsupport::Eventually;
using testsupport::SippPeer;

const std::string kScenarios = NORV_SIPP_SCENARIOS;

using Engine = testsupport::ListenerlessEngine;

class EngineCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    VoipEngineConfig::Instance().Update(testsupport::UseLoopbackCallSettings);
    media_->SetCodecs(testsupport::CallCodecs());
    testsupport::RecordingRtpEngine::Install(media_);
    NewEngine();
  }
  // A new engine whose reports the test collects, as the audio controller
  // makes one per call.
  void NewEngine() {
    engine_ = std::make_shared<Engine>();
    engine_->Init();
    engine_->SetHangupCallback([this](int code, const std::string& reason, SsVoip::CallStates state) {
      std::ostringstream text;
      text << code << " " << reason << " " << state;
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back(text.str());
    });
  }
  void TearDown() override {
    engine_->Shutdown();
    EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_.reset();
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
    EXPECT_TRUE(Eventually([] { return norv::impl::SipImpl::SipSessionImpl::InstanceCount() == 0; }));
  }

  SsVoip::call_params Params(const SippPeer& sipp) {
    SsVoip::call_params params;
    params.sip_uri = sipp.Target();
    params.headers = {{"X-norv-room-access-key", "s3cret-key"}, {"X-norv-display-name", "Ann"}};
    return params;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // Waits for the count-th report and answers it.
  std::string Report(size_t count = 1) {
    if (!Eventually([&] { return Reports().size() >= count; })) return "no report";
    return Reports()[count - 1];
  }
  bool Connected() { return engine_->GetCallState() == SsVoip::CONNECTED; }
  static int InvitesIn(const std::string& messages) {
    int count = 0;
    for (size_t at = messages.find("INVITE sip:"); at != std::string::npos; at = messages.find("INVITE sip:", at + 1)) {
      ++count;
    }
    return count;
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<Engine> engine_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Our hang-up says BYE and the end is reported with our code, once; the
// INVITE carries the extra headers in name order, the key in no log line.
TEST_F(EngineCallTest, OurHangupEndsTheCallWithOurCode) {
  SippPeer sipp(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  std::promise<norv::CallInfo::Values> pushed;
  engine_->SetCallInfoCallback([&pushed](const std::shared_ptr<norv::CallInfo>& info) {
    norv::CallInfo::Values values;
    info->CopyTo(values);
    if (values.count("CallTerminateCode") != 0) pushed.set_value(values);
  });
  engine_->Call(Params(sipp));
  // Active on the SIP side too, so our end goes as a BYE.
  ASSERT_TRUE(Eventually([&] {
    auto call = engine_->GetCallSession();
    return call && call->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE;
  })) << log_.Dump();
  EXPECT_TRUE(engine_->IsCallActive());
  engine_->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting CONNECTED", Report());
  EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  // The call's repeating quality tick was still armed.
  EXPECT_TRUE(log_.Contains("Clearing aborted timer", norv::log::WARN));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  const std::string messages = sipp.Messages();
  const size_t display = messages.find("X-norv-display-name: Ann\r\n");
  const size_t key = messages.find("X-norv-room-access-key: s3cret-key\r\n");
  ASSERT_NE(std::string::npos, display) << messages;
  EXPECT_LT(display, key);
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("Adding SIP header X-norv-room-access-key: ***", norv::log::TRACE1));
  norv::CallInfo::Values info;
  engine_->GetCallInfo()->CopyTo(info);
  EXPECT_EQ("TLS", info["SipTransport"]);
  EXPECT_EQ(sipp.Target(), info["SipUri"]);
  EXPECT_EQ("1004", info["CallTerminateCode"]);
  EXPECT_EQ(1u, Reports().size());
  // The call's last record goes to the audio controller as it ends.
  auto last = pushed.get_future();
  ASSERT_EQ(std::future_status::ready, last.wait_for(testsupport::kHangLimit));
  const norv::CallInfo::Values values = last.get();
  EXPECT_EQ("1004", values.at("CallTerminateCode"));
  EXPECT_EQ("0", values.at("CallDuration"));
  EXPECT_EQ(sipp.Target(), values.at("SipUri"));
}

// Once the wait for the hang-up returns, the end has been told: the audio
// controller lets go of the engine right after, and a report still queued
// for a gone engine is dropped.
TEST_F(EngineCallTest, TheEndIsToldBeforeTheWaitForTheHangupReturns) {
  SippPeer sipp(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  engine_->Call(Params(sipp));
  ASSERT_TRUE(Eventually([&] {
    auto call = engine_->GetCallSession();
    return call && call->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE;
  })) << log_.Dump();
  engine_->Hangup(0, std::string());
  ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  EXPECT_EQ(1u, Reports().size()) << log_.Dump();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// A shutdown right after our hang-up, before the peer's answer to the BYE:
// the end is still reported with our code, and the state the call had.
TEST_F(EngineCallTest, AShutdownAfterOurHangupReportsOurCode) {
  SippPeer sipp(kScenarios + "/answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  engine_->Call(Params(sipp));
  std::shared_ptr<norv::impl::SipSession> call;
  ASSERT_TRUE(Eventually([&] {
    call = engine_->GetCallSession();
    return call && call->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE;
  })) << log_.Dump();
  call->Hangup(1004, "Left the meeting");
  call->Shutdown();
  EXPECT_EQ("1004 Left the meeting CONNECTED", Report());
  EXPECT_TRUE(testsupport::FinishesInTime([call] { call->WaitForCallEnded(); }));
  EXPECT_EQ(1u, Reports().size());
}

TEST_F(EngineCallTest, ThePeersEndIsReportedOnce) {
  struct Row {
    const char* scenario;
    const char* report;
    // Only a call that connected pushes its last information.
    int pushes;
  };
  const Row rows[] = {
      {"peer_bye.xml", "200 Session Terminated CONNECTED", 1},
      // Not one of the statuses that re-dial.
      {"busy.xml", "486 Busy Here NOT_CONNECTED", 0},
  };
  auto pushes = std::make_shared<std::atomic<int>>(0);
  engine_->SetCallInfoCallback([pushes](const std::shared_ptr<norv::CallInfo>&) { ++*pushes; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    *pushes = 0;
    SippPeer sipp(kScenarios + "/" + row.scenario, false);
    ASSERT_TRUE(sipp.ready());
    engine_->Call(Params(sipp));
    EXPECT_EQ(row.report, Report());
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
    EXPECT_EQ(1, InvitesIn(sipp.Messages()));
    // The session has let go of the call: the next may be placed.
    ASSERT_TRUE(Eventually([&] { return !engine_->IsCallActive(); }));
    engine_->WaitForCallEnded();
    EXPECT_EQ(1u, Reports().size());
    // The wait drains the call's callback pipeline: whatever its end posted
    // there has run, and nothing posted later is left hanging in it.
    EXPECT_EQ(row.pushes, *pushes);
    engine_->GetCallSession()->PostCallbackTask([] { ADD_FAILURE() << "ran after the drain"; });
    EXPECT_TRUE(log_.Contains("No callback sequencer. Cannot post task!", norv::log::ERROR));
  }
  EXPECT_FALSE(log_.Contains("Will attempt to re-dial"));
}

// 503 or 408 to the first INVITE: the call is placed again through the
// transport library and connects; the first end is never reported.
TEST_F(EngineCallTest, AnEarlyRefusalIsRedialledThroughTheTransportLibrary) {
  struct Row {
    const char* status;
    // Over TCP the re-dial's SIP goes through the transport server, which
    // relays it to sipp; a UDP target keeps its own route.
    bool tcp;
  };
  const Row rows[] = {{"503 Service Unavailable", false}, {"408 Request Timeout", false},
                      {"503 Service Unavailable", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.status) + (row.tcp ? " tcp" : " udp"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.clear();
    }
    testsupport::FakeMuxServer server;
    server.SetRelay(true);
    VoipEngineConfig::Instance().Update([&server](VoipEngineSettings& f) {
      f.transport_server_address_ = "127.0.0.1";
      f.transport_server_port_ = server.port();
      f.transports_ = 1;
    });
    SippPeer sipp(dir_.Write("redial.xml", testsupport::sipp::RefuseThenAnswer(row.status)), row.tcp, {"-m", "2"});
    ASSERT_TRUE(sipp.ready());
    engine_->Call(Params(sipp));
    ASSERT_TRUE(log_.WaitFor("Will attempt to re-dial, using the Transport Library for SIP"));
    ASSERT_TRUE(Eventually([&] { return Connected(); })) << log_.Dump();
    EXPECT_EQ(2, InvitesIn(sipp.Messages()));
    EXPECT_TRUE(engine_->GetCallSession()->IsSipOverTransportLib());
    int relayed = 0;
    for (const auto& command : server.Commands()) {
      if (command.cmd != "mux_request") continue;
      const std::string request = command.text.substr(command.text.find("<mux_request"));
      relayed += testsupport::FakeMuxServer::Attribute(request, "port") == std::to_string(sipp.port());
    }
    EXPECT_EQ(row.tcp ? 1 : 0, relayed);
    norv::CallInfo::Values info;
    engine_->GetCallInfo()->CopyTo(info);
    EXPECT_EQ("MUX", info["SipTransport"]);
    EXPECT_TRUE(Reports().empty());
    engine_->Hangup(1004, "Left the meeting");
    EXPECT_EQ("1004 Left the meeting CONNECTED", Report());
    const int status = sipp.Wait();
    if (row.tcp) {
      // sipp counts the refused call as failed when the caller closes its
      // connection at once, as the first session's end does: the exchange
      // is checked on the trace instead, the BYE answered last.
      EXPECT_NE(-1, status);
      const std::string messages = sipp.Messages();
      EXPECT_LT(messages.rfind("BYE sip:"), messages.rfind("SIP/2.0 200 OK")) << messages;
    } else {
      EXPECT_EQ(0, status) << sipp.Messages();
    }
    EXPECT_EQ(1u, Reports().size());
    ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_.reset();
    ASSERT_TRUE(Eventually([] { return norv::impl::SipImpl::SipSessionImpl::InstanceCount() == 0; }));
    norv::transport::ResetClientTransport();
    NewEngine();
  }
}

// A peer that refuses with 503 and says to call again later than the SIP
// stack waits by itself (Retry-After of 32 s or more) is not called again at
// once the other way: the call reached the server, which is busy whichever
// way the call comes. Its refusal ends the call.
TEST_F(EngineCallTest, ARefusalThatSaysWhenToRetryIsNotRedialled) {
  testsupport::FakeMuxServer server;
  server.SetRelay(true);
  VoipEngineConfig::Instance().Update([&server](VoipEngineSettings& f) {
    f.transport_server_address_ = "127.0.0.1";
    f.transport_server_port_ = server.port();
    f.transports_ = 1;
  });
  SippPeer sipp(dir_.Write("later.xml", testsupport::sipp::RefuseThenAnswer("503 Service Unavailable", "Retry-After: 120")),
                false, {"-m", "2"});
  ASSERT_TRUE(sipp.ready());
  engine_->Call(Params(sipp));
  EXPECT_EQ("503 Service Unavailable NOT_CONNECTED", Report());
  EXPECT_FALSE(log_.Contains("Will attempt to re-dial"));
  EXPECT_TRUE(log_.Contains("The peer asked to be called again later; no re-dial", norv::log::NOTICE)) << log_.Dump();
  engine_->WaitForCallEnded();
  EXPECT_FALSE(Connected());
  EXPECT_EQ(1u, Reports().size());
  EXPECT_EQ(1, InvitesIn(sipp.Messages())) << sipp.Messages();
}

// Calls one after the other, each on an engine of its own as the audio
// controller makes them, leave no engine, stack, session or media behind.
TEST_F(EngineCallTest, CallsOneAfterTheOtherLeaveNothingBehind) {
  const int kCalls = 4;
  SippPeer sipp(kScenarios + "/answer.xml", false, {"-m", std::to_string(kCalls)});
  ASSERT_TRUE(sipp.ready());
  for (int call = 1; call <= kCalls; ++call) {
    SCOPED_TRACE(call);
    if (call > 1) NewEngine();
    engine_->Call(Params(sipp));
    ASSERT_TRUE(Eventually([&] {
      auto session = engine_->GetCallSession();
      return session && session->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE;
    })) << log_.Dump();
    engine_->Hangup(1004, "Left the meeting");
    ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_->Shutdown();
    engine_.reset();
  }
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  EXPECT_TRUE(Eventually([&] {
    return manager.Count(manager.num_engines_) == 0 && manager.Count(manager.num_sip_) == 0 &&
           manager.Count(manager.num_sip_sessions_) == 0 && manager.Count(manager.num_rtp_) == 0 &&
           manager.Count(manager.num_rtp_sessions_) == 0;
  })) << manager.Count(manager.num_engines_) << manager.Count(manager.num_sip_)
      << manager.Count(manager.num_sip_sessions_) << manager.Count(manager.num_rtp_)
      << manager.Count(manager.num_rtp_sessions_);
  NewEngine();
}

// A peer that stays but never answers our BYE: the hang-up's short bound
// ends the call with our code, not the stack's own time-out half a minute
// later, and the wait for its end returns.
TEST_F(EngineCallTest, APeerThatNeverAnswersTheByeStillLetsTheCallEnd) {
  SippPeer sipp(dir_.Write("mute.xml", testsupport::sipp::Scenario(
                                          "mute", "  <recv request=\"INVITE\"/>\n" + testsupport::sipp::kAnswerInvite +
                                                      "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n"
                                                      "  <pause milliseconds=\"120000\"/>\n")),
                false);
  ASSERT_TRUE(sipp.ready());
  engine_->Call(Params(sipp));
  ASSERT_TRUE(Eventually([&] {
    auto session = engine_->GetCallSession();
    return session && session->GetSessionState() == norv::impl::SipSession::NUA_ACTIVE;
  })) << log_.Dump();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { engine_->Hangup(1004, "Left the meeting"); }));
  EXPECT_EQ("1004 Left the meeting CONNECTED", Report());
  EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  EXPECT_NE(std::string::npos, sipp.Messages().find("BYE sip:"));
  EXPECT_TRUE(log_.Contains("leaving the call without it", norv::log::WARN)) << log_.Dump();
  EXPECT_FALSE(log_.Contains("event=nua_r_bye, status=408")) << log_.Dump();
}

// Without a transport server the re-dial cannot get the library: the first
// call's end is reported, once, and nothing more is sent.
TEST_F(EngineCallTest, ARedialWithoutTheTransportLibraryReportsTheFirstEnd) {
  SippPeer sipp(dir_.Write("refused.xml", testsupport::sipp::Scenario(
                                             "refused", "  <recv request=\"INVITE\"/>\n  <send>\n    <![CDATA[\n"
                                                        "      SIP/2.0 503 Service Unavailable\n      [last_Via:]\n"
                                                        "      [last_From:]\n      [last_To:];tag=[pid]r\n"
                                                        "      [last_Call-ID:]\n      [last_CSeq:]\n"
                                                        "      Content-Length: 0\n\n    ]]>\n  </send>\n"
                                                        "  <recv request=\"ACK\"/>\n")),
                false);
  ASSERT_TRUE(sipp.ready());
  engine_->Call(Params(sipp));
  EXPECT_EQ("503 Service Unavailable NOT_CONNECTED", Report());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("I was unable to enable the transport library. Aborting call!", norv::log::WARN));
  EXPECT_EQ(nullptr, engine_->GetCallSession());
  EXPECT_EQ(1, InvitesIn(sipp.Messages()));
  EXPECT_EQ(1u, Reports().size());
}

// The user hangs up at each stage before the peer answered and at once
// places the call again: the end of the first attempt is told once, with
// the user's code, and the next call connects.
class EngineCancelTest : public EngineCallTest {
 protected:
  // The call placed again at once on a fresh engine, as the audio
  // controller does after a hang-up, connects and ends with our BYE.
  void CallAgainAndConnect() {
    engine_->Shutdown();
    ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    const size_t told = Reports().size();
    NewEngine();
    SippPeer sipp(kScenarios + "/answer.xml", false);
    ASSERT_TRUE(sipp.ready());
    engine_->Call(Params(sipp));
    ASSERT_TRUE(Eventually([&] { return Connected(); })) << log_.Dump();
    engine_->Hangup(1004, "Left the meeting");
    EXPECT_EQ("1004 Left the meeting CONNECTED", Report(told + 1));
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  }
  void HangUp() {
    EXPECT_TRUE(testsupport::FinishesInTime([this] { engine_->Hangup(1004, "Left the meeting"); }));
    EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  }
};

// While the public addresses are still being asked of a STUN server that
// never answers: no INVITE ever leaves for the cancelled call, and its
// discoveries end with it, while the loop that owns them still runs.
TEST_F(EngineCancelTest, DuringTheStunDiscovery) {
  testsupport::UdpSocket stun;
  testsupport::UdpSocket target;
  VoipEngineConfig::Instance().Update(
      [&](VoipEngineSettings& f) { f.stun_servers_ = {"127.0.0.1:" + std::to_string(stun.port())}; });
  SsVoip::call_params params;
  params.sip_uri = "sip:room@127.0.0.1:" + std::to_string(target.port());
  engine_->Call(params);
  ASSERT_TRUE(stun.Receive().ok);
  HangUp();
  EXPECT_EQ(0u, Report().rfind("1004 Left the meeting ", 0)) << Report();
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.stun_servers_.clear(); });
  CallAgainAndConnect();
  EXPECT_EQ(2u, Reports().size());
  // The first engine, its stack and its discoveries are gone by now.
  const testsupport::UdpSocket::Datagram late = target.Receive(std::chrono::milliseconds(0));
  EXPECT_FALSE(late.ok) << late.bytes;
  EXPECT_TRUE(Eventually([] { return norv::impl::SipImpl::SipSessionImpl::Stun::LiveHandles() == 0; }))
      << norv::impl::SipImpl::SipSessionImpl::Stun::LiveHandles() << " STUN handles left";
  EXPECT_TRUE(Eventually([] { return norv::impl::SipImpl::SipSessionImpl::InstanceCount() <= 1; }));
  EXPECT_EQ(0, log_.Count("Cannot post task")) << log_.Dump();
}

// While the media path through the transport server is being opened: its
// late completion, after the hang-up, sends no INVITE.
TEST_F(EngineCancelTest, WhileTheMediaPathOpens) {
  testsupport::UdpSocket target;
  SsVoip::call_params params;
  params.sip_uri = "sip:room@127.0.0.1:" + std::to_string(target.port());
  params.rtp_over_mux = true;
  media_->SetRelay("127.0.0.1", 31000, 31001);
  engine_->Call(params);
  std::shared_ptr<testsupport::RecordingRtpSession> opening;
  ASSERT_TRUE(Eventually([&] {
    auto session = engine_->GetCallSession();
    opening = session ? std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())
                      : nullptr;
    return opening && opening->MuxPending();
  }));
  HangUp();
  EXPECT_EQ(0u, Report().rfind("1004 Left the meeting ", 0)) << Report();
  opening->CompleteMux(true);
  opening.reset();
  media_->SetRelay("", 0, 0);
  CallAgainAndConnect();
  EXPECT_EQ(2u, Reports().size());
  const testsupport::UdpSocket::Datagram late = target.Receive(std::chrono::milliseconds(0));
  EXPECT_FALSE(late.ok) << late.bytes;
}

// Before the peer sent anything back: no CANCEL may go before a provisional
// answer, so the call ends for the user at the hang-up's bound while its
// INVITE waits on for the peer; no CANCEL goes meanwhile.
TEST_F(EngineCancelTest, BeforeAnyProvisionalAnswer) {
  testsupport::UdpSocket silent;
  SsVoip::call_params params;
  params.sip_uri = "sip:room@127.0.0.1:" + std::to_string(silent.port());
  engine_->Call(params);
  const testsupport::UdpSocket::Datagram invite = silent.Receive();
  ASSERT_TRUE(invite.ok);
  ASSERT_EQ(0u, invite.bytes.rfind("INVITE sip:", 0)) << invite.bytes;
  HangUp();
  EXPECT_EQ("1004 Left the meeting CALLING", Report());
  // Its INVITE still waits for the silent peer, which the program's end does
  // not wait for beyond its bound.
  EXPECT_FALSE(norv::impl::SipImpl::WaitForLeftBehindStacks(0));
  CallAgainAndConnect();
  EXPECT_EQ(2u, Reports().size());
  for (testsupport::UdpSocket::Datagram sent = silent.Receive(std::chrono::milliseconds(0)); sent.ok;
       sent = silent.Receive(std::chrono::milliseconds(0))) {
    EXPECT_EQ(0u, sent.bytes.rfind("INVITE sip:", 0)) << sent.bytes;
  }
}

// The peer's first answer comes only after the hang-up has ended the call
// for the user, and the next call has been placed and ended meanwhile: its
// ringing is still cancelled, or its answer acknowledged and ended with a
// BYE, so that no leg is left ringing or connected at the far end.
TEST_F(EngineCancelTest, PeerAnswersOnlyAfterTheHangup) {
  for (const char* scenario : {"ring_late.xml", "answer_late.xml"}) {
    SCOPED_TRACE(scenario);
    const size_t before = Reports().size();
    SippPeer late(kScenarios + "/" + scenario, false, {"-d", "4000"});
    ASSERT_TRUE(late.ready());
    engine_->Call(Params(late));
    // The INVITE is queued for the SIP loop ahead of the hang-up.
    ASSERT_TRUE(log_.WaitFor("SendInvite: SDP setting")) << log_.Dump();
    HangUp();
    EXPECT_EQ("1004 Left the meeting CALLING", Report(before + 1));
    engine_->Shutdown();
    ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
    engine_.reset();
    // The INVITE left with the peer holds back no next engine: the manager
    // builds one only while none of these lives.
    VoipEngineMgr& manager = VoipEngineMgr::Instance();
    const std::pair<const char*, const VoipEngineMgr::Counter*> counters[] = {
        {"engines", &manager.num_engines_}, {"SIP stacks", &manager.num_sip_},
        {"SIP sessions", &manager.num_sip_sessions_}, {"media engines", &manager.num_rtp_},
        {"media sessions", &manager.num_rtp_sessions_}};
    for (const auto& [name, counter] : counters) {
      EXPECT_TRUE(Eventually([&] { return manager.Count(*counter) == 0; })) << name;
    }
    NewEngine();
    CallAgainAndConnect();
    // As the program's end waits for it.
    EXPECT_TRUE(norv::impl::SipImpl::WaitForLeftBehindStacks(50000));
    EXPECT_EQ(0, late.Wait()) << late.Messages();
    EXPECT_EQ(before + 2, Reports().size());
    log_.Clear();
    engine_->Shutdown();
    engine_->WaitForHangup();
    NewEngine();
  }
}

// A peer that stays silent: the INVITE left with it ends at the library's
// time-out half a minute later, with nothing of it left running and no
// CANCEL sent, since no provisional answer came.
TEST_F(EngineCancelTest, AnInviteLeftWithASilentPeerEndsAtTheTimeOut) {
  testsupport::UdpSocket silent;
  SsVoip::call_params params;
  params.sip_uri = "sip:room@127.0.0.1:" + std::to_string(silent.port());
  engine_->Call(params);
  ASSERT_TRUE(silent.Receive().ok);
  HangUp();
  EXPECT_EQ("1004 Left the meeting CALLING", Report());
  EXPECT_TRUE(norv::impl::SipImpl::WaitForLeftBehindStacks(50000));
  for (testsupport::UdpSocket::Datagram sent = silent.Receive(std::chrono::milliseconds(0)); sent.ok;
       sent = silent.Receive(std::chrono::milliseconds(0))) {
    EXPECT_EQ(0u, sent.bytes.rfind("INVITE sip:", 0)) << sent.bytes;
  }
  EXPECT_EQ(1u, Reports().size());
}

// While the peer rings: CANCEL, its 487 acknowledged.
TEST_F(EngineCancelTest, WhileThePeerRings) {
  SippPeer ringing(kScenarios + "/ring_cancel.xml", false);
  ASSERT_TRUE(ringing.ready());
  engine_->Call(Params(ringing));
  ASSERT_TRUE(log_.WaitFor("180 Ringing")) << log_.Dump();
  HangUp();
  EXPECT_EQ("1004 Left the meeting CALLING", Report());
  CallAgainAndConnect();
  EXPECT_EQ(0, ringing.Wait()) << ringing.Messages();
  EXPECT_EQ(2u, Reports().size());
}

// While the call to a TCP target, refused with 503, is placed again with its
// SIP through a transport server that accepts the connection and never
// speaks: the re-dial is ended, the peer sees no second INVITE.
TEST_F(EngineCancelTest, WhileTheRedialWaitsForTheTransportServer) {
  plat::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener.get(), 8));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length));
  VoipEngineConfig::Instance().Update([&](VoipEngineSettings& f) {
    f.transport_server_address_ = "127.0.0.1";
    f.transport_server_port_ = ntohs(address.sin_port);
    f.transports_ = 1;
  });
  SippPeer refusing(dir_.Write("refuse.xml", testsupport::sipp::RefuseThenAnswer("503 Service Unavailable")),
                    true);
  ASSERT_TRUE(refusing.ready());
  engine_->Call(Params(refusing));
  ASSERT_TRUE(log_.WaitFor("Will attempt to re-dial, using the Transport Library for SIP"));
  HangUp();
  EXPECT_EQ("1004 Left the meeting CALLING", Report());
  CallAgainAndConnect();
  EXPECT_EQ(1, InvitesIn(refusing.Messages()));
  EXPECT_EQ(2u, Reports().size());
  engine_->Shutdown();
  engine_.reset();
  norv::transport::ResetClientTransport();
  NewEngine();
}

}  // namespace

