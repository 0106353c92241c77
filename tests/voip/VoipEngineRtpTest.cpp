/*
 * Checks the text forms of codecs and then the recording media engine and session that Install
 * puts behind VoipEngineRtp::CreateInstance. A test makes an engine, asks it for sessions and
 * drives them; one shared call log notes the calls of these objects in order, and also carries the
 * scripted failures, the device lists and the voice engine to notify. Failures have to be scripted
 * before the call they are meant for. The last test joins these objects to the engine manager,
 * whose counters hold back a new voice engine while they live.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Exception.h"
#include "support/HangLimit.h"
#include "support/IdleVoip.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "transport/TransportServerConfig.h"
#include "voip/SsVoip.h"
#include "voip/Timestamp.h"
#include "voip/VoipEngineMgr.h"
#include "voip/VoipEngineRtp.h"

namespace {

using norv::impl::AudioDeviceModuleError;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using testsupport::MediaCallLog;
using testsupport::RecordingRtpEngine;
using testsupport::RecordingRtpSession;
using Codec = VoipEngineRtp::Codec;
using SessionError = norv::ExceptionBase<VoipEngineRtp::RtpSession>;
using EngineError = norv::ExceptionBase<VoipEngineRtp>;
using DeviceError = norv::ExceptionBase<AudioDeviceModuleError>;
using Calls = std::vector<std::string>;

TEST(VoipEngineRtpTest, CodecTextForms) {
  struct Row {
    Codec codec;
    bool withoutHandle;
    bool withoutId;
    std::string text;
  };
  // The fields are handle, id, name, hz and channels, and the two flags leave out handle and id.
  // The text carries the RTP clock instead of hz where the two differ, so opus with 16000 prints
  // 48000, while L16 keeps its 16000. The channel count follows only in the stereo rows.
  const Row rows[] = {
      {{0, 0, "PCMU", 8000, 1}, false, false, "0 0 PCMU/8000"},
      {{2, 9, "G722", 16000, 1}, true, true, "G722/8000"},  // G.722's RTP clock runs at 8000
      {{5, 120, "opus", 16000, 2}, true, false, "120 opus/48000/2"},
      {{6, 96, "L16", 16000, 2}, false, true, "6 L16/16000/2"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.text, row.codec.ToString(row.withoutHandle, row.withoutId));

  std::ostringstream listed;
  // The listing shows the raw hz and the short form side by side, so G722 appears with hz=16000
  // and also as G722/8000.
  VoipEngineRtp::WriteCodecs(listed, {rows[0].codec, rows[1].codec});
  EXPECT_EQ(
      "\n   handle=0, id=0, name=PCMU, hz=8000, channels=1: PCMU/8000"
      "\n   handle=2, id=9, name=G722, hz=16000, channels=1: G722/8000",
      listed.str());
}

class RecordingMediaTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordingRtpEngine::Install(calls_, made_); }
  void TearDown() override { RecordingRtpEngine::Uninstall(); }

  std::shared_ptr<VoipEngineRtp> NewEngine() { return VoipEngineRtp::CreateInstance(nullptr); }
  std::shared_ptr<RecordingRtpSession> NewSession(VoipEngineRtp& engine) {
    // The cast is unchecked; it holds only because SetUp installed an engine that makes
    // RecordingRtpSession objects.
    return std::static_pointer_cast<RecordingRtpSession>(engine.CreateSession({}, "", 0, 65535));
  }

  testsupport::LogCapture log_;
  std::shared_ptr<MediaCallLog> calls_ = std::make_shared<MediaCallLog>();
  // Weak references, so that keeping the list of built engines does not keep the engines alive or
  // change when they are released.
  std::shared_ptr<std::vector<std::weak_ptr<RecordingRtpEngine>>> made_ =
      std::make_shared<std::vector<std::weak_ptr<RecordingRtpEngine>>>();
};

TEST_F(RecordingMediaTest, CreateInstanceBuildsTheInstalledEngineOrFails) {
  auto engine = NewEngine();
  ASSERT_EQ(1u, made_->size());
  EXPECT_EQ(engine, made_->front().lock());
  EXPECT_TRUE(log_.Contains("norv::impl::VoipEngine::Rtp::CreateInstance: Instatiating a new RtpImpl object",
                            norv::log::TRACE1));

  // Scripted for one call only, so the next creation fails with this text. The failing attempt
  // must not add an engine to the list, which therefore stays at 1.
  calls_->Fail("CreateInstance", MediaCallLog::Failure::Engine, 1, "voice_base_->Init()");
  try {
    NewEngine();
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_STREQ("voice_base_->Init()", e.what());
  }
  EXPECT_EQ(1u, made_->size());

  RecordingRtpEngine::Uninstall();
  EXPECT_THROW(NewEngine(), EngineError);
}

TEST_F(RecordingMediaTest, RecordsEveryCallWithItsArgumentsInOrderAcrossObjects) {
  auto engine = NewEngine();
  auto first = NewSession(*engine);
  auto second =
      std::static_pointer_cast<RecordingRtpSession>(engine->CreateSession({}, "192.0.2.7", 20000, 20001));
  first->SetInputDevice(2);
  second->SetCodec(9);
  first->StartReceive();
  first->SetSendDestination("198.51.100.1", 30000, 30001);
  first->SetPlaybackPath("/tmp/a.wav", true, false, 7, 0.5f);
  first->SetCallStartTime(norv::Timestamp(1234));
  second->DialDtmf("12#");
  first->Close();
  // Sessions are named s1 and s2 in the order they were made. Arguments are written as a stream
  // prints them: true and false become 1 and 0, and 0.5f becomes 0.5.
  EXPECT_EQ((Calls{"engine.CreateInstance()", "engine.CreateSession(no owner, , 0, 65535)",
                   "engine.CreateSession(no owner, 192.0.2.7, 20000, 20001)", "s1.SetInputDevice(2)",
                   "s2.SetCodec(9)", "s1.StartReceive()", "s1.SetSendDestination(198.51.100.1, 30000, 30001)",
                   "s1.SetPlaybackPath(/tmp/a.wav, 1, 0, 7, 0.5)", "s1.SetCallStartTime(1234)",
                   "s2.DialDtmf(12#)", "s1.Close()"}),
            calls_->Calls());
  EXPECT_EQ((Calls{"SetCodec(9)", "DialDtmf(12#)"}), calls_->CallsOf("s2"));
}

TEST_F(RecordingMediaTest, ScriptedFailuresThrowTheirTypes) {
  auto engine = NewEngine();
  auto session = NewSession(*engine);
  // The count says how many calls fail: 1 spends itself on the first StartSend, while -1 keeps
  // EnumRecordingDevices failing, which the loop below checks twice.
  calls_->Fail("StartSend", MediaCallLog::Failure::AudioDevice, 1, "(*voe_base_)->StartSend");
  calls_->Fail("EnumRecordingDevices", MediaCallLog::Failure::Engine, -1, "GetNumOfRecordingDevices");
  calls_->Fail("GetAudioLevels", MediaCallLog::Failure::Session);

  EXPECT_THROW(session->StartSend(), DeviceError);
  EXPECT_FALSE(session->GetState().sending);
  session->StartSend();  // failed once only
  EXPECT_TRUE(session->GetState().sending);

  VoipEngineRtp::DeviceList devices;
  for (int i = 0; i < 2; ++i) {
    try {
      engine->EnumRecordingDevices(devices);
      ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
      EXPECT_STREQ("GetNumOfRecordingDevices", e.what());
    }
  }
  int speaker = -5, mic = -5;
  EXPECT_THROW(session->GetAudioLevels(speaker, mic), SessionError);
  EXPECT_EQ(-5, speaker);
  // Every throw is announced as the real ones are.
  EXPECT_EQ(4, log_.Count("Throwing up at ", norv::log::TRACE1));
  // The failing calls were recorded too.
  EXPECT_EQ((Calls{"StartSend()", "StartSend()", "GetAudioLevels()"}), calls_->CallsOf("s1"));
}

TEST_F(RecordingMediaTest, CodecLookUpsAnswerFromTheCodecList) {
  auto engine = NewEngine();
  auto session = NewSession(*engine);
  // EnumCodecs replaces what the list held, so the stale entry must be gone; device lists are
  // appended to instead.
  std::vector<Codec> codecs = {{9, 9, "stale", 1, 1}};
  session->EnumCodecs(codecs);
  ASSERT_EQ(4u, codecs.size());
  EXPECT_EQ("PCMU", codecs.front().name);

  EXPECT_EQ(0, session->GetCodecIdFromName("PCMU/8000"));
  EXPECT_EQ(9, session->GetCodecIdFromName("G722/8000"));
  EXPECT_EQ(2, session->GetCodecHandleFromId(9));
  EXPECT_EQ(101, session->GetCodecIdFromHandle(3));
  // A name matches only in its full text form with the RTP clock: G722/16000 uses the sampling
  // rate and PCMU lacks the rate.
  for (const char* unknown : {"G722/16000", "PCMU", "opus/48000/2"}) {
    EXPECT_THROW(session->GetCodecIdFromName(unknown), SessionError) << unknown;
  }
  EXPECT_THROW(session->GetCodecHandleFromId(18), SessionError);
  calls_->Fail("GetCodecIdFromName", MediaCallLog::Failure::Session);
  EXPECT_THROW(session->GetCodecIdFromName("PCMU/8000"), SessionError);

  // SetCodec takes a handle, not an id: 2 is the handle of G722, whose id is 9. The send codec
  // name then shows the rate 16000, not the RTP clock of 8000.
  session->SetCodec(2);
  std::string name;
  session->GetSendCodecName(name);
  EXPECT_EQ("G722 16000", name);
}

TEST_F(RecordingMediaTest, TheUdpPathExistsOnlyAfterTheFirstStart) {
  auto engine = NewEngine();
  auto session = std::static_pointer_cast<RecordingRtpSession>(engine->CreateSession({}, "", 20000, 20001));
  std::string ip = "unchanged";
  uint16_t rtp = 1, rtcp = 2;
  session->GetLocalReceiver(ip, rtp, rtcp);
  EXPECT_EQ("unchanged", ip);
  try {
    session->SetSendDestination("198.51.100.1", 30000, 30001);
    ADD_FAILURE() << "no error";
  } catch (const SessionError& e) {
    EXPECT_STREQ("native_udp_ is not instatiated!", e.what());
  }
  // The first start makes the UDP path on the ports given to CreateSession. Until then
  // GetLocalReceiver leaves its outputs alone without an error, while SetSendDestination throws.
  session->StartReceive();
  session->GetLocalReceiver(ip, rtp, rtcp);
  EXPECT_EQ("0.0.0.0", ip);
  EXPECT_EQ(20000, rtp);
  EXPECT_EQ(20001, rtcp);
  EXPECT_NO_THROW(session->SetSendDestination("198.51.100.1", 30000, 30001));
}

TEST_F(RecordingMediaTest, ReceiveOnlyWithMicrophoneMinusNine) {
  auto engine = NewEngine();
  auto session = NewSession(*engine);
  EXPECT_FALSE(session->IsReceiveOnly());
  session->SetInputDevice(-9);
  EXPECT_TRUE(session->IsReceiveOnly());
  // Starting to send is not an error for a receive-only session; the call returns and the sending
  // state stays false.
  session->StartSend();
  EXPECT_FALSE(session->GetState().sending);
}

TEST_F(RecordingMediaTest, ConnectTroughMuxCompletesAsTheTestSaysAndThenParseIpPortAnswers) {
  const norv::transport::TransportServerConfig server("mux.example.org", 443);
  for (const bool success : {true, false}) {
    SCOPED_TRACE(success);
    auto engine = NewEngine();
    auto session = NewSession(*engine);
    std::string ip = "before";
    int rtp = 1, rtcp = 2;
    // This call is also the first one logged for the session, which is why ConnectTroughMux is
    // looked up at index 1 below.
    EXPECT_FALSE(session->ParseIpPort(ip, rtp, rtcp));

    std::promise<bool> outcome;
    auto done = outcome.get_future();
    session->ConnectTroughMux(server, "", 5004, 5005, "call-1",
                              [&outcome](bool ok) { outcome.set_value(ok); });
    // Never completed inside the call.
    EXPECT_NE(std::future_status::ready, done.wait_for(std::chrono::seconds(0)));
    EXPECT_TRUE(session->MuxPending());
    EXPECT_FALSE(session->ParseIpPort(ip, rtp, rtcp));
    // From the transport's thread, as the real completion arrives.
    std::thread([&] { session->CompleteMux(success); }).join();
    ASSERT_EQ(std::future_status::ready, done.wait_for(testsupport::kHangLimit));
    EXPECT_EQ(success, done.get());
    // Nothing is pending any more, so a second completion is refused; if it ran the callback
    // again, set_value would throw on the answered promise.
    EXPECT_FALSE(session->CompleteMux(true));

    EXPECT_EQ(success, session->ParseIpPort(ip, rtp, rtcp));
    EXPECT_EQ(success ? "10.0.0.1" : "before", ip);
    EXPECT_EQ(success ? 40000 : 1, rtp);
    EXPECT_EQ(success ? 40001 : 2, rtcp);
    // The MUX path needs no UDP transport for the destination.
    EXPECT_NO_THROW(session->SetSendDestination("198.51.100.1", 30000, 30001));
    EXPECT_EQ("ConnectTroughMux(mux.example.org:443, , 5004, 5005, call-1)",
              calls_->CallsOf(session->Name())[1]);
  }
}

TEST_F(RecordingMediaTest, DevicesAreAppendedAndDefaultsFollowTheList) {
  calls_->SetDevices({{0, "Mic A", "in-a"}, {1, "Mic B", "in-b"}}, {{0, "Speaker", "out-a"}});
  auto engine = NewEngine();
  // One entry already present plus two microphones gives three, and the old entry stays in front,
  // so index 2 is Mic B.
  VoipEngineRtp::DeviceList devices = {{7, "kept", "kept"}};
  engine->EnumRecordingDevices(devices);
  ASSERT_EQ(3u, devices.size());
  EXPECT_EQ("kept", devices[0].name);
  EXPECT_EQ("in-b", devices[2].uuid);
  VoipEngineRtp::DeviceList speakers;
  engine->EnumPlayoutDevices(speakers);
  EXPECT_EQ(1u, speakers.size());

  auto session = NewSession(*engine);
  // Starting at 9 makes a write visible: the default is the first device, handle 0, with a gain of
  // 50.
  int handle = 9, gain = 9;
  session->GetDefaultMicrophone(handle, gain);
  EXPECT_EQ(0, handle);
  EXPECT_EQ(50, gain);
  calls_->SetDevices({}, {});
  calls_->Fail("GetDefaultSpeaker", MediaCallLog::Failure::Session);
  EXPECT_THROW(session->GetDefaultSpeaker(handle, gain), SessionError);
  // Set before the look-up, as the real session does.
  EXPECT_EQ(-1, handle);
  EXPECT_EQ(50, gain);
}

// Turns the delay, dead stream and microphone level notifications into text in the order they
// arrive; the others are ignored.
class CountingObserver : public norv::SsVoip::CallQualityObserver {
 public:
  void OnChangeSipTransport(Transport) override {}
  void OnChangeRtpTransport(Transport) override {}
  void OnChangeDelays(int32_t jitter, int32_t loss) override { seen.push_back(JoinArguments(jitter, loss)); }
  void OnDeadStream(uint32_t seconds) override { seen.push_back(JoinArguments(seconds)); }
  void OnDeviceChanges(Device&) override {}
  void OnMicInputLevel(bool status) override { seen.push_back(JoinArguments(status)); }
  template <typename... Args>
  static std::string JoinArguments(const Args&... args) {
    return testsupport::JoinArguments(args...);
  }
  std::vector<std::string> seen;
};

TEST_F(RecordingMediaTest, NotificationsReachTheEnginesObserver) {
  auto engine = NewEngine();
  auto session = NewSession(*engine);
  session->RaiseDelays(1, 2);  // nobody to tell yet
  auto voip = std::make_shared<testsupport::IdleVoip>();
  auto observer = std::make_shared<CountingObserver>();
  voip->SetCallQualityObserver(observer);
  calls_->SetNotified(voip);
  session->RaiseDelays(30, 4);
  session->RaiseDeadStream(12);
  session->RaiseMicInputLevel(true);
  // The first RaiseDelays has left no trace: notifications raised before SetNotified are dropped,
  // not kept for later.
  EXPECT_EQ((std::vector<std::string>{"30, 4", "12", "1"}), observer->seen);
}

TEST_F(RecordingMediaTest, LiveMediaObjectsHoldBackANewVoipEngine) {
  VoipEngineMgr& manager = VoipEngineMgr::Instance();
  struct Engine : testsupport::IdleVoip {
    Engine() { VoipEngineMgr::Instance().IncObject(VoipEngineMgr::Instance().num_engines_); }
    ~Engine() override { VoipEngineMgr::Instance().DecObject(VoipEngineMgr::Instance().num_engines_); }
  };
  manager.SetEngineMaker([] { return std::make_shared<Engine>(); });
  auto media = NewEngine();
  auto session = NewSession(*media);
  EXPECT_EQ(1, manager.Count(manager.num_rtp_));
  EXPECT_EQ(1, manager.Count(manager.num_rtp_sessions_));

  std::promise<std::shared_ptr<norv::SsVoip>> created;
  auto engine = created.get_future();
  manager.CreateVoipEngine([&created](const std::shared_ptr<norv::SsVoip>& e) { created.set_value(e); });
  // Each release queues an attempt; the one made here finds the session still counted and must
  // build nothing.
  media.reset();  // the session still lives
  std::promise<void> drained;
  auto drainedDone = drained.get_future();
  // The marker runs after the attempts queued so far, so an engine still not ready at this point
  // was held back, not just slow.
  manager.PostTask([&drained] { drained.set_value(); });
  ASSERT_EQ(std::future_status::ready, drainedDone.wait_for(testsupport::kHangLimit));
  EXPECT_NE(std::future_status::ready, engine.wait_for(std::chrono::seconds(0)));
  session.reset();
  ASSERT_EQ(std::future_status::ready, engine.wait_for(testsupport::kHangLimit));
  EXPECT_NE(nullptr, engine.get());
  // The manager is shared by the whole process, so the maker must not stay behind for other tests.
  manager.SetEngineMaker(nullptr);
}

}  // namespace
