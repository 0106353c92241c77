#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sofia-sip/auth_digest.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_log.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SteppedWallClock.h"
#include "log/Exception.h"
#include "platform/NetAddress.h"
#include "support/BoundedWait.h"
#include "support/ChildExit.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/KamailioProxy.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/ResourceLimits.h"
#include "support/RunProgram.h"
#include "support/SippPeer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "voip/CallInfo.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/Timestamp.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::SipImpl;
using norv::impl::SipSession;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineRtp;
using norv::impl::VoipEngineSettings;
using norv::impl::VoipEngineSip;
using norv::impl::Waiter;
using Session = norv::impl::SipImpl::SipSessionImpl;
using SessionError = norv::ExceptionBase<SipSession>;
using testsupport::Eventually;
using testsupport::kHangLimit;

const std::string kScenarios = NORV_SIPP_SCENARIOS;

std::vector<VoipEngineRtp::Codec> EngineCodecs() {
  return {{0, 9, "G722", 16000, 1}, {1, 0, "PCMU", 8000, 1}, {2, 8, "PCMA", 8000, 1},
          {3, 101, "telephone-event", 8000, 1}, {4, 120, "opus", 48000, 2}};
}

uint16_t FreePort(int type) {
  return static_cast<uint16_t>(type == SOCK_STREAM ? testsupport::FreeLoopbackPort()
                                                   : testsupport::FreeLoopbackUdpPort());
}

// sipp as the called party, one of this folder's scenarios.
class Sipp : public testsupport::SippPeer {
 public:
  Sipp(const std::string& scenario, bool tcp, const std::vector<std::string>& extra = {})
      : SippPeer(kScenarios + "/" + scenario, tcp, extra) {}
};

class SipCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
      f.stun_servers_.clear();
      f.codecs_.clear();
      f.sip_local_ip_addr_ = "127.0.0.1";
      // No challenge is answered unless a test gives its session a login.
      f.sip_auth_user_.clear();
    });
    media_->SetCodecs(EngineCodecs());
    testsupport::RecordingRtpEngine::Install(media_);
    sip_ = std::static_pointer_cast<SipImpl>(VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  void TearDown() override {
    if (sip_) {
      sip_->Shutdown();
      EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
      sip_.reset();
    }
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }

  std::shared_ptr<Session> Create(const std::string& hint) {
    auto session = std::static_pointer_cast<Session>(sip_->CreateSipSession(hint, false));
    session->SetHangupCallback([this](int code, const std::string& reason, norv::SsVoip::CallStates) {
      hangup_.set_value(std::to_string(code) + " " + reason);
    });
    return session;
  }
  std::string AwaitHangup() {
    auto done = hangup_.get_future();
    if (done.wait_for(kHangLimit) != std::future_status::ready) return "no hang-up";
    return done.get();
  }
  // Ends the call the way the session's shutdown does (a BYE when active).
  void EndCall(std::shared_ptr<Session>& session) {
    session->Shutdown();
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    session.reset();
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>(false);
  std::shared_ptr<SipImpl> sip_;
  std::promise<std::string> hangup_;
};

TEST(SipOfferTest, CodecListFollowsThePreferencesThenTheEngine) {
  struct Row {
    std::list<std::string> preferences;
    std::string payloads;
    std::string rtpmaps;
  };
  const Row rows[] = {
      {{"G722/8000", "PCMU/8000", "PCMA/8000", "telephone-event/8000"},
       "9 0 8 101",
       "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 "
       "telephone-event/8000\r\n"},
      {{"PCMA/8000", "opus/48000/2", "iLBC/8000"}, "8 120", "a=rtpmap:8 PCMA/8000\r\na=rtpmap:120 opus/48000/2\r\n"},
      // Exact names only.
      {{"pcmu/8000", "G722/16000"}, "", ""},
  };
  for (const Row& row : rows) {
    std::string payloads, rtpmaps;
    Session::MatchCodecs(row.preferences, EngineCodecs(), payloads, rtpmaps);
    EXPECT_EQ(row.payloads, payloads);
    EXPECT_EQ(row.rtpmaps, rtpmaps);
  }
}

TEST(SipOfferTest, MediaSectionLines) {
  struct Row {
    Session::OfferParts parts;
    std::string offer;
  };
  const Row rows[] = {
      {{"0 8", "a=rtpmap:0 PCMU/8000\r\n", false, "192.0.2.1", 20000, 20001, "192.0.2.9"},
       "c=IN IP4 192.0.2.1\r\nm=audio 20000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"
       "a=rtcp:20001 IN IP4 192.0.2.9\r\n"},
      // Every interface: no c= line and no address on a=rtcp.
      {{"0", "", true, "0.0.0.0", 20000, 20001, "0.0.0.0"},
       "m=audio 20000 RTP/AVP 0\r\na=recvonly\r\na=rtcp:20001\r\n"},
      // No RTCP port, nothing matched.
      {{"", "", false, "", 20000, 0, ""}, "m=audio 20000 RTP/AVP \r\na=sendrecv\r\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.offer, Session::ComposeOffer(row.parts));
}

TEST(SipOfferTest, BadTargetsAndHeadersAreRefused) {
  const std::map<std::string, std::string> fine{{"X-norv-display-name", "Ann \"B\" O'Neil"}};
  EXPECT_NO_THROW(Session::CheckCallInput("sip:room@127.0.0.1", fine));
  EXPECT_NO_THROW(Session::CheckCallInput("sips:room@example.test:5061;transport=tls", {}));
  EXPECT_NO_THROW(Session::CheckCallInput("sip:room;transport=tls@example.test;transport=tcp", {}));
  struct Row {
    std::string target;
    std::map<std::string, std::string> headers;
  };
  const Row rows[] = {
      {"tel:+123", {}},
      {"http://example.test/", {}},
      {"sip:room@127.0.0.1?Subject=x", {}},
      {"sip:room@127.0.0.1>;tag=x", {}},
      {"sip:room@127.0.0.1\r\nX-A: b", {}},
      // Readers could take either transport.
      {"sip:room@127.0.0.1;transport=udp;transport=tcp", {}},
      {"sips:room@127.0.0.1;TRANSPORT=tls;lr;transport=tls", {}},
      {"sip:room@127.0.0.1", {{"X-norv-display-name", "Ann\r\nX-Evil: 1"}}},
      {"sip:room@127.0.0.1", {{"X-A", std::string("a\0b", 3)}}},
      {"sip:room@127.0.0.1", {{"X-A", "tab\tbell\a"}}},
      {"sip:room@127.0.0.1", {{"X A", "v"}}},
      {"sip:room@127.0.0.1", {{"X-A:", "v"}}},
      {"sip:room@127.0.0.1", {{"", "v"}}},
  };
  for (const Row& row : rows) {
    EXPECT_THROW(Session::CheckCallInput(row.target, row.headers), SessionError) << row.target;
  }
}

TEST(SipOfferTest, TlsTargets) {
  const std::pair<const char*, bool> rows[] = {
      {"sips:room@example.test", true},
      {"SIPS:room@example.test", true},
      {"sip:room@example.test:5061;transport=tls", true},
      {"sip:room@example.test;Transport=TLS;lr", true},
      {"sip:room@example.test", false},
      {"sip:room@example.test;transport=tcp", false},
      {"sip:sips@example.test", false},
      {"", false},
  };
  for (const auto& [target, tls] : rows) EXPECT_EQ(tls, Session::IsTlsTarget(target)) << target;
}

// Only a session made for a TLS target listens for TLS; asked to call one
// anyway, it refuses at once instead of failing later in the library.
TEST_F(SipCallTest, ATlsCallNeedsASessionMadeForTls) {
  auto session = Create("sip:room@127.0.0.1");
  EXPECT_TRUE(log_.Contains("Binding to: sip:127.0.0.1:0", norv::log::DEBUG));
  EXPECT_FALSE(log_.Contains("sips:127.0.0.1:0"));
  EXPECT_THROW(session->Call("sips:room@127.0.0.1:5061", {}), SessionError);
  EXPECT_FALSE(session->IsInvitePending());
  session.reset();
  ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  session = Create("sips:room@127.0.0.1:5061");
  EXPECT_TRUE(log_.Contains("Binding to: sip:127.0.0.1:0 and sips:127.0.0.1:0", norv::log::DEBUG));
}

// A refused call sends nothing: not even the media starts.
TEST_F(SipCallTest, RefusedInputSendsNothing) {
  auto session = Create("sip:room@127.0.0.1");
  EXPECT_THROW(session->Call("sip:room@127.0.0.1", {{"X-A", "v\r\nX-B: w"}}), SessionError);
  EXPECT_TRUE(log_.Contains("Refusing the call: the header value of X-A holds a control character",
                            norv::log::ERROR));
  EXPECT_THROW(session->Call("sip:room@127.0.0.1?X-B=w", {}), SessionError);
  for (const std::string& call : media_->Calls()) EXPECT_EQ(std::string::npos, call.find("StartPlayback")) << call;
  EXPECT_FALSE(session->IsInvitePending());
}

TEST_F(SipCallTest, UnreadableTargetEndsWith1004) {
  auto session = Create("sip:room@127.0.0.1");
  session->Call("sip:room@[::1", {});
  EXPECT_EQ("1004 OnCallPhase1 failed", AwaitHangup());
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::SipSessionImpl::Operation::CreateTo: Invalid url: sip:room@[::1",
                            norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::SipSessionImpl::OnCallPhase1: Caught unexpected exception during "
                            "call initialization: Invalid url",
                            norv::log::ERROR));
  // No INVITE went out: the shutdown has nothing to wait for.
  EXPECT_TRUE(log_.WaitFor("SipSessionImpl::Shutdown: No need to wait for nua_r_shutdown. Will complete the shutdown now"))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("Cannot complete session shutdown"));
}

// The engine's shutdown asks the session to end while holding its own lock;
// the loop may be busy or ending then, so the request must not wait for it.
TEST_F(SipCallTest, ShutdownDoesNotWaitForTheEventLoop) {
  auto session = Create("sip:room@127.0.0.1");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  sip_->PostTaskAsync([released, &busy] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  const bool returned = testsupport::FinishesInTime([this] { sip_->Shutdown(); });
  release.set_value();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  session.reset();
}

class SipCallOverTest : public SipCallTest, public ::testing::WithParamInterface<bool> {};

// The offer, the headers, the local URI and a re-INVITE that only receives.
TEST_P(SipCallOverTest, InviteCarriesTheOfferAndHeaders) {
  Sipp sipp("ok_reinvite.xml", GetParam());
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  std::map<std::string, std::string> headers;
  for (int i = 1; i <= 7; ++i) headers["X-H" + std::to_string(i)] = "v" + std::to_string(i);
  session->Call(sipp.Target(), headers);
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  const auto rtp =
      media_->CallsOf(std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name());
  EXPECT_NE(rtp.end(), std::find(rtp.begin(), rtp.end(), "StartPlaybackAndMisc()"));
  EXPECT_NE(rtp.end(), std::find(rtp.begin(), rtp.end(), "StartReceive()"));
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::SipSessionImpl::OnCallPhase1: I will use RTP over UDP for the "
                            "initial invite.",
                            norv::log::NOTICE));
  const std::string ports[] = {std::to_string(session->GetRtpPort()), std::to_string(session->GetRtcpPort())};
  // The microphone goes: the offer only receives.
  session->GetRtpSession()->SetInputDevice(-9);
  session->RenegotiateSdp();
  EXPECT_TRUE(log_.Contains("Sending re-invite.", norv::log::DEBUG));
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); }));
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();

  const std::string messages = sipp.Messages();
  for (int i = 1; i <= 6; ++i) EXPECT_NE(std::string::npos, messages.find("X-H" + std::to_string(i) + ": v"));
  EXPECT_EQ(std::string::npos, messages.find("X-H7"));
  // The target's parameters stay inside the URI.
  EXPECT_NE(std::string::npos, messages.find("To: <" + sipp.Target() + ">")) << messages;
  // Where we listen, that the peer's requests in the dialog reach us.
  const std::regex contact(GetParam() ? R"(Contact: <sip:norv-voip@127\.0\.0\.1:\d+;transport=tcp>)"
                                      : R"(Contact: <sip:norv-voip@127\.0\.0\.1:\d+>)");
  EXPECT_TRUE(std::regex_search(messages, contact)) << messages;

  // An outside reader takes the offer, and its media section is ours.
  const std::string body = sipp.FirstInviteBody();
  auto* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, body.c_str(), static_cast<issize_t>(body.size()), 0);
  EXPECT_NE(nullptr, sdp_session(parser)) << sdp_parsing_error(parser) << "\n" << body;
  sdp_parser_free(parser);
  su_home_unref(home);
  const size_t media = body.find("m=audio ");
  ASSERT_NE(std::string::npos, media) << body;
  // The stack leaves the default direction (sendrecv) out.
  EXPECT_EQ("m=audio " + ports[0] + " RTP/AVP 9 0 8 101\r\n"
            "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=rtcp:" + ports[1] + " IN IP4 127.0.0.1\r\n",
            body.substr(media))
      << body;
}

INSTANTIATE_TEST_SUITE_P(Transports, SipCallOverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Udp"; });

// The peer's answer configures the media: codec, destination, then the
// starts, in that order.
TEST_F(SipCallTest, AnswerStartsTheMedia) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  auto info = std::make_shared<norv::CallInfo>();
  session->SetCallInfo(info, nullptr);
  std::promise<std::string> told;
  // The callback may ask the session back: it runs outside its lock.
  session->SetCallIdCallback([&told, &session](const std::string& id) { told.set_value(id + " " + session->GetCallId()); });
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  auto toldId = told.get_future();
  ASSERT_EQ(std::future_status::ready, toldId.wait_for(kHangLimit));
  const std::string callId = session->GetCallId();
  EXPECT_FALSE(callId.empty());
  EXPECT_EQ(callId + " " + callId, toldId.get());
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  std::vector<std::string> calls;
  for (const std::string& call : media_->CallsOf(rtp->Name())) {
    for (const char* name : {"SetCodec", "SetSendDestination", "StartSend", "StartReceive", "StartPlaybackAndMisc",
                             "StopSend", "FinishCallReport"}) {
      if (call.rfind(std::string(name) + "(", 0) == 0) calls.push_back(call);
    }
  }
  // The first StartPlaybackAndMisc is the call's own, before the INVITE.
  const std::vector<std::string> expected{"StartPlaybackAndMisc()", "StartReceive()", "StopSend()",
                                          "FinishCallReport(1)", "SetCodec(1)",
                                          "SetSendDestination(127.0.0.1, 6000, 6001)", "StartSend()",
                                          "StartReceive()", "StartPlaybackAndMisc()"};
  EXPECT_EQ(expected, calls);
  norv::CallInfo::Values values;
  info->CopyTo(values);
  EXPECT_EQ("0.1", values["Report-rev"]);
  EXPECT_EQ(callId, values["CallId"]);
  // Whole seconds, UTC: 2026-12-15T17:00:00.
  EXPECT_TRUE(std::regex_match(values["CallStart"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << values["CallStart"];
  ASSERT_TRUE(Eventually([&] {
    const auto all = media_->CallsOf(rtp->Name());
    return std::find(all.begin(), all.end(), "OnCallIsActive(" + callId + ")") != all.end();
  }));
  EXPECT_TRUE(log_.Contains("OnNuaRInvite: [Local] Invite: status= 200 OK tags are: ", norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("The call_state is now nua_callstate_ready", norv::log::TRACE1));
  EXPECT_EQ(1,
            log_.Count("Changing state from nua_callstate_init to nua_callstate_calling", norv::log::NOTICE));
  EXPECT_EQ(
      1, log_.Count("Changing state from nua_callstate_calling to nua_callstate_ready", norv::log::NOTICE));
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_NE(std::string::npos, sipp.Messages().find("Call-ID: " + callId));
}

// Another caller during the call is turned away with 486; the call goes on.
TEST_F(SipCallTest, AnotherCallersInviteIsRefused) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  // Where the session's SIP listens, from the Via of its INVITE.
  std::string port;  // copied out: the match points into a text that goes with the lambda
  ASSERT_TRUE(Eventually([&] {
    static const std::regex kVia("Via: SIP/2.0/UDP 127\\.0\\.0\\.1:(\\d+)");
    const std::string messages = sipp.Messages();
    std::smatch via;
    if (!std::regex_search(messages, via, kVia)) return false;
    port = via[1].str();
    return true;
  })) << sipp.Messages();
  const std::string agent = "127.0.0.1:" + port;
  testsupport::TempDir dir;
  const int status = testsupport::RunProgramWithin(
      {"sipp", agent, "-sf", kScenarios + "/other_invite.xml", "-i", "127.0.0.1", "-p",
       std::to_string(FreePort(SOCK_DGRAM)), "-m", "1", "-nostdin", "-timeout", "50s", "-timeout_error",
       "-trace_msg", "-message_file", dir.File("other.log")},
      kHangLimit);
  EXPECT_EQ(0, status) << testsupport::ReadFile(dir.File("other.log"));
  EXPECT_TRUE(log_.Contains("Ignoring incoming invite.", norv::log::WARN));
  EXPECT_TRUE(session->IsActive());
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// A media start that fails ends the call with 1005; the peer gets its BYE.
TEST_F(SipCallTest, FailedMediaStartEndsTheCallWith1005) {
  // The engine knows no iLBC: the codec choice fails at the first name.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.codecs_ = {"iLBC/8000", "PCMU/8000"}; });
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  EXPECT_EQ("1005 Failed to initialize media (mic/speaker?)", AwaitHangup());
  EXPECT_TRUE(log_.Contains("Caught exception while starting media:", norv::log::ERROR));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// The peer hangs up: the media stop with the call report written, and the
// end is reported once with the library's status.
TEST_F(SipCallTest, PeerHangupStopsTheMediaAndReportsTheEnd) {
  Sipp sipp("peer_bye.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  auto info = std::make_shared<norv::CallInfo>();
  session->SetCallInfo(info, nullptr);
  // Let go by the session once the call ends.
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  session->Call(sipp.Target(), {});
  EXPECT_EQ("200 Session Terminated", AwaitHangup());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("is closed (bye received)", norv::log::NOTICE));
  const auto calls = media_->CallsOf(rtp->Name());
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "FinishCallReport(0)"));
  norv::CallInfo::Values values;
  info->CopyTo(values);
  EXPECT_EQ("200", values["CallTerminateCode"]);
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
}

// The peer re-INVITEs with media elsewhere: the session answers, and the
// state event that follows restarts the media on the new address and codec.
TEST_F(SipCallTest, PeerReinviteRestartsTheMediaWithItsOffer) {
  Sipp sipp("peer_reinvite.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  // The answer's, the re-INVITE's offer, then its ACK without one.
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 3)) << log_.Dump();
  EXPECT_TRUE(log_.Contains("We got a re-invite.", norv::log::DEBUG));
  EXPECT_FALSE(log_.Contains("Ignoring incoming invite."));
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  std::vector<std::string> calls;
  for (const std::string& call : media_->CallsOf(rtp->Name())) {
    for (const char* name : {"SetCodec", "SetSendDestination", "StartSend", "StopSend", "FinishCallReport"}) {
      if (call.rfind(std::string(name) + "(", 0) == 0) calls.push_back(call);
    }
  }
  const std::vector<std::string> expected{
      "StopSend()", "FinishCallReport(1)", "SetCodec(1)", "SetSendDestination(127.0.0.1, 6000, 0)", "StartSend()",
      "StopSend()", "FinishCallReport(1)", "SetCodec(2)", "SetSendDestination(127.0.0.1, 7000, 7003)",
      "StartSend()", "StartSend()"};
  EXPECT_EQ(expected, calls);
  // The re-INVITE does not start the call again: its duration and its
  // quality samples count from the answer.
  std::vector<std::string> starts;
  for (const std::string& call : media_->CallsOf(rtp->Name())) {
    if (call.rfind("SetCallStartTime(", 0) == 0) starts.push_back(call);
  }
  ASSERT_EQ(3u, starts.size());
  EXPECT_EQ(starts.front(), starts.back());
  EXPECT_EQ(starts.front(), starts[1]);
  EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// What the media do after each connected state of a call: sending or not,
// and the destination set by it, if any.
struct MediaStep {
  bool sending;
  std::string destination;
  bool operator==(const MediaStep& other) const {
    return sending == other.sending && destination == other.destination;
  }
};

std::ostream& operator<<(std::ostream& out, const MediaStep& step) {
  return out << (step.sending ? "sending" : "silent") << " [" << step.destination << "]";
}

// Each connected state ends with the send codec's name in the log.
std::vector<MediaStep> MediaSteps(const std::vector<std::string>& calls) {
  std::vector<MediaStep> steps;
  MediaStep step{false, ""};
  for (const std::string& call : calls) {
    if (call == "StartSend()") step.sending = true;
    if (call == "StopSend()") step.sending = false;
    if (call.rfind("SetSendDestination(", 0) == 0) step.destination = call.substr(19, call.size() - 20);
    if (call == "GetSendCodecName()") {
      steps.push_back(step);
      step.destination.clear();
    }
  }
  return steps;
}

// The peer puts the call on hold by a re-INVITE, then resumes it with its
// media elsewhere: a held call sends nothing (and never to the null
// address, which is this host), and the resume sends again to the new
// address.
TEST_F(SipCallTest, APeersHoldAndResumeSteerOurSending) {
  namespace steps = testsupport::sipp;
  const std::string pcmu = "      m=audio 6000 RTP/AVP 0\n      a=rtpmap:0 PCMU/8000\n";
  const std::string resume = steps::SdpWith(3, "[local_ip]", "      m=audio 7000 RTP/AVP 0\n");
  struct Row {
    const char* name;
    std::string hold;
    std::string heldDestination;
  };
  const Row rows[] = {
      {"sendonly", steps::SdpWith(2, "[local_ip]", pcmu + "      a=sendonly\n"), "127.0.0.1, 6000, 0"},
      {"null address", steps::SdpWith(2, "0.0.0.0", pcmu), ""},
      {"inactive", steps::SdpWith(2, "[local_ip]", pcmu + "      a=inactive\n"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    testsupport::SippPeer sipp(
        dir.Write("hold.xml",
                  steps::Scenario("hold and resume",
                                  steps::kRecvInviteKeepParties +
                                      steps::AnswerInviteWith(steps::SdpWith(1, "[local_ip]", pcmu)) +
                                      "  <recv request=\"ACK\"/>\n" + steps::PeerReinvite(1, row.hold) +
                                      steps::PeerReinvite(2, resume) + steps::kAnswerBye)),
        false);
    ASSERT_TRUE(sipp.ready());
    hangup_ = {};
    auto session = Create(sipp.Target());
    session->Call(sipp.Target(), {});
    // The answer, then each re-INVITE's offer and its ACK.
    ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 5)) << log_.Dump();
    auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
    const std::vector<MediaStep> expected{{true, "127.0.0.1, 6000, 0"},
                                          {false, row.heldDestination},
                                          {false, ""},
                                          {true, "127.0.0.1, 7000, 0"},
                                          {true, ""}};
    EXPECT_EQ(expected, MediaSteps(media_->CallsOf(rtp->Name())));
    EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
    EndCall(session);
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
    log_.Clear();
  }
}

// A shutdown of an active call with no end reported before reports it once,
// as the shutdown's.
TEST_F(SipCallTest, ShutdownOfAnActiveCallReportsItsEnd) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == SipSession::NUA_ACTIVE; }));
  EXPECT_TRUE(log_.Contains("Callback called with event=nua_i_active"));
  const std::string rtp =
      std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name();
  session->Shutdown();
  EXPECT_NE(SipSession::NUA_ACTIVE, session->GetSessionState());
  EXPECT_EQ(norv::SsVoip::TERMINATED, session->GetCallState());
  // The media session is closed and let go by the shutdown itself.
  EXPECT_EQ(nullptr, session->GetRtpSession());
  EXPECT_TRUE(media_->WaitFor(rtp + ".Close()"));
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  // Returned only once the report queued for the engine was delivered.
  auto report = hangup_.get_future();
  ASSERT_EQ(std::future_status::ready, report.wait_for(std::chrono::seconds(0)));
  EXPECT_EQ("700 Shutdown was called.", report.get());
  EXPECT_EQ(SipSession::NUA_DEAD, session->GetSessionState());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  // The stages of the teardown, as support reads them in the log.
  const struct {
    const char* text;
    int level;
  } stages[] = {
      {"SipSessionImpl::Shutdown: Shutting down SIP session", norv::log::TRACE1},
      {"SipSessionImpl::Shutdown: Calling nua_shutdown", norv::log::TRACE1},
      {"SipSessionImpl::Shutdown: Cannot complete session shutdown. Waiting for nua_r_shutdown event.",
       norv::log::DEBUG},
      {"SipSessionImpl::Shutdown: Setting state_ to NUA_DEAD", norv::log::TRACE1},
      {"SipSessionImpl::Shutdown: Shutdown was called before a state change triggered the hangup callback!",
       norv::log::WARN},
      {"SipSessionImpl::Shutdown: Releasing done_waiter_", norv::log::DEBUG},
      {"SipSessionImpl::Shutdown: Removing session instance safeguarding. self_ is reset.", norv::log::TRACE1},
  };
  for (const auto& stage : stages) EXPECT_TRUE(log_.Contains(stage.text, stage.level)) << stage.text;
  EXPECT_FALSE(log_.Contains("No need to wait for nua_r_shutdown")) << "an INVITE went out";
  EXPECT_FALSE(log_.Contains("Reporting hangup using own error code")) << "no hang-up of ours";
  // A further shutdown only says so, and a further wait returns.
  session->Shutdown();
  EXPECT_TRUE(log_.Contains("Called after death! Session shutdown is already completed.", norv::log::TRACE1));
  EXPECT_EQ(SipSession::NUA_DEAD, session->GetSessionState());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  const auto calls = media_->CallsOf(rtp);
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "Close()"));
}

// A call given up while it still rings is over at once for whoever asks,
// though the library still cancels it with the peer.
TEST_F(SipCallTest, ACallShutDownWhileRingingIsTerminated) {
  Sipp sipp("ring_cancel.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Invite: status= 180")) << log_.Dump();
  EXPECT_EQ(norv::SsVoip::CALLING, session->GetCallState());
  EXPECT_TRUE(log_.Contains("SipSessionImpl::GetCallState: Call state is CALLING", norv::log::TRACE3));
  session->Shutdown();
  EXPECT_EQ(norv::SsVoip::TERMINATED, session->GetCallState());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(norv::SsVoip::TERMINATED, session->GetCallState());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// Our own hang-up silences the microphone at once: over a path that fell
// silent the BYE waits up to half a minute for its answer, and what the user
// says meanwhile must not reach the far end once the path is back.
TEST_F(SipCallTest, OurHangupStopsTheSendingBeforeTheByeIsAnswered) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == SipSession::NUA_ACTIVE; }));
  const std::string answered = "Call to " + sipp.Target() + " is closed (bye sent)";
  std::atomic<bool> stopped{false};
  std::atomic<bool> beforeTheAnswer{false};
  media_->Once("StopSend", [&] {
    beforeTheAnswer = !log_.Contains(answered);
    stopped = true;
  });
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(beforeTheAnswer);
  EXPECT_TRUE(log_.Contains(answered, norv::log::NOTICE));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// Our own hang-up of an answered call says BYE and, like a refused call,
// reports the end with our code or the peer's; once WaitForCallEnded returns the user agent is
// gone, so the next call's session can be made at once.
TEST_F(SipCallTest, WaitForCallEndedLetsTheNextSessionBeMade) {
  enum HangUp { kNot, kOnceActive, kOnceAnswered };
  struct Row {
    const char* scenario;
    HangUp hangUp;
    const char* report;
    // Written by the terminated state, which a refused INVITE never reaches.
    const char* terminateCode;
  };
  const Row rows[] = {
      {"answer.xml", kOnceActive, "1004 Left the meeting", "1004"},
      // Answered and acknowledged, the library's activation not yet told.
      {"answer.xml", kOnceAnswered, "1004 Left the meeting", "1004"},
      {"refuse_once.xml", kNot, "407 Proxy Authentication Required", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.scenario) + " " + std::to_string(row.hangUp));
    log_.Clear();
    hangup_ = std::promise<std::string>();
    Sipp sipp(row.scenario, false);
    ASSERT_TRUE(sipp.ready());
    auto session = Create(sipp.Target());
    auto info = std::make_shared<norv::CallInfo>();
    session->SetCallInfo(info, nullptr);
    std::atomic<bool> beforeActivation{false};
    if (row.hangUp == kOnceAnswered) {
      // The answer's media start runs on the event thread ahead of the
      // activation event.
      media_->Once("SetCodec", [&session, &beforeActivation] {
        beforeActivation = session->GetSessionState() == SipSession::NUA_INIT;
        session->Hangup(1004, "Left the meeting");
      });
    }
    session->Call(sipp.Target(), {});
    if (row.hangUp == kOnceActive) {
      ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == SipSession::NUA_ACTIVE; }));
      session->Hangup(1004, "Left the meeting");
    }
    EXPECT_EQ(row.report, AwaitHangup());
    EXPECT_EQ(row.hangUp == kOnceAnswered, beforeActivation.load());
    // The end came through the BYE's terminated state, not the teardown.
    norv::CallInfo::Values values;
    info->CopyTo(values);
    EXPECT_EQ(row.terminateCode, values["CallTerminateCode"]);
    const bool bye = row.hangUp != kNot;
    EXPECT_EQ(bye, log_.Contains("Hanging up connection to " + sipp.Target(), norv::log::NOTICE));
    EXPECT_EQ(bye, log_.Contains("Call to " + sipp.Target() + " is closed (bye sent)", norv::log::NOTICE));
    EXPECT_EQ(bye, log_.Contains("Reporting hangup using own error code 1004", norv::log::DEBUG));
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    EXPECT_EQ(SipSession::NUA_DEAD, session->GetSessionState());
    std::shared_ptr<SipSession> next;
    EXPECT_NO_THROW(next = sip_->CreateSipSession("sip:room@127.0.0.1", false));
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
    next.reset();
    session.reset();
    ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  }
}

std::atomic<int64_t> g_fake_now{0};
int64_t FakeNow() { return g_fake_now.load(); }

// The session's timers, armed through the test and fired by it.
class SipTimerTest : public SipCallTest {
 protected:
  struct Armed {
    uint32_t ms;
    bool repeat;
    std::shared_ptr<SipImpl::TimerData> data;
  };
  void SetUp() override {
    SipCallTest::SetUp();
    norv::Timestamp::SetClock(&FakeNow);
    Session::SetTimerMaker([this](std::function<void()> task, uint32_t ms, bool repeat) {
      auto data = std::make_shared<SipImpl::TimerData>();
      data->callback = std::move(task);
      std::lock_guard<std::mutex> lock(mutex_);
      armed_.push_back({ms, repeat, data});
      return data;
    });
  }
  void TearDown() override {
    Session::SetTimerMaker(nullptr);
    norv::Timestamp::SetClock(nullptr);
    SipCallTest::TearDown();
  }
  std::vector<Armed> ArmedTimers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
  }
  // As the SIP stack runs a timer's task: on its event thread.
  void Fire(const Armed& timer) {
    sip_->PostTask([&timer] {
      if (timer.data->callback) timer.data->callback();
    });
  }

  std::mutex mutex_;
  std::vector<Armed> armed_;
};

// Scheduled DTMF at 1, 2 and 3 intervals after activation, the repeating
// quality tick, the information pushed after more than 300 s, and all of
// them retired by the shutdown.
TEST_F(SipTimerTest, ActivationArmsDtmfAndTheQualityTick) {
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.dtmf_sequences_ = {"1", "23", "#"}; });
  g_fake_now = 1'000'000'000'000;
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  auto info = std::make_shared<norv::CallInfo>();
  std::mutex pushedMutex;
  std::vector<std::string> pushed;
  session->SetCallInfo(info, [&](const std::shared_ptr<norv::CallInfo>& record) {
    norv::CallInfo::Values values;
    record->CopyTo(values);
    std::lock_guard<std::mutex> lock(pushedMutex);
    pushed.push_back(values["CallDuration"]);
  });
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return ArmedTimers().size() == 4; })) << log_.Dump();
  const std::vector<Armed> timers = ArmedTimers();
  std::vector<std::string> shapes;
  for (const Armed& timer : timers) shapes.push_back(std::to_string(timer.ms) + (timer.repeat ? " every" : " once"));
  EXPECT_EQ((std::vector<std::string>{"1000 once", "2000 once", "3000 once", "2000 every"}), shapes);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: "));
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  auto callsNamed = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& call : media_->CallsOf(rtp->Name())) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  };
  for (int i = 0; i < 3; ++i) Fire(timers[i]);
  EXPECT_EQ((std::vector<std::string>{"DialDtmf(1)", "DialDtmf(23)", "DialDtmf(#)"}), callsNamed("DialDtmf("));

  const Armed& tick = timers[3];
  auto pushes = [&] {
    std::lock_guard<std::mutex> lock(pushedMutex);
    return pushed;
  };
  // Seconds since the start, the pushes expected after a tick then.
  const std::vector<std::pair<int64_t, std::vector<std::string>>> steps{
      {0, {}}, {300, {}}, {301, {"301"}}, {500, {"301"}}, {602, {"301", "602"}}};
  int ticks = 0;
  for (const auto& [seconds, expected] : steps) {
    g_fake_now = 1'000'000'000'000 + seconds * 1'000'000'000;
    Fire(tick);
    ++ticks;
    EXPECT_TRUE(Eventually([&] { return pushes() == expected; })) << "at " << seconds << " s";
  }
  EXPECT_EQ(static_cast<size_t>(ticks), callsNamed("ReportQuality(").size());
  // The shutdown retires every timer; none is armed again.
  EndCall(session);
  for (const Armed& timer : timers) EXPECT_FALSE(timer.data->callback);
  EXPECT_EQ(4u, ArmedTimers().size());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// A request of the agent goes out just before the shutdown begins: its
// answer is dropped, the agent's own end is not; the report is the
// shutdown's.
TEST_F(SipTimerTest, EventsDuringTheShutdownAreDropped) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  std::weak_ptr<Session> weak = session;
  // Activation arms the quality tick on the SIP loop; there the request and
  // then the shutdown are queued, in that order, before anything else runs.
  Session::SetTimerMaker([weak](std::function<void()>, uint32_t, bool repeat) {
    auto self = weak.lock();
    if (self && repeat) {
      nua_set_params(self->GetNua(), TAG_END());
      self->Shutdown();
    }
    return std::make_shared<SipImpl::TimerData>();
  });
  session->Call(sipp.Target(), {});
  EXPECT_EQ("700 Shutdown was called.", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  // Each event after the shutdown began is followed by its dismissal, but
  // the agent's end.
  const std::vector<std::string> texts = log_.Texts();
  std::vector<std::string> dropped;
  bool shutDown = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t at = texts[i].find("Callback called with event=");
    if (at == std::string::npos || texts[i].find(" DURING SHUTDOWN") == std::string::npos) continue;
    const std::string event = texts[i].substr(at + 27, texts[i].find(',', at) - at - 27);
    // The event thread's next word on it; other threads may log between.
    std::string next;
    for (size_t j = i + 1; j < texts.size() && next.empty(); ++j) {
      if (texts[j].rfind("norv::impl::SipImpl::SipSessionImpl::OnCallback: ", 0) == 0) next = texts[j];
    }
    if (event == "nua_r_shutdown") {
      shutDown = shutDown || next.find("has shut down [nua_r_shutdown]") != std::string::npos;
    } else if (next.find("Ignoring the event since I'm shutting down.") != std::string::npos) {
      dropped.push_back(event);
    }
  }
  EXPECT_TRUE(shutDown) << log_.Dump();
  EXPECT_EQ((std::vector<std::string>{"nua_r_set_params"}), dropped) << log_.Dump();
}

// A shutdown that comes while activation arms the call's timers: the quality
// tick armed then is retired as well, not left ticking for the ended call.
TEST_F(SipTimerTest, ATimerArmedAsTheShutdownBeginsIsRetired) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  std::weak_ptr<Session> weak = session;
  auto tick = std::make_shared<SipImpl::TimerData>();
  Session::SetTimerMaker([weak, tick](std::function<void()> task, uint32_t, bool repeat) {
    if (!repeat) return std::make_shared<SipImpl::TimerData>();
    tick->callback = std::move(task);
    if (auto self = weak.lock()) self->Shutdown();
    return tick;
  });
  session->Call(sipp.Target(), {});
  EXPECT_EQ("700 Shutdown was called.", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  bool armed = true;
  sip_->PostTask([&] { armed = static_cast<bool>(tick->callback); });  // the event thread's field
  EXPECT_FALSE(armed);
}

// Our re-INVITE crossed the peer's, which answers 491: the re-INVITE stays
// pending and goes again, as the Call-ID's owner's, after 2.1 to 4 s.
TEST_F(SipTimerTest, AReinviteMetWith491GoesAgainLater) {
  Sipp sipp("glare_reinvite.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  session->RenegotiateSdp();
  ASSERT_TRUE(log_.WaitFor("Invite: status= 491 Request Pending")) << log_.Dump();
  Armed retry{};
  ASSERT_TRUE(Eventually([&] {
    for (const Armed& timer : ArmedTimers()) {
      if (!timer.repeat) retry = timer;
    }
    return retry.data != nullptr;
  })) << log_.Dump();
  EXPECT_LE(2100u, retry.ms);
  EXPECT_GE(4000u, retry.ms);
  EXPECT_EQ(0u, retry.ms % 10);
  EXPECT_TRUE(session->IsInvitePending());
  Fire(retry);
  ASSERT_TRUE(log_.WaitFor("Invite: status= 200 OK", 2)) << log_.Dump();
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); }));
  EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// We hang up while our re-INVITE, met with 491, waits for its second try:
// the try that comes due while the BYE waits for its answer sends nothing.
TEST_F(SipTimerTest, AReinviteRetryThatComesDueAfterOurByeSendsNothing) {
  Sipp sipp("glare_then_bye.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  session->RenegotiateSdp();
  ASSERT_TRUE(log_.WaitFor("Invite: status= 491 Request Pending")) << log_.Dump();
  Armed retry{};
  ASSERT_TRUE(Eventually([&] {
    for (const Armed& timer : ArmedTimers()) {
      if (!timer.repeat && timer.ms >= 2100) retry = timer;
    }
    return retry.data != nullptr;
  })) << log_.Dump();
  session->Hangup(1004, "Left the meeting");
  ASSERT_TRUE(log_.WaitFor("Hanging up connection to")) << log_.Dump();
  Fire(retry);
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_FALSE(log_.Contains("SendCrossedReinviteAgain: Sending re-invite")) << log_.Dump();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// Our hang-up over a path that fell silent (the peer frozen with SIGSTOP):
// the BYE or the CANCEL is not answered, and the call ends at the hang-up's
// short bound, not at the library's time-out half a minute later, after
// which the next call's session can be made. So too while our re-INVITE
// waits for its answer. The end carries our code in the call information.
TEST_F(SipTimerTest, AHangupOverADeadPathEndsAtItsBoundNotAtTheTimeOut) {
  enum Stage { kRinging, kAnswered, kReinvitePending };
  struct Row {
    const char* name;
    const char* scenario;
    Stage stage;
    // The end is told at the hang-up itself, else at the bound.
    bool toldAtOnce;
  };
  const Row rows[] = {
      {"ringing", "ring_cancel.xml", kRinging, true},
      {"answered", "answer.xml", kAnswered, false},
      {"re-INVITE pending", "answer.xml", kReinvitePending, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hangup_ = std::promise<std::string>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      armed_.clear();
    }
    log_.Clear();
    Sipp sipp(row.scenario, false);
    ASSERT_TRUE(sipp.ready());
    auto session = Create(sipp.Target());
    auto info = std::make_shared<norv::CallInfo>();
    session->SetCallInfo(info, nullptr);
    session->Call(sipp.Target(), {});
    if (row.stage == kRinging) {
      ASSERT_TRUE(log_.WaitFor("Invite: status= 180")) << log_.Dump();
    } else {
      ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == SipSession::NUA_ACTIVE; }));
    }
    ASSERT_EQ(0, ::kill(sipp.pid(), SIGSTOP));
    if (row.stage == kReinvitePending) {
      session->RenegotiateSdp();
      ASSERT_TRUE(session->IsInvitePending());
    }
    const size_t armedBefore = ArmedTimers().size();
    session->Hangup(1004, "Left the meeting");
    EXPECT_EQ(norv::SsVoip::TERMINATED, session->GetCallState());
    // The bound, armed by the hang-up itself.
    Armed bound{};
    for (size_t i = armedBefore; i < ArmedTimers().size(); ++i) {
      const Armed timer = ArmedTimers()[i];
      if (!timer.repeat && timer.ms == Session::kHangupAnswerWaitMs) bound = timer;
    }
    ASSERT_NE(nullptr, bound.data) << log_.Dump();
    auto report = hangup_.get_future();
    if (row.toldAtOnce) {
      ASSERT_EQ(std::future_status::ready, report.wait_for(kHangLimit));
    }
    Fire(bound);
    ASSERT_EQ(std::future_status::ready, report.wait_for(kHangLimit));
    EXPECT_EQ("1004 Left the meeting", report.get());
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    EXPECT_EQ(SipSession::NUA_DEAD, session->GetSessionState());
    EXPECT_TRUE(log_.Contains("leaving the call without it", norv::log::WARN)) << log_.Dump();
    // Neither the BYE's nor the INVITE's own time-out came.
    EXPECT_FALSE(log_.Contains("status=408")) << log_.Dump();
    norv::CallInfo::Values values;
    info->CopyTo(values);
    EXPECT_EQ("1004", values["CallTerminateCode"]);
    std::shared_ptr<SipSession> next;
    EXPECT_NO_THROW(next = sip_->CreateSipSession("sip:room@127.0.0.1", false));
    next.reset();
    session.reset();
    ::kill(sipp.pid(), SIGCONT);
    ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  }
}

// A scenario step that takes the INVITE and keeps its headers for answers
// sent later, from another leg or after other steps.
const char kRecvInviteKeepingItsHeaders[] = R"xml(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" check_it="true" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" check_it="true" assign_to="to"/>
      <ereg regexp=".*" search_in="hdr" header="Call-ID:" check_it="true" assign_to="callid"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" check_it="true" assign_to="cseq"/>
    </action>
  </recv>
)xml";

// The peer answers just as we cancel the ringing call: its 200 crosses our
// CANCEL. The library acknowledges it; we say BYE at once, start no media
// (the user hung up), and the call ends with that BYE's answer.
TEST_F(SipTimerTest, AnAnswerThatCrossesOurCancelIsEndedWithAByeAndStartsNoMedia) {
  const std::string ok = "  <send><![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
                         "      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n      Content-Length: 0\n\n"
                         "    ]]>\n  </send>\n";
  // Sent from the INVITE's own headers, kept as it came.
  auto ofInvite = [](const std::string& status, const std::string& rest) {
    return "  <send><![CDATA[\n      SIP/2.0 " + status +
           "\n      Via: [$via]\n      From: [$from]\n      To: [$to];tag=leg\n      Call-ID: [$callid]\n"
           "      CSeq: [$cseq]\n" + rest + "\n    ]]>\n  </send>\n";
  };
  const std::string steps =
      kRecvInviteKeepingItsHeaders + ofInvite("180 Ringing", "      Content-Length: 0\n") +
      "  <recv request=\"CANCEL\"/>\n" + ok +
      ofInvite("200 OK", "      Contact: <sip:leg@[local_ip]:[local_port];transport=[transport]>\n"
                         "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
                             testsupport::sipp::Sdp(1)) +
      "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + ok +
      "  <Reference variables=\"via,from,to,callid,cseq\"/>\n";
  testsupport::TempDir dir;
  testsupport::SippPeer sipp(dir.Write("crossed.xml", testsupport::sipp::Scenario("crossed", steps)), false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Invite: status= 180")) << log_.Dump();
  const std::string rtp =
      std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name();
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  // The bound is never fired here: the BYE's answer ends the call.
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); })) << log_.Dump();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  const auto calls = media_->CallsOf(rtp);
  EXPECT_EQ(0, std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
              return call.rfind("StartSend", 0) == 0 || call.rfind("SetCodec", 0) == 0;
            })) << testing::PrintToString(calls);
  EXPECT_FALSE(log_.Contains("leaving the call without it"));
}

// baresip as user bob on 127.0.0.1:port, answering on its own with no sound
// device, its SIP trace on its output; it takes commands on its input
// ("/hangup"). With a registrar (host:port) it registers there first.
std::unique_ptr<testsupport::ChildProcess> StartBaresip(const testsupport::TempDir& dir, uint16_t port,
                                                        const std::string& registrar) {
  dir.Write("config",
            "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(port) +
                "\n"
                // The bridge stands in for a sound card both ways.
                "audio_player aubridge,none\naudio_source aubridge,none\naudio_alert aubridge,none\n"
                "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aubridge.so\n"
                // Commands from its input, which is no terminal.
                "module stdio.so\n"
                "module_app account.so\nmodule_app menu.so\n");
  dir.Write("accounts", registrar.empty() ? "<sip:bob@127.0.0.1>;regint=0;answermode=auto\n"
                                          : "<sip:bob@" + registrar + ">;regint=3600;answermode=auto\n");
  // With its SIP trace, line by line as it is written.
  auto peer = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{"stdbuf", "-oL", "baresip", "-f", dir.path(), "-s"});
  EXPECT_TRUE(peer->ok());
  EXPECT_TRUE(peer->ReadUntil("baresip is ready.", kHangLimit)) << peer->output();
  return peer;
}

// baresip, a SIP user agent of its own, answers on its own with no sound
// device: the media are sent where its answer says, with the codec both have.
TEST_F(SipCallTest, BaresipAnswersAndTheMediaFollowItsAnswer) {
  testsupport::TempDir dir;
  const uint16_t port = static_cast<uint16_t>(testsupport::FreeLoopbackSipPort());
  auto started = StartBaresip(dir, port, "");
  testsupport::ChildProcess& peer = *started;
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
  auto session = Create(target);
  session->Call(target, {});
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  // Only its answer names a synchronisation source.
  ASSERT_TRUE(peer.ReadUntil("a=ssrc:", kHangLimit)) << peer.output();
  const std::string trace = peer.output();
  std::smatch answer;
  ASSERT_TRUE(std::regex_search(
      trace, answer,
      std::regex(R"(SIP/2\.0 200 [\s\S]*?\nc=IN IP4 ([0-9.]+)\r?\n[\s\S]*?\nm=audio (\d+) RTP/AVP 0 )")))
      << trace;
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  const auto calls = media_->CallsOf(rtp->Name());
  // Its answer has no a=rtcp line; PCMU is the first of our preferences it has.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(),
                                   "SetSendDestination(" + answer[1].str() + ", " + answer[2].str() + ", 0)"))
      << ::testing::PrintToString(calls);
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "SetCodec(1)"))
      << ::testing::PrintToString(calls);
  EndCall(session);
}

// baresip, called directly, hangs up: its BYE goes to our Contact and ends
// the call.
TEST_F(SipCallTest, BaresipsHangupEndsTheCall) {
  testsupport::TempDir dir;
  const uint16_t port = static_cast<uint16_t>(testsupport::FreeLoopbackSipPort());
  auto peer = StartBaresip(dir, port, "");
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(port);
  auto session = Create(target);
  session->Call(target, {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  ASSERT_TRUE(peer->Write("/hangup\n"));
  EXPECT_EQ("200 Session Terminated", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
}

// What kamailio logged of one request: "SEEN" or "ROUTED", the method, the
// Request-URI, the CSeq number and where it came from.
struct ProxiedRequest {
  std::string how, method, uri, from;
  long cseq = 0;
};

std::vector<ProxiedRequest> ProxiedRequests(const testsupport::KamailioProxy& proxy) {
  std::vector<ProxiedRequest> requests;
  const std::regex line(R"(^(SEEN|ROUTED) (\S+) ruri=(\S+) cseq=(\d+) src=(\S+))");
  for (const std::string& text : proxy.Requests()) {
    std::smatch match;
    if (!std::regex_search(text, match, line)) continue;
    requests.push_back({match[1], match[2], match[3], match[5], std::stol(match[4])});
  }
  return requests;
}

// A registrar and record-routing proxy that challenges the INVITE, in front of
// a baresip registered there.
class SipProxyCallTest : public SipCallTest {
 protected:
  // challengedInDialog: the From user whose requests in the dialog the proxy
  // challenges too.
  explicit SipProxyCallTest(const std::string& challengedInDialog = "")
      : proxy_({{"alice", "s3cret-Pw"}, {"1000", "7305"}}, challengedInDialog) {}
  void SetUp() override {
    SipCallTest::SetUp();
    ASSERT_TRUE(proxy_.ready()) << proxy_.Log();
    peer_ = StartBaresip(peerDir_, peerPort_, "127.0.0.1:" + std::to_string(proxy_.port()));
    ASSERT_TRUE(peer_->ReadUntil("[1 binding]", kHangLimit)) << peer_->output() << proxy_.Log();
  }
  // The requests the proxy got from us, not from the peer.
  std::vector<ProxiedRequest> OurRequests() const {
    std::vector<ProxiedRequest> ours;
    for (const ProxiedRequest& request : ProxiedRequests(proxy_)) {
      if (request.from != "127.0.0.1:" + std::to_string(peerPort_)) ours.push_back(request);
    }
    return ours;
  }
  bool Routed(const std::string& method, long cseq) const {
    for (const ProxiedRequest& request : OurRequests()) {
      if (request.how == "ROUTED" && request.method == method && request.cseq == cseq) return true;
    }
    return false;
  }
  std::shared_ptr<Session> CallPeer(bool tcp = false) {
    const std::string target = proxy_.Uri("bob") + (tcp ? ";transport=tcp" : "");
    auto session = Create(target);
    session->SetCredentials({"alice", "s3cret-Pw", "norv.test"});
    session->Call(target, {});
    return session;
  }

  testsupport::KamailioProxy proxy_;
  testsupport::TempDir peerDir_;
  uint16_t peerPort_ = static_cast<uint16_t>(testsupport::FreeLoopbackSipPort());
  std::unique_ptr<testsupport::ChildProcess> peer_;
};

// Every request of ours inside the dialog (the ACK, a re-INVITE and its ACK,
// the BYE) goes through the proxy by the route set its Record-Route made,
// addressed to the peer's contact, numbered on from the INVITE it answered.
TEST_F(SipProxyCallTest, InDialogRequestsFollowTheRouteSet) {
  auto session = CallPeer();
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << proxy_.Log() << peer_->output();
  // The INVITE, then the INVITE with our digest (the challenge's ACK ends
  // at the proxy's transaction, before its script).
  const std::vector<ProxiedRequest> opening = OurRequests();
  ASSERT_GE(opening.size(), 2u) << proxy_.Log();
  const ProxiedRequest invite = opening[1];
  ASSERT_EQ("INVITE", invite.method) << proxy_.Log();
  EXPECT_EQ(proxy_.Uri("bob"), invite.uri);
  EXPECT_EQ(opening[0].cseq + 1, invite.cseq);
  ASSERT_TRUE(Eventually([&] { return Routed("ACK", invite.cseq); })) << proxy_.Log();

  session->RenegotiateSdp();
  ASSERT_TRUE(Eventually([&] { return Routed("ACK", invite.cseq + 1); })) << proxy_.Log();
  EXPECT_TRUE(Routed("INVITE", invite.cseq + 1)) << proxy_.Log();
  EndCall(session);
  ASSERT_TRUE(Eventually([&] { return Routed("BYE", invite.cseq + 2); })) << proxy_.Log();
  // The peer got the BYE and answered it.
  EXPECT_TRUE(peer_->ReadUntil("SIP/2.0 200 OK", kHangLimit));
  const std::string contact = "@127.0.0.1:" + std::to_string(peerPort_);
  for (const ProxiedRequest& request : OurRequests()) {
    if (request.how != "ROUTED") continue;
    SCOPED_TRACE(request.method);
    EXPECT_NE(std::string::npos, request.uri.find(contact)) << request.uri;
  }
}

// The peer hangs up: its BYE reaches us through the proxy and ends the call,
// over UDP and over TCP.
TEST_F(SipProxyCallTest, ThePeersHangupThroughTheProxyEndsTheCall) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    hangup_ = {};
    auto session = CallPeer(tcp);
    ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << proxy_.Log() << peer_->output();
    ASSERT_TRUE(peer_->Write("/hangup\n"));
    EXPECT_EQ("200 Session Terminated", AwaitHangup()) << proxy_.Log();
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    session.reset();
  }
  size_t routedByes = 0;
  for (const ProxiedRequest& request : ProxiedRequests(proxy_)) {
    routedByes += request.how == "ROUTED" && request.method == "BYE" ? 1 : 0;
  }
  EXPECT_EQ(2u, routedByes) << proxy_.Log();
}

// The peer holds the call and resumes it: its re-INVITEs reach us through the
// proxy, and our sending stops and starts again.
TEST_F(SipProxyCallTest, ThePeersHoldAndResumeThroughTheProxySteerOurSending) {
  auto session = CallPeer();
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << proxy_.Log();
  auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  auto steps = [&] { return MediaSteps(media_->CallsOf(rtp->Name())); };
  ASSERT_TRUE(Eventually([&] { return !steps().empty(); }));
  EXPECT_TRUE(steps().front().sending);
  // Each re-INVITE gives two connected states: its offer's and its ACK's.
  ASSERT_TRUE(peer_->Write("/hold\n"));
  ASSERT_TRUE(Eventually([&] { return steps().size() >= 3; })) << proxy_.Log();
  EXPECT_FALSE(steps()[1].sending);
  EXPECT_FALSE(steps()[2].sending);
  ASSERT_TRUE(peer_->Write("/resume\n"));
  ASSERT_TRUE(Eventually([&] { return steps().size() >= 5; })) << proxy_.Log();
  EXPECT_TRUE(steps()[3].sending);
  EXPECT_TRUE(steps()[4].sending);
  size_t routed = 0;
  for (const ProxiedRequest& request : ProxiedRequests(proxy_)) {
    routed += request.how == "ROUTED" && request.method == "INVITE" &&
                      request.from == "127.0.0.1:" + std::to_string(peerPort_)
                  ? 1
                  : 0;
  }
  EXPECT_EQ(2u, routed) << proxy_.Log();
  EndCall(session);
}

// A proxy that challenges our requests inside the dialog too, with nonces that
// go stale after a second: the re-INVITE made once the call's nonce is stale
// is challenged and answered, the BYE goes through with our credentials, and
// the peer gets it.
class SipProxyChallengingTest : public SipProxyCallTest {
 protected:
  SipProxyChallengingTest() : SipProxyCallTest("norv-voip") {}
};

TEST_F(SipProxyChallengingTest, OurReinviteAndByeAnswerTheProxysChallenges) {
  auto session = CallPeer();
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << proxy_.Log();
  const std::vector<ProxiedRequest> opening = OurRequests();
  ASSERT_GE(opening.size(), 2u) << proxy_.Log();
  const long cseq = opening[1].cseq;
  // The server has no clock of ours to move: its nonce goes stale with time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  session->RenegotiateSdp();
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); })) << proxy_.Log();
  EXPECT_TRUE(Eventually([&] {
    for (const ProxiedRequest& request : OurRequests()) {
      if (request.how == "ROUTED" && request.method == "INVITE" && request.cseq > cseq) return true;
    }
    return false;
  })) << proxy_.Log();
  EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
  EndCall(session);
  EXPECT_TRUE(Eventually([&] {
    for (const ProxiedRequest& request : OurRequests()) {
      if (request.how == "ROUTED" && request.method == "BYE") return true;
    }
    return false;
  })) << proxy_.Log();
  // The peer's own end of the call.
  EXPECT_TRUE(peer_->ReadUntil("BYE sip:", kHangLimit)) << proxy_.Log();
}

// What the proxy answers for the callee ends the call with that status, after
// our digest was taken.
TEST_F(SipProxyCallTest, TheProxysRefusalEndsTheCallWithItsStatus) {
  const std::pair<const char*, const char*> rows[] = {
      {"nobody", "404 Not Found"}, {"busy", "486 Busy Here"}, {"decline", "603 Decline"}};
  for (const auto& [user, status] : rows) {
    SCOPED_TRACE(user);
    hangup_ = {};
    const std::string target = proxy_.Uri(user);
    auto session = Create(target);
    session->SetCredentials({"alice", "s3cret-Pw", "norv.test"});
    session->Call(target, {});
    EXPECT_EQ(status, AwaitHangup()) << proxy_.Log();
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    session.reset();
  }
  for (const std::string& line : log_.Texts(norv::log::ERROR)) ADD_FAILURE() << line;
}

// A wrong password: the proxy challenges our digest again, and the call ends
// with its 407 after that one answer.
TEST_F(SipProxyCallTest, AWrongPasswordEndsTheCallWith407) {
  const std::string target = proxy_.Uri("bob");
  auto session = Create(target);
  session->SetCredentials({"alice", "not-the-password", "norv.test"});
  session->Call(target, {});
  EXPECT_EQ("407 Proxy Authentication Required", AwaitHangup()) << proxy_.Log();
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  size_t invites = 0;
  for (const ProxiedRequest& request : OurRequests()) invites += request.method == "INVITE" ? 1 : 0;
  EXPECT_EQ(2u, invites) << proxy_.Log();
}

// A call answers challenges with the login the settings give ([Audio]
// SipAuthUser and SipAuthPassword, "1000" and "7305" unless set); an empty
// user answers none.
TEST_F(SipProxyCallTest, ChallengesAreAnsweredWithTheLoginOfTheSettings) {
  struct Row {
    const char* name;
    std::optional<std::pair<std::string, std::string>> login;
    const char* end;  // empty: the peer answers
  };
  const Row rows[] = {
      {"the default login", std::nullopt, ""},
      {"a login of the settings", std::make_pair("alice", "s3cret-Pw"), ""},
      {"a wrong password", std::make_pair("1000", "7306"), "407 Proxy Authentication Required"},
      {"no user", std::make_pair("", ""), "407 Proxy Authentication Required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hangup_ = {};
    VoipEngineConfig::Instance().Update([&row, this](VoipEngineSettings& f) {
      f.sip_auth_user_ = row.login ? row.login->first : saved_.sip_auth_user_;
      f.sip_auth_password_ = row.login ? row.login->second : saved_.sip_auth_password_;
    });
    const std::string target = proxy_.Uri("bob");
    auto session = Create(target);
    session->Call(target, {});
    if (*row.end == '\0') {
      ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << proxy_.Log();
      EndCall(session);
    } else {
      EXPECT_EQ(row.end, AwaitHangup()) << proxy_.Log();
      EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
      session.reset();
    }
  }
}

// Events of the user agent itself reach its session: answers to parameter
// changes are ignored, others are reported as unhandled. Events of handles
// the session did not make are none of its.
TEST_F(SipCallTest, EventsOfTheAgentReachItsSession) {
  auto session = Create("sip:room@127.0.0.1");
  // A closed port: the request ends at once with the ICMP that answers it.
  const std::string target = "sip:room@127.0.0.1:" + std::to_string(FreePort(SOCK_DGRAM));
  nua_handle_t* handle = nullptr;
  sip_->PostTask([&] {
    nua_set_params(session->GetNua(), TAG_END());
    nua_get_params(session->GetNua(), TAG_END());
    handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_options(handle, TAG_END());
  });
  const std::string ignored =
      "OnCallback: Ignoring SipSessionImpl event: nua_r_set_params, status=200, phrase=OK";
  const std::string unhandled =
      "OnCallback: Unhandled SipSessionImpl event: nua_r_get_params, status=200, phrase=OK";
  EXPECT_TRUE(log_.WaitFor(ignored)) << log_.Dump();
  EXPECT_TRUE(log_.WaitFor(unhandled)) << log_.Dump();
  EXPECT_EQ(norv::log::TRACE1, log_.LevelOf(ignored));
  EXPECT_EQ(norv::log::WARN, log_.LevelOf(unhandled));
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_options ")) << log_.Dump();
  EXPECT_FALSE(log_.Contains("event=nua_r_options"));
  sip_->PostTask([&] { nua_handle_destroy(handle); });
}

// A peer on a UDP socket of 127.0.0.1 that holds its answer to an INVITE
// until told to refuse it as busy.
class HoldingUdpPeer {
 public:
  HoldingUdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HoldingUdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether one more copy of the INVITE came within the hang limit.
  bool NextInvite() {
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now())
              .count();
      pollfd readable{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
      char datagram[4096];
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n <= 0) continue;
      const std::string text(datagram, static_cast<size_t>(n));
      if (text.rfind("INVITE ", 0) != 0) continue;
      invite_ = text;
      from_ = from;
      return true;
    }
  }
  // Answers the last INVITE with 486, its transaction's headers copied.
  void RefuseAsBusy() {
    std::string answer = "SIP/2.0 486 Busy Here\r\n";
    std::istringstream lines(invite_);
    std::string line;
    while (std::getline(lines, line) && line != "\r") {
      const std::string name = line.substr(0, line.find(':'));
      if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") answer += line + "\n";
      if (name == "To") answer += line.substr(0, line.size() - 1) + ";tag=busy\r\n";
    }
    answer += "Content-Length: 0\r\n\r\n";
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::string invite_;
  sockaddr_in from_{};
};

// A wall clock set forward while our INVITE waits for its first answer ends
// nothing: the library's retransmissions go on at their pace and its
// time-out, half a minute away, does not come at once as a 408.
TEST_F(SipCallTest, AWallClockSetForwardDoesNotTimeTheInviteOut) {
  HoldingUdpPeer peer;
  ASSERT_NE(0, peer.port());
  const std::string target = "sip:room@127.0.0.1:" + std::to_string(peer.port());
  auto session = Create(target);
  session->Call(target, {});
  ASSERT_TRUE(peer.NextInvite());
  testsupport::SteppedWallClock setForward(std::chrono::hours(2));
  // Retransmissions half a second and a second and a half after the first.
  ASSERT_TRUE(peer.NextInvite()) << log_.Dump();
  ASSERT_TRUE(peer.NextInvite()) << log_.Dump();
  EXPECT_FALSE(log_.Contains("status=408")) << log_.Dump();
  // The call still waits for the peer, whose answer ends it.
  peer.RefuseAsBusy();
  EXPECT_EQ("486 Busy Here", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
}

// A session let go on the SIP loop itself ends before its agent does: the
// agent's last events find no session, are logged and dropped, and the
// agent still ends (the stack's shutdown waits for it).
TEST_F(SipCallTest, EventsAfterTheLastSessionAreLoggedAndDropped) {
  auto session = Create("sip:room@127.0.0.1");
  ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 1; }));
  sip_->PostTask([&session] { session.reset(); });
  EXPECT_TRUE(
      log_.WaitFor("OnCallback: *** Callback called for non-existant instance of SipSessionImpl. Callback "
                   "called with event=nua_r_shutdown, status=200, phrase=Shutdown successful tags are: "))
      << log_.Dump();
  EXPECT_FALSE(log_.Contains("has shut down [nua_r_shutdown]"));
}

// A forking proxy passes on two answers with different To tags to our one
// INVITE. The call goes on with the first; the library itself acknowledges
// the second and ends it with a BYE, so that no leg is left up at the far
// end. Over UDP and over TCP.
TEST_F(SipCallTest, ASecondForkedAnswerIsAcknowledgedAndEndedWhileTheCallGoesOn) {
  // The INVITE's own headers, for an answer from another leg after the ACK.
  const std::string keep = kRecvInviteKeepingItsHeaders;
  auto answer = [](const std::string& leg) {
    return "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      Via: [$via]\n      From: [$from]\n"
           "      To: [$to];tag=" + leg + "\n      Call-ID: [$callid]\n      CSeq: [$cseq]\n"
           "      Contact: <sip:" + leg + "@[local_ip]:[local_port];transport=[transport]>\n"
           "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + testsupport::sipp::Sdp(1) +
           "\n    ]]>\n  </send>\n";
  };
  // A request of that leg, answered 200 where it is a BYE.
  auto expect = [](const std::string& method, const std::string& leg) {
    std::string step = "  <recv request=\"" + method + "\">\n    <action>\n      <ereg regexp=\"tag=" + leg +
                       "\" search_in=\"hdr\" header=\"To:\" check_it=\"true\" assign_to=\"" + method + leg +
                       "\"/>\n    </action>\n  </recv>\n";
    if (method == "BYE") {
      step += "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
              "      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n      Content-Length: 0\n\n"
              "    ]]>\n  </send>\n";
    }
    return step + "  <Reference variables=\"" + method + leg + "\"/>\n";
  };
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "UDP");
    hangup_ = std::promise<std::string>();
    testsupport::TempDir dir;
    testsupport::SippPeer sipp(
        dir.Write("fork.xml", testsupport::sipp::Scenario(
                                  "fork", keep + answer("legA") + expect("ACK", "legA") + answer("legB") +
                                              expect("ACK", "legB") + expect("BYE", "legB") + expect("BYE", "legA"))),
        tcp);
    ASSERT_TRUE(sipp.ready());
    auto session = Create(sipp.Target());
    session->Call(sipp.Target(), {});
    ASSERT_TRUE(Eventually([&] { return session->GetSessionState() == SipSession::NUA_ACTIVE; }));
    // The second leg's end answered: the call is still up, on the first.
    ASSERT_TRUE(Eventually([&] {
      const std::string messages = sipp.Messages();
      const size_t bye = messages.find("BYE sip:legB@");
      return bye != std::string::npos && messages.find("SIP/2.0 200 OK", bye) != std::string::npos;
    })) << sipp.Messages();
    EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
    EXPECT_EQ(norv::SsVoip::CONNECTED, session->GetCallState());
    session->Hangup(1004, "Left the meeting");
    EXPECT_EQ("1004 Left the meeting", AwaitHangup());
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
    session.reset();
    ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  }
}

// A busy peer: the final response is logged and warned of, and the call ends
// with its status.
TEST_F(SipCallTest, BusyPeerEndsTheCallWithItsStatus) {
  Sipp sipp("busy.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  EXPECT_EQ("486 Busy Here", AwaitHangup());
  EXPECT_TRUE(
      log_.Contains("OnNuaRInvite: [Local] Invite: status= 486 Busy Here tags are: ", norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("OnNuaRInvite: Unhandled 3xx/4xx/5xx/6xx status situation.", norv::log::WARN));
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// A peer that refuses a re-INVITE keeps the call: it stays up, and our own
// hang-up later still says BYE, reports its code and lets the wait end.
TEST_F(SipCallTest, ARefusedReinviteLeavesTheCallUp) {
  Sipp sipp("refuse_reinvite.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  session->RenegotiateSdp();
  ASSERT_TRUE(log_.WaitFor("Invite: status= 488 Not Acceptable Here")) << log_.Dump();
  ASSERT_TRUE(Eventually([&] { return !session->IsInvitePending(); }));
  // Past the event thread's handling of the response.
  sip_->PostTask([] {});
  EXPECT_TRUE(log_.Contains("OnNuaRInvite: Unhandled 3xx/4xx/5xx/6xx status situation.", norv::log::WARN));
  ASSERT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
  EXPECT_TRUE(session->IsActive());
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// sips: over a verified TLS link to sipp behind socat's TLS listener: the
// local URI is sips: too, and the call is answered.
TEST_F(SipCallTest, SipsTargetCallsOverVerifiedTls) {
  testsupport::TestCa ca;
  // The library matches the host called against the certificate's names.
  testsupport::TestCa::LeafOptions byAddress;
  byAddress.commonName = "127.0.0.1";
  byAddress.dnsNames = {"127.0.0.1"};
  const auto leaf = ca.Issue("sip", byAddress);
  uint16_t frontPort = FreePort(SOCK_STREAM);
  Sipp sipp("tls_answer.xml", true, {"-key", "front_port", std::to_string(frontPort)});
  ASSERT_TRUE(sipp.ready());
  while (frontPort == sipp.port()) frontPort = FreePort(SOCK_STREAM);
  testsupport::ChildProcess front(
      {"socat", "-d", "-d",
       "OPENSSL-LISTEN:" + std::to_string(frontPort) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
           leaf.certPath + ",key=" + leaf.keyPath,
       "TCP:127.0.0.1:" + std::to_string(sipp.port())});
  ASSERT_TRUE(front.ok());
  ASSERT_TRUE(front.ReadUntil("listening on", kHangLimit)) << front.output();
  VoipEngineConfig::Instance().Update([&](VoipEngineSettings& f) { f.sip_tls_ca_file_ = ca.caPath(); });
  const std::string target = "sips:room@127.0.0.1:" + std::to_string(frontPort);
  auto session = Create(target);
  session->Call(target, {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << sipp.Messages();
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(std::regex_search(sipp.Messages(), std::regex(R"(Contact: <sips:norv-voip@127\.0\.0\.1:\d+>)")))
      << sipp.Messages();
}

// Hung up before the peer challenged the INVITE: the challenge is not
// answered, so no new INVITE rings the peer for a caller who has left; the
// end is told once, with our code.
TEST_F(SipCallTest, AChallengeThatCrossesTheHangupIsNotAnswered) {
  Sipp sipp("challenge_late.xml", false, {"-d", "1000"});
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "s3cret-Pw", "*"});
  session->Call(sipp.Target(), {});
  // The INVITE is queued for the SIP loop ahead of the hang-up.
  ASSERT_TRUE(log_.WaitFor("SendInvite: SDP setting")) << log_.Dump();
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_FALSE(log_.Contains("Authenticating: Digest")) << log_.Dump();
}

// Hung up after a challenge that came with 100 Trying, while the INVITE
// that answers it has had no answer yet: that new transaction's CANCEL waits
// for its own provisional answer, which comes after the hang-up's bound; the
// peer's ringing is still cancelled and its 487 acknowledged.
TEST_F(SipCallTest, AHangupBeforeTheAnsweredChallengeRingsIsCancelledWhenItRings) {
  Sipp sipp("challenge_ring_late.xml", false, {"-d", "4000"});
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "s3cret-Pw", "*"});
  session->Call(sipp.Target(), {});
  // Sent on the SIP loop as the challenge is read, ahead of the hang-up.
  ASSERT_TRUE(log_.WaitFor("Authenticating: Digest")) << log_.Dump();
  session->Hangup(1004, "Left the meeting");
  EXPECT_EQ("1004 Left the meeting", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  session.reset();
  EXPECT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
}

TEST_F(SipCallTest, DigestChallengeIsAnsweredWithConfiguredCredentials) {
  Sipp sipp("challenge.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "s3cret-Pw", "*"});
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); }));
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("Authenticating: Digest:\"norv.test\":alice", norv::log::TRACE2));
  EXPECT_TRUE(log_.Contains("[Local] Invite: status= 401 Unauthorized tags are: ", norv::log::DEBUG));
  // The state the challenge left is where the next state event starts from.
  EXPECT_TRUE(log_.Contains("Changing state from nua_callstate_authenticating to ", norv::log::NOTICE))
      << log_.Dump();
  // Nor what stands for it: the password's digest (A1) and the answer made
  // from it, which the library works out in its own log.
  auth_hexmd5_t ha1;
  auth_digest_ha1(ha1, "alice", "\"norv.test\"", "s3cret-Pw");
  const std::string messages = sipp.Messages();
  const std::size_t response = messages.find("response=\"");
  ASSERT_NE(std::string::npos, response) << messages;
  const std::string answer = messages.substr(response + 10, 32);
  for (const std::string& line : log_.Texts()) {
    EXPECT_EQ(std::string::npos, line.find("s3cret-Pw")) << line;
    EXPECT_EQ(std::string::npos, line.find(ha1)) << line;
    EXPECT_EQ(std::string::npos, line.find(answer)) << line;
  }
  EXPECT_TRUE(log_.Contains("SOFIA: auth_digest_ha1() has A1 = ***"));
}

// What the library logs when its log is left to itself.
struct LibraryOwnLog {
  static void Write(void* stream, const char* format, va_list arguments) {
    auto* self = static_cast<LibraryOwnLog*>(stream);
    char text[4096];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->text += text;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  std::mutex mutex;
  std::string text;
};

// The message log is masked on its way into the program's log; the library's
// own log (the standard error) would get whole messages as they are.
TEST_F(SipCallTest, MessageLogOnlyThroughTheProgramLog) {
  sip_->Shutdown();
  ASSERT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
    f.proxy_sip_log_ = false;
    f.sip_message_log_ = true;
  });
  LibraryOwnLog own;
  su_log_redirect(su_log_default, &LibraryOwnLog::Write, &own);
  waiter_ = std::make_shared<Waiter>(false);
  sip_ = std::static_pointer_cast<SipImpl>(VoipEngineSip::CreateInstance(nullptr, waiter_));

  Sipp sipp("busy.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {{"X-norv-room-access-key", "s3cret-key"}});
  EXPECT_EQ("486 Busy Here", AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  session.reset();
  sip_->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  sip_.reset();
  su_log_redirect(su_log_default, nullptr, nullptr);

  EXPECT_NE(std::string::npos, sipp.Messages().find("X-norv-room-access-key: s3cret-key"));
  const std::string library = own.Text();
  EXPECT_EQ(std::string::npos, library.find("s3cret-key")) << library;
  EXPECT_EQ(std::string::npos, library.find("INVITE sip:")) << library;
  EXPECT_TRUE(log_.Contains("The SIP message log stays off", norv::log::WARN));
}

TEST_F(SipCallTest, ChallengeWithoutCredentialsEndsTheCallWithItsStatus) {
  Sipp sipp("refuse_once.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  EXPECT_EQ("407 Proxy Authentication Required", AwaitHangup());
  for (const std::string& line : log_.Texts(norv::log::ERROR)) ADD_FAILURE() << line;
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("No configured credentials for realm \"norv.test\"", norv::log::WARN));
}

TEST_F(SipCallTest, AChallengeIsAnsweredOncePerNonce) {
  Sipp sipp("refuse_twice.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "s3cret-Pw", "norv.test"});
  session->Call(sipp.Target(), {});
  EXPECT_EQ("407 Proxy Authentication Required", AwaitHangup());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("The challenge was answered before; not again", norv::log::WARN));
}

// A server that refuses the credentials challenges their answer again, with
// a fresh nonce but not as stale: the call ends with the server's status
// after one answer (not with the library's 904 for a second answer it will
// not make), and the log says why.
TEST_F(SipCallTest, RefusedCredentialsEndTheCallAfterOneAnswer) {
  Sipp sipp("refuse_credentials.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "wrong-Pw", "norv.test"});
  session->Call(sipp.Target(), {});
  EXPECT_EQ("407 Proxy Authentication Required", AwaitHangup());
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  EXPECT_TRUE(log_.Contains("The server refused the credentials for realm \"norv.test\"", norv::log::ERROR))
      << log_.Dump();
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  const std::string messages = sipp.Messages();
  size_t invites = 0;
  for (size_t at = messages.find("INVITE sip:"); at != std::string::npos; at = messages.find("INVITE sip:", at + 1)) {
    ++invites;
  }
  EXPECT_EQ(2u, invites) << messages;
}

// A challenge that calls the answered nonce stale is answered again, with the
// fresh nonce and the same credentials.
TEST_F(SipCallTest, AStaleNonceIsAnsweredWithTheFreshOne) {
  Sipp sipp("stale_nonce.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->SetCredentials({"alice", "s3cret-Pw", "norv.test"});
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << sipp.Messages();
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// Media through the transport library: a failed start falls back to UDP, a
// good one goes on to receive and invite.
TEST_F(SipCallTest, MuxStartOutcomeChoosesThePath) {
  for (const bool success : {false, true}) {
    SCOPED_TRACE(success);
    Sipp sipp("refuse_once.xml", false);
    ASSERT_TRUE(sipp.ready());
    hangup_ = std::promise<std::string>();
    media_->Clear();
    auto session = Create(sipp.Target());
    session->SetRtpOverTcp();
    media_->SetRelay("127.0.0.1", 31000, 31001);
    session->Call(sipp.Target(), {});
    auto rtp = std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
    ASSERT_TRUE(rtp->MuxPending());
    EXPECT_FALSE(session->IsInvitePending());
    ASSERT_TRUE(rtp->CompleteMux(success));
    EXPECT_EQ("407 Proxy Authentication Required", AwaitHangup());
    EXPECT_EQ(0, sipp.Wait());
    const std::string body = sipp.FirstInviteBody();
    if (success) {
      EXPECT_NE(std::string::npos, body.find("m=audio 31000 ")) << body;
      EXPECT_TRUE(log_.Contains("Using MUX channel for media.", norv::log::INFO));
    } else {
      EXPECT_TRUE(log_.Contains("Failed to initialize RTP over the Transport library", norv::log::WARN));
      EXPECT_EQ(std::string::npos, body.find("m=audio 31000 ")) << body;
      // Through the fallback: the offer came from a fresh media session on UDP.
      EXPECT_TRUE(log_.Contains(
          "The Transport Library (MUX) seems to be out of the question here. I will try to fall "
          "back to RTP over UDP (direct)",
          norv::log::NOTICE));
      // Let go by the session once the call ended: found by its recorded calls.
      std::string fresh;
      for (const std::string& call : media_->Calls()) {
        const std::string who = call.substr(0, call.find('.'));
        if (who != rtp->Name() && who != "engine") fresh = who;
      }
      ASSERT_FALSE(fresh.empty());
      const auto calls = media_->CallsOf(fresh);
      EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "StartReceive()"));
      EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "GetLocalReceiver()"));
    }
    session.reset();
    // The agent lets its session go on the SIP loop after the hang-up: the
    // next row's session may be made only once it has.
    ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  }
}

// Records the media transports it is told of, in order.
class TransportObserver : public norv::SsVoip::CallQualityObserver {
 public:
  void OnChangeSipTransport(Transport) override {}
  void OnChangeRtpTransport(Transport transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(transport == UDP ? "UDP" : transport == MUX ? "MUX" : std::to_string(transport));
  }
  void OnChangeDelays(int32_t, int32_t) override {}
  void OnDeadStream(uint32_t) override {}
  void OnDeviceChanges(Device&) override {}
  void OnMicInputLevel(bool) override {}
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

const std::string kBlockedPorts =
    "1002 VoIP failed to connect because UDP ports 50k to 60K appear to be blocked. Please check with you "
    "system "
    "administrator.";

// Calls whose media stop arriving, with a transport server configured; the
// double's MUX path opens on the relay 10.0.0.1:31000 when told to.
class SipFallbackTest : public SipCallTest {
 protected:
  void SetUp() override {
    SipCallTest::SetUp();
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
      f.transport_server_address_ = "127.0.0.1";
      f.transport_server_port_ = 1;
      f.tls_transport_server_address_.clear();
    });
    media_->SetRelay("10.0.0.1", 31000, 31001);
  }
  // A call answered by sipp, its media started from the answer.
  std::shared_ptr<Session> ActiveCall(const Sipp& sipp) {
    auto session = Create(sipp.Target());
    session->SetCallQualityObserver(observer_);
    session->Call(sipp.Target(), {});
    EXPECT_TRUE(Eventually([&] { return session->IsActive(); }));
    EXPECT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
    return session;
  }
  static std::shared_ptr<testsupport::RecordingRtpSession> Media(const std::shared_ptr<Session>& session) {
    return std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  }
  // The calls of one media session that set it up or tear it down.
  std::vector<std::string> StartsAndStops(const std::string& who) {
    std::vector<std::string> calls;
    for (const std::string& call : media_->CallsOf(who)) {
      for (const char* name :
           {"ConnectTroughMux", "SetCodec", "SetSendDestination", "StartSend", "StartReceive",
            "StartPlaybackAndMisc", "StopSend", "FinishCallReport", "StopPlayback"}) {
        if (call.rfind(std::string(name) + "(", 0) == 0) calls.push_back(call);
      }
    }
    return calls;
  }
  int MediaSessionsMade() {
    int made = 0;
    for (const std::string& call : media_->Calls()) made += call.rfind("engine.CreateSession(", 0) == 0;
    return made;
  }

  std::shared_ptr<TransportObserver> observer_ = std::make_shared<TransportObserver>();
};

// Media over UDP do not arrive: the call moves once to the transport library
// with a fresh media session and a re-INVITE, and the next report ends it.
TEST_F(SipFallbackTest, UdpCallMovesToTheTransportLibraryOnceThenGivesUp) {
  Sipp sipp("media_moved.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = ActiveCall(sipp);
  const auto first = Media(session);
  // Stopping the old media session fails: said, and the move goes on.
  media_->Fail("StopSend", testsupport::MediaCallLog::Failure::Session, 1);
  session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
  ASSERT_TRUE(Eventually([&] {
    return Media(session) && Media(session) != first && Media(session)->MuxPending();
  })) << log_.Dump();
  const auto second = Media(session);
  EXPECT_TRUE(log_.Contains("PrepareMediaForFallback: Caught exception while StopSend StopSend", norv::log::ERROR));
  EXPECT_TRUE(log_.Contains(
      "UDP seems to be out of the question here. I will try to fall back to RTP over TCP / Proxy",
      norv::log::NOTICE));
  // The old one stopped with its call report written, then let go.
  const std::vector<std::string> stopped{"StopSend()", "FinishCallReport(0)", "StopPlayback()"};
  const auto firstCalls = StartsAndStops(first->Name());
  ASSERT_LE(stopped.size(), firstCalls.size());
  EXPECT_EQ(stopped, std::vector<std::string>(firstCalls.end() - stopped.size(), firstCalls.end()));
  ASSERT_TRUE(second->CompleteMux(true));
  // The re-INVITE offers the relay (sipp checks it); its answer restarts
  // the new media session on the peer's new address and codec.
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 2)) << log_.Dump();
  const std::vector<std::string> expected{
      "StartPlaybackAndMisc()",
      "ConnectTroughMux(127.0.0.1:1, , 0, 0, " + session->GetCallId() + ")",
      "StartReceive()",
      "StopSend()",
      "FinishCallReport(1)",
      "StopPlayback()",
      "SetCodec(2)",
      "SetSendDestination(127.0.0.1, 6100, 0)",
      "StartSend()",
      "StartReceive()",
      "StartPlaybackAndMisc()"};
  EXPECT_EQ(expected, StartsAndStops(second->Name()));
  EXPECT_TRUE(Eventually([&] {
    return observer_->Seen() == std::vector<std::string>{"UDP", "MUX", "MUX"};
  })) << observer_->Seen().size();

  session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
  EXPECT_EQ(kBlockedPorts, AwaitHangup());
  EXPECT_TRUE(log_.Contains("We have already tried to fall back. I'm giving up.", norv::log::DEBUG));
  EXPECT_EQ(1, log_.Count("Incrementing num_transport_lib_fallbacks_(0)"));
  EXPECT_EQ(2, MediaSessionsMade());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();  // The give-up's thread lets the session go too.
  session.reset();
  EXPECT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
}

// Where no other transport can be tried, or the new media session cannot
// start, the call ends with 1002 and the peer gets its BYE.
TEST_F(SipFallbackTest, CallsThatCannotMoveEndWith1002) {
  struct Row {
    const char* name;
    bool transportServer;
    bool replacementFails;
    const char* logged;
    int mediaSessions;
  };
  const Row rows[] = {
      {"no transport server", false, false,
       "OnNoRtpInCall: RTP over UDP failed and there is no Transport Server configuerd that I can fall back "
       "to!. "
       "Giving up",
       1},
      {"replacement fails", true, true, "FallbackToTransportLib: Caught exception: StartPlaybackAndMisc", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hangup_ = std::promise<std::string>();
    media_->Clear();
    // The previous row's lines would answer this row's waits.
    log_.Clear();
    VoipEngineConfig::Instance().Update(
        [&](VoipEngineSettings& f) { f.transport_server_address_ = row.transportServer ? "127.0.0.1" : ""; });
    Sipp sipp("answer.xml", false);
    ASSERT_TRUE(sipp.ready());
    auto session = ActiveCall(sipp);
    // The call starts playback when it is placed and again once its media
    // start, after its codecs are logged: the failure is for the
    // replacement only, so it waits for the second.
    ASSERT_TRUE(log_.WaitFor("Done Calling rtp->StartPlaybackAndMisc()")) << log_.Dump();
    if (row.replacementFails)
      media_->Fail("StartPlaybackAndMisc", testsupport::MediaCallLog::Failure::Session);
    session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
    EXPECT_EQ(kBlockedPorts, AwaitHangup());
    media_->StopFailing("StartPlaybackAndMisc");
    EXPECT_TRUE(log_.Contains(row.logged, norv::log::ERROR)) << log_.Dump();
    EXPECT_EQ(row.mediaSessions, MediaSessionsMade());
    EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
    EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
    session.reset();
    ASSERT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
  }
}

// No memory for the thread that ends a call giving up on its media (lowered
// in a child process of the test's own): the call still ends with 1002 and
// the peer gets its BYE, instead of staying up silent.
class SipGiveUpWithoutThreadTest : public SipFallbackTest {
 protected:
  void GiveUpWithoutMemoryForAThread() {
    const auto fail = [this](const std::string& why) {
      std::fprintf(stderr, "%s\n%s\n", why.c_str(), log_.Dump().c_str());
      testsupport::ChildExit(1);
    };
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.transport_server_address_.clear(); });
    Sipp sipp("answer.xml", false);
    if (!sipp.ready()) fail("no sipp");
    auto session = ActiveCall(sipp);
    {
      testsupport::LoweredLimit memory(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
      session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
    }
    const std::string ended = AwaitHangup();
    if (ended != kBlockedPorts) fail("ended with: " + ended);
    if (!log_.Contains("GiveUpOnRtp: No thread to hang up on", norv::log::ERROR)) fail("a thread was made");
    if (!testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); })) fail("call not ended");
    if (sipp.Wait() != 0) fail("no BYE: " + sipp.Messages());
    testsupport::ChildExit(0);
  }
};

TEST_F(SipGiveUpWithoutThreadTest, TheCallStillEndsWith1002) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Else the stack of a thread ended before the report is reused, and the
  // new thread needs no memory.
  ::setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", 1);
  EXPECT_EXIT(GiveUpWithoutMemoryForAThread(), ::testing::ExitedWithCode(0), "");
  ::unsetenv("GLIBC_TUNABLES");
}

// Two reports at the same moment: one fallback; the other finds it counted.
TEST_F(SipFallbackTest, TwoReportsAtOnceGiveOneFallback) {
  Sipp sipp("answer.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = ActiveCall(sipp);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> reporters;
  for (int i = 0; i < 2; ++i) {
    reporters.emplace_back([started, session] {
      started.wait();
      session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
    });
  }
  go.set_value();
  for (std::thread& reporter : reporters) reporter.join();
  EXPECT_EQ(kBlockedPorts, AwaitHangup());
  EXPECT_EQ(1, log_.Count("Incrementing num_transport_lib_fallbacks_("));
  EXPECT_EQ(1, log_.Count("We have already tried to fall back. I'm giving up."));
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  session.reset();
  EXPECT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
}

// The call's timers armed through the test, on a call that can move its
// media to the transport library.
class SipFallbackTimerTest : public SipTimerTest {
 protected:
  void SetUp() override {
    SipTimerTest::SetUp();
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
      f.transport_server_address_ = "127.0.0.1";
      f.transport_server_port_ = 1;
      f.tls_transport_server_address_.clear();
    });
    media_->SetRelay("10.0.0.1", 31000, 31001);
  }
  static std::shared_ptr<testsupport::RecordingRtpSession> Media(const std::shared_ptr<Session>& session) {
    return std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession());
  }
  std::vector<std::string> Dialled(const std::string& who) {
    std::vector<std::string> found;
    for (const std::string& call : media_->CallsOf(who))
      if (call.rfind("DialDtmf(", 0) == 0) found.push_back(call);
    return found;
  }
};

// The digits a conference wants some seconds into the call: when the media
// moved to the transport library before they were due, they go out on the
// media session that sends now, not on the one the move let go (which
// sends nothing: the far end would never hear them).
TEST_F(SipFallbackTimerTest, DigitsDueAfterAMoveGoOutOnTheNewMediaSession) {
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
    f.dtmf_sequences_ = {"1234#"};
    f.dtmf_interval_ms_ = 8000;
  });
  Sipp sipp("media_moved.xml", false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return ArmedTimers().size() == 2; })) << log_.Dump();
  const Armed digits = ArmedTimers()[0];
  ASSERT_EQ(8000u, digits.ms);
  ASSERT_FALSE(digits.repeat);
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  const auto first = Media(session);

  session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
  ASSERT_TRUE(Eventually([&] {
    return Media(session) && Media(session) != first && Media(session)->MuxPending();
  })) << log_.Dump();
  const auto second = Media(session);
  ASSERT_TRUE(second->CompleteMux(true));
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 2)) << log_.Dump();

  Fire(digits);
  EXPECT_TRUE(Eventually([&] { return Dialled(second->Name()) == std::vector<std::string>{"DialDtmf(1234#)"}; }))
      << ::testing::PrintToString(media_->CallsOf(second->Name()));
  EXPECT_TRUE(Dialled(first->Name()).empty());
  // Moved once already: the next report ends the call with its BYE.
  session->Notify(SipSession::NOTIFY_NO_RTP_IN_CALL);
  EXPECT_EQ(kBlockedPorts, AwaitHangup());
  EXPECT_TRUE(testsupport::FinishesInTime([&session] { session->WaitForCallEnded(); }));
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  session.reset();
  EXPECT_TRUE(Eventually([] { return Session::InstanceCount() == 0; }));
}

}  // namespace

namespace {

// The called party's own request in the dialog, and the final answer it
// expects; needs kRecvInviteKeepParties and AnswerInviteWith before it.
std::string PeerRequest(const std::string& method, int cseq, const std::string& headers,
                        const std::string& body, const std::string& expected) {
  const std::string number = std::to_string(cseq);
  return "  <send>\n    <![CDATA[\n      " + method +
         " sip:norv-voip@127.0.0.1 SIP/2.0\n"
         "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "      From: [$to];tag=[pid]p[call_number]\n      To: [$from]\n      [last_Call-ID:]\n      CSeq: " +
         number + " " + method +
         "\n      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n" +
         "      Max-Forwards: 70\n" + headers + "      Content-Length: [len]\n\n" + body +
         "\n    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"" +
         expected + "\"/>\n";
}

struct PeerRequestCase {
  const char* name;
  const char* method;
  const char* headers;
  const char* body;
  const char* expected;
};

class SipPeerRequestTest : public SipCallTest, public ::testing::WithParamInterface<PeerRequestCase> {};

}  // namespace

// Requests in the call that we do not implement get a final answer, and the
// call goes on.
TEST_P(SipPeerRequestTest, IsAnsweredAndTheCallGoesOn) {
  const PeerRequestCase& c = GetParam();
  const std::string steps =
      testsupport::sipp::kRecvInviteKeepParties +
      testsupport::sipp::AnswerInviteWith(testsupport::sipp::Sdp(1)) + "  <recv request=\"ACK\"/>\n" +
      PeerRequest(c.method, 7, c.headers, c.body, c.expected) + testsupport::sipp::kAnswerBye;
  testsupport::TempDir dir;
  // Over TCP: no retransmission of the request crosses a slow answer.
  testsupport::SippPeer sipp(dir.Write("request.xml", testsupport::sipp::Scenario(c.name, steps)), true);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << log_.Dump();
  // The request and its answer each carry its CSeq; sipp checks the status.
  const std::string cseq = "CSeq: 7 " + std::string(c.method);
  ASSERT_TRUE(Eventually([&] {
    const std::string messages = sipp.Messages();
    const size_t first = messages.find(cseq);
    return first != std::string::npos && messages.find(cseq, first + 1) != std::string::npos;
  })) << sipp.Messages();
  EXPECT_TRUE(session->IsActive());
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SipPeerRequestTest,
    ::testing::Values(PeerRequestCase{"Info", "INFO", "      Content-Type: application/dtmf-relay\n",
                                      "      Signal=5\n      Duration=160\n", "405"},
                      PeerRequestCase{"Message", "MESSAGE", "      Content-Type: text/plain\n",
                                      "      hello\n", "200"},
                      PeerRequestCase{"Options", "OPTIONS", "      Accept: application/sdp\n", "", "200"},
                      PeerRequestCase{"Update", "UPDATE", "", "", "200"},
                      PeerRequestCase{"Notify", "NOTIFY",
                                      "      Event: talk\n      Subscription-State: active\n", "", "481"},
                      PeerRequestCase{"Unknown", "FROBNICATE", "", "", "501"}),
    [](const ::testing::TestParamInfo<PeerRequestCase>& info) { return std::string(info.param.name); });

namespace {

struct EarlyAnswerCase {
  const char* name;
  bool reliable;  // the 183 is sent reliably and the 200 carries no SDP
};

class SipEarlyAnswerTest : public SipCallTest, public ::testing::WithParamInterface<EarlyAnswerCase> {};

}  // namespace

// A peer that answers in its 183: the media follow that answer, also when
// it came reliably and the 200 repeats none.
TEST_P(SipEarlyAnswerTest, TheMediaFollowTheAnswerOfThe183) {
  const bool reliable = GetParam().reliable;
  const std::string sdp = testsupport::sipp::SdpWith(
      1, "127.0.0.1", "      m=audio 6000 RTP/AVP 8\n      a=rtpmap:8 PCMA/8000\n      a=rtcp:6001\n");
  auto ofInvite = [](const std::string& status, const std::string& rest) {
    return "  <send><![CDATA[\n      SIP/2.0 " + status +
           "\n      Via: [$via]\n      From: [$from]\n      To: [$to];tag=leg\n      Call-ID: [$callid]\n"
           "      CSeq: [$cseq]\n      Contact: <sip:leg@[local_ip]:[local_port];transport=[transport]>\n" +
           rest + "\n    ]]>\n  </send>\n";
  };
  const std::string body = "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + sdp;
  const std::string ok =
      "  <send><![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
      "      [last_To:]\n      [last_Call-ID:]\n      [last_CSeq:]\n      Content-Length: 0\n\n"
      "    ]]>\n  </send>\n";
  std::string steps = kRecvInviteKeepingItsHeaders;
  if (reliable) {
    steps += ofInvite("183 Session Progress", "      Require: 100rel\n      RSeq: 1\n" + body) +
             "  <recv request=\"PRACK\"/>\n" + ok + ofInvite("200 OK", "      Content-Length: 0\n");
  } else {
    steps += ofInvite("183 Session Progress", body) + ofInvite("200 OK", body);
  }
  steps += "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + ok +
           "  <Reference variables=\"via,from,to,callid,cseq\"/>\n";
  testsupport::TempDir dir;
  testsupport::SippPeer sipp(dir.Write("early.xml", testsupport::sipp::Scenario("early", steps)), false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] { return session->IsActive(); })) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  const std::string rtp =
      std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name();
  const auto calls = media_->CallsOf(rtp);
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "SetCodec(2)"))
      << testing::PrintToString(calls);
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "SetSendDestination(127.0.0.1, 6000, 6001)"))
      << testing::PrintToString(calls);
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "StartSend()"))
      << testing::PrintToString(calls);
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

INSTANTIATE_TEST_SUITE_P(Answers, SipEarlyAnswerTest,
                         ::testing::Values(EarlyAnswerCase{"Unreliable", false},
                                           EarlyAnswerCase{"Reliable", true}),
                         [](const ::testing::TestParamInfo<EarlyAnswerCase>& info) {
                           return std::string(info.param.name);
                         });

// A peer's re-INVITE without an offer: ours goes in the 200, the peer's
// answer comes in its ACK, and the media follow that answer.
TEST_F(SipCallTest, AnOfferlessReinviteIsAnsweredInTheAckAndTheMediaFollowIt) {
  const std::string ackAnswer = testsupport::sipp::SdpWith(
      2, "127.0.0.1", "      m=audio 7000 RTP/AVP 8\n      a=rtpmap:8 PCMA/8000\n      a=rtcp:7003\n");
  const std::string steps =
      testsupport::sipp::kRecvInviteKeepParties +
      testsupport::sipp::AnswerInviteWith(testsupport::sipp::Sdp(1)) +
      "  <recv request=\"ACK\"/>\n"
      "  <send>\n    <![CDATA[\n      INVITE sip:norv-voip@127.0.0.1 SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "      From: [$to];tag=[pid]p[call_number]\n      To: [$from]\n      [last_Call-ID:]\n      CSeq: 5 "
      "INVITE\n"
      "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n      Max-Forwards: 70\n"
      "      Content-Length: 0\n\n    ]]>\n  </send>\n"
      "  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"200\">\n    <action>\n"
      "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP\" search_in=\"body\" check_it=\"true\" assign_to=\"m\"/>\n"
      "    </action>\n  </recv>\n"
      "  <send>\n    <![CDATA[\n      ACK sip:norv-voip@127.0.0.1 SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "      From: [$to];tag=[pid]p[call_number]\n      To: [$from]\n      [last_Call-ID:]\n      CSeq: 5 "
      "ACK\n"
      "      Max-Forwards: 70\n      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
      ackAnswer + "\n    ]]>\n  </send>\n" + testsupport::sipp::kAnswerBye +
      "  <Reference variables=\"m\"/>\n";
  testsupport::TempDir dir;
  testsupport::SippPeer sipp(dir.Write("offerless.xml", testsupport::sipp::Scenario("offerless", steps)),
                             false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(Eventually([&] {
    const auto calls = media_->CallsOf(
        std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name());
    return std::find(calls.begin(), calls.end(), "SetSendDestination(127.0.0.1, 7000, 7003)") != calls.end();
  })) << log_.Dump();
  EXPECT_EQ(SipSession::NUA_ACTIVE, session->GetSessionState());
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// A peer that takes telephone events on another payload type than ours gets
// them on its own.
TEST_F(SipCallTest, TelephoneEventsFollowThePayloadTypeOfTheAnswer) {
  const std::string sdp =
      testsupport::sipp::SdpWith(1, "127.0.0.1",
                                 "      m=audio 6000 RTP/AVP 0 127\n      a=rtpmap:0 PCMU/8000\n"
                                 "      a=rtpmap:127 telephone-event/8000\n      a=fmtp:127 0-15\n");
  const std::string steps = testsupport::sipp::kRecvInviteKeepParties +
                            testsupport::sipp::AnswerInviteWith(sdp) + "  <recv request=\"ACK\"/>\n" +
                            testsupport::sipp::kAnswerBye + "  <Reference variables=\"from,to\"/>\n";
  testsupport::TempDir dir;
  testsupport::SippPeer sipp(dir.Write("events.xml", testsupport::sipp::Scenario("events", steps)), false);
  ASSERT_TRUE(sipp.ready());
  auto session = Create(sipp.Target());
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  const std::string rtp =
      std::static_pointer_cast<testsupport::RecordingRtpSession>(session->GetRtpSession())->Name();
  std::vector<std::string> calls;
  for (const std::string& call : media_->CallsOf(rtp)) {
    for (const char* name : {"SetCodec", "SetDtmfPayloadType", "StartSend"}) {
      if (call.rfind(std::string(name) + "(", 0) == 0) calls.push_back(call);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"SetCodec(1)", "SetDtmfPayloadType(127)", "StartSend()"}), calls);
  EndCall(session);
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}
