// The media session on the real voice engine (null or file devices, one
// manual clock), loopback UDP and the stand-in transport server's relay for
// the multiplexed path; the test plays the SIP call's part.
#include "voip/RtpSessionImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <thread>
#include <map>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "log/LogLevel.h"
#include "platform/Fs.h"
#include "support/ChildExit.h"
#include "support/FakeMuxServer.h"
#include "support/LogCapture.h"
#include "support/MockVoip.h"
#include "support/PulseAudioServer.h"
#include "support/ResourceLimits.h"
#include "support/SipSessionDouble.h"
#include "support/TempDir.h"
#include "support/TonePower.h"
#include "support/UdpSocket.h"
#include "support/WaitableList.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/GetClientTransport.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/EngineFixture.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voice_engine/ToolOutput.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoEAudioProcessing.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoEHardware.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoEVolumeControl.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voice_engine/WavFileWriter.h"
#include "voip/CallInfo.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"
#include "voip/Timestamp.h"

namespace {

using norv::impl::RtpImpl;
using norv::impl::VoipEngine;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using norv::impl::VoipEngineSettings;
using testsupport::FakeMuxServer;
using testsupport::UdpSocket;
using Session = VoipEngineRtp::RtpSession;
using SessionError = norv::ExceptionBase<VoipEngineRtp::RtpSession>;

// The tests match the session's log lines by this prefix followed by the method name and the
// message. A rename of the class, its namespace or a method therefore shows up here as failing
// expectations, and so does a corrected spelling in a logged text, since odd spellings are matched
// as they stand.
const std::string kName = "norv::impl::RtpImpl::RtpSessionImpl::";

// Counts the notifications a media session gives its SIP call.
class NotedSipSession : public testsupport::SessionDouble {
 public:
  NotedSipSession() : SessionDouble(nullptr) {}
  // May run on a thread other than the test's, so the count changes under the mutex and the
  // waiters are woken while it is held. The count is raised before the wake-up, so a waiter that
  // wakes finds the new value.
  void Notify(Notifications notification) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++notes[notification];
    changed.notify_all();
  }
  // Waits for NOTIFY_NO_RTP_IN_CALL alone; other notifications wake the waiter but leave the
  // predicate false. A count already reached returns true at once, and one that is not reached
  // within the hang limit returns false. Looking up a kind not yet noted inserts it with 0.
  bool WaitNotes(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] { return notes[NOTIFY_NO_RTP_IN_CALL] >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, int> notes;
};

// What a session told its call's observer, in order.
class QualityObserver : public norv::SsVoip::CallQualityObserver {
 public:
  // The empty overrides leave no event behind, so a test that compares the complete event list is
  // not disturbed by transport or device changes.
  void OnChangeSipTransport(Transport) override {}
  void OnChangeRtpTransport(Transport) override {}
  // Calls are kept as short texts, so that a test can compare kinds, values and order in one go: a
  // jitter of 0 with a loss of 0 becomes "delays 0 0", and a stream dead for 6 seconds becomes
  // "dead 6".
  void OnChangeDelays(int32_t jitter, int32_t loss) override {
    Add("delays " + std::to_string(jitter) + " " + std::to_string(loss));
  }
  void OnDeadStream(uint32_t seconds) override { Add("dead " + std::to_string(seconds)); }
  void OnDeviceChanges(Device&) override {}
  void OnMicInputLevel(bool ok) override { Add(ok ? "mic ok" : "mic problem"); }
  // Those starting with the prefix.
  std::vector<std::string> Events(const std::string& prefix = "") const {
    // rfind limited to position 0 can match at the start alone, which makes it a prefix test:
    // "mic" keeps "mic ok" and "mic problem" and drops "dead 2". The empty default prefix matches
    // each event, so Events() gives the full history.
    std::vector<std::string> out;
    for (auto& event : events_.Items())
      if (event.rfind(prefix, 0) == 0) out.push_back(std::move(event));
    return out;
  }

 private:
  void Add(std::string event) { events_.Add(std::move(event)); }
  testsupport::WaitableList<std::string> events_;
};

// A SIP call that counts the tasks posted to its callback sequence (and runs
// them at once), so that every observer call can be seen to pass through it.
class ObservedSipSession : public NotedSipSession {
 public:
  // The task runs on the posting thread before this returns, so an observer event is already in
  // its list when the session's call comes back. Comparing posted with the number of events then
  // shows whether an observer call went around the callback sequence.
  void PostCallbackTask(std::function<void()> task) override {
    ++posted;
    task();
  }
  // Takes the same lock as Notify, because a notification may still arrive from another thread
  // while the test reads the count.
  int Notes() {
    std::lock_guard<std::mutex> lock(mutex);
    return notes[NOTIFY_NO_RTP_IN_CALL];
  }
  std::atomic<int> posted{0};
};

// Gives access to methods that the Session interface lacks. The cast is unchecked and shares
// ownership, so it holds only for sessions made by RtpImpl, and the pointer returned keeps the
// session alive even after the fixture's list is cleared.
std::shared_ptr<RtpImpl::RtpSessionImpl> Impl(const std::shared_ptr<VoipEngineRtp::RtpSession>& session) {
  return std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session);
}

// A null device whose recording starts fail.
class DeafDevice : public norv::voice::NullAudioDevice {
 public:
  // The device itself is created and listed as usual; the failure appears once something starts
  // recording, which in these tests is StartSend.
  int StartRecording() override { return -1; }
};

// Turns a throw into its text, so that a single EXPECT_EQ checks both that something was thrown
// and what it says. When nothing was thrown the marker text comes back, which some tests expect on
// purpose. A type not derived from std::exception passes through.
std::string What(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// RTP packets of one payload type that reached a socket, in arrival order:
// the first waited for up to limit, then those already there.
std::vector<std::string> Payloads(UdpSocket& socket, int payloadType, std::chrono::milliseconds limit) {
  std::vector<std::string> out;
  // The wait is spent on the first datagram of any payload type. If that one is of another type,
  // the loop goes on without waiting and may return an empty list, so a caller needing a certain
  // type should make sure that it comes first.
  for (bool first = true;; first = false) {
    auto datagram = socket.Receive(first ? limit : std::chrono::milliseconds(0));
    if (datagram.bytes.empty()) return out;
    // The fixed RTP header has 12 bytes, so a datagram of 12 or fewer carries no payload and is
    // skipped. The mask removes the marker bit from the second byte: 0x80 is payload type 0 with
    // the marker set, and 0xE5 is type 101.
    if (datagram.bytes.size() > 12 && (static_cast<uint8_t>(datagram.bytes[1]) & 0x7f) == payloadType)
      out.push_back(datagram.bytes.substr(12));
  }
}

class RtpSessionImplTest : public ::testing::Test {
 protected:
  // Everything an engine picks up when it is made has to be in place first: the manual clock, the
  // device factory and the hooks. The two hook functions drop the tasks handed to them, so no
  // scheduled work runs behind a test's back unless a derived fixture installs its own hooks
  // afterwards.
  void SetUp() override {
    norv::voice::SetVoiceClockForTesting(clock);
    UseDevices({[] { return std::make_unique<norv::voice::NullAudioDevice>(); }});
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    // Settings live in one process-wide object. The copy taken here lets TearDown undo whatever a
    // test changed, which matters because the next test reads the same object.
    saved = VoipEngineConfig::Instance().Snapshot();
    VoipEngineMgr::Instance().SetEngineMaker([] { return std::make_shared<VoipEngine>(); });
  }
  void TearDown() override {
    // The captured log is printed for failed tests only, before the teardown below adds its own
    // lines to it.
    if (HasFailure()) std::fprintf(stderr, "%s", log.Dump().c_str());
    // Sessions go before the engines they were created on, and the VoIP engine whose call
    // information they write goes after both. The hooks, the device factory and the clock are
    // taken away last, when the fixture no longer holds anything that was built on them.
    sessions.clear();
    engines.clear();
    voip.reset();
    norv::transport::ResetClientTransport();
    VoipEngineMgr::Instance().SetEngineMaker(nullptr);
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& s) { s = saved; });
    RtpImpl::SetHooksForTesting({});
    norv::voice::SetAudioDeviceFactoryForTesting({});
    norv::voice::SetVoiceClockForTesting(nullptr);
  }
  // Each engine made next takes the next device of the list.
  void UseDevices(std::vector<norv::voice::AudioDeviceFactory> factories) {
    // The list and the position are shared through pointers because the factory is stored as a
    // copyable function: a copy of it must go on counting where the other stopped.
    auto list = std::make_shared<std::vector<norv::voice::AudioDeviceFactory>>(std::move(factories));
    auto next = std::make_shared<size_t>(0);
    norv::voice::SetAudioDeviceFactoryForTesting([list, next] {
      // The position is held at the last entry, so with two factories the engines get entries 0,
      // 1, 1, 1 and so on. The list must not be empty, since size() - 1 would wrap around.
      const auto& factory = (*list)[std::min(*next, list->size() - 1)];
      ++*next;
      return factory();
    });
  }
  // The VoIP engine whose call information the sessions write.
  void CurrentEngine() { voip = std::dynamic_pointer_cast<VoipEngine>(VoipEngineMgr::CreateVoipEngineAsync()); }
  // Reads from a copy of the call information. A key that was not recorded comes back as an empty
  // text, which the tests use to show that nothing was written. CurrentEngine has to be called
  // first, as voip is null until then.
  std::string Info(const std::string& key) {
    norv::CallInfo::Values values;
    voip->GetCallInfo()->CopyTo(values);
    return values[key];
  }
  // The engine is created by the first call, so UseDevices has to come before it; later calls
  // reuse the last engine in the list. Port 0 picks a free pair, with RTP on the port and RTCP on
  // the one after it. The session is also kept in the fixture, so destroying it takes both
  // sessions.clear() and dropping the local pointer.
  std::shared_ptr<Session> Make(const std::weak_ptr<norv::impl::SipSession>& sip = {}, uint16_t port = 0) {
    if (engines.empty()) engines.push_back(RtpImpl::Create({}));
    if (port == 0) port = voicetest::FreeUdpPortPair();
    sessions.push_back(engines.back()->CreateSession(sip, "127.0.0.1", port, port + 1));
    return sessions.back();
  }
  static int Channel(const std::shared_ptr<Session>& session) {
    return std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session)->channel();
  }
  // The sub-interface is reference counted: GetInterface takes a reference and Release gives it
  // back, here before the copy of the numbers is returned. The session must have been made on the
  // engine passed in, because its channel number means something there only.
  webrtc::CallStatistics Stats(const std::shared_ptr<RtpImpl>& engine, const std::shared_ptr<Session>& session) {
    webrtc::CallStatistics stats;
    auto* rtcp = webrtc::VoERTP_RTCP::GetInterface(engine->voiceEngine());
    rtcp->GetRTCPStatistics(Channel(session), stats);
    rtcp->Release();
    return stats;
  }
  // A sending session on PCMU towards the socket, over UDP.
  std::shared_ptr<Session> SendingTo(UdpSocket& peer) {
    // The order counts. StartReceive creates the UDP path that SetSendDestination needs, and the
    // codec and the destination are set before StartSend. RTCP port 0 leaves the choice to the
    // session, whose reports then go to the port after the RTP port.
    auto session = Make();
    session->SetCodec(session->GetCodecHandleFromId(0));
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", peer.port(), 0);
    session->StartSend();
    return session;
  }
  void Advance(int ms) {
    // Time moves in whole steps of 10 ms, and a remainder is rounded up: Advance(4100) makes 410
    // steps, Advance(15) makes two and moves 20 ms.
    for (int done = 0; done < ms; done += 10) clock->AdvanceMs(10);
  }

  testsupport::LogCapture log;
  std::shared_ptr<norv::voice::ManualVoiceClock> clock = std::make_shared<norv::voice::ManualVoiceClock>();
  std::shared_ptr<VoipEngine> voip;
  std::vector<std::shared_ptr<RtpImpl>> engines;
  std::vector<std::shared_ptr<Session>> sessions;
  VoipEngineSettings saved;
};

TEST_F(RtpSessionImplTest, InitMakesAChannelAndListsTheCodecsOnce) {
  auto session = Make();
  // Creating the session is enough to get a channel, the codec listing and the processing
  // defaults; nothing has been started at this point.
  EXPECT_GE(Channel(session), 0);
  EXPECT_TRUE(log.Contains(kName + "Init: VoIP codecs: \n   handle=0, id=0, name=PCMU, hz=8000, channels=1: PCMU/8000"
                                   "\n   handle=1, id=8"));
  EXPECT_TRUE(log.Contains("handle=3, id=120, name=opus, hz=48000, channels=2: opus/48000/2"));
  EXPECT_TRUE(log.Contains("Created RTP channel #" + std::to_string(Channel(session))));
  const auto settings = VoipEngineConfig::Instance().Snapshot();
  EXPECT_EQ(1, settings.aec_mode_);
  EXPECT_EQ(3, settings.aecm_mode_);
  EXPECT_EQ(1, settings.ns_mode_);

  // The first list starts with one default element, so the six codecs expected below also prove
  // that EnumCodecs replaces the contents. If it appended, there would be seven.
  std::vector<VoipEngineRtp::Codec> first{{}}, second;
  session->EnumCodecs(first);
  session->EnumCodecs(second);
  ASSERT_EQ(6u, first.size());
  EXPECT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].ToString(), second[i].ToString());
  // Read from the engine once: one listing line per codec.
  EXPECT_EQ(1, log.Count(kName + "EnumCodecs: Codec 0 0 PCMU/8000"));
}

TEST_F(RtpSessionImplTest, CodecTextsIdsAndHandlesMapBothWays) {
  auto session = Make();
  struct Case {
    std::string text;
    int id;  // -1: unknown
  };
  // A text has to match as a whole: another clock rate, lower case letters or a missing channel
  // count make it unknown. G722 goes by 8000 here, the RTP clock rate of its session description,
  // although the audio is sampled at 16000 Hz.
  for (const Case& c : std::vector<Case>{{"G722/8000", 9},
                                         {"PCMU/8000", 0},
                                         {"PCMA/8000", 8},
                                         {"opus/48000/2", 120},
                                         {"telephone-event/8000", 101},
                                         {"G722/16000", -1},
                                         {"pcmu/8000", -1},
                                         {"opus/48000", -1}}) {
    SCOPED_TRACE(c.text);
    if (c.id < 0) {
      EXPECT_EQ("Invalid codec name", What([&] { session->GetCodecIdFromName(c.text); }));
      EXPECT_TRUE(log.Contains(kName + "GetCodecIdFromName: No codec handle corresponds to name " + c.text,
                               norv::log::ERROR));
      continue;
    }
    EXPECT_EQ(c.id, session->GetCodecIdFromName(c.text));
    // The handle is the engine's list position and not the payload type, so the test goes from id
    // to handle and back and needs no fixed handle numbers. For PCMA that is id 8, handle 1, id 8.
    const int handle = session->GetCodecHandleFromId(c.id);
    EXPECT_EQ(c.id, session->GetCodecIdFromHandle(handle));
  }
  EXPECT_THROW(session->GetCodecHandleFromId(77), SessionError);
  EXPECT_EQ("Invalid codec ID", What([&] { session->GetCodecHandleFromId(77); }));
  EXPECT_TRUE(log.Contains("No codec handle corresponds with id 77", norv::log::ERROR));
  EXPECT_EQ("Invalid codec handle", What([&] { session->GetCodecIdFromHandle(99); }));
  EXPECT_TRUE(log.Contains("No codec handle corresponds handle id 99", norv::log::ERROR));
}

TEST_F(RtpSessionImplTest, TheUdpPathIsMadeByTheFirstStartAndBindsTheConfiguredPorts) {
  const uint16_t port = voicetest::FreeUdpPortPair();
  auto session = Make({}, port);
  // The output values are set to something recognisable first. As long as no path exists,
  // GetLocalReceiver has to leave all three untouched instead of writing empty or zero values.
  std::string ip = "unchanged";
  uint16_t rtp = 7, rtcp = 8;
  session->GetLocalReceiver(ip, rtp, rtcp);
  EXPECT_EQ("unchanged", ip);
  EXPECT_EQ(7, rtp);
  EXPECT_EQ(8, rtcp);
  // A destination belongs to the transport object, which the first start creates. Setting it
  // earlier is an error for the caller to see, while the same call succeeds further down once
  // StartReceive has run.
  EXPECT_EQ("native_udp_ is not instatiated!", What([&] { session->SetSendDestination("127.0.0.1", 5000, 5001); }));
  std::string mip = "x";
  int mrtp = 1, mrtcp = 2;
  // This endpoint exists on the multiplexed path alone. Over plain UDP the answer stays false,
  // both before and after the start, and the outputs keep their values.
  EXPECT_FALSE(session->ParseIpPort(mip, mrtp, mrtcp));

  session->StartReceive();
  session->StartReceive();  // harmless
  EXPECT_TRUE(log.Contains(kName + "InitCommIsLocked: Using legacy UDP transport for VoIP media"));
  EXPECT_EQ(1, log.Count("Starting RTP receive"));
  session->GetLocalReceiver(ip, rtp, rtcp);
  EXPECT_EQ("127.0.0.1", ip);
  EXPECT_EQ(port, rtp);
  EXPECT_EQ(port + 1, rtcp);
  EXPECT_TRUE(voicetest::UdpPortBound(port));
  EXPECT_NO_THROW(session->SetSendDestination("127.0.0.1", 5000, 5001));
  EXPECT_FALSE(session->ParseIpPort(mip, mrtp, mrtcp));
  EXPECT_EQ("x", mip);
}

TEST_F(RtpSessionImplTest, APortInUseThrowsSetLocalReceiver) {
  // The test's own socket occupies the port for as long as it lives. Creating the session still
  // works, because the ports are bound by StartReceive, and that is where the error comes out.
  UdpSocket taken;
  auto session = Make({}, taken.port());
  EXPECT_EQ("SetLocalReceiver", What([&] { session->StartReceive(); }));
  EXPECT_TRUE(log.Contains(kName + "InitCommIsLocked: SetLocalReceiver(channel=", norv::log::ERROR));
}

TEST_F(RtpSessionImplTest, AReceiveOnlySessionDoesNotSendAndStopsWhenItWasSending) {
  UdpSocket peer;
  auto session = Make();
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  // Handle -9 stands for no microphone at all, and -1 for the default one. In receive-only mode
  // StartSend returns without an error and merely logs, so the caller needs no special case.
  session->SetInputDevice(-9);
  EXPECT_TRUE(session->IsReceiveOnly());
  session->StartSend();
  EXPECT_TRUE(log.Contains("I'm in receive only mode. Will not send packages"));
  Advance(200);
  EXPECT_TRUE(Payloads(peer, 0, std::chrono::milliseconds(0)).empty());

  session->SetInputDevice(-1);
  EXPECT_FALSE(session->IsReceiveOnly());
  session->StartSend();
  Advance(100);
  EXPECT_FALSE(Payloads(peer, 0, testsupport::kHangLimit).empty());
  // Switching to receive-only does not stop a running send by itself here; the test calls
  // StartSend again, and that call notices the mode and stops the channel with a warning.
  session->SetInputDevice(-9);
  session->StartSend();
  EXPECT_TRUE(log.Contains("I'm in receive only mode. I will STOP sending packages in channel " +
                               std::to_string(Channel(session)),
                           norv::log::WARN));
  // Empties the socket of packets sent before the stop. Without this the check after the next 200
  // ms would count them as newly sent.
  Payloads(peer, 0, std::chrono::milliseconds(0));
  Advance(200);
  EXPECT_TRUE(Payloads(peer, 0, std::chrono::milliseconds(0)).empty());
}

TEST_F(RtpSessionImplTest, QosTextsAreCheckedBeforeSendingStarts) {
  struct Case {
    std::string text;
    int serviceType;  // -1: refused
  };
  // The match is exact and case matters. The number appears in the log line only, as the following
  // line says that applying it is disabled, so an accepted text changes nothing about the packets.
  // Refusal is different: StartSend throws and no audio leaves.
  for (const Case& c : std::vector<Case>{{"SERVICETYPE_GUARANTEED", 3},
                                         {"SERVICETYPE_CONTROLLEDLOAD", 2},
                                         {"SERVICETYPE_QUALITATIVE", 13},
                                         {"SERVICETYPE_BESTEFFORT", 1},
                                         {"servicetype_besteffort", -1},
                                         {"EF", -1}}) {
    SCOPED_TRACE(c.text);
    VoipEngineConfig::Instance().Update([&](VoipEngineSettings& s) { s.qos_ = c.text; });
    UdpSocket peer;
    auto session = Make();
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", peer.port(), 0);
    if (c.serviceType < 0) {
      EXPECT_EQ("Wrong [Audio]/QOS value: ", What([&] { session->StartSend(); }));
      Advance(100);
      EXPECT_TRUE(Payloads(peer, 0, std::chrono::milliseconds(0)).empty());
      continue;
    }
    session->StartSend();
    EXPECT_TRUE(log.Contains(kName + "StartSend: Setting QOS: " + c.text + ", st=" + std::to_string(c.serviceType)));
    EXPECT_TRUE(log.Contains("Setting QOS is disabled for the moment."));
    Advance(100);
    EXPECT_FALSE(Payloads(peer, 0, testsupport::kHangLimit).empty());
  }
}

TEST_F(RtpSessionImplTest, SendingTurnsOnRtcpDeadOrAliveAndKeepsTheMute) {
  // The far end takes a neighbouring pair of ports: the session was given RTCP port 0, and its
  // reports arrive at the port after the RTP one. Both sockets have to be bound before sending
  // starts.
  const uint16_t port = voicetest::FreeUdpPortPair();
  UdpSocket peer("127.0.0.1", port), peerRtcp("127.0.0.1", static_cast<uint16_t>(port + 1));
  ASSERT_TRUE(peer.bound() && peerRtcp.bound());
  auto session = SendingTo(peer);
  EXPECT_TRUE(log.Contains(kName + "StartSend: Enabling RTCP call reports"));
  EXPECT_TRUE(log.Contains("Startig to monitor RTP traffic on channel " + std::to_string(Channel(session))));
  bool enabled = false;
  // Asks the engine itself instead of trusting the log line that announces the reports.
  auto* rtcp = webrtc::VoERTP_RTCP::GetInterface(engines[0]->voiceEngine());
  rtcp->GetRTCPStatus(Channel(session), enabled);
  rtcp->Release();
  EXPECT_TRUE(enabled);
  // One dead-or-alive sample every two seconds reaches the session.
  Advance(4100);
  EXPECT_EQ(2, log.Count(kName + "OnPeriodicDeadOrAlive: The channel " + std::to_string(Channel(session)) +
                         " is dead"));
  // The reports carry the service's RTCP name.
  Advance(8000);
  // Another 8 seconds give RTCP time for several reports. The loop reads what has arrived and ends
  // at the first report with the name or when the socket is empty, so it needs no exact count.
  bool named = false;
  for (auto report = peerRtcp.Receive(std::chrono::milliseconds(0)); !report.bytes.empty() && !named;
       report = peerRtcp.Receive(std::chrono::milliseconds(0)))
    named = report.bytes.find("voip@norv-zederid.invalid") != std::string::npos;
  EXPECT_TRUE(named);

  // The mute has to survive a stop and a new start. The log shows it twice, once for the MuteMic
  // call and once for the StartSend that applies the remembered state again, and the engine is
  // asked as well.
  session->MuteMic(true);
  session->StopSend();
  session->StartSend();
  EXPECT_EQ(2, log.Count(kName + "MuteMic: Muting microphone"));
  bool muted = false;
  auto* volume = webrtc::VoEVolumeControl::GetInterface(engines[0]->voiceEngine());
  volume->GetInputMute(Channel(session), muted);
  volume->Release();
  EXPECT_TRUE(muted);
}

TEST_F(RtpSessionImplTest, ARecorderThatCannotStartIsAnAudioDeviceError) {
  // Replaces the device list from SetUp, which works because no engine exists until Make runs.
  UseDevices({[] { return std::make_unique<DeafDevice>(); }});
  UdpSocket peer;
  auto session = Make();
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  // The exception type differs from the session's own, so a caller can tell a broken audio device
  // from other failures. The engine's error number ends up in the log.
  EXPECT_THROW(session->StartSend(), norv::ExceptionBase<norv::impl::AudioDeviceModuleError>);
  EXPECT_TRUE(log.Contains(kName + "StartSend: StartSend() failed with error 10028", norv::log::ERROR));
}

TEST_F(RtpSessionImplTest, SendPeriodsAddUpInTheCallInformation) {
  CurrentEngine();
  UdpSocket peer;
  auto session = SendingTo(peer);
  // PCMU leaves in packets of 20 ms: 2000 ms give 100 packets and the second period of 1000 ms
  // gives 50. The call information adds the periods up to 150, and the extra StopSend in between
  // must not count the first period twice.
  Advance(2000);
  session->StopSend();
  session->StopSend();  // harmless
  session->StartSend();
  Advance(1000);
  session->StopSend();
  const std::string channel = std::to_string(Channel(session));
  EXPECT_TRUE(log.Contains("Channel " + channel + " Sent 100 in the current send-session. The total number of RTP tx "
                           "packages for this instace of the channel  was 100",
                           norv::log::NOTICE));
  EXPECT_TRUE(log.Contains("Channel " + channel + " Sent 50 in the current send-session", norv::log::NOTICE));
  EXPECT_EQ("150", Info("RtpTxPackets"));
  EXPECT_EQ("PCMU/8000", Info("SendCodec"));
}

// CurrentEngine is left out on purpose, so every attempt to record call information fails inside
// the session. StopSend and Close have to take that as a log line and finish their work.
TEST_F(RtpSessionImplTest, WithoutAVoipEngineTeardownLogsAndThrowsNothing) {
  UdpSocket peer;
  auto session = SendingTo(peer);
  Advance(100);
  EXPECT_NO_THROW(session->StopSend());
  EXPECT_TRUE(log.Contains(kName + "StopSend: Caucht exception: No VoipEngine instance", norv::log::WARN));
  session->StartSend();
  Advance(100);
  EXPECT_NO_THROW(session->Close());
  // The closing report goes on without the call information.
  EXPECT_TRUE(log.Contains(kName + "ReportQuality: No call information to record: No VoipEngine instance"));
  EXPECT_TRUE(log.Contains(kName + "ReportQuality: Media Statistics", norv::log::INFO));
  EXPECT_TRUE(log.Contains("Call Report:", norv::log::INFO));
  // Sending is asked for again after Close, so the session is destroyed in that state instead of a
  // neatly stopped one.
  session->StartSend();
  EXPECT_NO_THROW(sessions.clear());
  session.reset();
}

TEST_F(RtpSessionImplTest, TheCodecPicksTheAgcGainByBandwidthAndLogsVadOff) {
  CurrentEngine();
  auto session = Make();
  // Two different gains make the choice visible: 5 can come from the wideband setting only, 11
  // from the narrowband one. They are set after the session was made, so SetCodec must read the
  // settings at the time of the call.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
    s.agc_gain_wide_db_ = 5;
    s.agc_gain_narrow_db_ = 11;
  });
  struct Case {
    int id;
    std::string sendCodec;
    std::string agc;
    int gain;
  };
  for (const Case& c : std::vector<Case>{{9, "G722/16000", "Setting AGC to wideband defaults", 5},
                                         {0, "PCMU/8000", "Setting AGC to narrowband defaults", 11},
                                         {120, "opus/48000", "Setting AGC to wideband defaults", 5}}) {
    SCOPED_TRACE(c.sendCodec);
    // G722 and opus log the same AGC texts. Clearing first ensures that a line found below belongs
    // to the current row.
    log.Clear();
    const int handle = session->GetCodecHandleFromId(c.id);
    session->SetCodec(handle);
    EXPECT_EQ(c.sendCodec, Info("SendCodec"));
    EXPECT_TRUE(log.Contains(kName + "SetCodec: " + c.agc));
    EXPECT_TRUE(log.Contains(kName + "SetAgc: Setting AGC.digitalCompressionGaindB=" + std::to_string(c.gain)));
    webrtc::AgcConfig config{};
    auto* processing = webrtc::VoEAudioProcessing::GetInterface(engines[0]->voiceEngine());
    processing->GetAgcConfig(config);
    processing->Release();
    EXPECT_EQ(c.gain, config.digitalCompressionGaindB);
    EXPECT_TRUE(log.Contains("Disabeling VAD [to avoid problems with media Proxy dropping us]", norv::log::WARN));
    EXPECT_TRUE(log.Contains("Setting Codec to handle=" + std::to_string(handle) +
                             ". (Note - this is not the same number as the codec id in the SDP 'm=' declaration)."));
    std::string name;
    session->GetSendCodecName(name);
    // The same codec is shown in two forms: the call information has "G722/16000" and
    // GetSendCodecName gives "G722 16000". The expected text is derived by replacing the slash
    // with a space.
    EXPECT_EQ(c.sendCodec.substr(0, c.sendCodec.find('/')) + " " + c.sendCodec.substr(c.sendCodec.find('/') + 1), name);
  }
  // These are two different refusals. Handle 99 is not in the engine's list and fails at the
  // lookup, whereas telephone-event is listed and has a valid handle but is not accepted as a
  // codec to send audio with.
  EXPECT_EQ("voe_codec->GetCodec", What([&] { session->SetCodec(99); }));
  EXPECT_EQ("voe_codec->SetSendCodec", What([&] { session->SetCodec(session->GetCodecHandleFromId(101)); }));
}

TEST_F(RtpSessionImplTest, DtmfDigitsLeaveAsTelephoneEventsInOrder) {
  struct Case {
    std::string digits;
    std::vector<int> events;
    bool throws;
  };
  // The star is event 10, the hash 11, A to D are 12 to 15 and F is 16, in either case. A
  // character outside the set stops the dialling at that point: "1x2" sends the 1, throws at the x
  // and does not get to the 2.
  for (const Case& c : std::vector<Case>{{"12#", {1, 2, 11}, false},
                                         {"a", {12}, false},
                                         {"*D9fF", {10, 15, 9, 16, 16}, false},
                                         {"1x2", {1}, true}}) {
    SCOPED_TRACE(c.digits);
    UdpSocket peer;
    auto session = SendingTo(peer);
    if (c.throws)
      EXPECT_EQ("Unsupported DTMF character", What([&] { session->DialDtmf(c.digits); }));
    else
      EXPECT_NO_THROW(session->DialDtmf(c.digits));
    // Allows 300 ms for each digit and 300 ms more, so "12#" gets 1200 ms of engine time. With the
    // manual clock the digits do not go out until this runs.
    Advance(300 * static_cast<int>(c.digits.size()) + 300);
    // One event per RTP timestamp, in the order sent; each ends after
    // 160 ms (1280 ticks) at 10 dB below full scale.
    std::vector<int> events, ended;
    std::string lastTimestamp;
    for (;;) {
      auto datagram = peer.Receive(std::chrono::milliseconds(0));
      if (datagram.bytes.empty()) break;
      // A telephone event needs the 12 header bytes and a payload of 4. Shorter packets and the
      // PCMU audio that shares the stream are passed over.
      if (datagram.bytes.size() < 16 || (static_cast<uint8_t>(datagram.bytes[1]) & 0x7f) != 101) continue;
      // The payload holds the event number, then a byte with the end flag in the top bit and the
      // volume in the lower six, then the duration in two bytes with the high one first: 0x05 0x00
      // is 1280.
      const auto* event = reinterpret_cast<const uint8_t*>(datagram.bytes.data() + 12);
      if (event[1] & 0x80) {
        // End packets may be repeated, so an end counts only while fewer ends than events are
        // recorded. After the first packet of digit 1 there is one event and no end; its first end
        // packet makes it one and one, and the repeats are ignored until the next digit begins.
        if (ended.size() < events.size()) ended.push_back(event[0]);
        EXPECT_EQ(10, event[1] & 0x3f);
        EXPECT_EQ(1280, event[2] << 8 | event[3]);
      }
      const std::string timestamp = datagram.bytes.substr(4, 4);
      // All packets of one event carry the timestamp of its start. A new timestamp therefore marks
      // a new event, even when the digit is the same, as with the two 16s of "fF".
      if (timestamp == lastTimestamp) continue;
      lastTimestamp = timestamp;
      events.push_back(event[0]);
    }
    EXPECT_EQ(c.events, events);
    EXPECT_EQ(c.events, ended);
    EXPECT_TRUE(log.Contains("Dialing (with DTMF): " + c.digits));
  }
  EXPECT_TRUE(log.Contains(kName + "DialDtmf: Unsupported DTMF character ascii=120", norv::log::ERROR));
  EXPECT_TRUE(log.Contains(kName + "DialDtmf: Dialng DTMF code=11 for char '#', ascii=35"));
}

// Writes datagrams as text2pcap's hex dump, one packet per offset 0.
std::string HexDump(const std::vector<std::string>& datagrams) {
  std::string text;
  char line[24];
  for (const auto& bytes : datagrams) {
    for (size_t at = 0; at < bytes.size(); ++at) {
      if (at % 16 == 0) {
        std::snprintf(line, sizeof line, "%s%06zx", at ? "\n" : "", at);
        text += line;
      }
      std::snprintf(line, sizeof line, " %02x", static_cast<uint8_t>(bytes[at]));
      text += line;
    }
    text += "\n";
  }
  return text;
}

// The fields tshark decodes from those datagrams sent to a port.
std::vector<std::string> Dissected(const testsupport::TempDir& dir, const std::vector<std::string>& datagrams,
                                   uint16_t port, const std::string& protocol, const std::vector<std::string>& fields) {
  // text2pcap puts UDP headers in front of the payloads, from port 4000 to the given one. The two
  // files are named after the protocol, so one folder can hold an RTP and an RTCP run side by
  // side.
  const std::string dump = dir.Write(protocol + ".txt", HexDump(datagrams)), capture = dir.File(protocol + ".pcap");
  voicetest::OutputToEnd({"text2pcap", "-q", "-u", "4000," + std::to_string(port), dump, capture});
  // The port is a random free one, so tshark is told with -d how to decode it. For RTP the display
  // filter keeps telephone events and leaves out the audio packets.
  std::vector<std::string> argv{"tshark", "-r", capture, "-d", "udp.port==" + std::to_string(port) + "," + protocol,
                                "-Y", protocol == "rtp" ? "rtpevent" : protocol, "-T", "fields", "-E", "separator=|"};
  for (const auto& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  std::vector<std::string> lines;
  // Result lines are recognised by the separator between fields, so at least two fields have to be
  // requested; a single one would give lines without it, and they would be dropped as notes.
  std::istringstream in(voicetest::OutputToEnd(argv));
  for (std::string line; std::getline(in, line);)
    if (line.find('|') != std::string::npos) lines.push_back(line);  // not the tool's notes
  return lines;
}

TEST_F(RtpSessionImplTest, AnIndependentDissectorReadsOurDtmfEventsAndRtcpName) {
  const uint16_t port = voicetest::FreeUdpPortPair();
  UdpSocket peer("127.0.0.1", port), peerRtcp("127.0.0.1", static_cast<uint16_t>(port + 1));
  ASSERT_TRUE(peer.bound() && peerRtcp.bound());
  auto session = SendingTo(peer);
  session->DialDtmf("7*");
  // Six seconds cover both digits as well as the first RTCP reports, which come at longer
  // intervals than the audio packets.
  Advance(6000);
  std::vector<std::string> rtp, rtcp;
  for (auto d = peer.Receive(std::chrono::milliseconds(0)); !d.bytes.empty(); d = peer.Receive(std::chrono::milliseconds(0)))
    rtp.push_back(d.bytes);
  for (auto d = peerRtcp.Receive(std::chrono::milliseconds(0)); !d.bytes.empty();
       d = peerRtcp.Receive(std::chrono::milliseconds(0)))
    rtcp.push_back(d.bytes);
  testsupport::TempDir dir;
  // Events end once (the end packet may be repeated) after 1280 ticks at volume 10.
  std::vector<std::string> ends;
  // The second field is the end flag, so "|1|" selects the end packets. Equal neighbouring lines
  // are merged to take out repeats; that works because the two digits dialled differ, giving lines
  // that begin with 7 and with 10.
  for (const auto& line : Dissected(dir, rtp, port, "rtp",
                                    {"rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.volume",
                                     "rtpevent.duration"}))
    if (line.find("|1|") != std::string::npos && (ends.empty() || ends.back() != line)) ends.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"7|1|10|1280", "10|1|10|1280"}), ends);
  // 200 is a sender report and 202 a source description. Seeing "200,202" in one line shows that
  // both travel in the same compound packet and that the name is attached to each report captured.
  const auto names = Dissected(dir, rtcp, static_cast<uint16_t>(port + 1), "rtcp", {"rtcp.pt", "rtcp.sdes.text"});
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ("200,202|voip@norv-zederid.invalid", name);
}

// A far end that numbers telephone events otherwise than we do gets them
// with its own payload type; the audio keeps its own.
TEST_F(RtpSessionImplTest, TelephoneEventsGoWithTheFarEndsPayloadType) {
  UdpSocket peer("127.0.0.1", voicetest::FreeUdpPortPair());
  ASSERT_TRUE(peer.bound());
  auto session = SendingTo(peer);
  // Set before dialling. The set of types found must then be exactly 0 for the audio and 127 for
  // the event, which also shows that the usual 101 is not used in addition.
  session->SetDtmfPayloadType(127);
  session->DialDtmf("5");
  Advance(2000);
  std::set<int> types;
  for (auto d = peer.Receive(std::chrono::milliseconds(0)); !d.bytes.empty();
       d = peer.Receive(std::chrono::milliseconds(0)))
    if (d.bytes.size() > 12) types.insert(static_cast<uint8_t>(d.bytes[1]) & 0x7F);
  EXPECT_EQ((std::set<int>{0, 127}), types);
  // Payload type 8 already belongs to PCMA in the codec list, so it cannot be given to telephone
  // events as well.
  EXPECT_THROW(session->SetDtmfPayloadType(8), std::exception);
}

TEST_F(RtpSessionImplTest, ClosingTwiceLogsAndDestroyingDeletesTheChannel) {
  auto session = Make();
  session->StartReceive();
  session->Close();
  EXPECT_TRUE(log.Contains(kName + "Close: Closing native UDP transport"));
  session->Close();
  EXPECT_EQ(1, log.Count(kName + "Close: Already closed"));
  EXPECT_FALSE(log.Contains("Caucht exception"));
  const int channel = Channel(session);
  // The engine outlives its session in this test, which allows asking it about the channel after
  // the session is gone.
  auto engine = engines[0];
  auto& manager = VoipEngineMgr::Instance();
  // The counter covers the whole process, so the test compares it with its value before the
  // destruction rather than with a fixed number.
  const int live = manager.Count(manager.num_rtp_sessions_);
  // The session is held twice, by the fixture and by the local pointer. Its destructor runs when
  // the second of them goes, and that is what removes the channel; Close alone left it in place.
  sessions.clear();
  session.reset();
  EXPECT_EQ(live - 1, manager.Count(manager.num_rtp_sessions_));
  EXPECT_TRUE(log.Contains("Closing RTP channel #" + std::to_string(channel)));
  auto* base = webrtc::VoEBase::GetInterface(engine->voiceEngine());
  // Starting playout on the old number has to fail. That is the proof from the engine's side that
  // the channel is gone and not merely closed.
  EXPECT_NE(0, base->StartPlayout(channel));
  base->Release();
}

TEST_F(RtpSessionImplTest, ChangedDevicesAreAppendedToTheCallInformation) {
  CurrentEngine();
  auto session = Make();
  session->SetInputDevice(0);
  session->SetOutputDevice(0);
  // The names are written at this point, not when the devices are set: the session compares the
  // current choice with what it recorded last.
  session->StartPlaybackAndMisc();
  const std::string mic = Info("RecordingDevice"), speaker = Info("PlayoutDevice");
  EXPECT_FALSE(mic.empty());
  EXPECT_FALSE(speaker.empty());
  session->StartPlaybackAndMisc();  // unchanged: nothing appended
  EXPECT_EQ(mic, Info("RecordingDevice"));
  // Going from device 0 to the default is a change, although this device set has just one real
  // device. The new entry is added after a semicolon, so the earlier name stays as the start of
  // the text, and the unchanged speaker gets no second entry.
  session->SetInputDevice(-1);
  session->StartPlaybackAndMisc();
  EXPECT_EQ(mic + ";", Info("RecordingDevice").substr(0, mic.size() + 1));
  EXPECT_EQ(speaker, Info("PlayoutDevice"));
  session->StopPlayback();
}

// Two calls' ends on two engines, one file device each, exchanging tones;
// the clock moves only once the far end has what was sent.
class RtpSessionToneTest : public RtpSessionImplTest {
 protected:
  // The order of the device list decides which engine is which: the first one created plays a.wav
  // with 600 Hz into its microphone and writes what it hears to a-out.wav, the second does the
  // same with 1000 Hz and the b files. Both engines are therefore made here, before any test can
  // create one.
  void SetUp() override {
    RtpSessionImplTest::SetUp();
    ASSERT_TRUE(voicetest::WriteTone(dir.File("a.wav"), 600, 3));
    ASSERT_TRUE(voicetest::WriteTone(dir.File("b.wav"), 1000, 3));
    const std::string a = dir.File("a.wav"), b = dir.File("b.wav"), aOut = dir.File("a-out.wav"),
                      bOut = dir.File("b-out.wav");
    UseDevices({[a, aOut] { return std::make_unique<norv::voice::FileAudioDevice>(a, aOut); },
                [b, bOut] { return std::make_unique<norv::voice::FileAudioDevice>(b, bOut); }});
    engines.push_back(RtpImpl::Create({}));
    engines.push_back(RtpImpl::Create({}));
  }
  // The engine is chosen explicitly, as Make would always take the last one. Port 0 is used for
  // sessions that go over the multiplexed path and bind no ports of their own.
  std::shared_ptr<Session> On(int engine, uint16_t port, const std::weak_ptr<norv::impl::SipSession>& sip = {}) {
    sessions.push_back(engines[engine]->CreateSession(sip, "127.0.0.1", port, port + 1));
    return sessions.back();
  }
  // The codec comes first, since it decides the format of the packets, and sending comes last. On
  // the multiplexed path these starts may stay pending until the final connect succeeds.
  void Start(const std::shared_ptr<Session>& session, int payloadType) {
    session->SetCodec(session->GetCodecHandleFromId(payloadType));
    session->StartReceive();
    session->StartPlaybackAndMisc();
    session->StartSend();
  }
  // A session on each engine, each receiving and sending to the other.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> UdpPair(
      const std::weak_ptr<norv::impl::SipSession>& sipA = {}) {
    const uint16_t portA = voicetest::FreeUdpPortPair();
    auto a = On(0, portA, sipA);
    const uint16_t portB = voicetest::FreeUdpPortPair();
    auto b = On(1, portB);
    // Both ends open their UDP paths before any destination is set, since SetSendDestination
    // throws without one. Neither end sends yet; the caller does that with Start.
    a->StartReceive();
    b->StartReceive();
    a->SetSendDestination("127.0.0.1", portB, portB + 1);
    b->SetSendDestination("127.0.0.1", portA, portA + 1);
    return {a, b};
  }
  // Moves the clock 20 ms at a time, each step once both ends have
  // received what the other sent so far.
  void Talk(const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b, int ms) {
    // The counts at entry are the baseline, so Talk can be called again later in a call, also
    // after a channel was rebuilt with new statistics.
    const int startA = Stats(engines[0], a).packetsReceived, startB = Stats(engines[1], b).packetsReceived;
    // Packets hold 20 ms of audio, so after step n each end must have n more packets than at the
    // start; 1500 ms make 75 steps. Both sessions have to be sending, or the wait runs into the
    // hang limit and the assertion ends the helper.
    for (int step = 1; step <= ms / 20; ++step) {
      clock->AdvanceMs(20);
      const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      // The engine clock is manual but the loopback sockets work in real time. Moving on before a
      // packet has arrived would make it late for the jitter buffer and change the sound that is
      // measured afterwards.
      while (Stats(engines[0], a).packetsReceived - startA < step || Stats(engines[1], b).packetsReceived - startB < step) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "packets did not arrive at step " << step;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  // Puts the session's RTP on a new proxy through the server's relay;
  // whether the connect succeeded.
  bool ConnectThroughRelay(const std::shared_ptr<Session>& session, FakeMuxServer& server, const std::string& callId) {
    // The mask allows one destination kind, the direct one. The other proxy and credential values
    // stay empty, so the connection can only go to the test's own server.
    const norv::transport::TransportServerConfig config(
        "127.0.0.1", server.port(), "", 0, "", 0, "", "",
        1u << norv::transport::client::impl::DestinationMuxImpl::C_DIRECT);
    // Shared: a callback after a hung wait still has its promise.
    auto connected = std::make_shared<std::promise<bool>>();
    auto result = connected->get_future();
    session->ConnectTroughMux(config, "", 0, 0, callId, [connected](bool ok) { connected->set_value(ok); });
    // The result is fetched only after the wait said that it is ready, since get() would otherwise
    // block without a limit. A timeout counts as a failed connect.
    return result.wait_for(testsupport::kHangLimit) == std::future_status::ready && result.get();
  }
  // Ends both calls and both engines, then checks that a played b's tone
  // (1000 Hz) and b played a's (600 Hz).
  void EndAndCheckEachHeardTheOther(const std::shared_ptr<Session>& a, const std::shared_ptr<Session>& b) {
    // The files are measured after the engines have been destroyed, because the file devices
    // belong to them and their output is complete only then.
    a->Close();
    b->Close();
    sessions.clear();
    engines.clear();
    EXPECT_NEAR(1000, Frequency(dir.File("a-out.wav")), 60);
    EXPECT_NEAR(600, Frequency(dir.File("b-out.wav")), 60);
  }
  // sox's rough frequency of a played-out file past its first 0.4 s.
  double Frequency(const std::string& file) {
    // Skipping 0.4 s leaves the start of the call out of the measurement. The loudness is checked
    // as well, because a frequency taken from near silence would mean nothing.
    const std::string text = voicetest::Output({"sox", file, "-n", "trim", "0.4", "stat"}, "Volume adjustment");
    EXPECT_LT(0.05, voicetest::Field(text, "RMS     amplitude")) << text;
    return voicetest::Field(text, "Rough   frequency");
  }

  testsupport::TempDir dir;
};

TEST_F(RtpSessionToneTest, OverUdpEachEndPlaysTheOthersTone) {
  auto [a, b] = UdpPair();
  Start(a, 0);
  Start(b, 0);
  Talk(a, b, 1500);
  EndAndCheckEachHeardTheOther(a, b);
}

TEST_F(RtpSessionToneTest, OverTheMuxPathPendingStartsRunOnceTheFinalConnectSucceeds) {
  FakeMuxServer server;
  server.SetUdpRelay(true);
  auto a = On(0, 0);
  const uint16_t portB = voicetest::FreeUdpPortPair();
  auto b = On(1, portB);
  ASSERT_TRUE(ConnectThroughRelay(a, server, "tones@example.invalid"));
  EXPECT_TRUE(log.Contains(kName + "ConnectTroughMux: Trying to establish a MUX connection to 127.0.0.1:" +
                           std::to_string(server.port()) + " with final destination to  rtp=0 and rtcp=0"));

  // No final destination is known yet, so the starts are remembered instead of carried out.
  // Setting the destination further down triggers the final connect, and its success runs them.
  Start(a, 9);
  EXPECT_TRUE(log.Contains(kName + "StartSend: Start send is pending"));
  EXPECT_FALSE(log.Contains("Starting RTP receive"));
  std::string ip;
  int rtp = 0, rtcp = 0;
  // The relay's public endpoint is available after the first connect, before the final one. That
  // is what a call needs, since the address must be told to the far end first.
  ASSERT_TRUE(a->ParseIpPort(ip, rtp, rtcp));
  EXPECT_EQ("127.0.0.1", ip);
  EXPECT_NE(0, rtp);
  EXPECT_NE(0, rtcp);

  b->StartReceive();
  b->SetSendDestination(ip, static_cast<uint16_t>(rtp), static_cast<uint16_t>(rtcp));
  Start(b, 9);
  a->SetSendDestination("127.0.0.1", portB, portB + 1);
  // Two such lines are needed: one from b, whose receive started directly over UDP, and one from
  // a, whose pending start runs after the final connect. A second StartReceive on b logs nothing.
  ASSERT_TRUE(log.WaitFor("Starting RTP receive", 2));
  EXPECT_TRUE(log.Contains("The RTP/RTCP connection trough the Transport Library MUX succeeded", norv::log::NOTICE));
  EXPECT_TRUE(log.Contains(kName + "OnFinalConnect: Installing Transport layer in WebRTC"));
  Talk(a, b, 1500);
  // The call's id changes once the call is active. On the multiplexed path the session passes it
  // on to the server in a status request, which is looked for by its metadata below.
  a->OnCallIsActive("active@example.invalid");
  ASSERT_TRUE(server.WaitCommand("status_request", "status"));
  bool told = false;
  for (const auto& command : server.Commands())
    told = told || (command.cmd == "status_request" &&
                    command.text.find("<metadata name=\"call-id\" value=\"active@example.invalid\"") !=
                        std::string::npos);
  EXPECT_TRUE(told);
  // Without a multiplexed connection there is nobody to tell, so the call merely has to return.
  b->OnCallIsActive("ignored on the UDP path");
  // Closed here first to check the log line. The helper closes a a second time, which is harmless.
  a->Close();
  EXPECT_TRUE(log.Contains(kName + "Close: Calling DeRegisterExternalTransport()"));
  EndAndCheckEachHeardTheOther(a, b);
}

// The multiplexed path against a server whose answers the test writes.
class RtpSessionMuxTest : public RtpSessionImplTest {
 protected:
  norv::transport::TransportServerConfig Config() {
    return norv::transport::TransportServerConfig("127.0.0.1", server.port(), "", 0, "", 0, "", "",
                                                  1u << norv::transport::client::impl::DestinationMuxImpl::C_DIRECT);
  }
  bool Connect(const std::shared_ptr<Session>& session) {
    std::promise<bool> connected;
    session->ConnectTroughMux(Config(), "", 0, 0, "mux@example.invalid", [&](bool ok) { connected.set_value(ok); });
    auto result = connected.get_future();
    EXPECT_EQ(std::future_status::ready, result.wait_for(testsupport::kHangLimit));
    return result.get();
  }
  FakeMuxServer server;
};

TEST_F(RtpSessionMuxTest, TheRelayEndpointIsAnsweredOnlyWhenBothTextsAreAddresses) {
  struct Case {
    std::string rtp, rtcp;
    bool ok;
  };
  // Both texts need a numeric address and a numeric port that fits 16 bits: 400000 is too large,
  // and a host name is refused even with a valid port.
  for (const Case& c : std::vector<Case>{{"10.1.2.3:40000", "10.1.2.3:40001", true},
                                         {"10.1.2.3:port", "10.1.2.3:40001", false},
                                         {"10.1.2.3:40000", "10.1.2.3:rtcp", false},
                                         {"host.invalid:40000", "10.1.2.3:40001", false},
                                         {"10.1.2.3:400000", "10.1.2.3:40001", false}}) {
    SCOPED_TRACE(c.rtp + " " + c.rtcp);
    // Shared and atomic, because the replier is called from the server's side and is stored beyond
    // this statement. Each row gets a new counter, so that its first request is again the RTP one.
    auto opens = std::make_shared<std::atomic<int>>(0);
    server.SetReplier([&, opens](const FakeMuxServer::Command& command) -> std::optional<std::string> {
      // All other commands get the normal answer, so the connect itself succeeds in each row and
      // only the endpoint texts differ.
      if (command.cmd != "mux_request") return server.DefaultReply(command);
      // The proxy opens its RTP channel first.
      const bool rtcp = (*opens)++ == 1;
      return FakeMuxServer::Reply(command.id, "ok", static_cast<uint16_t>(rtcp ? 2 : 1), rtcp ? c.rtcp : c.rtp,
                                  "192.0.2.1:0");
    });
    auto session = Make();
    std::string ip = "unchanged";
    int rtp = -1, rtcp = -1;
    EXPECT_FALSE(session->ParseIpPort(ip, rtp, rtcp));  // not connected yet
    ASSERT_TRUE(Connect(session));
    EXPECT_EQ(c.ok, session->ParseIpPort(ip, rtp, rtcp));
    if (c.ok) {
      EXPECT_EQ("10.1.2.3", ip);
      EXPECT_EQ(40000, rtp);
      EXPECT_EQ(40001, rtcp);
    } else {
      // Nothing may be written unless both texts are good. In the row with the bad RTCP port the
      // RTP text parses, and the address must still be "unchanged".
      EXPECT_EQ("unchanged", ip);
      EXPECT_EQ(-1, rtp);
    }
    session->Close();
    EXPECT_FALSE(session->ParseIpPort(ip, rtp, rtcp));
  }
}

TEST_F(RtpSessionMuxTest, AFailedFinalConnectTellsTheSipCallOnceAndInstallsNothing) {
  // The first connect gets its normal answer, while the command that sets the final destination is
  // refused. That separates the two stages: Connect succeeds, and the failure follows after
  // SetSendDestination.
  server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd == "mux_reopen_request") return FakeMuxServer::Reply(command.id, "failed");
    return server.DefaultReply(command);
  });
  auto sip = std::make_shared<NotedSipSession>();
  auto session = Make(sip);
  ASSERT_TRUE(Connect(session));
  // Both starts are only pending here. As the final connect fails, they must not be carried out,
  // which the missing log lines show further down.
  session->StartReceive();
  session->StartSend();
  session->SetSendDestination("127.0.0.1", 5000, 5001);
  ASSERT_TRUE(log.WaitFor("The RTP/RTCP connection trough the Transport Library MUX FAILED"));
  ASSERT_TRUE(sip->WaitNotes(1));
  // A second failure report (the proxy answers each final connect) adds no
  // notification; the session's own notifier is done once the first ran.
  std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session)->OnFinalConnect(false);
  EXPECT_EQ(2, log.Count("The RTP/RTCP connection trough the Transport Library MUX FAILED", norv::log::ERROR));
  EXPECT_FALSE(log.Contains("Installing Transport layer in WebRTC"));
  EXPECT_FALSE(log.Contains("Starting RTP receive"));
  EXPECT_FALSE(log.Contains("Starting to send RTP packages"));
  // The external transport was not registered with the engine, so closing must not try to take it
  // back.
  session->Close();
  EXPECT_FALSE(log.Contains("Calling DeRegisterExternalTransport()"));
  // The session is destroyed before the notes are counted. Anything it might still send while
  // ending would therefore be included in the count of one.
  sessions.clear();
  session.reset();
  std::lock_guard<std::mutex> lock(sip->mutex);
  EXPECT_EQ(1, sip->notes[norv::impl::SipSession::NOTIFY_NO_RTP_IN_CALL]);
}

// Without memory for the notice's thread (lowered in a child process of the
// test's own) a failed final connect does not end the process through the
// transport's thread; the next failure report tells the SIP call.
TEST_F(RtpSessionMuxTest, NoMemoryForTheNoticeThreadLeavesItToTheNextFailureReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process. The exit code carries the result, so the failure case prints its
  // reason to stderr before leaving with 1.
  const auto run = [this] {
    auto sip = std::make_shared<NotedSipSession>();
    auto session = std::static_pointer_cast<RtpImpl::RtpSessionImpl>(Make(sip));
    // The address space limit leaves no room for another thread's stack. The first report below
    // therefore fails to start its thread, and this must neither throw out of OnFinalConnect nor
    // use up the one notification.
    testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
    session->OnFinalConnect(false);
    noThread.Restore();
    // With the limit restored, the second report has to get through. Had the first one marked the
    // notice as done, WaitNotes would run out and the child would exit with 1.
    session->OnFinalConnect(false);
    if (!sip->WaitNotes(1)) {
      std::fprintf(stderr, "the SIP call was never told\n");
      testsupport::ChildExit(1);
    }
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The audio side: the null device ("null" both ways) on the real engine and
// its audio processing, with the private temporary folder made for the test.
class RtpSessionAudioTest : public RtpSessionImplTest {
 protected:
  void SetUp() override {
    RtpSessionImplTest::SetUp();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Remembers whether the variable existed at all, since an unset variable has to be removed
    // again afterwards and not set to an empty text.
    hadRuntimeDir = old != nullptr;
    if (old) oldRuntimeDir = old;
    // Must come before the folder is asked for and before any session is made, so that override
    // files, recordings and reports of the test land in its own folder.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    temp = plat::fs::TempDir();
    ASSERT_FALSE(temp.empty());
    norv::impl::QueryAudioDevive::SetForTesting([](const std::string&, int& state) {
      state = 1;
      return true;
    });
  }
  void TearDown() override {
    norv::impl::QueryAudioDevive::SetForTesting({});
    // The base teardown destroys the sessions, and these may still write to the private folder.
    // The environment is put back after that.
    RtpSessionImplTest::TearDown();
    if (hadRuntimeDir)
      setenv("XDG_RUNTIME_DIR", oldRuntimeDir.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  std::shared_ptr<RtpImpl::RtpSessionImpl> Impl(const std::shared_ptr<Session>& session) {
    return std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session);
  }
  template <class Api, class Run>
  void With(Run run) {
    // The engine exists only after the first Make, so a session has to be made before this is
    // used. The reference is returned after run, and the interface must not be kept beyond it.
    auto* api = Api::GetInterface(engines[0]->voiceEngine());
    run(*api);
    api->Release();
  }
  void WriteOverride(const std::string& text) {
    // Removing first makes sure that a new file is created and nothing is written through whatever
    // had that name before. The folder text already ends with its separator, as the plain
    // concatenation shows.
    std::remove((temp + "NorvConfig.txt").c_str());
    std::ofstream(temp + "NorvConfig.txt") << text;
  }

  testsupport::TempDir runtime;
  std::string temp;
  bool hadRuntimeDir = false;
  std::string oldRuntimeDir;
};

TEST_F(RtpSessionAudioTest, GainAndVolumePercentsMapOntoTheEnginesScale) {
  auto session = Make();
  struct Case {
    int percent;
    unsigned mic;
    unsigned speaker;
  };
  // The values fit percent times 255 divided by 100 with the fraction dropped: 50 gives 127.5 and
  // thus 127, 1 gives 2.55 and thus 2. The microphone stops one short of the top, at 254, when 100
  // percent is asked for.
  for (const Case& c : std::vector<Case>{{100, 254, 255}, {50, 127, 127}, {1, 2, 2}, {0, 0, 0}}) {
    SCOPED_TRACE(c.percent);
    session->SetMicGain(c.percent);
    session->SetSpeakerVolume(static_cast<unsigned>(c.percent));
    // 999 lies outside the engine's scale, so a getter that did not write its value would be
    // noticed.
    unsigned mic = 999, speaker = 999;
    With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) {
      v.GetMicVolume(mic);
      v.GetSpeakerVolume(speaker);
    });
    EXPECT_EQ(c.mic, mic);
    EXPECT_EQ(c.speaker, speaker);
    EXPECT_TRUE(log.Contains(kName + "SetMicGain: Setting gain to " + std::to_string(c.percent) + " percent [" +
                             std::to_string(c.mic) + "]"));
  }
  // The speaker line shows the volume it found before the change.
  EXPECT_TRUE(log.Contains(kName + "SetSpeakerVolume: 49% [127] -> 1% [2]"));

  struct Raw {
    unsigned raw;
    int percent;
  };
  // Raw levels are written directly to the engine to test the conversion to percent by itself: 128
  // gives 50.2 and so 50, and 3 gives 1.18 and so 1.
  for (const Raw& r : std::vector<Raw>{{128, 50}, {255, 100}, {0, 0}, {3, 1}}) {
    SCOPED_TRACE(r.raw);
    With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) {
      v.SetMicVolume(r.raw);
      v.SetSpeakerVolume(r.raw);
    });
    int handle = 7, gain = 7, speakerHandle = 7, volume = 7;
    session->GetDefaultMicrophone(handle, gain);
    session->GetDefaultSpeaker(speakerHandle, volume);
    EXPECT_EQ(0, handle);
    EXPECT_EQ(r.percent, gain);
    EXPECT_EQ(0, speakerHandle);
    EXPECT_EQ(r.percent, volume);
  }
  EXPECT_TRUE(log.Contains(kName + "GetDefaultMicrophone: Got gain. Raw value=128, gain=50"));
  EXPECT_TRUE(log.Contains(kName + "GetDefaultSpeaker: Returning: handle=0, level=100"));
}

// A percent outside 0-100 must not wrap into a level the engine takes: the
// first two below used to set a gain of 254 and a volume of 2.
TEST_F(RtpSessionAudioTest, GainAndVolumeOutsideAHundredPercentAreRefused) {
  auto session = Make();
  // Sets both levels to 127, the known state that each refused value below has to leave in place.
  session->SetMicGain(50);
  session->SetSpeakerVolume(50);
  struct Case {
    int percent;
    const char* shown;
  };
  // The range must be checked before the multiplication. 16843010 times 255 is 4294967550, which
  // in 32 bits leaves 254, and divided by 100 that is 2, a level the engine would accept.
  for (const Case& c : std::vector<Case>{{1684301, "1684301"},
                                         {16843010, "16843010"},
                                         {101, "101"},
                                         {-1, "-1"},
                                         {-100, "-100"},
                                         {INT_MAX, "2147483647"},
                                         {INT_MIN, "-2147483648"}}) {
    SCOPED_TRACE(c.percent);
    EXPECT_THROW(session->SetMicGain(c.percent), SessionError);
    // A negative percent turns into a huge unsigned number in the cast, so one check against 100
    // covers both directions. The log still shows the signed number that the user entered, such as
    // -1.
    EXPECT_THROW(session->SetSpeakerVolume(static_cast<unsigned>(c.percent)), SessionError);
    unsigned mic = 999, speaker = 999;
    With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) {
      v.GetMicVolume(mic);
      v.GetSpeakerVolume(speaker);
    });
    EXPECT_EQ(127u, mic);
    EXPECT_EQ(127u, speaker);
    EXPECT_TRUE(log.Contains(
        kName + "SetMicGain: Refusing a gain of " + c.shown + " percent: it must be 0-100", norv::log::WARN));
    EXPECT_TRUE(log.Contains(
        kName + "SetSpeakerVolume: Refusing a volume of " + c.shown + " percent: it must be 0-100",
        norv::log::WARN));
  }
}

// Devices whose default cannot be named, with and without listed devices.
class UnnamedDefaultDevice : public norv::voice::NullAudioDevice {
 public:
  // The count is the number of devices reported for both directions. A negative index asks for the
  // default, and that request fails here; listed devices are still named as on the null device.
  explicit UnnamedDefaultDevice(int16_t count) : count_(count) {}
  int16_t RecordingDevices() override { return count_; }
  int16_t PlayoutDevices() override { return count_; }
  int RecordingDeviceName(int index, char name[128], char guid[128]) override {
    return index < 0 ? -1 : NullAudioDevice::RecordingDeviceName(index, name, guid);
  }
  int PlayoutDeviceName(int index, char name[128], char guid[128]) override {
    return index < 0 ? -1 : NullAudioDevice::PlayoutDeviceName(index, name, guid);
  }

 private:
  int16_t count_;
};

TEST_F(RtpSessionAudioTest, AnUnnamedDefaultGivesTheFirstListedDeviceOrNone) {
  for (int16_t count : {1, 0}) {
    SCOPED_TRACE(count);
    // Sessions and engines are dropped in each round because a device is taken when an engine is
    // made. Otherwise the second round would still run on the first round's device.
    sessions.clear();
    engines.clear();
    UseDevices({[count] { return std::make_unique<UnnamedDefaultDevice>(count); }});
    auto session = Make();
    // The raw level is set to the top, so the gain of 50 expected below cannot come from the
    // engine: it is the value returned when the default device has no name.
    With<webrtc::VoEVolumeControl>([](webrtc::VoEVolumeControl& v) { v.SetMicVolume(255); });
    int handle = 7, gain = 7, speaker = 7, volume = 7;
    session->GetDefaultMicrophone(handle, gain);
    session->GetDefaultSpeaker(speaker, volume);
    // With one listed device the answer falls back to index 0, and with none the handle is -1.
    EXPECT_EQ(count == 1 ? 0 : -1, handle);
    EXPECT_EQ(count == 1 ? 0 : -1, speaker);
    EXPECT_EQ(50, gain);
    EXPECT_EQ(50, volume);
    EXPECT_TRUE(log.Contains(kName + "GetDefaultMicrophone: Failed to get the default mic device name. Error=",
                             norv::log::WARN));
    EXPECT_TRUE(log.Contains(kName + "GetDefaultSpeaker: Failed to get the default speaker device name. Error=",
                             norv::log::WARN));
  }
}

TEST_F(RtpSessionAudioTest, UnknownHandlesFallBackToTheDefaultAndMinusNineIsReceiveOnly) {
  auto session = Make();
  // An unknown handle is not an error for the caller: the call returns 0 and stores the default's
  // -1 in place of the 5. The log shows the stored handle when the two devices are compared.
  EXPECT_EQ(0, session->SetInputDevice(5));
  EXPECT_TRUE(log.Contains(kName + "SetInputDevice: Failed on GetPlayoutDeviceNamer - defaulting now", norv::log::ERROR));
  EXPECT_TRUE(log.Contains(kName + "SetInputDevice: Setting microphone device [-1: null (null)]"));
  EXPECT_EQ(0, session->SetOutputDevice(6));
  EXPECT_TRUE(log.Contains(kName + "SetOutputDevice: Failed on GetPlayoutDeviceNamer - defaulting now",
                           norv::log::ERROR));
  // Both handles stored are the default's.
  EXPECT_TRUE(log.Contains(kName + "SetAecBasedOnDevice: Compare mic:[-1: null (null)] and speaker:[-1: null (null)]"));
  EXPECT_FALSE(session->IsReceiveOnly());

  session->SetInputDevice(0);
  EXPECT_TRUE(log.Contains("Compare mic:[0: null (null)] and speaker:[-1: null (null)]"));
  log.Clear();
  // This is not treated as an unknown handle, although it is negative and not in any list. The log
  // was cleared just before, so the fallback text would be found if that path were taken.
  session->SetInputDevice(-9);
  EXPECT_TRUE(session->IsReceiveOnly());
  EXPECT_TRUE(log.Contains(kName + "SetInputDevice: Recv only mode. Not setting input device"));
  EXPECT_FALSE(log.Contains("defaulting now"));
}

TEST_F(RtpSessionAudioTest, ASimulatedFailureBlacklistsTheDeviceAndThrows) {
  auto session = Make();
  // The setting holds a device name and not a handle. It matches the null device, whose microphone
  // and speaker have the same name, so one setting serves both rows.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.simulate_audio_device_failure_ = "null"; });
  struct Case {
    bool microphone;
    std::string thrown, simulated, failed;
  };
  for (const Case& c : std::vector<Case>{
           {true, "wrapper->SetRecordingDevice", "SetInputDevice: Simulating bad MIC device",
            "SetInputDevice: Failed to change mic device to #0 null"},
           {false, "wrapper->SetPlayoutDevice", "SetOutputDevice: Simulating bad Speaker device",
            "SetOutputDevice: Failed to change speaker device to #0 null"}}) {
    SCOPED_TRACE(c.thrown);
    // The list is read before and after the failure. The single device disappears from the list of
    // the direction that failed; the speaker row still starts with one device although the
    // microphone was removed by the row before.
    VoipEngineRtp::DeviceList before, after;
    c.microphone ? engines[0]->EnumRecordingDevices(before) : engines[0]->EnumPlayoutDevices(before);
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ(c.thrown, What([&] { c.microphone ? session->SetInputDevice(0) : session->SetOutputDevice(0); }));
    EXPECT_TRUE(log.Contains(kName + c.simulated, norv::log::WARN));
    EXPECT_TRUE(log.Contains(kName + c.failed, norv::log::WARN));
    c.microphone ? engines[0]->EnumRecordingDevices(after) : engines[0]->EnumPlayoutDevices(after);
    EXPECT_TRUE(after.empty());
  }
}

TEST_F(RtpSessionAudioTest, EchoCancellationGoesOffOnlyWhenBothNamesMatchAnEntry) {
  auto session = Make();
  struct Case {
    std::list<std::string> devices;
    bool aec;
  };
  // Entries are compared with the whole name: "nul" and "null2" do not match "null", and the
  // cancellation stays on. In the last row one entry equals the name of both devices, which is
  // enough to turn it off.
  for (const Case& c : std::vector<Case>{{{}, true}, {{"nul", "null2"}, true}, {{"other", "null"}, false}}) {
    SCOPED_TRACE(c.devices.size());
    VoipEngineConfig::Instance().Update([&c](VoipEngineSettings& s) { s.aec_off_devices_ = c.devices; });
    log.Clear();
    session->SetAecBasedOnDevice();
    // Starts with the opposite of the expected value, so the test fails if the engine's getter
    // leaves it unchanged.
    bool enabled = !c.aec;
    webrtc::EcModes mode;
    With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) { p.GetEcStatus(enabled, mode); });
    EXPECT_EQ(c.aec, enabled);
    EXPECT_EQ(!c.aec, log.Contains(kName + "SetAecBasedOnDevice: null - Turning AEC off"));
    EXPECT_TRUE(log.Contains(kName + (c.aec ? "SetAec: Enabling AEC. Mode=1" : "SetAec: Disabling AEC. Mode=1")));
  }
}

TEST_F(RtpSessionAudioTest, ProcessingModesReachTheEngineWithTheGainModeOverride) {
  auto session = Make();
  auto impl = Impl(session);
  // Canceller mode 4 selects the mobile variant, and only then is the second mode of interest: 1
  // becomes the earpiece setting. Both are read when SetAec is called, after the session was
  // created.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
    s.aec_mode_ = 4;
    s.aecm_mode_ = 1;
  });
  session->SetAec(true);
  bool enabled = false, cng = false;
  webrtc::EcModes ec;
  webrtc::AecmModes aecm;
  With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) {
    p.GetEcStatus(enabled, ec);
    p.GetAecmMode(aecm, cng);
  });
  EXPECT_TRUE(enabled);
  EXPECT_EQ(webrtc::kEcAecm, ec);
  EXPECT_EQ(webrtc::kAecmEarpiece, aecm);
  EXPECT_TRUE(log.Contains(kName + "SetAec: Setting AECM mode 1"));

  impl->SetNs(true, 3);
  webrtc::NsModes ns;
  With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) { p.GetNsStatus(enabled, ns); });
  EXPECT_TRUE(enabled);
  EXPECT_EQ(webrtc::kNsLowSuppression, ns);
  EXPECT_TRUE(log.Contains(kName + "SetNs: Enabling NS. Mode=3"));

  struct Case {
    int setting;
    webrtc::AgcModes mode;
  };
  // A setting of -1 gives the adaptive analog mode here, whereas 3 picks the adaptive digital one.
  // The gain of 7 reaches the engine in both cases, independent of the mode.
  for (const Case& c : std::vector<Case>{{-1, webrtc::kAgcAdaptiveAnalog}, {3, webrtc::kAgcAdaptiveDigital}}) {
    SCOPED_TRACE(c.setting);
    VoipEngineConfig::Instance().Update([&c](VoipEngineSettings& s) { s.agc_mode_ = c.setting; });
    session->SetAgc(true, 7);
    webrtc::AgcModes agc;
    webrtc::AgcConfig config{};
    With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) {
      p.GetAgcStatus(enabled, agc);
      p.GetAgcConfig(config);
    });
    EXPECT_TRUE(enabled);
    EXPECT_EQ(c.mode, agc);
    EXPECT_EQ(7, config.digitalCompressionGaindB);
  }
  // -1 keeps the engine's gain.
  session->SetAgc(true, -1);
  webrtc::AgcConfig config{};
  With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) { p.GetAgcConfig(config); });
  EXPECT_EQ(7, config.digitalCompressionGaindB);
  // Switching off ignores whether a gain is passed along. The log names mode 3 because that is
  // what the settings still hold from the last row.
  session->SetAgc(false, 5);
  With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& p) {
    webrtc::AgcModes agc;
    p.GetAgcStatus(enabled, agc);
  });
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(log.Contains(kName + "SetAgc: Disabling AGC. Mode=3"));
}

TEST_F(RtpSessionAudioTest, AMuteBeforeSendingWaitsForTheSendToStart) {
  const uint16_t port = voicetest::FreeUdpPortPair();
  UdpSocket peer("127.0.0.1", port);
  auto session = Make();
  session->MuteMic(true);
  // Initialised to true, so the expectation below shows that the engine was asked and said no. The
  // session remembers the wish and applies it when StartSend runs.
  bool muted = true;
  With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) { v.GetInputMute(Channel(session), muted); });
  EXPECT_FALSE(muted);
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", port, 0);
  session->StartSend();
  With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) { v.GetInputMute(Channel(session), muted); });
  EXPECT_TRUE(muted);
  session->MuteMic(false);
  With<webrtc::VoEVolumeControl>([&](webrtc::VoEVolumeControl& v) { v.GetInputMute(Channel(session), muted); });
  EXPECT_FALSE(muted);
  EXPECT_TRUE(log.Contains(kName + "MuteMic: Unmuting microphone"));
}

// The time in nanoseconds for tests that replace the Timestamp clock. It is atomic because the
// clock function may be called from other threads while the test moves the time.
std::atomic<int64_t> g_nowNs{0};

TEST_F(RtpSessionAudioTest, MicStatEvaluatesItsSamplesAboutEveryThreeSeconds) {
  norv::Timestamp::SetClock([] { return g_nowNs.load(); });
  // Each run starts days after the last one, as a clock goes on: set back to
  // the same start, it would leave an earlier run's last evaluation in the
  // future, and no period would end. (Other tests set the same clock near
  // 0, and the real one counts from boot: both stay far below.)
  static int64_t runs = 0;
  const int64_t startMs = int64_t{1000000000000} + runs++ * int64_t{1000000000};
  // Converts test milliseconds to the clock's nanoseconds. The start is 10^18 ns and each repeat
  // adds 10^15, so a signed 64-bit number has room for more than 8000 repeats in one process.
  const auto at = [startMs](int64_t ms) { g_nowNs = (startMs + ms) * 1000000; };
  // Whatever an earlier use left is evaluated and dropped first.
  at(0);
  // Two loud samples far apart end whatever period was open and clear the samples collected so
  // far. The next period then starts at 2000000 ms, which is the base for the 2951 ms in the
  // expected text.
  norv::impl::SetMicStat(20000);
  at(2000000);
  norv::impl::SetMicStat(20000);
  log.Clear();

  at(2000000);
  EXPECT_FALSE(norv::impl::SetMicStat(100));
  at(2001000);
  EXPECT_FALSE(norv::impl::SetMicStat(200));
  at(2002951);
  // The sample that ends the period is part of the evaluation: 100, 200 and 300 average 200. The
  // squared distances 10000, 0 and 10000 have a mean of 6666, whose root of 81.6 is shown as 81.
  // True means that the microphone looks silent.
  EXPECT_TRUE(norv::impl::SetMicStat(300));
  EXPECT_TRUE(log.Contains("norv::impl::SetMicStat: Mic level avg: 200 [StdDev: 81, 2951ms, data(3) 100 200 300 ]"));

  // 150 quiet samples within the period: the first 100 are kept.
  log.Clear();
  // The last of the 150 samples comes at 149 times 19, or 2831 ms, still inside the period. The
  // loud ones start after the hundredth, so an average of 10 shows that they were not stored.
  for (int i = 0; i < 150; ++i) {
    at(2002951 + i * 19);
    EXPECT_FALSE(norv::impl::SetMicStat(i < 100 ? 10 : 5000));
  }
  at(2002951 + 2951);
  // This sample triggers the evaluation and is dropped like the fifty before it, as the store is
  // already full.
  EXPECT_TRUE(norv::impl::SetMicStat(5000));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "10 ";
  EXPECT_TRUE(log.Contains("Mic level avg: 10 [StdDev: 0, 2951ms, data(100) " + hundred + "]"));

  // A speaking microphone, and one whose level jumps, are no silent ones.
  int64_t ms = 2010000;
  // The first call closes the old period, so the one judged holds the level and a zero. For 600
  // that is an average of 300 with a deviation of 300: the level is low but jumps too much to be a
  // dead microphone.
  for (int level : {20000, 600}) {
    SCOPED_TRACE(level);
    at(ms);
    norv::impl::SetMicStat(0);
    at(ms + 1000);
    EXPECT_FALSE(norv::impl::SetMicStat(level));
    at(ms + 2951);
    EXPECT_FALSE(norv::impl::SetMicStat(0));
    ms += 10000;
  }
  norv::Timestamp::SetClock(nullptr);
}

TEST_F(RtpSessionAudioTest, TheOverrideFileSwitchesProcessingOffAndPicksModes) {
  struct Case {
    std::string text;
    bool agcBefore;
    bool aec, ns, agc;
    int aecMode, aecmMode;
    std::vector<std::string> lines;  // after the operation prefix
  };
  const std::string p = kName + "ProcessConfigFile: ";
  // Words are read from left to right, and each keyword takes the ones after it that it knows.
  // Later commands add to earlier ones, so "AEC AECM AECM LOUDEAR" first picks the canceller and
  // then its mode. Case matters, and unknown combinations are logged and skipped while the rest
  // still applies.
  const std::vector<Case> cases{
      {"AEC OFF", true, false, true, true, 1, 3, {p + "webrtc config AEC enable = 0 aecMode = 1 aecmMode = 3"}},
      {"AEC CONFERENCE\n", true, true, true, true, 2, 3,
       {p + "webrtc config AEC enable = 1 aecMode = 2 aecmMode = 3", kName + "SetAec: Enabling AEC. Mode=2"}},
      {"AEC AECM", true, true, true, true, 4, 3,
       {p + "webrtc config disable AEC", kName + "SetAec: Disabling AEC. Mode=1",
        p + "webrtc config AEC enable = 1 aecMode = 4 aecmMode = 3", kName + "SetAec: Setting AECM mode 3"}},
      {"AEC AECM AECM LOUDEAR", true, true, true, true, 4, 2, {kName + "SetAec: Setting AECM mode 2"}},
      {"AECM QUIET", true, true, true, true, 1, 0, {p + "webrtc config AEC enable = 1 aecMode = 1 aecmMode = 0"}},
      {"NS OFF", true, true, false, true, 1, 3, {p + "webrtc config NS enable = 0 mode = 1"}},
      {"NS HIGH NS OFF", true, true, false, true, 1, 3, {p + "webrtc config NS enable = 0 mode = 5"}},
      {"AGC OFF", true, true, true, false, 1, 3,
       {p + "webrtc config AGC enable = 0", p + "webrtc config Setting AGC to wideband defaults"}},
      {"AGC ON", false, true, true, true, 1, 3, {p + "webrtc config AGC enable = 1"}},
      {"NS HIGH", true, true, true, true, 1, 3, {}},
      {"aec off AEC LOUD AGC", true, true, true, true, 1, 3, {p + "Ignoring aec off", p + "Ignoring AEC LOUD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sessions.clear();
    // The override file changes the shared settings, so each row starts again from the saved ones.
    // The gain control switch is set afterwards because one row has to find it off.
    VoipEngineConfig::Instance().Update([this, &c](VoipEngineSettings& s) {
      s = saved;
      s.automatic_gain_control_ = c.agcBefore;
    });
    // The file is read while a session is created, so it must be there before Make. The log is
    // cleared in between to keep the lines of the previous row out.
    WriteOverride(c.text);
    log.Clear();
    auto session = Make();
    const auto s = VoipEngineConfig::Instance().Snapshot();
    EXPECT_EQ(c.aec, s.echo_canceling_);
    EXPECT_EQ(c.ns, s.noise_supression_);
    EXPECT_EQ(c.agc, s.automatic_gain_control_);
    EXPECT_EQ(c.aecMode, s.aec_mode_);
    EXPECT_EQ(c.aecmMode, s.aecm_mode_);
    // The noise suppression level from the file is not stored in the settings: even "NS HIGH NS
    // OFF", which logs mode 5, leaves the stored mode at 1.
    EXPECT_EQ(1, s.ns_mode_);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    if (c.lines.empty()) { EXPECT_FALSE(log.Contains("webrtc config")); }
    // What the engine does now.
    bool ec = !c.aec, ns = !c.ns;
    webrtc::EcModes ecMode;
    webrtc::NsModes nsMode;
    With<webrtc::VoEAudioProcessing>([&](webrtc::VoEAudioProcessing& a) {
      a.GetEcStatus(ec, ecMode);
      a.GetNsStatus(ns, nsMode);
    });
    // The mode is compared in rows that deal with echo cancellation and leave it on. "AECM QUIET"
    // is among them, since it starts with the same three letters.
    if (c.text.rfind("AEC", 0) == 0 && c.aec) { EXPECT_EQ(c.aecMode, static_cast<int>(ecMode)); }
    if (!c.aec) { EXPECT_FALSE(ec); }
    if (!c.ns) { EXPECT_FALSE(ns); }
  }
}

TEST_F(RtpSessionAudioTest, AMissingOrOddOverrideFileChangesNothing) {
  testsupport::TempDir elsewhere;
  // The link's target holds valid commands, so following the link would visibly switch off all
  // three features.
  const std::string target = elsewhere.Write("NorvConfig.txt", "AEC OFF NS OFF AGC OFF");
  const std::string file = temp + "NorvConfig.txt";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string line;
  };
  const std::vector<Case> cases{
      {"missing", [] {}, ""},
      {"a link", [&] { ASSERT_EQ(0, plat::fs::Symlink(target, file)); }, "ProcessConfigFile: Cannot open " + file},
      {"a folder", [&] { ASSERT_TRUE(plat::fs::MakeDirs(file)); }, "ProcessConfigFile: Ignoring " + file},
      {"too large", [&] { std::ofstream(file) << std::string(70000, ' ') << "AEC OFF"; },
       "ProcessConfigFile: Ignoring " + file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessions.clear();
    // Removes whatever the previous row left, be it a file, a folder or a link. For a link this
    // removes the link itself and leaves its target alone.
    std::filesystem::remove_all(file);
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& s) { s = saved; });
    // Runs before the log is cleared and before the session is made, so the file is in its odd
    // state when the session looks for it. The oversized one has its command behind 70000 spaces,
    // and it is ignored as a whole.
    c.make();
    log.Clear();
    Make();
    const auto s = VoipEngineConfig::Instance().Snapshot();
    EXPECT_TRUE(s.echo_canceling_ && s.noise_supression_ && s.automatic_gain_control_);
    EXPECT_FALSE(log.Contains("webrtc config"));
    if (!c.line.empty()) { EXPECT_TRUE(log.Contains(kName + c.line, norv::log::WARN)); }
  }
}

TEST_F(RtpSessionAudioTest, TheOverrideFileStartsAndStopsTheDebugRecordingInThePrivateFolder) {
  WriteOverride("RECORD ON dump.bin");
  Make();
  EXPECT_TRUE(log.Contains(kName + "StartDebugRecording: webrtc config start debug recording: " + temp + "dump.bin"));
  // The setting serves as the memory of a running recording. It is shared by all sessions, which
  // is why the second one below sees that nothing more has to be started.
  EXPECT_TRUE(VoipEngineConfig::Instance().Get(&VoipEngineSettings::debug_recording_));
  // A later session that still asks for it starts nothing more.
  log.Clear();
  Make();
  EXPECT_FALSE(log.Contains("start debug recording"));
  // An override file without the recording command means stop, as long as a recording is running.
  // No explicit command to switch it off is needed.
  WriteOverride("AGC ON");
  Make();
  EXPECT_TRUE(log.Contains(kName + "StopDebugRecording: webrtc config stop debug recording"));
  EXPECT_FALSE(VoipEngineConfig::Instance().Get(&VoipEngineSettings::debug_recording_));

  // The name has to be a plain file name. Both kinds of slashes and the parent folder are refused,
  // so the recording cannot leave the private folder, and a refused name also leaves the setting
  // off.
  for (const std::string name : {"../x", "sub/x", "a\\b", ".."}) {
    SCOPED_TRACE(name);
    WriteOverride("RECORD ON " + name);
    log.Clear();
    Make();
    EXPECT_TRUE(log.Contains(kName + "ProcessConfigFile: Refusing recording file name " + name, norv::log::WARN));
    EXPECT_FALSE(log.Contains("start debug recording"));
    EXPECT_FALSE(VoipEngineConfig::Instance().Get(&VoipEngineSettings::debug_recording_));
  }
}

TEST_F(RtpSessionAudioTest, ARecordingIsNeverWrittenThroughALink) {
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.Write("victim", "keep");
  // All three files a session may record into are replaced by links to the same victim file.
  // Opening must fail for each of them; the errors are logged and the calls return normally, since
  // a call should not end because a recording could not start.
  ASSERT_EQ(0, plat::fs::Symlink(victim, temp + "dump.bin"));
  ASSERT_EQ(0, plat::fs::Symlink(victim, elsewhere.File("mic.wav")));
  ASSERT_EQ(0, plat::fs::Symlink(victim, elsewhere.File("spk.wav")));
  auto session = Make();
  session->StartDebugRecording("dump.bin");
  // The recording path is a prefix put in front of "mic.wav" and "spk.wav", so a folder needs its
  // slash at the end.
  session->SetRecordingPath(elsewhere.path() + "/");
  EXPECT_TRUE(log.Contains(kName + "StartDebugRecording: voe_audio->StartDebugRecording", norv::log::ERROR));
  EXPECT_TRUE(log.Contains(kName + "SetRecordingPath: wrapper->StartRecordingPlayout", norv::log::ERROR));
  EXPECT_TRUE(log.Contains(kName + "SetRecordingPath: wrapper->StartRecordingMicrophone", norv::log::ERROR));
  session->Close();
  std::string text;
  // Read after Close, when all recordings have ended, so that a late write would be seen as well.
  ASSERT_TRUE(plat::fs::ReadAll(victim, text));
  EXPECT_EQ("keep", text);
}

TEST_F(RtpSessionToneTest, BothDirectionsAreRecordedAsSixteenKilohertzWavFilesAsLongAsTheCall) {
  const std::string folder = dir.path() + "/rec-";
  // The setting is present only while a starts and is cleared before b does. Otherwise both
  // sessions would record into files of the same name.
  VoipEngineConfig::Instance().Update([&folder](VoipEngineSettings& s) { s.recording_path_ = folder; });
  auto [a, b] = UdpPair();
  Start(a, 0);
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.recording_path_.clear(); });
  Start(b, 0);
  Talk(a, b, 2000);
  auto* file = webrtc::VoEFile::GetInterface(engines[0]->voiceEngine());
  // Stopping completes the files, so that soxi and sox read their final length. This has to happen
  // before the measurements and while the channel still exists.
  file->StopRecordingMicrophone();
  file->StopRecordingPlayout(Channel(a));
  file->Release();
  for (const std::string name : {"mic.wav", "spk.wav"}) {
    SCOPED_TRACE(name);
    const std::string path = folder + name;
    // The tool's output ends with a line break, so only the leading characters are compared. The
    // rate is 16000 although the call itself uses PCMU with 8000 Hz.
    EXPECT_EQ("16000", voicetest::OutputToEnd({"soxi", "-r", path}).substr(0, 5));
    EXPECT_EQ("1", voicetest::OutputToEnd({"soxi", "-c", path}).substr(0, 1));
    EXPECT_EQ("16", voicetest::OutputToEnd({"soxi", "-b", path}).substr(0, 2));
    EXPECT_NEAR(2.0, std::stod(voicetest::OutputToEnd({"soxi", "-D", path})), 0.1);
  }
  // The microphone file holds a's own tone, the speaker file b's.
  EXPECT_NEAR(600, Frequency(folder + "mic.wav"), 60);
  EXPECT_NEAR(1000, Frequency(folder + "spk.wav"), 60);
}

TEST_F(RtpSessionToneTest, AFilePlaysLocallyInALoopUntilStopped) {
  auto a = On(0, voicetest::FreeUdpPortPair());
  // Stopping when nothing is playing succeeds quietly and writes no log line.
  EXPECT_EQ(0, a->StopPlayingFileLocally());
  EXPECT_FALSE(log.Contains("Stopping playout of audio-file"));
  ASSERT_TRUE(voicetest::WriteTone(dir.File("short.wav"), 440, 1));
  a->StartPlayingFileLocally(dir.File("short.wav"));
  EXPECT_TRUE(log.Contains(kName + "StartPlayingFileLocally: Starting playout of audio-file: " + dir.File("short.wav")));
  auto* file = webrtc::VoEFile::GetInterface(engines[0]->voiceEngine());
  // Past the file's own second it still plays.
  Advance(2500);
  EXPECT_EQ(1, file->IsPlayingFileLocally(Channel(a)));
  a->StopPlayingFileLocally();
  EXPECT_EQ(0, file->IsPlayingFileLocally(Channel(a)));
  file->Release();
  EXPECT_TRUE(log.Contains(kName + "StopPlayingFileLocally: Stopping playout of audio-file"));
  // A file that does not exist gives an exception from both ways of playing a file, each named
  // after the step that failed.
  EXPECT_EQ("wrapper->StartPlayingFileLocally", What([&] { a->StartPlayingFileLocally(dir.File("none.wav")); }));
  EXPECT_EQ("wrapper->SetPlaybackPath", What([&] { a->SetPlaybackPath(dir.File("none.wav"), false, false, 1, 1.0f); }));
}

// One engine on a file device whose microphone plays the given file; the
// session sends to a socket, and the microphone recording is measured.
class RtpSessionCaptureTest : public RtpSessionImplTest {
 protected:
  double RecordedRms(const std::string& input, const std::function<void(Session&)>& set,
                     const std::function<void(Session&)>& after = {}) {
    // The run number makes the file names unique, so a second measurement in the same test cannot
    // read the recording of the first.
    const std::string out = dir.File("out-" + std::to_string(++runs) + ".wav");
    UseDevices({[input, out] { return std::make_unique<norv::voice::FileAudioDevice>(input, out); }});
    // The next Make has to build an engine on the new file device, so the old session and engine
    // go first, in that order.
    sessions.clear();
    engines.clear();
    const uint16_t port = voicetest::FreeUdpPortPair();
    UdpSocket peer("127.0.0.1", port);
    auto session = Make();
    set(*session);
    // Recording is prepared before sending starts, and after the caller's settings were applied,
    // so the file holds captured sound with those settings from its first sample.
    session->SetRecordingPath(dir.File("run" + std::to_string(runs) + "-"));
    session->SetCodec(session->GetCodecHandleFromId(0));
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", port, 0);
    session->StartSend();
    // Each 20 ms packet leaving shows the capture got that far.
    for (int step = 0; step < 100; ++step) {
      // A hundred steps of 20 ms give two seconds. Waiting for the packet of each step ties the
      // manual clock to the capture, so the recording does not depend on how fast the machine is.
      clock->AdvanceMs(20);
      EXPECT_FALSE(Payloads(peer, 0, testsupport::kHangLimit).empty()) << "no packet at step " << step;
      if (HasFailure()) return 0;
    }
    // Called while the session is still sending, as levels read after the end would no longer
    // belong to the captured sound.
    if (after) after(*session);
    auto* file = webrtc::VoEFile::GetInterface(engines[0]->voiceEngine());
    // Ends the recording before sox opens it. The first half second is left out, which gives the
    // processing time to settle.
    file->StopRecordingMicrophone();
    file->Release();
    const std::string text = voicetest::Output(
        {"sox", dir.File("run" + std::to_string(runs) + "-mic.wav"), "-n", "trim", "0.5", "stat"}, "Volume adjustment");
    return voicetest::Field(text, "RMS     amplitude");
  }
  testsupport::TempDir dir;
  int runs = 0;
};

TEST_F(RtpSessionCaptureTest, MicrophoneGainScalesTheCapturedLevel) {
  ASSERT_TRUE(voicetest::WriteTone(dir.File("tone.wav"), 1000, 3, 8000));
  const auto withGain = [](int percent) {
    return [percent](Session& s) {
      // All three kinds of processing are switched off. Gain control above all would even out the
      // difference between the two runs that the test wants to measure.
      s.SetAgc(false, -1);
      s.SetNs(false);
      s.SetAec(false);
      s.SetMicGain(percent);
    };
  };
  const double full = RecordedRms(dir.File("tone.wav"), withGain(100));
  const double half = RecordedRms(dir.File("tone.wav"), withGain(50));
  // Makes sure that there is a signal at all, as the ratio of two silent recordings would say
  // nothing.
  ASSERT_LT(0.05, full);
  // 127 of 255 against 254 of 255.
  EXPECT_NEAR(0.5, half / full, 0.05) << half << " / " << full;
}

TEST_F(RtpSessionCaptureTest, NoiseSuppressionLowersWhiteNoise) {
  const std::string noise = dir.File("noise.wav");
  ASSERT_EQ(0, std::system(("sox -n -r 48000 -c 1 -b 16 " + noise + " synth 3 whitenoise vol 0.1").c_str()));
  const double plain = RecordedRms(noise, [](Session& s) {
    // The two runs differ in noise suppression alone. Gain control stays off in both because it
    // could raise the quiet noise again.
    s.SetAgc(false, -1);
    s.SetAec(false);
    s.SetNs(false);
  });
  const double suppressed = RecordedRms(noise, [](Session& s) {
    s.SetAgc(false, -1);
    s.SetAec(false);
    // The level can be chosen only through the implementation class, so the session is cast. The
    // Session interface offers just the switch.
    static_cast<RtpImpl::RtpSessionImpl&>(s).SetNs(true, webrtc::kNsVeryHighSuppression);
  });
  ASSERT_LT(0.01, plain);
  EXPECT_LT(suppressed, plain * 0.5) << suppressed << " / " << plain;
}

TEST_F(RtpSessionCaptureTest, AudioLevelsComeInStepsOfTen) {
  ASSERT_TRUE(voicetest::WriteTone(dir.File("tone.wav"), 1000, 3, 8000));
  int speaker = -1, mic = -1;
  RecordedRms(dir.File("tone.wav"), [](Session& s) { s.SetAgc(false, -1); },
              [&](Session& s) { s.GetAudioLevels(speaker, mic); });
  // Nobody sends to this session, so the speaker level has to be 0 while the microphone hears the
  // tone.
  EXPECT_EQ(0, speaker);
  EXPECT_GE(mic, 10);
  EXPECT_LE(mic, 90);
  EXPECT_EQ(0, mic % 10);
}

// The dead-stream watch, the quality report and the microphone monitor as
// the call's observer and the SIP call see them.
class RtpSessionHealthTest : public RtpSessionImplTest {
 protected:
  void SetUp() override {
    RtpSessionImplTest::SetUp();
    // The switches are kept outside the session and are not looked up in the settings each time.
    // They have to be read again whenever a test may have changed them.
    RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting();
    sip->SetCallQualityObserver(observer);
  }
  void TearDown() override {
    DropEnginesAndWaitForHangups();
    RtpSessionImplTest::TearDown();
    // The base teardown has just put the saved settings back. Reading the switches again after
    // that keeps a test's simulation from reaching the next one.
    RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting();
  }
  // A dead call is hung up on a thread of its own that holds the media engine
  // (and the VoIP engine behind it) until it ends: let it end before that
  // engine's mock, the hooks and the clock go.
  void DropEnginesAndWaitForHangups() {
    // Weak pointers watch the engines without holding them. An engine expires when the last
    // hang-up thread lets go of it, and each engine gets the full hang limit for that.
    std::vector<std::weak_ptr<RtpImpl>> dropped(engines.begin(), engines.end());
    sessions.clear();
    engines.clear();
    for (const auto& engine : dropped) {
      const auto until = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      while (!engine.expired() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(engine.expired()) << "a hang-up still holds its media engine";
    }
  }
  // The media engine of the next sessions hangs up through this engine.
  void HangingUpThrough(const std::shared_ptr<testsupport::MockVoip>& engine) {
    // Has to be called before Make, which creates an engine without a mock if there is none yet
    // and otherwise uses the last one in the list.
    engines.push_back(RtpImpl::Create(engine));
  }
  void Settings(bool simulate, bool disabled, int hangupCount, int fallbackCount) {
    VoipEngineConfig::Instance().Update([&](VoipEngineSettings& s) {
      s.simulate_no_udp_ = simulate;
      s.dead_stream_detection_off_ = disabled;
      s.dead_checks_before_hangup_ = hangupCount;
      s.simulated_failure_checks_ = fallbackCount;
    });
    // Goes with every change of these settings, because sessions use the copies read here.
    RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting();
  }
  static std::vector<std::string> DeadSeconds(int from, int to) {
    std::vector<std::string> out;
    // One dead period counts two seconds, so DeadSeconds(1, 3) gives "dead 2", "dead 4" and "dead
    // 6".
    for (int n = from; n <= to; ++n) out.push_back("dead " + std::to_string(2 * n));
    return out;
  }

  std::shared_ptr<ObservedSipSession> sip = std::make_shared<ObservedSipSession>();
  std::shared_ptr<QualityObserver> observer = std::make_shared<QualityObserver>();
};

TEST_F(RtpSessionHealthTest, ACallThatNeverReceivesIsToldOnceToMoveItsRtpAndIsNotHungUp) {
  auto voip = std::make_shared<::testing::NiceMock<testsupport::MockVoip>>();
  EXPECT_CALL(*voip, Hangup(::testing::_, ::testing::_)).Times(0);
  HangingUpThrough(voip);
  const uint16_t port = voicetest::FreeUdpPortPair();
  // A bound socket that stays silent accepts the packets sent to it, so the session sees a far end
  // that does not answer and no socket errors.
  UdpSocket silent("127.0.0.1", port);
  ASSERT_TRUE(silent.bound());
  auto session = Make(sip);
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", port, 0);
  session->StartSend();
  // The engine samples the channel every two seconds.
  Advance(6000);
  ASSERT_TRUE(sip->WaitNotes(1));
  EXPECT_EQ(DeadSeconds(1, 3), observer->Events());
  Advance(34000);
  EXPECT_EQ(DeadSeconds(1, 20), observer->Events());
  EXPECT_EQ(1, sip->Notes());
  EXPECT_FALSE(log.Contains("Shutting down dead call"));
  EXPECT_EQ(20, log.Count(kName + "OnPeriodicDeadOrAlive: The channel " + std::to_string(Channel(session)) +
                          " is dead", norv::log::WARN));
  EXPECT_EQ(20, sip->posted.load());
  session->Close();
  sessions.clear();
}

TEST_F(RtpSessionHealthTest, AStreamThatDiedIsHungUpOnceAndReportsZeroWhenItComesBack) {
  auto voip = std::make_shared<::testing::NiceMock<testsupport::MockVoip>>();
  std::promise<void> hungUp;
  EXPECT_CALL(*voip, Hangup(1001, "The RTP stream is dead")).WillOnce([&] { hungUp.set_value(); });
  HangingUpThrough(voip);
  auto session = Impl(Make(sip));
  const int channel = Channel(session);
  // The samples are fed in directly, without the clock. The stream has to be alive first, because
  // the hang-up is meant for calls that lost their RTP and not for those that had none.
  for (int i = 0; i < 3; ++i) session->OnPeriodicDeadOrAlive(channel, true);
  // The fifteenth dead period starts the hang-up, and the sixteenth finds it done and only logs
  // that. The observer hears of all sixteen, the last with 32 seconds.
  for (int i = 0; i < 16; ++i) session->OnPeriodicDeadOrAlive(channel, false);
  ASSERT_EQ(std::future_status::ready, hungUp.get_future().wait_for(testsupport::kHangLimit));
  session->OnPeriodicDeadOrAlive(channel, true);

  auto expected = DeadSeconds(1, 16);
  expected.push_back("dead 0");
  EXPECT_EQ(expected, observer->Events());
  // Sixteen dead periods and the return to zero make 17 posts. The three alive periods at the
  // start report nothing, because there was no dead time to take back.
  EXPECT_EQ(17, sip->posted.load());
  EXPECT_EQ(1, log.Count(kName + "OnPeriodicDeadOrAlive: Shutting down dead call. Somehow we lost RTP.",
                         norv::log::WARN));
  EXPECT_EQ(1, log.Count(kName + "OnPeriodicDeadOrAlive: I have called hangup already.", norv::log::DEBUG));
  EXPECT_EQ(1, log.Count(kName + "OnPeriodicDeadOrAlive: Caling CallQualityObserver::OnDeadStream(32)"));
  // Only the first of every thirty alive periods is logged.
  EXPECT_EQ(1, log.Count("The channel " + std::to_string(channel) + " is alive", norv::log::DEBUG));
  EXPECT_EQ(0, sip->Notes());
}

// Without memory for a thread (lowered in a child process of the test's
// own) neither the fallback notice nor the hang-up ends the process through
// the voice engine's thread; the hang-up comes at the next dead period.
TEST_F(RtpSessionHealthTest, NoMemoryForTheirThreadsNeitherNoticeNorHangUpEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [this] {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      testsupport::ChildExit(1);
    };
    auto voip = std::make_shared<::testing::NiceMock<testsupport::MockVoip>>();
    std::promise<void> hungUp;
    // WillOnce also limits the calls to one: if both attempts below reached the engine, the mock
    // would complain about the second.
    EXPECT_CALL(*voip, Hangup(1001, "The RTP stream is dead")).WillOnce([&] { hungUp.set_value(); });
    HangingUpThrough(voip);
    auto session = Impl(Make(sip));
    const int channel = Channel(session);
    // Never alive: the third dead period tells the SIP call.
    testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
    // The third dead period wants a thread for the notice and cannot get one. This call stands for
    // the voice engine's own thread, so an exception leaving it would end the process.
    for (int i = 0; i < 3; ++i) session->OnPeriodicDeadOrAlive(channel, false);
    noThread.Restore();
    // Alive, then dead: the fifteenth dead period hangs up.
    for (int i = 0; i < 3; ++i) session->OnPeriodicDeadOrAlive(channel, true);
    // After three alive periods the dead count starts from zero. Fourteen run with enough memory,
    // the fifteenth without, and the sixteenth has to try the hang-up again.
    for (int i = 0; i < 14; ++i) session->OnPeriodicDeadOrAlive(channel, false);
    noThread.Lower();
    session->OnPeriodicDeadOrAlive(channel, false);
    noThread.Restore();
    session->OnPeriodicDeadOrAlive(channel, false);
    if (hungUp.get_future().wait_for(testsupport::kHangLimit) != std::future_status::ready) fail("never hung up");
    testsupport::ChildExit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RtpSessionHealthTest, ReportsRecordInTheCurrentEnginesCallInformation) {
  CurrentEngine();
  norv::Timestamp start(0);
  g_nowNs = 0;
  norv::Timestamp::SetClock([] { return g_nowNs.load(); });
  const uint16_t port = voicetest::FreeUdpPortPair();
  UdpSocket silent("127.0.0.1", port);
  auto session = Make(sip);
  session->SetCallStartTime(start);
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", port, 0);
  session->StartSend();
  // Together with the 900 ms below this stays under the two seconds of the first dead-or-alive
  // sample, so the observer's list holds nothing but what the reports put there.
  Advance(1000);
  // 7500 ms after the call's start are recorded as "7", in whole seconds with the fraction
  // dropped.
  g_nowNs = int64_t{7500} * 1000000;
  session->ReportQuality();
  // Still before the first dead-or-alive sample.
  Advance(900);
  session->ReportQuality();
  norv::Timestamp::SetClock(nullptr);
  EXPECT_EQ("Sending|Not Receiving", Info("e1-RxTxStatus"));
  EXPECT_EQ("7", Info("e1-TimeOffset"));
  EXPECT_EQ("0", Info("PacketLossTotal-max"));
  EXPECT_EQ("0", Info("PacketLossNetwork-avg"));
  // Nothing flipped in the second report.
  EXPECT_EQ("", Info("e2-TimeOffset"));
  EXPECT_EQ((std::vector<std::string>{"delays 0 0"}), observer->Events());
  // There were two reports but one post: the second one had no new values for the observer.
  EXPECT_EQ(1, sip->posted.load());
  // Nothing was received: every report asks for the receive codec again.
  EXPECT_EQ(2, log.Count(kName + "ReportQuality: Failed to get receiving codec", norv::log::ERROR));
}

TEST_F(RtpSessionHealthTest, TheSwitchesAndCountsOfTheSettingsSteerTheWatch) {
  struct Row {
    const char* name;
    bool simulate, disabled;
    int hangupCount, fallbackCount;
    std::vector<bool> samples;
    std::vector<std::string> events;
    int notes, hangups;
  };
  // In "counts" the stream was alive first, so four dead periods lead to a hang-up, while the
  // smaller fallback count of 2 gives no notice. In "fallback count" it was not alive before, so
  // the second dead period gives the notice and no hang-up follows.
  const std::vector<Row> rows{
      {"disabled", false, true, 15, 3, {true, false, false, false}, {}, 0, 0},
      // Simulating, flowing RTP counts as dead and no period as alive.
      {"simulated", true, false, 15, 3, {true, true, true, true}, DeadSeconds(1, 4), 1, 0},
      {"counts", false, false, 4, 2, {true, false, false, false, false, true}, {"dead 2", "dead 4", "dead 6", "dead 8", "dead 0"}, 0, 1},
      // A hang-up count of 0 still needs a dead period.
      {"hang-up count 0", false, false, 0, 3, {true, true}, {}, 0, 0},
      {"fallback count", false, false, 15, 2, {false, false, false, true}, {"dead 2", "dead 4", "dead 6", "dead 0"}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto voip = std::make_shared<::testing::NiceMock<testsupport::MockVoip>>();
    std::atomic<int> hangups{0};
    ON_CALL(*voip, Hangup(1001, ::testing::_)).WillByDefault([&] { ++hangups; });
    HangingUpThrough(voip);
    // Each row gets its own SIP call and observer, which start at zero, so the expected numbers
    // are those of the row and not running totals.
    auto watched = std::make_shared<ObservedSipSession>();
    auto told = std::make_shared<QualityObserver>();
    watched->SetCallQualityObserver(told);
    Settings(row.simulate, row.disabled, row.hangupCount, row.fallbackCount);
    auto session = Impl(Make(watched));
    for (bool alive : row.samples) session->OnPeriodicDeadOrAlive(Channel(session), alive);
    if (row.notes) {
      // Notices and hang-ups come from threads of their own. The rows that expect one wait for it,
      // so that the counts compared below are final.
      EXPECT_TRUE(watched->WaitNotes(row.notes));
    }
    if (row.hangups) {
      EXPECT_TRUE(log.WaitFor("Done Calling hangup after error.", row.hangups));
    }
    EXPECT_EQ(row.events, told->Events());
    EXPECT_EQ(row.notes, watched->Notes());
    EXPECT_EQ(row.hangups, hangups.load());
    EXPECT_EQ(row.hangups, log.Count("Shutting down dead call. Somehow we lost RTP."));
    EXPECT_EQ(row.disabled ? static_cast<int>(row.samples.size()) : 0,
              log.Count(kName + "OnPeriodicDeadOrAlive: Dead stream detection is disabled", norv::log::TRACE1));
    // The local pointer goes first, so that clearing the fixture's list in the next call really
    // destroys the session before the wait for the engine begins.
    session.reset();
    DropEnginesAndWaitForHangups();
    log.Clear();
  }
}

TEST_F(RtpSessionMuxTest, ASimulatedUdpFailureStopsOnceRtpRunsOverTheMultiplexedTransport) {
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.simulate_no_udp_ = true; });
  RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting();
  auto sip = std::make_shared<ObservedSipSession>();
  auto observer = std::make_shared<QualityObserver>();
  sip->SetCallQualityObserver(observer);
  auto session = Impl(Make(sip));
  ASSERT_TRUE(Connect(session));
  // All six samples say alive. The first two are turned into dead ones by the simulation; for the
  // other four it has stepped back because RTP already uses the multiplexed transport, and each of
  // them logs that.
  for (int i = 0; i < 6; ++i) session->OnPeriodicDeadOrAlive(Channel(session), true);
  EXPECT_EQ((std::vector<std::string>{"dead 2", "dead 4"}), observer->Events());
  EXPECT_EQ(4, log.Count(kName +
                         "OnPeriodicDeadOrAlive: Simulation: We have falled back to the transport lib. I will not "
                         "simulate more problems now.",
                         norv::log::TRACE1));
  EXPECT_EQ(0, sip->Notes());
  RtpImpl::RtpSessionImpl::RereadDeadStreamSwitchesForTesting();
}

TEST_F(RtpSessionToneTest, AQualityReportPrintsTheFlowsAndTellsTheObserver) {
  auto sip = std::make_shared<ObservedSipSession>();
  auto observer = std::make_shared<QualityObserver>();
  sip->SetCallQualityObserver(observer);
  auto [a, b] = UdpPair(sip);
  Start(a, 9);
  Start(b, 9);
  Talk(a, b, 1000);
  // b stops before its sent packets are counted, so the number is final. Once a has received that
  // many, the report can be compared with exact values.
  b->StopSend();
  const int bSent = Stats(engines[1], b).packetsSent;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (Stats(engines[0], a).packetsReceived < bSent) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "b's packets did not all arrive";
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  a->ReportQuality();
  auto stats = Stats(engines[0], a);
  EXPECT_TRUE(log.Contains(kName + "ReportQuality: Media Statistics\n", norv::log::INFO));
  EXPECT_TRUE(log.Contains("\n  Packets       : " + std::to_string(stats.packetsSent) + "/" +
                           std::to_string(bSent) + " (Sent/Received)\n  Bytes         : " +
                           std::to_string(stats.bytesSent) + "/" + std::to_string(stats.bytesReceived) +
                           " (Sent/Received)\n  Rx/Tx Status  : Sending / Receiving\n  Extended Max  : " +
                           std::to_string(stats.extendedMax)));

  // a goes on sending into the silence.
  clock->AdvanceMs(2000);
  a->ReportQuality();
  EXPECT_TRUE(log.Contains("\n  Rx/Tx Status  : Sending / NOT Receiving"));
  const auto events = observer->Events();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) EXPECT_EQ(0u, event.rfind("delays ", 0)) << event;
  // As many posts as events: no observer call went around the SIP call's callback sequence.
  EXPECT_EQ(static_cast<int>(events.size()), sip->posted.load());
  EXPECT_TRUE(log.Contains(kName + "ReportQuality: Caling CallQualityObserver::OnChangeDelays", norv::log::DEBUG));
  EXPECT_FALSE(log.Contains("Failed to get receiving codec"));
}

TEST_F(RtpSessionAudioTest, OneCallReportPerReceivePeriodWithTheEnginesFileInThePrivateFolder) {
  const uint16_t port = voicetest::FreeUdpPortPair();
  UdpSocket silent("127.0.0.1", port);
  auto session = Impl(Make());
  // Nothing has been received yet, so no report is due and the call does nothing.
  session->FinishCallReport(false);
  EXPECT_FALSE(log.Contains("Call Report:"));
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", port, 0);
  session->StartSend();
  // 4100 ms contain two samples of the silent channel, which is where the "dead=2, alive=0" in the
  // expected text comes from.
  Advance(4100);
  session->FinishCallReport(false);
  // The first call has used up the report of this receive period, so the second must not write
  // another.
  session->FinishCallReport(false);

  // The expected text is built from the engine's own summaries, so the test checks layout and
  // order without fixing measured values.
  webrtc::StatVal rtt{};
  webrtc::EchoStatistics echo{};
  With<webrtc::VoECallReport>([&](webrtc::VoECallReport& report) {
    report.GetRoundTripTimeSummary(Channel(session), rtt);
    report.GetEchoMetricSummary(echo);
  });
  std::ostringstream expected;
  expected << "Call Report:\nNetwork Packet Round Trip Time (RTT) min=" << rtt.min << ", max=" << rtt.max
           << ", avg=" << rtt.average << "\nDead-or-Alive Connection Detections: dead=2, alive=0\nEcho Metrics:\n";
  const std::pair<const char*, webrtc::StatVal> metrics[] = {
      {"erl:\n", echo.erl}, {"\nerle:\n", echo.erle}, {"\nrerl:\n", echo.rerl}, {"\na_nlp:\n", echo.a_nlp}};
  for (const auto& [heading, value] : metrics)
    expected << heading << "  min: " << value.min << " [dB]\n  max: " << value.max << " [dB]\n  avg: " << value.average
             << " [dB]\n";
  EXPECT_EQ((std::vector<std::string>{expected.str()}), [&] {
    std::vector<std::string> reports;
    for (const auto& text : log.Texts(norv::log::INFO))
      if (text.rfind("Call Report:", 0) == 0) reports.push_back(text);
    return reports;
  }());
  struct stat info {};
  // lstat does not follow links, so the check for a regular file would fail if the name were a
  // link. The permissions allow reading and writing for the owner alone.
  ASSERT_EQ(0, ::lstat((temp + "VoIP_call_report.txt").c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 0777);

  // A receive period ended without a report leaves nothing due.
  session->StartReceive();
  session->FinishCallReport(true);
  session->FinishCallReport(false);
  EXPECT_EQ(1, log.Count("Call Report:"));
}

TEST_F(RtpSessionAudioTest, TheCallReportFileIsNeverWrittenThroughALink) {
  testsupport::TempDir elsewhere;
  const std::string victim = elsewhere.File("victim.txt");
  std::ofstream(victim) << "keep";
  // The report's name leads to a file outside the private folder. Writing has to fail with a
  // warning, but the same report must still go to the log.
  ASSERT_EQ(0, ::symlink(victim.c_str(), (temp + "VoIP_call_report.txt").c_str()));
  auto session = Impl(Make());
  session->StartReceive();
  session->FinishCallReport(false);
  EXPECT_TRUE(log.Contains(kName + "WriteCallReport: Cannot write " + temp + "VoIP_call_report.txt", norv::log::WARN));
  EXPECT_TRUE(log.Contains("Call Report:", norv::log::INFO));
  std::ifstream in(victim);
  EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(RtpSessionToneTest, AResetRebuildsTheChannelAndTalksToTheFarEndAgain) {
  auto [a, b] = UdpPair();
  Start(a, 9);
  Start(b, 9);
  Talk(a, b, 400);
  const int before = Channel(a);
  // Returns 0 on success. The channel number changes because a new channel is built, and the old
  // one's receive period ends with its call report.
  EXPECT_EQ(0, a->ResetAudioAfterFailure());
  EXPECT_NE(before, Channel(a));
  EXPECT_TRUE(log.Contains(kName + "ResetAudioAfterFailure: I will reset the audio session object. This may cause "
                                   "side-effects!",
                           norv::log::WARN));
  EXPECT_EQ(1, log.Count("Call Report:"));
  std::string codec;
  // The codec was set once, before the reset. It has to be carried over to the new channel without
  // the caller setting it again.
  a->GetSendCodecName(codec);
  EXPECT_EQ("G722 16000", codec);
  // Both directions flow again: a sends to b, not to its own receiver.
  Talk(a, b, 1000);
  EndAndCheckEachHeardTheOther(a, b);
}

// The start-up microphone monitor on a file microphone: its checks run when
// the test moves both clocks, one check period at a time.
class RtpSessionMonitorTest : public RtpSessionImplTest {
 protected:
  void SetUp() override {
    RtpSessionImplTest::SetUp();
    g_nowNs = 0;
    norv::Timestamp::SetClock([] { return g_nowNs.load(); });
    // Replaces the hooks of the base fixture. Delayed tasks are kept together with their delay
    // instead of dropped, and Step runs them. The mutex is there because tasks may be posted from
    // other threads.
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {},
                                 [this](std::function<void()> task, uint32_t delayMs) {
                                   std::lock_guard<std::mutex> lock(timerMutex);
                                   timers.emplace_back(std::move(task), delayMs);
                                 },
                                 {}});
    sip->SetCallQualityObserver(observer);
  }
  void TearDown() override {
    // The sessions end while the replaced clock is still in place; the real one returns after
    // that, so no session sees the time jump.
    RtpSessionImplTest::TearDown();
    norv::Timestamp::SetClock(nullptr);
  }
  // A 48 kHz microphone: silence for the first seconds, then a tone.
  void Microphone(double silentSeconds, double toneSeconds) {
    const std::string path = dir.File("mic-in.wav");
    norv::voice::WavFileWriter wav;
    ASSERT_TRUE(wav.Open(path, 48000));
    // 6.5 silent seconds are 312000 zero samples, followed by a 1000 Hz tone. The device list is
    // set at the end, so this has to be called before Sending makes the engine.
    std::vector<int16_t> samples(static_cast<size_t>(silentSeconds * 48000), 0);
    for (size_t i = 0; i < static_cast<size_t>(toneSeconds * 48000); ++i)
      samples.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 48000)));
    ASSERT_TRUE(wav.Write(samples.data(), samples.size()));
    wav.Close();
    UseDevices({[path] { return std::make_unique<norv::voice::FileAudioDevice>(path, ""); }});
  }
  std::shared_ptr<Session> Sending() {
    auto session = Make(sip);
    session->SetCodec(session->GetCodecHandleFromId(0));
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", silent.port(), 0);
    session->StartSend();
    return session;
  }
  // Moves both clocks by one check period, then runs the checks posted
  // until then; how many ran.
  int Step() {
    Advance(100);
    g_nowNs += 100 * 1000000;
    std::vector<std::pair<std::function<void()>, uint32_t>> due;
    {
      std::lock_guard<std::mutex> lock(timerMutex);
      // The due tasks are taken out under the lock and run without it. A check posts the next one
      // through the hook, which takes the same mutex, and that new task then waits for the next
      // Step.
      due.swap(timers);
    }
    // Only the monitor's checks; the send watchdog's are dropped.
    int run = 0;
    for (auto& [task, delayMs] : due) {
      // The delay tells the tasks apart: the monitor's checks use 100 ms.
      if (delayMs != 100) continue;
      task();
      ++run;
    }
    return run;
  }

  testsupport::TempDir dir;
  UdpSocket silent{"127.0.0.1", voicetest::FreeUdpPortPair()};
  std::mutex timerMutex;
  std::vector<std::pair<std::function<void()>, uint32_t>> timers;
  std::shared_ptr<ObservedSipSession> sip = std::make_shared<ObservedSipSession>();
  std::shared_ptr<QualityObserver> observer = std::make_shared<QualityObserver>();
};

TEST_F(RtpSessionMonitorTest, FiveSilentSecondsAreReportedOnceAndTheFirstLevelEndsTheLoop) {
  Microphone(6.5, 2);
  auto session = Sending();
  session->StartPlaybackAndMisc();
  EXPECT_TRUE(log.Contains(kName + "StartMicLevelCheck: Starting mic level monitor to detect missing input levels"));
  // Fifty steps are exactly 5000 ms, which is not yet more than the limit. The report therefore
  // comes with step 51.
  for (int step = 1; step <= 50; ++step) ASSERT_EQ(1, Step()) << step;
  EXPECT_TRUE(observer->Events("mic").empty());
  // More than 5000 ms have passed at the next check.
  ASSERT_EQ(1, Step());
  EXPECT_EQ((std::vector<std::string>{"mic problem"}), observer->Events("mic"));
  int steps = 51;
  // The limit of 100 steps ends the loop if the second event does not come. The tone begins at 6.5
  // s, the end of step 65, so the event is expected at step 66 or 67.
  while (observer->Events("mic").size() < 2 && steps < 100) {
    ASSERT_EQ(1, Step());
    ++steps;
  }
  EXPECT_EQ((std::vector<std::string>{"mic problem", "mic ok"}), observer->Events("mic"));
  // The tone starts at 6.5 s: its first window is measured by the next check.
  EXPECT_GE(steps, 66);
  EXPECT_LE(steps, 67);
  // The first good level ends the monitoring, so no further check is waiting.
  EXPECT_EQ(0, Step());
  EXPECT_TRUE(log.Contains(kName + "OnScheduleNextStartupMonitorCheck2: Calling CallQualityObserver::OnMicInputLevel: "
                                   "We have a problem with the mic"));
  EXPECT_TRUE(log.Contains(kName + "OnScheduleNextStartupMonitorCheck2: Mic level seems OK. Marking mic as valid."));
}

TEST_F(RtpSessionMonitorTest, MuteKeepsTheLoopSilentAndUnmutingStartsTheGraceAgain) {
  Microphone(0.1, 0);
  auto session = Sending();
  session->MuteMic(true);
  session->StartPlaybackAndMisc();
  // Muted from the start, the monitor does not begin at all; unmuting is what starts it below.
  EXPECT_TRUE(log.Contains(kName + "StartMicLevelCheck: Mute is on. Aborting mic monitor"));
  EXPECT_EQ(0, Step());
  session->MuteMic(false);
  for (int step = 0; step < 20; ++step) ASSERT_EQ(1, Step());
  // A mute during monitoring leaves the loop running: each step still finds its check, but the
  // check does nothing except post the next one.
  session->MuteMic(true);
  // Far beyond the grace period, but muted: no measurement, no notification.
  for (int step = 0; step < 80; ++step) ASSERT_EQ(1, Step());
  EXPECT_TRUE(observer->Events("mic").empty());
  // The loop is still there, so no second one may be added, which each step shows by running
  // exactly one check. The grace period begins anew: fifty quiet steps again, and the problem is
  // reported at the fifty-first.
  session->MuteMic(false);
  EXPECT_TRUE(log.Contains(kName + "ScheduleNextStartupMonitorCheck: Seems like we are already checking. We don't need "
                                   "more than one checking loop"));
  for (int step = 0; step < 50; ++step) ASSERT_EQ(1, Step());
  EXPECT_TRUE(observer->Events("mic").empty());
  ASSERT_EQ(1, Step());
  EXPECT_EQ((std::vector<std::string>{"mic problem"}), observer->Events("mic"));
  // The problem was told; the loop goes on without telling it again.
  for (int step = 0; step < 20; ++step) ASSERT_EQ(1, Step());
  EXPECT_EQ(1u, observer->Events("mic").size());
}

TEST_F(RtpSessionMonitorTest, AClosedOrDestroyedSessionEndsTheLoop) {
  Microphone(0.1, 0);
  {
    auto session = Sending();
    session->StartPlaybackAndMisc();
    ASSERT_EQ(1, Step());
    // Closing does not take back the check that is already posted. It runs once more, sees the
    // closed session and posts no successor.
    session->Close();
    EXPECT_EQ(1, Step());
    EXPECT_TRUE(log.Contains(kName + "OnScheduleNextStartupMonitorCheck1: Will not call "
                                     "OnScheduleNextStartupMonitorCheck2()"));
    EXPECT_EQ(0, Step());
  }
  auto session = Sending();
  session->StartPlaybackAndMisc();
  // Both owners let go, so the session is gone while its check is still waiting. The check must
  // find that out by itself and must not have kept the session alive.
  sessions.clear();
  session.reset();
  EXPECT_EQ(1, Step());
  EXPECT_TRUE(log.Contains(kName + "OnScheduleNextStartupMonitorCheck1: No self"));
  EXPECT_TRUE(observer->Events("mic").empty());
}

TEST_F(RtpSessionToneTest, AResetOnTheMuxPathHandsTheProxyToTheNewChannel) {
  FakeMuxServer server;
  server.SetUdpRelay(true);
  auto a = On(0, 0);
  const uint16_t portB = voicetest::FreeUdpPortPair();
  auto b = On(1, portB);
  ASSERT_TRUE(ConnectThroughRelay(a, server, "reset@example.invalid"));
  // Still without a destination, so these starts wait for the final connect that
  // SetSendDestination triggers further down.
  Start(a, 9);
  std::string ip;
  int rtp = 0, rtcp = 0;
  ASSERT_TRUE(a->ParseIpPort(ip, rtp, rtcp));
  b->StartReceive();
  b->SetSendDestination(ip, static_cast<uint16_t>(rtp), static_cast<uint16_t>(rtcp));
  Start(b, 9);
  a->SetSendDestination("127.0.0.1", portB, portB + 1);
  ASSERT_TRUE(log.WaitFor("Starting RTP receive", 2));
  Talk(a, b, 400);

  const int before = Channel(a);
  // b is not told a new address: it goes on sending to the same relay endpoint, so the proxy
  // connection has to survive the change of channel.
  a->ResetAudioAfterFailure();
  EXPECT_NE(before, Channel(a));
  // What the relay delivers reaches the rebuilt channel.
  Talk(a, b, 1000);
  EndAndCheckEachHeardTheOther(a, b);
}

// b's RTP reaches a through a relay of the test's that drops chosen packets;
// a's report shows what was lost.
TEST_F(RtpSessionToneTest, LossesOnTheWayShowInTheReport) {
  const uint16_t portA = voicetest::FreeUdpPortPair();
  auto a = On(0, portA);
  const uint16_t portB = voicetest::FreeUdpPortPair();
  auto b = On(1, portB);
  UdpSocket relay;
  ASSERT_TRUE(relay.bound());
  a->StartReceive();
  b->StartReceive();
  a->SetSendDestination("127.0.0.1", portB, portB + 1);
  // Only b's RTP takes the detour through the relay. Its RTCP goes straight to a, on the port
  // after a's RTP port.
  b->SetSendDestination("127.0.0.1", relay.port(), portA + 1);
  Start(a, 9);
  Start(b, 9);
  // The packets are counted from zero. Three in a row and a single one make four lost. There are
  // packets after number 30, which a needs to notice the gap.
  const std::set<int> dropped{10, 11, 12, 30};
  int handled = 0, forwarded = 0;
  while (handled < 50) {
    clock->AdvanceMs(20);
    const int sent = Stats(engines[1], b).packetsSent;
    for (; handled < sent; ++handled) {
      auto datagram = relay.Receive();
      ASSERT_FALSE(datagram.bytes.empty()) << "b's packet " << handled << " did not reach the relay";
      // The loop still counts a dropped packet as handled but not as forwarded, and the wait below
      // compares with the forwarded ones. Otherwise it would wait for packets that cannot come.
      if (dropped.count(handled)) continue;
      ASSERT_TRUE(relay.SendTo("127.0.0.1", portA, datagram.bytes));
      ++forwarded;
    }
    // Each packet arrives before the clock moves on, so that arrival times
    // and the jitter buffer's delay do not depend on the machine's speed.
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (Stats(engines[0], a).packetsReceived < forwarded) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "forwarded packets did not arrive";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  a->ReportQuality();
  EXPECT_EQ(4u, Stats(engines[0], a).cumulativeLost);
  EXPECT_TRUE(log.Contains("/4 (Fraction/Cumulative)"));
  EXPECT_TRUE(log.Contains("(total/late/network) - 3 consecutive loss"));
}

// A 1000 Hz tone written into a pipe source's fifo for as long as the
// object lives, or until the source goes; never blocked in a write.
class ToneIntoFifo {
 public:
  explicit ToneIntoFifo(const std::string& fifo)
      : thread_([this, fifo] {
          // A source unloaded meanwhile fails the write instead of ending the test program.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          // The signal is blocked in this thread alone. A write to a pipe without a reader then
          // returns an error, which ends the loop below.
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          // In non-blocking mode opening a fifo for writing fails when no reader has it open. The
          // thread then ends quietly, so the source must be loaded before this object is made.
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return;
          // 480 samples are 10 ms at 48 kHz. The 960 bytes stay under the size up to which a pipe
          // takes a write completely or not at all, so a sample is not cut in half.
          int16_t frame[480];
          for (uint64_t written = 0; !stop_;) {
            // The sample number runs on across frames, so the sine has no jump at a frame's edge
            // that would add other frequencies.
            for (auto& sample : frame)
              sample = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 1000 * double(written++) / 48000)));
            while (!stop_ && ::write(fd, frame, sizeof frame) < 0) {
              // A full pipe is the normal case, as the server reads at real speed: wait 2 ms and
              // try the same frame again. Any other error means the source is gone and ends the
              // thread.
              if (errno != EAGAIN) stop_ = true;
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
          }
          ::close(fd);
        }) {}
  ~ToneIntoFifo() {
    // The flag is checked in both loops, and no write blocks, so the join returns within a few
    // milliseconds.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before the thread because members are initialised in this order: the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// G.711 mu-law to linear.
int16_t FromUlaw(uint8_t code) {
  // The code is sent inverted, with the sign in the top bit, three bits of exponent and four of
  // mantissa. 0xFF becomes 0 and gives 0x84 - 0x84 = 0. 0x80 becomes 0x7F: (120 + 132) shifted
  // left by 7 is 32256, and less 132 that is 32124.
  code = static_cast<uint8_t>(~code);
  int magnitude = (((code & 0x0f) << 3) + 0x84) << ((code & 0x70) >> 4);
  return static_cast<int16_t>(code & 0x80 ? 0x84 - magnitude : magnitude - 0x84);
}

// Device choice and gain on a private sound server with two microphones and
// two speakers: what the session selects is what the server's devices show.
class RtpSessionPulseTest : public RtpSessionImplTest {
 protected:
  static constexpr const char* kSecondMic = "norv_microphone2";
  static constexpr const char* kSecondSpeaker = "norv_speaker2";

  void SetUp() override {
    RtpSessionImplTest::SetUp();
    ASSERT_TRUE(server.ok()) << server.log();
    ASSERT_EQ(0, server.Pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSecondSpeaker}));
    ASSERT_EQ(0, server.Pactl({"load-module", "module-pipe-source", std::string("source_name=") + kSecondMic,
                               "file=" + fifo, "format=s16le", "rate=48000", "channels=1"}));
    // The defaults are named explicitly after the extra devices were loaded, so the tests do not
    // depend on which device the server would prefer.
    ASSERT_EQ(0, server.Pactl({"set-default-source", testsupport::PulseAudioServer::kSource}));
    ASSERT_EQ(0, server.Pactl({"set-default-sink", testsupport::PulseAudioServer::kSink}));
    UseDevices({[] { return std::unique_ptr<webrtc::AudioDeviceModule>(norv::voice::PulseAudioDevice::Create()); }});
    engines.push_back(RtpImpl::Create({}));
  }
  int Handle(bool microphone, const std::string& uuid) {
    VoipEngineRtp::DeviceList devices;
    if (microphone)
      engines[0]->EnumRecordingDevices(devices);
    else
      engines[0]->EnumPlayoutDevices(devices);
    for (const auto& device : devices)
      if (device.uuid == uuid) return device.handle;
    // No listed device has this value, and it also differs from the two special handles -1 and -9,
    // so it cannot be mistaken for a valid choice.
    return -100;
  }

  // Half a second of what the far end hears from the session's PCMU packets,
  // from the first loud sample on; empty when the hang limit passes first.
  std::vector<int16_t> FarEndHears(UdpSocket& peer) {
    std::vector<int16_t> heard;
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    // PCMU has 8000 samples a second, so 4000 are half a second. Whole packets are added, which
    // may give more, and the surplus is cut off at the end.
    while (heard.size() < 4000) {
      if (std::chrono::steady_clock::now() > limit) return {};
      // The engine's steps at about the server's pace.
      clock->AdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const std::string& payload : Payloads(peer, 0, std::chrono::milliseconds(0))) {
        for (char code : payload) {
          // Everything up to the first sample above 1000 is skipped as silence. From then on quiet
          // samples count too, or the zero crossings of the tone would be missing.
          const int16_t sample = FromUlaw(static_cast<uint8_t>(code));
          if (!heard.empty() || std::abs(sample) > 1000) heard.push_back(sample);
        }
      }
    }
    heard.resize(4000);
    return heard;
  }
  // Whether the far end hears the tone of the default microphone.
  static bool IsTheTone(const std::vector<int16_t>& heard) {
    if (heard.empty()) return false;
    // The tone has to have at least ten times the power of each of four other frequencies. Noise
    // or silence spreads evenly and fails this, and no listening result at all counts as no tone.
    const double tone = testsupport::PowerAt(heard, 1000, 8000);
    for (double other : {500.0, 800.0, 1300.0, 2000.0})
      if (tone < 10 * testsupport::PowerAt(heard, other, 8000)) return false;
    return true;
  }
  // A source of the test's own, listed before it goes: index -100 when it
  // was not listed.
  int ListedThenGone(bool microphone) {
    const std::string name = microphone ? "norv_gone_microphone" : "norv_gone_speaker";
    // Modules of which the server has no other, unloaded by their name.
    const std::string module = microphone ? "module-null-source" : "module-pipe-sink";
    std::vector<std::string> load{"load-module", module, (microphone ? "source_name=" : "sink_name=") + name};
    if (!microphone) load.push_back("file=" + pipes.File("gone.fifo"));
    if (server.Pactl(load) != 0) return -100;
    // The handle is taken while the device exists and returned after it has gone, just as a list
    // shown to a user can be older than the devices.
    const int handle = Handle(microphone, name);
    if (server.Pactl({"unload-module", module}) != 0) return -100;
    return handle;
  }

  testsupport::PulseAudioServer server;
  testsupport::TempDir pipes;
  const std::string fifo = pipes.File("second.fifo");
};

// The microphone's level shown to the web UI once nothing is captured any
// more: the user chose no microphone, or the microphone went.
TEST_F(RtpSessionPulseTest, TheMicrophoneLevelFallsToZeroWhenNothingIsCaptured) {
  // The order matters: the second round unloads the pipe sources for good, so the round that still
  // needs them runs first.
  for (bool receiveOnly : {true, false}) {
    SCOPED_TRACE(receiveOnly ? "no microphone chosen" : "the microphone went");
    auto session = Make();
    ToneIntoFifo talker(server.fifo());
    UdpSocket peer;
    session->SetCodec(session->GetCodecHandleFromId(0));
    session->StartReceive();
    session->SetSendDestination("127.0.0.1", peer.port(), 0);
    session->StartSend();
    // The engine's steps at about the server's pace, until the level is as wanted.
    const auto level = [&](bool loud) {
      // The level is read at least once, and the loop ends when it is above zero or at zero, as
      // asked for. After a timeout the last level is returned, and the caller's check fails on it.
      const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      int speaker = 0, microphone = 0;
      do {
        clock->AdvanceMs(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        session->GetAudioLevels(speaker, microphone);
      } while ((microphone > 0) != loud && std::chrono::steady_clock::now() < limit);
      return microphone;
    };
    ASSERT_GT(level(true), 0);
    if (receiveOnly) {
      session->SetInputDevice(-9);
      session->StartSend();
    } else {
      // Both pipe sources, the one in use among them.
      ASSERT_EQ(0, server.Pactl({"unload-module", "module-pipe-source"}));
    }
    EXPECT_EQ(0, level(false));
    session->Close();
    sessions.clear();
  }
}

// A machine without a microphone (its speaker's monitor aside) still takes
// calls without one, gain and all, and sends nothing.
TEST_F(RtpSessionPulseTest, WithoutAMicrophoneACallWithoutOneStartsAndSendsNothing) {
  ASSERT_EQ(0, server.Pactl({"unload-module", "module-pipe-source"}));
  auto session = Make();
  UdpSocket peer;
  // The complete start of a call is run as one block, because any of its steps could stumble over
  // the missing microphone, the gain included.
  EXPECT_EQ("(nothing thrown)", What([&] {
              session->SetInputDevice(-9);
              session->SetMicGain(50);
              session->SetCodec(session->GetCodecHandleFromId(0));
              session->StartReceive();
              session->SetSendDestination("127.0.0.1", peer.port(), 0);
              session->StartSend();
              session->StartPlaybackAndMisc();
            }));
  // The speaker's monitor is the only source left. The gain of 50 percent must not end up there
  // merely because the server offers it as a default.
  EXPECT_EQ("100%", server.VolumePercent("source", std::string(testsupport::PulseAudioServer::kSink) + ".monitor"));
  Advance(200);
  EXPECT_TRUE(Payloads(peer, 0, std::chrono::milliseconds(0)).empty());
}

// The web UI's list was read before the headset went: the call starts on
// the default devices instead of failing.
TEST_F(RtpSessionPulseTest, ADeviceGoneSinceTheListingGivesWayToTheDefaultWhenTheCallStarts) {
  auto session = Make();
  const int microphone = ListedThenGone(true), speaker = ListedThenGone(false);
  ASSERT_GE(microphone, 0);
  ASSERT_GE(speaker, 0);
  // Setting a device that has gone still succeeds before the call starts, as its handle is known
  // from the listing. The switch to the default happens when sending and playing begin.
  ASSERT_EQ(0, session->SetInputDevice(microphone));
  ASSERT_EQ(0, session->SetOutputDevice(speaker));
  ToneIntoFifo talker(server.fifo());
  UdpSocket peer;
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  EXPECT_EQ("(nothing thrown)", What([&] { session->StartSend(); }));
  EXPECT_EQ("(nothing thrown)", What([&] { session->StartPlaybackAndMisc(); }));
  // The tone is written to the default microphone only, so hearing it at the far end shows which
  // device was opened.
  EXPECT_TRUE(IsTheTone(FarEndHears(peer)));
}

// A switch mid-call to a microphone that went meanwhile fails as a failed
// device does, and the call goes on with the default one.
TEST_F(RtpSessionPulseTest, AFailedSwitchToAMicrophoneThatWentKeepsTheCallSendingTheDefaultOne) {
  auto session = Make();
  ToneIntoFifo talker(server.fifo());
  UdpSocket peer;
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  session->StartSend();
  session->StartPlaybackAndMisc();
  // Confirms that the default microphone is heard before the failed switch, so that the same check
  // afterwards shows that the call went on.
  ASSERT_TRUE(IsTheTone(FarEndHears(peer)));
  const int gone = ListedThenGone(true);
  ASSERT_GE(gone, 0);
  EXPECT_EQ("wrapper->SetRecordingDevice", What([&] { session->SetInputDevice(gone); }));
  // Drops the packets sent before the failure. What is listened to next was captured after it.
  Payloads(peer, 0, std::chrono::milliseconds(0));
  EXPECT_TRUE(IsTheTone(FarEndHears(peer)));
}

TEST_F(RtpSessionPulseTest, AHandleSelectsItsListedDeviceAndGainAndVolumeLandOnIt) {
  auto session = Make();
  const int mic = Handle(true, kSecondMic), speaker = Handle(false, kSecondSpeaker);
  ASSERT_GE(mic, 0);
  ASSERT_GE(speaker, 0);
  ASSERT_EQ(0, session->SetInputDevice(mic));
  ASSERT_EQ(0, session->SetOutputDevice(speaker));
  session->SetMicGain(50);
  session->SetSpeakerVolume(50);
  // The values are read from the server, not from the session. The selected pair stands at 50
  // percent, and the default pair must still have its 100.
  EXPECT_EQ("50%", server.VolumePercent("source", kSecondMic));
  EXPECT_EQ("50%", server.VolumePercent("sink", kSecondSpeaker));
  EXPECT_EQ("100%", server.VolumePercent("source", testsupport::PulseAudioServer::kSource));
  EXPECT_EQ("100%", server.VolumePercent("sink", testsupport::PulseAudioServer::kSink));
  session->SetMicGain(100);
  // 254 of 255.
  EXPECT_EQ("100%", server.VolumePercent("source", kSecondMic));
  int handle = 0, percent = 0;
  session->GetDefaultMicrophone(handle, percent);
  // The default microphone is the server's, whatever the session has selected, so the handle
  // returned is not the one set above.
  EXPECT_EQ(Handle(true, testsupport::PulseAudioServer::kSource), handle);

  // An unknown handle falls back to the server's default.
  ASSERT_EQ(0, session->SetInputDevice(99));
  EXPECT_TRUE(log.Contains(kName + "SetInputDevice: Failed on GetPlayoutDeviceNamer - defaulting now", norv::log::ERROR));
  // After the fallback the gain belongs to the default microphone. The second one keeps the 100
  // percent it was given last.
  session->SetMicGain(25);
  EXPECT_EQ("25%", server.VolumePercent("source", testsupport::PulseAudioServer::kSource));
  EXPECT_EQ("100%", server.VolumePercent("source", kSecondMic));
}

TEST_F(RtpSessionPulseTest, TheSelectedMicrophoneIsTheOneRecorded) {
  auto session = Make();
  ASSERT_EQ(0, session->SetInputDevice(Handle(true, kSecondMic)));
  UdpSocket peer;
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  session->StartSend();
  // Only the second microphone hears a tone.
  auto talker = std::make_unique<ToneIntoFifo>(fifo);
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  int speakerLevel = 0, micLevel = 0;
  // The device delivers what the server captured at each tick of the
  // engine's clock, which moves here at about the server's pace.
  while (micLevel == 0 && std::chrono::steady_clock::now() < limit) {
    clock->AdvanceMs(10);
    session->GetAudioLevels(speakerLevel, micLevel);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The writer stops before the session and the engine are taken down, so the pipe is quiet while
  // the device closes.
  talker.reset();
  session->Close();
  sessions.clear();
  engines.clear();
  EXPECT_GT(micLevel, 0);
}

// A failed switch to a headset that was unplugged meanwhile does not keep
// it off the lists once it is plugged in again.
TEST_F(RtpSessionPulseTest, ADeviceThatFailedBecauseItWentIsListedAgainWhenItComesBack) {
  const struct {
    bool microphone;
    const char* name;
    std::vector<std::string> load;
    const char* thrown;
  } cases[] = {
      {true, "norv_gone_microphone", {"load-module", "module-null-source", "source_name=norv_gone_microphone"},
       "wrapper->SetRecordingDevice"},
      {false, "norv_gone_speaker",
       {"load-module", "module-pipe-sink", "sink_name=norv_gone_speaker", "file=" + pipes.File("gone.fifo")},
       "wrapper->SetPlayoutDevice"},
  };
  auto session = Make();
  UdpSocket peer;
  session->SetCodec(session->GetCodecHandleFromId(0));
  session->StartReceive();
  session->SetSendDestination("127.0.0.1", peer.port(), 0);
  session->StartSend();
  session->StartPlaybackAndMisc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is listed, remembered and unloaded, so the switch below fails because the device
    // is missing and not because it is broken.
    const int gone = ListedThenGone(c.microphone);
    ASSERT_GE(gone, 0);
    EXPECT_EQ(c.thrown, What([&] {
                if (c.microphone)
                  session->SetInputDevice(gone);
                else
                  session->SetOutputDevice(gone);
              }));
    // Loads a device of the same name again. It must get a valid handle, which it would not if the
    // failed switch had put its name on the list of bad devices.
    ASSERT_EQ(0, server.Pactl(c.load));
    EXPECT_GE(Handle(c.microphone, c.name), 0);
  }
}

TEST_F(RtpSessionPulseTest, ASimulatedFailureBlacklistsTheServersDevice) {
  // Here the device stays present and only its use fails. That is the case in which it is kept off
  // the list afterwards, unlike a device that was unplugged.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) { s.simulate_audio_device_failure_ = kSecondMic; });
  auto session = Make();
  const int mic = Handle(true, kSecondMic);
  ASSERT_GE(mic, 0);
  EXPECT_EQ("wrapper->SetRecordingDevice", What([&] { session->SetInputDevice(mic); }));
  EXPECT_TRUE(log.Contains(kName + "ResetAudioAfterFailure: I will reset the audio session object."));
  // The failing microphone has disappeared from the list although the server still has it, while
  // the default one stays available.
  EXPECT_EQ(-100, Handle(true, kSecondMic));
  EXPECT_GE(Handle(true, testsupport::PulseAudioServer::kSource), 0);
}
