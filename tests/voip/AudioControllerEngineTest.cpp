// The audio controller with the real engine from the engine manager, its SIP
// stack on sofia-sip, and the recording media double under it.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/BoundedWait.h"
#include "support/EngineCallSupport.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/ProcessThreadPool.h"
#include "support/RecordingRtpEngine.h"
#include "support/SippPeer.h"
#include "voip/AudioController.h"
#include "voip/AudioControllerSupport.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using audiotest::CommandFailed;
using audiotest::kVoipFailed;
using audiotest::Request;
using audiotest::Sent;
using audiotest::SentLog;

// Runs AudioController against the engine that the engine manager itself makes, with only the
// media layer replaced by a recording double. Commands go in as XML through ProcessCommand;
// answers come back through the UI sender into a SentLog, tagged with the connection they are
// meant for. Drain collects those answers, while media_ supplies devices, injects failures and
// lists the calls that reached the media layer. The media double has to be installed before a
// command makes the engine, and it is removed only after the controller's destructor has logged.
class AudioControllerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::StartProcessThreadPool();
    // The manager is one instance for the whole process, so a maker set by another fixture would
    // still apply here. Null means no substitute maker, and the manager makes its own engine.
    norv::impl::VoipEngineMgr::Instance().SetEngineMaker(nullptr);
    testsupport::RecordingRtpEngine::Install(media_);
    // The names hold "&" and "<" on purpose, since they have to survive the trip through the XML
    // answer. The first number of each entry is the handle that commands use to choose the device.
    media_->SetDevices({{0, "Mic & Co", "in"}}, {{0, "Speaker", "out"}, {1, "HDMI <2>", "hdmi"}});
    controller_ = std::make_shared<AudioController>();
    // The lambda holds its own shared pointer to the log, so a late answer still has somewhere to
    // go whatever happens to the fixture's members.
    controller_->SetUiSender([sent = sent_](const std::string& text, int connection) { sent->Add(text, connection); });
  }
  void TearDown() override {
    if (controller_) {
      controller_->OnClose(false);
      controller_.reset();
    }
    // Resetting the pointer drops only the fixture's reference, and a running task may hold
    // another. Waiting for the destructor's log line keeps the media double installed until the
    // controller is gone.
    EXPECT_TRUE(log_.WaitFor("~AudioController"));
    testsupport::RecordingRtpEngine::Uninstall();
  }

  // True means only that the controller took the command. The outcome arrives later in sent_,
  // addressed to the same connection number.
  void Command(const std::string& type, const std::string& id, const std::string& param, int connection) {
    const ActionRequest request = Request(type, id, param);
    EXPECT_TRUE(controller_->ProcessCommand(&request, connection));
  }
  // The state query serves as an end marker: its answer follows those of the commands sent before
  // it. TakeUntil removes the marker and returns what came earlier, so a command without an answer
  // shows up as an empty list instead of a timeout.
  std::vector<Sent> Drain() {
    Command("COMMAND", "VOIP_STATE", "", 99);
    return sent_->TakeUntil("<id>VOIP_STATE</id>");
  }

  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<SentLog> sent_ = std::make_shared<SentLog>();
  std::shared_ptr<AudioController> controller_;
};

TEST_F(AudioControllerEngineTest, TheMediaEnginesDevicesAndTheSpeakerTestReachTheWebUi) {
  Command("QUERY_CAPABILITIES", "SIP_VOIP", "", 2);
  std::vector<Sent> sent = Drain();
  ASSERT_EQ(1u, sent.size());
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(sent[0].text.c_str())) << sent[0].text;
  // In pugixml a missing child gives an empty node whose text reads as "", so an answer of the
  // wrong shape fails the comparisons below and does not crash.
  const pugi::xml_node param = document.child("norv").child("res").child("param");
  EXPECT_STREQ("NorvSoWe", param.child("implementation").text().as_string());
  std::vector<std::string> speakers;
  for (pugi::xml_node device : param.child("loudspeakers").children("device")) {
    speakers.push_back(device.child("name").text().as_string());
  }
  // Parsing undoes the XML escaping, so "HDMI <2>" comes back whole only if the answer had its
  // angle brackets escaped.
  EXPECT_EQ((std::vector<std::string>{"Speaker", "HDMI <2>"}), speakers);
  EXPECT_STREQ("Mic & Co", param.child("microphones").child("device").child("name").text().as_string());

  // Drops the calls recorded so far, so the list compared at the end holds just what the next
  // three commands cause.
  media_->Clear();
  Command("COMMAND", "START_TEST_SPEAKERS", "<loudspeaker><handle>1</handle></loudspeaker>", 2);
  Command("COMMAND", "VOIP_SET_MIC_GAIN", "<gain>30</gain>", 2);
  Command("COMMAND", "STOP_TEST_SPEAKERS", "", 2);
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STARTED</id><action></action>"
                                "<param><volume>50</volume></param></res></norv>\n",
                                2},
                               {"<norv><res><type>COMMAND</type><id>VOIP_MIC_GAIN_SET</id><action></action><param>"
                                "<gain>30</gain></param></res></norv>\n",
                                2},
                               {"<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STOPPED</id><action></action>"
                                "<param></param></res></norv>\n",
                                2}}),
            Drain());
  // Read after Drain, when all three commands have been handled. The comparison is exact, so it
  // also fixes the order: the file starts playing before output device 1 is selected, and all
  // calls go to the same session, s1.
  const std::vector<std::string> calls = media_->Calls();
  const std::vector<std::string> expected = {"s1.StartPlayingFileLocally(" + AudioController::TestSoundPath() + ")",
                                             "s1.SetOutputDevice(1)", "s1.SetMicGain(30)",
                                             "s1.StopPlayingFileLocally()"};
  EXPECT_EQ(expected, calls);
}

// The engine stops under the controller (its SIP stack is gone): the next
// command gets its failure answer; after the call's end a new engine comes.
TEST_F(AudioControllerEngineTest, AnEngineThatWentAwayAnswersFailureAndANewOneFollows) {
  Command("QUERY_CAPABILITIES", "SIP_VOIP", "", 2);
  ASSERT_EQ(1u, Drain().size());
  std::shared_ptr<norv::SsVoip> engine = controller_->GetVoip();
  ASSERT_TRUE(engine);
  engine->Shutdown();
  // The test's own reference would keep the old engine alive, and the last query below could then
  // get no new one.
  engine.reset();
  Command("QUERY_CAPABILITIES", "SIP_VOIP", "", 3);
  EXPECT_EQ((std::vector<Sent>{{kVoipFailed, 3}}), Drain());
  EXPECT_TRUE(log_.Contains("Failed to enumerate audio: VoipEngine is not initialized", norv::log::ERROR));

  // Device choice outside a call goes to the engine's probing session, which
  // outlives the stack; a device it refuses is the web UI's failure answer.
  Command("COMMAND", "VOIP_SET_MIC", "<handle>0</handle>", 4);
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>VOIP_MIC_SET</id><action></action><param>"
                                "<microphone><handle>0</handle><gain>50</gain></microphone></param></res></norv>\n",
                                4}}),
            Drain());
  // From here the double refuses the input device. The answer must then be the failure naming the
  // command, not VOIP_MIC_SET.
  media_->Fail("SetInputDevice", testsupport::MediaCallLog::Failure::Session);
  Command("COMMAND", "VOIP_SET_MIC", "<handle>1</handle>", 4);
  EXPECT_EQ((std::vector<Sent>{{CommandFailed("VOIP_SET_MIC"), 4}}), Drain());

  // The manager makes the next engine only once the old one is gone.
  Command("COMMAND", "STOP_VOIP_CALL", "", 5);
  Command("QUERY_CAPABILITIES", "SIP_VOIP", "", 5);
  const std::vector<Sent> sent = Drain();
  ASSERT_EQ(1u, sent.size());
  // Position 0 means the answer starts with this text, so a VOIP_FAILED answer cannot pass.
  EXPECT_EQ(0u, sent[0].text.find("<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param>"));
  EXPECT_EQ(1, log_.Count("AudioController::StopVoip() - ended"));
}

// Without a media engine the real engine cannot start: the query fails and
// the controller keeps no engine.
TEST_F(AudioControllerEngineTest, WithoutAMediaEngineTheQueryFails) {
  testsupport::RecordingRtpEngine::Uninstall();
  Command("QUERY_CAPABILITIES", "SIP_VOIP", "", 2);
  EXPECT_EQ((std::vector<Sent>{{kVoipFailed, 2}}), Drain());
  EXPECT_EQ(nullptr, controller_->GetVoip());
  EXPECT_TRUE(log_.Contains("Failed to initialize VoIP: No media engine is installed", norv::log::ERROR))
      << log_.Dump();
}

// The user hangs up while the peer rings and at once places the call again,
// the page sending both commands without waiting: the first call is
// cancelled and its end told once, the second one connects.
TEST_F(AudioControllerEngineTest, AHangUpWhileRingingAndACallAtOnce) {
  using norv::impl::VoipEngineConfig;
  using norv::impl::VoipEngineSettings;
  // The settings are shared by the whole process, so they are saved here and put back at the end
  // of the test.
  const VoipEngineSettings saved = VoipEngineConfig::Instance().Snapshot();
  VoipEngineConfig::Instance().Update(testsupport::UseLoopbackCallSettings);
  media_->SetCodecs(testsupport::CallCodecs());
  const std::string scenarios = NORV_SIPP_SCENARIOS;
  testsupport::SippPeer ringing(scenarios + "/ring_cancel.xml", false);
  testsupport::SippPeer answering(scenarios + "/answer.xml", false);
  ASSERT_TRUE(ringing.ready());
  ASSERT_TRUE(answering.ready());
  auto call = [](const testsupport::SippPeer& peer) {
    return "<uri>" + peer.Target() + "</uri><auth_token>k</auth_token><name>Ann</name>";
  };
  Command("COMMAND", "START_VOIP_CALL", call(ringing), 3);
  // Takes the first call's start out of the log, so that the later waits for "VOIP_CALL_" cannot
  // match it.
  sent_->TakeUntil("VOIP_CALL_STARTED");
  // Without this wait the hang-up could overtake the ringing, and the test would no longer cover
  // cancelling a ringing call.
  ASSERT_TRUE(log_.WaitFor("180 Ringing")) << log_.Dump();
  Command("COMMAND", "STOP_VOIP_CALL", "", 3);
  Command("COMMAND", "START_VOIP_CALL", call(answering), 3);
  // The first call's end, then the second call's start; before each only
  // a call's transports.
  for (const Sent& sent : sent_->TakeUntil("VOIP_CALL_")) {
    EXPECT_NE(std::string::npos, sent.text.find("VOIP_QUALITY_CHANGE")) << sent.text;
  }
  EXPECT_NE(std::string::npos, sent_->Matched().text.find("VOIP_CALL_STOPPED")) << sent_->Matched().text;
  // The first match is already gone from the log. A second VOIP_CALL_STOPPED for the first call
  // would be matched here and fail the check for VOIP_CALL_STARTED.
  for (const Sent& sent : sent_->TakeUntil("VOIP_CALL_")) {
    EXPECT_NE(std::string::npos, sent.text.find("VOIP_QUALITY_CHANGE")) << sent.text;
  }
  EXPECT_NE(std::string::npos, sent_->Matched().text.find("VOIP_CALL_STARTED")) << sent_->Matched().text;
  EXPECT_TRUE(testsupport::Eventually([this] {
    // GetVoip can return null, which counts as not connected yet and lets the polling go on.
    const std::shared_ptr<norv::SsVoip> voip = controller_->GetVoip();
    return voip && voip->GetCallState() == norv::SsVoip::CONNECTED;
  })) << log_.Dump();
  EXPECT_EQ(0, ringing.Wait()) << ringing.Messages();
  Command("COMMAND", "STOP_VOIP_CALL", "", 3);
  const std::vector<Sent> last = Drain();
  int stopped = 0;
  // Each comparison adds 0 or 1, so two stop messages would give 2 and fail. Only the second
  // call's end is left to count, as the first was taken above.
  for (const Sent& sent : last) stopped += sent.text.find("VOIP_CALL_STOPPED") != std::string::npos;
  EXPECT_EQ(1, stopped);
  EXPECT_EQ(0, answering.Wait()) << answering.Messages();
  VoipEngineConfig::Instance().Update([&saved](VoipEngineSettings& f) { f = saved; });
}

}  // namespace
