// The web UI's VoIP commands over a real loopback connection, through the
// controller's dispatch to the real audio controller, whose tasks run on the
// process's thread pool; the engine is a gmock handed out by the real engine
// manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <string>

#include "controller/CommandTestSupport.h"
#include "support/MockVoip.h"
#include "support/ProcessThreadPool.h"
#include "vnc_server/RfbLimiter.h"
#include "voip/AudioController.h"
#include "voip/VoipEngineMgr.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::NiceMock;
using ::testing::SetArgReferee;
using cmdtest::Command;
using norv::impl::VoipEngineMgr;
using uitest::UiClient;

const std::string kInvalidFromController =
    "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>\n";

class AudioDispatchTest : public uitest::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    testsupport::StartProcessThreadPool();
    VoipEngineMgr::Instance().SetEngineMaker([voip = voip_] { return voip; });
  }
  void TearDown() override {
    ControllerTest::TearDown();
    // The audio controller stops on the pool after its owner is gone; its
    // late lines and limiter changes must not fall into the next test.
    if (audio_) {
      EXPECT_TRUE(log_.WaitFor("~AudioController"));
    }
    VoipEngineMgr::Instance().SetEngineMaker(nullptr);
  }

  std::shared_ptr<ProxyController> StartWithAudio() {
    audio_ = true;
    ProxyController::Options options;
    options.makeAudioController = [] { return std::make_shared<AudioController>(); };
    return Start(false, options);
  }

  std::shared_ptr<NiceMock<testsupport::MockVoip>> voip_ = std::make_shared<NiceMock<testsupport::MockVoip>>();
  bool audio_ = false;
};

TEST_F(AudioDispatchTest, VoipCommandsAreAnsweredOnTheirConnection) {
  const std::string odd = "Desk & \"Mic\" <2>";
  EXPECT_CALL(*voip_, EnumMicrophones(_))
      .WillRepeatedly(SetArgReferee<0>(norv::impl::VoipEngineRtp::DeviceList{{1, odd, "in"}}));
  EXPECT_CALL(*voip_, GetDefaultMicrophone(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(1), SetArgReferee<1>(65)));
  EXPECT_CALL(*voip_, SetMicGain(80));
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  UiClient other(controller->GetUiPort());
  SendKeepAlive(other);

  ui.Send(Command("VOIP_MUTE_MIC"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>ERR_NORMAL</type><id>COMMAND_FAILED</id><action></action></res><details>VOIP_MUTE_MIC"
            "</details></norv>\n");
  // Not a VoIP command: the rest of the dispatch answers it.
  ui.Send(Command("VOIP_NO_SUCH"));
  EXPECT_EQ(ui.Read(), kInvalidFromController);

  ui.Send("<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
  const std::string capabilities = ui.Read();
  EXPECT_EQ(capabilities,
            "<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param><implementation>NorvSoWe"
            "</implementation><loudspeakers></loudspeakers><microphones> <device><handle>1</handle><name>Desk &amp; "
            "&quot;Mic&quot; &lt;2&gt;</name><uuid>in</uuid></device></microphones><default_loudspeaker><handle>-1"
            "</handle><volume>50</volume></default_loudspeaker><default_microphone><handle>1</handle><gain>65"
            "</gain></default_microphone></param></res></norv>\n");
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(capabilities.c_str()));
  EXPECT_EQ(odd, document.select_node("/norv/res/param/microphones/device/name").node().text().as_string());

  ui.Send(Command("VOIP_SET_MIC_GAIN", "<microphone><gain>+80</gain></microphone>"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_MIC_GAIN_SET</id><action></action><param><gain>+80</gain>"
            "</param></res></norv>\n");

  // No connection controls: the state goes to every one.
  ui.Send(Command("VOIP_STATE"));
  const std::string state = "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param></param></res></norv>\n";
  EXPECT_EQ(ui.Read(), state);
  EXPECT_EQ(other.Read(), state);
  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ui.Read(), "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");
}

TEST_F(AudioDispatchTest, TheAccessKeyOfAMessageReachesNoLogLine) {
  EXPECT_CALL(*voip_, StartPlayingFile(AudioController::TestSoundPath(), 0, 1, 50, 50));
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(Command("START_TEST_SPEAKERS",
                  "<auth_token>s3cret-key</auth_token><accessKey>s3cret-key</accessKey>"
                  "<loudspeaker><handle>1</handle></loudspeaker>"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STARTED</id><action></action><param><volume>50"
            "</volume></param></res></norv>\n");
  EXPECT_TRUE(log_.Contains("<auth_token>***</auth_token>")) << log_.Dump();
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

TEST_F(AudioDispatchTest, EndingTheSessionHangsUpAndReleasesTheController) {
  EXPECT_CALL(*voip_, Hangup(0, ""));
  EXPECT_CALL(*voip_, WaitForHangup());
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send("<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
  EXPECT_EQ(ui.Read().rfind("<norv><res><type>QUERY_CAPABILITIES</type>", 0), 0u);
  ui.Send(Command("END"));
  EXPECT_TRUE(log_.WaitFor("~AudioController"));
  EXPECT_TRUE(log_.Contains("AudioController::StopVoip() - ended"));
}

TEST_F(AudioDispatchTest, ACallAsTheWebUiSeesIt) {
  norv::SsVoip::HangupCallback hangup;
  EXPECT_CALL(*voip_, SetHangupCallback(_)).WillOnce(::testing::SaveArg<0>(&hangup));
  EXPECT_CALL(*voip_, Call(_));
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send(Command("START_VOIP_CALL",
                  "<uri>sip:room@voip.invalid</uri><auth_token>s3cret-key</auth_token><name>Ann &amp; Bo</name>"
                  "<microphone><handle>1</handle><gain>70</gain></microphone>"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain>70</gain>"
            "<volume></volume></param></res></norv>\n");
  // The limiter follows the reply within the same task: the next task's
  // answer comes after it.
  ui.Send(Command("VOIP_STATE"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param><voip><accessKey>s3cret-key</accessKey></voip>"
            "</param></res></norv>\n");
  EXPECT_EQ(RfbLimiter::kCallAcceptableKbs, RfbLimiter::Instance().AcceptableSendKbs());
  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><voip><accessKey>s3cret-key</accessKey>"
            "</voip></param></res></norv>\n");

  // The SIP peer ends the call, on the engine's thread.
  ASSERT_TRUE(hangup);
  std::thread([&hangup] { hangup(603, "Declined & gone", norv::SsVoip::TERMINATED); }).join();
  EXPECT_EQ(ui.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id><action></action><param><code>603</code>"
            "<reason>Declined &amp; gone</reason></param></res></norv>\n");
  // Stopping ends with the limiter's reset, after its "ended" line: the
  // limiter's own line for the no-call limits is the one to wait for.
  ASSERT_TRUE(log_.WaitFor("RFB LIMITER set_limit limit (0)"));
  EXPECT_TRUE(log_.Contains("AudioController::StopVoip() - ended"));
  ui.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(ui.Read(), "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param></param></res></norv>\n");
  EXPECT_EQ(RfbLimiter::kNoCallKbs, RfbLimiter::Instance().AcceptableSendKbs());
  EXPECT_EQ(RfbLimiter::kNoCallKbs, RfbLimiter::Instance().MaxSendKbs());
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

TEST_F(AudioDispatchTest, AudioLevelsComeToTheAskingConnectionAndABadParamIsInvalid) {
  EXPECT_CALL(*voip_, GetAudioLevels(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(30), SetArgReferee<1>(40)));
  auto controller = StartWithAudio();
  UiClient ui(controller->GetUiPort());
  ui.Send("<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
  EXPECT_EQ(ui.Read().rfind("<norv><res><type>QUERY_CAPABILITIES</type>", 0), 0u);
  ui.Send("<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>loud</param></req></norv>");
  // The audio controller's own form, without the line feed.
  EXPECT_EQ(ui.Read(), "<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>");
  ui.Send("<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>start</param>"
          "<timer>1</timer></req></norv>");
  const std::string levels =
      "<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param><loudspeaker>30"
      "</loudspeaker><mic>40</mic></param></res></norv>\n";
  EXPECT_EQ(ui.Read(), levels);
  EXPECT_EQ(ui.Read(), levels);
  ui.Send("<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>stop</param></req></norv>");
  EXPECT_TRUE(log_.WaitFor("generic_timer stopped"));
}

// The page that asked for the levels reloads: its connection closes and the
// page comes back on a new one. The levels stop with the old connection
// (they went nowhere, one error line each) and the page that came back gets
// them when it asks (a running timer used to swallow its start).
TEST_F(AudioDispatchTest, AudioLevelsEndWithTheirPageAndReachThePageThatComesBack) {
  EXPECT_CALL(*voip_, GetAudioLevels(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(30), SetArgReferee<1>(40)));
  auto controller = StartWithAudio();
  // The page in the meeting window: its connections never end the client.
  controller->SetEndWithLastConnection(false);
  const std::string start =
      "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>start</param>"
      "<timer>1</timer></req></norv>";
  const std::string levels =
      "<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param><loudspeaker>30"
      "</loudspeaker><mic>40</mic></param></res></norv>\n";
  {
    UiClient before(controller->GetUiPort());
    before.Send("<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
    EXPECT_EQ(before.Read().rfind("<norv><res><type>QUERY_CAPABILITIES</type>", 0), 0u);
    before.Send(start);
    EXPECT_EQ(before.Read(), levels);
  }
  ASSERT_TRUE(log_.WaitFor("generic_timer stopped"));

  UiClient after(controller->GetUiPort());
  after.Send(start);
  EXPECT_EQ(after.Read(), levels);
  EXPECT_EQ(after.Read(), levels);
}

// A call runs with its microphone muted when the page reloads; the page that
// comes back asks for a call again before it asks for the state. The refusal
// must leave the running call alone: its mute state stays what the page is
// told, the engine's file playout goes on, and the next change of the mute
// state still reaches the page.
TEST_F(AudioDispatchTest, ACallAskedForAgainByAReloadedPageKeepsItsState) {
  EXPECT_CALL(*voip_, Call(_));
  EXPECT_CALL(*voip_, MuteMicrophone(true));
  EXPECT_CALL(*voip_, StopPlayingFile()).Times(0);
  std::atomic<bool> callUp{false};
  ON_CALL(*voip_, GetCallState()).WillByDefault(::testing::Invoke([&callUp] {
    return callUp.load() ? norv::SsVoip::CONNECTED : norv::SsVoip::NOT_CONNECTED;
  }));
  auto controller = StartWithAudio();
  controller->SetEndWithLastConnection(false);
  const std::string startCall =
      Command("START_VOIP_CALL", "<uri>sip:room@voip.invalid</uri><auth_token>k1</auth_token>");
  {
    UiClient before(controller->GetUiPort());
    before.Send(startCall);
    EXPECT_EQ(before.Read(),
              "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain></gain>"
              "<volume></volume></param></res></norv>\n");
    callUp = true;
    before.Send(Command("VOIP_MUTE_MIC"));
    // The engine confirms on its own thread.
    std::thread([this] { voip_->InvokeMicMute(true); }).join();
    EXPECT_EQ(before.Read(),
              "<norv><res><type>COMMAND</type><id>VOIP_MIC_MUTED</id><action></action><param></param></res>"
              "</norv>\n");
  }

  UiClient after(controller->GetUiPort());
  after.Send(startCall);
  EXPECT_EQ(after.Read(), "<norv><res><type>ERR_NORMAL</type><id>VOIP_FAILED</id><action></action></res></norv>\n");
  after.Send(Command("GET_SERVICES_STATE"));
  EXPECT_EQ(after.Read(),
            "<norv><res><type>COMMAND</type><id>SERVICES_STATE</id><param><voip><accessKey>k1</accessKey>"
            "<mic_muted>1</mic_muted></voip></param></res></norv>\n");
  std::thread([this] { voip_->InvokeMicMute(false); }).join();
  EXPECT_EQ(after.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_MIC_UNMUTED</id><action></action><param></param></res>"
            "</norv>\n");
}

// Two pages of the meeting: the one in the browser shares the screen (it is
// the controlling connection), the other places the call. What the call
// tells without being asked, and the state the calling page asks for, must
// reach the calling page too: they used to go to the sharing page only, so
// the calling page never saw its mute confirmed, its state answered or its
// call end.
TEST_F(AudioDispatchTest, TheCallingPageHearsOfItsCallWhileAnotherPageShares) {
  norv::SsVoip::HangupCallback hangup;
  EXPECT_CALL(*voip_, SetHangupCallback(_)).WillOnce(::testing::SaveArg<0>(&hangup));
  EXPECT_CALL(*voip_, Call(_));
  EXPECT_CALL(*voip_, MuteMicrophone(true));
  auto controller = StartWithAudio();
  UiClient sharing(controller->GetUiPort());
  UiClient calling(controller->GetUiPort());
  sharing.Send(Command("START", "hubhost=hub.example.com&hubport=443&appid=A1&hostid=H1"));
  SendKeepAlive(sharing);
  ASSERT_NE(-1, controller->GetControllingConnectionId());

  calling.Send(Command("START_VOIP_CALL", "<uri>sip:room@voip.invalid</uri><auth_token>k1</auth_token>"));
  EXPECT_EQ(calling.Read(),
            "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain></gain>"
            "<volume></volume></param></res></norv>\n");

  calling.Send(Command("VOIP_MUTE_MIC"));
  // The engine confirms on its own thread.
  std::thread([this] { voip_->InvokeMicMute(true); }).join();
  const std::string muted =
      "<norv><res><type>COMMAND</type><id>VOIP_MIC_MUTED</id><action></action><param></param></res></norv>\n";
  EXPECT_EQ(calling.Read(), muted);
  EXPECT_EQ(sharing.Read(), muted);

  calling.Send(Command("VOIP_STATE"));
  const std::string state =
      "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param><voip><accessKey>k1</accessKey>"
      "<mic_muted>1</mic_muted></voip></param></res></norv>\n";
  EXPECT_EQ(calling.Read(), state);
  EXPECT_EQ(sharing.Read(), state);

  ASSERT_TRUE(hangup);
  std::thread([&hangup] { hangup(603, "Declined", norv::SsVoip::TERMINATED); }).join();
  const std::string stopped =
      "<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id><action></action><param><code>603</code>"
      "<reason>Declined</reason></param></res></norv>\n";
  EXPECT_EQ(calling.Read(), stopped);
  EXPECT_EQ(sharing.Read(), stopped);
  // Still the sharing page's session.
  EXPECT_NE(-1, controller->GetControllingConnectionId());
}

// Two pages each show the audio levels. The second page's start used to be
// swallowed by the first page's running timer, and either page's stop ended
// both. Each page gets its own levels until it stops them or goes.
TEST_F(AudioDispatchTest, TwoPagesEachGetTheirAudioLevelsUntilTheyStopOrGo) {
  EXPECT_CALL(*voip_, GetAudioLevels(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(30), SetArgReferee<1>(40)));
  auto controller = StartWithAudio();
  const std::string start =
      "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>start</param>"
      "<timer>1</timer></req></norv>";
  const std::string stop =
      "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>stop</param></req></norv>";
  const std::string levels =
      "<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param><loudspeaker>30"
      "</loudspeaker><mic>40</mic></param></res></norv>\n";
  UiClient first(controller->GetUiPort());
  UiClient second(controller->GetUiPort());
  first.Send("<norv><req><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param></param></req></norv>");
  EXPECT_EQ(first.Read().rfind("<norv><res><type>QUERY_CAPABILITIES</type>", 0), 0u);
  first.Send(start);
  EXPECT_EQ(first.Read(), levels);
  second.Send(start);
  ASSERT_EQ(second.Read(), levels);

  // What the second page reads after its PONG was sampled after the first
  // page's stop had been carried out.
  first.Send(stop);
  ASSERT_TRUE(log_.WaitFor("generic_timer stopped"));
  second.Send(uitest::kKeepAlive);
  EXPECT_FALSE(second.ReadUntilContains("PONG", uitest::kWait).empty());
  EXPECT_EQ(second.Read(), levels);
  EXPECT_EQ(second.Read(), levels);

  // The first page asks again, then goes. Levels it reads now may have been
  // sent before its stop, so they tell nothing of the new start: only the
  // controller's own third start does. A page gone before its start was read
  // had no levels to stop.
  first.Send(start);
  ASSERT_TRUE(log_.WaitFor("Starting VoIP volume notifications", 3));
  first.Close();
  ASSERT_TRUE(log_.WaitFor("VoIP volume notifications: connection"));
  second.Send(uitest::kKeepAlive);
  EXPECT_FALSE(second.ReadUntilContains("PONG", uitest::kWait).empty());
  EXPECT_EQ(second.Read(), levels);
  EXPECT_EQ(second.Read(), levels);
}

}  // namespace
