// The audio controller on the process's real thread pool, with a gmock engine
// handed out by the real engine manager and a sender that records what the
// web UI would receive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/ActionRequest.h"
#include "log/Exception.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MockVoip.h"
#include "support/ProcessThreadPool.h"
#include "voip/AudioControllerSupport.h"
#include "voip/AudioController.h"
#include "voip/VoipEngineMgr.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SetArgReferee;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using audiotest::CommandFailed;
using audiotest::kVoipFailed;
using audiotest::Request;
using audiotest::Sent;
using audiotest::SentLog;
using testsupport::MockVoip;

// The newline at the end counts: replies are compared as whole strings, so a reply without it
// would not match.
const char kEmptyState[] = "<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param></param></res></norv>\n";
const char kNoDevices[] =
    "<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param><implementation>NorvSoWe</implementation>"
    "<loudspeakers></loudspeakers><microphones></microphones><default_loudspeaker><handle>-1</handle><volume>50"
    "</volume></default_loudspeaker><default_microphone><handle>-1</handle><gain>50</gain></default_microphone>"
    "</param></res></norv>\n";

// The base class supplies the controller, the mock engine, the captured log and the helpers the
// tests call. Command and Offer hand a request to the controller, by default for connection 3,
// which is why replies are expected on 3 unless a test passes another number. Drain waits for the
// handlers and returns what was sent since the last look.
class AudioControllerTest : public audiotest::ControllerFixture {};

// Without an engine: what each command of the web UI answers, and that
// nothing else is touched. Commands that need an engine make one; here the
// engine manager cannot.
struct NoEngineRow {
  const char* id;
  const char* param;
  // The replies in order, each with the connection it must go to; an empty list demands silence.
  std::vector<Sent> sent;
  const char* logged;  // a line that must be there, "" for none
  // Compared only when logged is not empty, so rows without a line carry a 0 that is never looked
  // at.
  int level;
};

// The commands fall into three groups here: those that answer COMMAND_FAILED, those that only log,
// and the speakerphone toggle, which does neither. Page code that waits for a reply to
// VOIP_SET_MIC, for instance, would wait in vain, and this table fixes that behaviour.
TEST_F(AudioControllerTest, WithoutAnEngineEachCommandAnswersItsFailure) {
  // Must be set before the first command, because START_TEST_SPEAKERS and the capability query try
  // to make an engine on demand.
  failCreation_ = true;
  const std::vector<NoEngineRow> rows = {
      {"VOIP_MUTE_MIC", "", {{CommandFailed("VOIP_MUTE_MIC"), 3}}, "", 0},
      {"VOIP_UNMUTE_MIC", "", {{CommandFailed("VOIP_UNMUTE_MIC"), 3}}, "", 0},
      {"VOIP_MUTE_SPEAKER", "", {{CommandFailed("VOIP_MUTE_SPEAKER"), 3}}, "", 0},
      {"VOIP_UNMUTE_SPEAKER", "", {{CommandFailed("VOIP_UNMUTE_SPEAKER"), 3}}, "", 0},
      {"VOIP_SET_MIC_GAIN", "<gain>70</gain>", {{CommandFailed("VOIP_SET_MIC_GAIN"), 3}}, "", 0},
      {"VOIP_SET_SPEAKER_VOLUME", "<volume>70</volume>", {{CommandFailed("VOIP_SET_SPEAKER_VOLUME"), 3}}, "", 0},
      {"VOIP_SET_MIC",
       "<handle>1</handle>",
       {},
       "OnSetMicDevice called but voip object is 0. Do not tell anything to Flash",
       norv::log::WARN},
      {"VOIP_SET_SPEAKER",
       "<handle>1</handle>",
       {},
       "OnSetSpeakerDevice called but voip object is 0. Do not tell anything to Flash ",
       norv::log::WARN},
      {"VOIP_TOGGLE_SPEAKERPHONE", "", {}, "", 0},
      {"STOP_TEST_SPEAKERS", "", {{CommandFailed("STOP_TEST_SPEAKERS"), 3}}, "", 0},
      {"VOIP_WIZARD_CLOSED", "", {}, "AudioController::OnVoipWizardClosed() - Do nothing", norv::log::DEBUG},
      {"STOP_VOIP_CALL", "", {}, "AudioController::StopVoip() - ended", norv::log::DEBUG},
      {"START_TEST_SPEAKERS",
       "<loudspeaker><handle>1</handle></loudspeaker>",
       {{CommandFailed("START_TEST_SPEAKERS"), 3}},
       "Caught exception while setting up VoIP: No VoIP engine",
       norv::log::ERROR},
  };
  for (const NoEngineRow& row : rows) {
    SCOPED_TRACE(row.id);
    // Cleared for each row, so that a line logged by an earlier command cannot satisfy this row.
    log_.Clear();
    // True means only that the controller recognised the command. The failure itself arrives
    // later, as a reply from the thread pool.
    EXPECT_TRUE(Command(row.id, row.param));
    // Drain comes before the log check: until the handler has run, its line may not have been
    // written.
    EXPECT_EQ(row.sent, Drain());
    if (*row.logged != '\0') {
      EXPECT_EQ(row.level, log_.LevelOf(row.logged)) << log_.Dump();
    }
  }
  // Whoever asks, the state goes to every page.
  EXPECT_TRUE(Command("VOIP_STATE", "", 5));
  // The state message is itself what is tested, so the test takes the messages up to it instead of
  // draining. The list returned holds what came before the match, here nothing, and Matched gives
  // the message found.
  EXPECT_EQ(std::vector<Sent>{}, sent_->TakeUntil("<id>VOIP_STATE</id>"));
  EXPECT_EQ((Sent{kEmptyState, kEveryUiConnection}), sent_->Matched());
  // The query is accepted like a command, yet its failure has its own reply, kVoipFailed, rather
  // than COMMAND_FAILED with an id.
  EXPECT_TRUE(Offer("QUERY_CAPABILITIES", "SIP_VOIP"));
  EXPECT_EQ((std::vector<Sent>{{kVoipFailed, 3}}), Drain());
  EXPECT_TRUE(log_.Contains("Failed to initialize VoIP: Failed to instatiate VoipEngine", norv::log::ERROR));
  // The failed attempts above must leave no half-made engine behind in the controller.
  EXPECT_EQ(nullptr, controller_->GetVoip());
}

// A false return tells the caller to offer the request elsewhere, so it must come without a reply
// and without an engine being made.
TEST_F(AudioControllerTest, WhatIsNotTheControllersGoesOnUntouched) {
  // Type and id have to match together, and case counts: VOIP_STATE is refused as an ALERT or
  // INFO, and voip_state is refused as a COMMAND.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"COMMAND", "VOIP_NO_SUCH"}, {"COMMAND", "voip_state"},           {"COMMAND", "START"},
      {"ALERT", "VOIP_STATE"},     {"QUERY_CAPABILITIES", "SIP_VIDEO"}, {"INFO", "VOIP_STATE"},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.first + "/" + other.second);
    // The param is well formed, so the refusal rests on type and id alone.
    EXPECT_FALSE(Offer(other.first, other.second, "<handle>1</handle>"));
  }
  // A null request is refused in the same way and must not be dereferenced.
  EXPECT_FALSE(controller_->ProcessCommand(nullptr, 3));
  EXPECT_EQ(std::vector<Sent>{}, Drain());
  // Refused requests must not cost an engine; the count is read after Drain so that late work
  // would show.
  EXPECT_EQ(0, made_.load());
  // The two lines differ in level: the start of a capability query is logged at DEBUG, its refusal
  // only at TRACE1.
  EXPECT_EQ(norv::log::TRACE1, log_.LevelOf(" [audio_controller] Unrecognized request: QUERY_CAPABILITIES SIP_VIDEO"));
  EXPECT_EQ(norv::log::DEBUG, log_.LevelOf("[audio_controller] Processing QUERY_CAPABILITIES for SIP_VIDEO"));
}

struct ParamsRow {
  const char* param;
  AudioController::audio_params expected;
};

// Compares field by field, so a field added to audio_params has to be added here too, or a
// difference in it goes unnoticed. The operator lives in the unnamed namespace, where the
// templates behind EXPECT_EQ would not find it; hence the test below writes the comparison inside
// EXPECT_TRUE.
bool operator==(const AudioController::audio_params& a, const AudioController::audio_params& b) {
  return a.error == b.error && a.uri == b.uri && a.tls_uri == b.tls_uri && a.auth_token == b.auth_token &&
         a.name == b.name && a.handle == b.handle && a.voipProxyUri == b.voipProxyUri &&
         a.voipProxyTlsUri == b.voipProxyTlsUri && a.mic_handle == b.mic_handle && a.mic_gain == b.mic_gain &&
         a.speaker_handle == b.speaker_handle && a.speaker_volume == b.speaker_volume &&
         a.echo_host == b.echo_host && a.echo_ports == b.echo_ports;
}

// Builds an expected value from pairs of member pointer and text. Fields that are not named keep
// their defaults, so a row also demands that nothing else was filled in.
AudioController::audio_params Params(std::vector<std::pair<std::string AudioController::audio_params::*, std::string>>
                                         fields) {
  AudioController::audio_params p;
  for (auto& field : fields) p.*(field.first) = field.second;
  return p;
}

// The first handle, gain or volume found wins: with 40 inside the loudspeaker and 9 after it,
// speaker_volume is 40. An empty microphone element does not hide a gain beside it, so 70 is read.
// A microphone with content does: with handle 4 inside and gain 60 outside, mic_gain stays empty.
TEST(AudioParamsTest, ReadAsTextTheFirstElementWins) {
  using P = AudioController::audio_params;
  // One element may fill several fields: a handle goes to both handle and the device's own field,
  // and uri also becomes echo_host. Values stay text at this stage; conversion to a number comes
  // later, in ToInt.
  const std::vector<ParamsRow> rows = {
      {"", P{}},
      {"<microphone><handle>3</handle><gain>80</gain></microphone>",
       Params({{&P::handle, "3"}, {&P::mic_handle, "3"}, {&P::mic_gain, "80"}})},
      {"<microphone></microphone><gain>70</gain>", Params({{&P::mic_gain, "70"}})},
      {"<microphone/><gain>70</gain>", Params({{&P::mic_gain, "70"}})},
      {"<loudspeaker><handle>2</handle><volume>40</volume></loudspeaker><volume>9</volume>",
       Params({{&P::handle, "2"}, {&P::speaker_handle, "2"}, {&P::speaker_volume, "40"}})},
      {"<microphone><handle>4</handle></microphone><gain>60</gain>",
       Params({{&P::handle, "4"}, {&P::mic_handle, "4"}})},
      {"<error>e</error><uri>sip:a@b</uri><tls_uri>sips:a@b</tls_uri><auth_token>K</auth_token><name>Ann</name>"
       "<voipProxyUri>h:5060</voipProxyUri><voipProxyTlsUri>h:5061</voipProxyTlsUri><ports>1:2</ports>",
       Params({{&P::error, "e"},
               {&P::uri, "sip:a@b"},
               {&P::tls_uri, "sips:a@b"},
               {&P::auth_token, "K"},
               {&P::name, "Ann"},
               {&P::voipProxyUri, "h:5060"},
               {&P::voipProxyTlsUri, "h:5061"},
               {&P::echo_host, "sip:a@b"},
               {&P::echo_ports, "1:2"}})},
  };
  for (const ParamsRow& row : rows) {
    // A failed EXPECT_TRUE prints no field values, so the trace is what names the row.
    SCOPED_TRACE(row.param);
    EXPECT_TRUE(row.expected == P::Read(row.param));
  }
}

// The whole text must be a decimal number that fits 32 bits. A sign and leading zeros are
// accepted, while spaces, exponents, hexadecimal and a bare sign throw. The limits are tested from
// both sides: 2147483647 converts and 2147483648 throws.
TEST(AudioControllerIntTest, OnlyWholeDecimalNumbersConvert) {
  const std::vector<std::pair<std::string, int32_t>> good = {
      {"80", 80}, {"+80", 80}, {"080", 80}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
  for (const auto& row : good) EXPECT_EQ(row.second, AudioController::ToInt(row.first)) << row.first;
  for (const char* bad : {"", "8x", " 8", "8 ", "1e2", "99999999999", "2147483648", "-2147483649", "+", "-", "0x10",
                          "\xd9\xa8"}) {
    EXPECT_THROW(AudioController::ToInt(bad), norv::ExceptionBase<AudioController>) << bad;
  }
}

// The gain and volume go to the engine as numbers and come back to the web
// UI exactly as written; anything that is not a whole number fails.
TEST_F(AudioControllerTest, GainAndVolumeAreStrictAndEchoedAsReceived) {
  // Without an engine the same commands would fail for that reason alone, and the refused rows
  // would prove nothing.
  MakeEngine();
  struct Row {
    const char* text;
    bool accepted;
    // The number the engine must receive; it is not used in rows that are refused.
    int32_t value;
  };
  const Row rows[] = {{"80", true, 80},   {"+80", true, 80},  {"080", true, 80},     {"", false, 0},
                      {"8x", false, 0},   {" 8", false, 0},   {"1e2", false, 0},     {"99999999999", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string text = row.text;
    if (row.accepted) {
      // Expectations are set before the command is issued, because the handler calls the mock from
      // a pool thread and may do so at once.
      EXPECT_CALL(*voip_, SetMicGain(row.value));
      EXPECT_CALL(*voip_, SetSpeakerVolume(row.value));
    } else {
      // Demands that a refused text never reaches the engine in any form, for example as 0 or as
      // the 8 of "8x".
      EXPECT_CALL(*voip_, SetMicGain(_)).Times(0);
      EXPECT_CALL(*voip_, SetSpeakerVolume(_)).Times(0);
    }
    EXPECT_TRUE(Command("VOIP_SET_MIC_GAIN", "<gain>" + text + "</gain>"));
    // A second connection number shows that each reply goes back to the one that asked.
    EXPECT_TRUE(Command("VOIP_SET_SPEAKER_VOLUME", "<volume>" + text + "</volume>", 4));
    // For "+80" the engine gets the number 80, but the page gets the text +80 back, and 080
    // likewise keeps its zero. Building the reply from the converted number would break this.
    const std::vector<Sent> expected =
        row.accepted
            ? std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>VOIP_MIC_GAIN_SET</id><action></action><param>"
                                 "<gain>" + text + "</gain></param></res></norv>\n",
                                 3},
                                {"<norv><res><type>COMMAND</type><id>VOIP_SPEAKER_VOLUME_SET</id><action></action>"
                                 "<param><volume>" + text + "</volume></param></res></norv>\n",
                                 4}}
            : std::vector<Sent>{{CommandFailed("VOIP_SET_MIC_GAIN"), 3}, {CommandFailed("VOIP_SET_SPEAKER_VOLUME"), 4}};
    // Drain has to precede the verification that follows: it waits for the handlers, whose calls
    // to the mock would otherwise still be missing or arrive during the next row.
    EXPECT_EQ(expected, Drain());
    ::testing::Mock::VerifyAndClearExpectations(voip_.get());
  }
  // An empty or missing param leaves the gain empty: no number.
  EXPECT_CALL(*voip_, SetMicGain(_)).Times(0);
  EXPECT_TRUE(Command("VOIP_SET_MIC_GAIN", "", 5));
  // HandleRequest takes no connection number; its reply is expected on connection -1.
  EXPECT_TRUE(controller_->HandleRequest("<norv><req><type>COMMAND</type><id>VOIP_SET_MIC_GAIN</id></req></norv>"));
  EXPECT_EQ((std::vector<Sent>{{CommandFailed("VOIP_SET_MIC_GAIN"), 5}, {CommandFailed("VOIP_SET_MIC_GAIN"), -1}}),
            Drain());
  // The log was not cleared between the rows, so both lines are still there. Text that is no
  // number and a number that is too large give different messages.
  EXPECT_TRUE(log_.Contains("Failed to set mic gain: Not a number: \"8x\"", norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("Failed to set speaker volume: Number out of range: \"99999999999\"", norv::log::ERROR));
  EXPECT_EQ(norv::log::TRACE1, log_.LevelOf("Setting audio-volume to +80 percent."));
}

// The replies carry the defaults the engine reported before the change, not the device just
// chosen: handle 4 is selected, yet the page is told handle 1 with gain 70. Reading the default
// after SetActiveDevices could give another answer, so the order of the two calls is part of the
// contract.
TEST_F(AudioControllerTest, DeviceChoiceAnswersWithTheDefaultsReadFirst) {
  MakeEngine();
  {
    // Holds for the expectations made in this block, so the engine calls of the four commands
    // below must come in exactly this order.
    InSequence order;
    EXPECT_CALL(*voip_, GetDefaultMicrophone(_, _)).WillOnce(DoAll(SetArgReferee<0>(1), SetArgReferee<1>(70)));
    // -1 stands in the place of the device that is not being chosen, here the speaker; the speaker
    // command below does the reverse.
    EXPECT_CALL(*voip_, SetActiveDevices(4, -1));
    EXPECT_CALL(*voip_, GetDefaultSpeaker(_, _)).WillOnce(DoAll(SetArgReferee<0>(2), SetArgReferee<1>(60)));
    EXPECT_CALL(*voip_, SetActiveDevices(-1, 5));
    EXPECT_CALL(*voip_, GetDefaultMicrophone(_, _));
    // The default has been read successfully by then, but a failing choice still yields
    // COMMAND_FAILED and no VOIP_MIC_SET.
    EXPECT_CALL(*voip_, SetActiveDevices(_, _)).WillOnce(::testing::Throw(std::runtime_error("device gone")));
    // Belongs to the command with the handle "five": the default is read even there, and only then
    // does the conversion fail. No SetActiveDevices follows it.
    EXPECT_CALL(*voip_, GetDefaultSpeaker(_, _));
  }
  EXPECT_TRUE(Command("VOIP_SET_MIC", "<handle>4</handle>"));
  EXPECT_TRUE(Command("VOIP_SET_SPEAKER", "<handle>5</handle>", 4));
  EXPECT_TRUE(Command("VOIP_SET_MIC", "<handle>6</handle>", 5));
  // A handle that is not a number fails before the engine is asked to choose.
  EXPECT_TRUE(Command("VOIP_SET_SPEAKER", "<handle>five</handle>", 6));
  EXPECT_EQ((std::vector<Sent>{
                {"<norv><res><type>COMMAND</type><id>VOIP_MIC_SET</id><action></action><param><microphone><handle>1"
                 "</handle><gain>70</gain></microphone></param></res></norv>\n",
                 3},
                {"<norv><res><type>COMMAND</type><id>VOIP_SPEAKER_SET</id><action></action><param><loudspeaker>"
                 "<handle>2</handle><volume>60</volume></loudspeaker></param></res></norv>\n",
                 4},
                {CommandFailed("VOIP_SET_MIC"), 5},
                {CommandFailed("VOIP_SET_SPEAKER"), 6}}),
            Drain());
  EXPECT_TRUE(log_.Contains("Failed to set mic: device gone", norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("Failed to set speaker: Not a number: \"five\"", norv::log::ERROR));
}

// A speaker change is confirmed to the page by the controller itself. A microphone change gets no
// reply from it on success, only on failure, so a page must not treat that silence as an error.
TEST_F(AudioControllerTest, MutingTheSpeakerAnswersAndTheMicrophoneWaitsForTheEngine) {
  MakeEngine();
  EXPECT_CALL(*voip_, MuteLoudspeaker(true));
  EXPECT_CALL(*voip_, MuteLoudspeaker(false));
  EXPECT_CALL(*voip_, MuteMicrophone(true));
  // The engine's exception must end inside the handler and turn into a failure reply.
  EXPECT_CALL(*voip_, MuteMicrophone(false)).WillOnce(::testing::Throw(std::runtime_error("no session")));
  EXPECT_TRUE(Command("VOIP_MUTE_SPEAKER"));
  // Drained before the unmute is sent, so the muted flag can be checked while it is still set.
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>VOIP_SPEAKER_MUTED</id><action></action><param>"
                                "</param></res></norv>\n",
                                3}}),
            Drain());
  EXPECT_TRUE(controller_->IsSpeakerMuted());
  EXPECT_TRUE(Command("VOIP_UNMUTE_SPEAKER", "", 4));
  EXPECT_TRUE(Command("VOIP_MUTE_MIC", "", 5));
  EXPECT_TRUE(Command("VOIP_UNMUTE_MIC", "", 6));
  // Connection 5 is absent: its mute succeeded and is not confirmed here. Connection 6 hears of
  // the failure.
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>VOIP_SPEAKER_UNMUTED</id><action></action>"
                                "<param></param></res></norv>\n",
                                4},
                               {CommandFailed("VOIP_UNMUTE_MIC"), 6}}),
            Drain());
  EXPECT_FALSE(controller_->IsSpeakerMuted());
  EXPECT_EQ(norv::log::ERROR, log_.LevelOf("Failed to mute mic: no session"));
}

// The flag is read right after each command with no wait between, so it has to change on the
// calling thread, before the engine's turn on the pool.
TEST_F(AudioControllerTest, TheSpeakerphoneFlagFlipsAtOnceAndTheEngineFollowsEachToggle) {
  MakeEngine();
  EXPECT_CALL(*voip_, ToggleSpeakerphone()).Times(2);
  EXPECT_TRUE(Command("VOIP_TOGGLE_SPEAKERPHONE"));
  EXPECT_TRUE(controller_->IsSpeakerphoneOn());
  EXPECT_TRUE(Command("VOIP_TOGGLE_SPEAKERPHONE"));
  EXPECT_FALSE(controller_->IsSpeakerphoneOn());
  // Besides showing that the toggles are not answered, this waits for both engine calls, which the
  // expectation above counts.
  EXPECT_EQ(std::vector<Sent>{}, Drain());
}

// No engine is made beforehand: the start command makes it, which is why Init is expected here.
TEST_F(AudioControllerTest, TheSpeakerTestPlaysTheSoundNextToTheProgram) {
  EXPECT_CALL(*voip_, Init());
  // The 2 is the handle from the command. The command names no volume, and 50 is what reaches the
  // engine and is reported back to the page.
  EXPECT_CALL(*voip_, StartPlayingFile(AudioController::TestSoundPath(), 0, 2, 50, 50));
  // The first stop succeeds and the second throws, which gives the one confirmed and the one
  // failed reply below.
  EXPECT_CALL(*voip_, StopPlayingFile())
      .WillOnce(Return())
      .WillOnce(::testing::Throw(std::runtime_error("nothing plays")));
  EXPECT_TRUE(Command("START_TEST_SPEAKERS", "<loudspeaker><handle>2</handle></loudspeaker>"));
  EXPECT_TRUE(Command("STOP_TEST_SPEAKERS", "", 4));
  EXPECT_TRUE(Command("STOP_TEST_SPEAKERS", "", 5));
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STARTED</id><action></action>"
                                "<param><volume>50</volume></param></res></norv>\n",
                                3},
                               {"<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STOPPED</id><action></action>"
                                "<param></param></res></norv>\n",
                                4},
                               {CommandFailed("STOP_TEST_SPEAKERS"), 5}}),
            Drain());
  // A failed stop is logged as a warning, whereas a failed start is logged as an error.
  EXPECT_EQ(norv::log::WARN, log_.LevelOf("Caught exception while setting up VoIP: nothing plays"));
  // Both stop commands used the engine that the start had made.
  EXPECT_EQ(1, made_.load());
  // The directory depends on where the test program lies, so only the last part of the path is
  // compared.
  EXPECT_EQ("/testaudio.wav", AudioController::TestSoundPath().substr(AudioController::TestSoundPath().rfind('/')));
}

// The missing handle is read as empty text and fails in the conversion. That happens after the
// engine has been made but before anything is played.
TEST_F(AudioControllerTest, ASpeakerTestWithoutAHandleFailsAfterMakingTheEngine) {
  EXPECT_CALL(*voip_, StartPlayingFile(_, _, _, _, _)).Times(0);
  EXPECT_TRUE(Command("START_TEST_SPEAKERS", "<volume>20</volume>"));
  EXPECT_EQ((std::vector<Sent>{{CommandFailed("START_TEST_SPEAKERS"), 3}}), Drain());
  // The failure does not throw the engine away; the controller keeps it.
  EXPECT_EQ(voip_, controller_->GetVoip());
  EXPECT_TRUE(log_.Contains("Caught exception while setting up VoIP: Not a number: \"\"", norv::log::ERROR));
}

// Device names come from the system and may hold XML's special characters. Between them these
// names and ids contain all five, so a missed escape shows in the text comparison and in the parse
// after it.
TEST_F(AudioControllerTest, TheCapabilityReplyListsDevicesInEngineOrderEscaped) {
  const std::string odd = "Desk & \"Mic\" <2>";
  VoipEngineRtp::DeviceList speakers = {{0, "Speakers & Headphones", "alsa_output.'pci'"}, {3, "HDMI", "hdmi"}};
  VoipEngineRtp::DeviceList microphones = {{1, odd, "in<1>"}};
  EXPECT_CALL(*voip_, Init());
  // The list is handed back through a reference argument, which the action fills.
  EXPECT_CALL(*voip_, EnumSpeakers(_)).WillRepeatedly(SetArgReferee<0>(speakers));
  EXPECT_CALL(*voip_, EnumMicrophones(_)).WillRepeatedly(SetArgReferee<0>(microphones));
  EXPECT_CALL(*voip_, GetDefaultSpeaker(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(3), SetArgReferee<1>(80)));
  EXPECT_CALL(*voip_, GetDefaultMicrophone(_, _)).WillRepeatedly(DoAll(SetArgReferee<0>(1), SetArgReferee<1>(65)));
  EXPECT_TRUE(Offer("QUERY_CAPABILITIES", "SIP_VOIP"));
  const std::vector<Sent> sent = Drain();
  // An assertion, because the lines below index the first element.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(3, sent[0].connection);
  // The text is compared exactly, including the space before each device element. Handle 0 comes
  // before 3 because the engine listed it first.
  EXPECT_EQ(
      "<norv><res><type>QUERY_CAPABILITIES</type><id>SIP_VOIP</id><param><implementation>NorvSoWe</implementation>"
      "<loudspeakers> <device><handle>0</handle><name>Speakers &amp; Headphones</name><uuid>alsa_output.&apos;pci"
      "&apos;</uuid></device> <device><handle>3</handle><name>HDMI</name><uuid>hdmi</uuid></device></loudspeakers>"
      "<microphones> <device><handle>1</handle><name>Desk &amp; &quot;Mic&quot; &lt;2&gt;</name><uuid>in&lt;1&gt;"
      "</uuid></device></microphones><default_loudspeaker><handle>3</handle><volume>80</volume>"
      "</default_loudspeaker><default_microphone><handle>1</handle><gain>65</gain></default_microphone>"
      "</param></res></norv>\n",
      sent[0].text);
  // The web UI's XML reader sees the names as the engine gave them.
  pugi::xml_document document;
  // Parsing must succeed before the nodes are queried, otherwise the lookups would compare empty
  // text.
  ASSERT_TRUE(document.load_string(sent[0].text.c_str()));
  EXPECT_EQ(odd, document.select_node("/norv/res/param/microphones/device/name").node().text().as_string());
  EXPECT_EQ("alsa_output.'pci'",
            std::string(document.select_node("/norv/res/param/loudspeakers/device/uuid").node().text().as_string()));
  EXPECT_TRUE(log_.Contains("Sending audio info to Flash: \"" + sent[0].text + "\".", norv::log::TRACE1));
  EXPECT_TRUE(log_.Contains("In AudioController::OnQueryCapabilitiesSipVoip()", norv::log::TRACE1));

  // A second query reuses the engine; one that fails answers VOIP_FAILED.
  EXPECT_CALL(*voip_, EnumMicrophones(_)).WillOnce(::testing::Throw(std::runtime_error("device list gone")));
  EXPECT_TRUE(Offer("QUERY_CAPABILITIES", "SIP_VOIP", "", 4));
  EXPECT_EQ((std::vector<Sent>{{kVoipFailed, 4}}), Drain());
  EXPECT_EQ(norv::log::ERROR, log_.LevelOf("Failed to enumerate audio: device list gone"));
  // Neither the second query nor its failure made another engine.
  EXPECT_EQ(1, made_.load());
}

// Handlers run on a pool, so order and exclusion have to come from the controller. A hundred
// commands are posted without waiting; a lost queue would show as mixed gains, mixed replies or
// two handlers inside the mock at once.
TEST_F(AudioControllerTest, HandlersRunOneAtATimeInPostingOrder) {
  MakeEngine();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<int32_t> order;
  EXPECT_CALL(*voip_, SetMicGain(_)).WillRepeatedly(Invoke([&](int32_t gain) {
    // fetch_add returns the value before the increment, so anything but 0 means that another
    // handler is still inside.
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      // The handlers may run on different threads, and if they did overlap, an unguarded vector
      // would corrupt the very evidence being collected.
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(gain);
    }
    // Gives another thread the chance to enter while running is still raised, which makes an
    // overlap more likely to be seen.
    std::this_thread::yield();
    running.fetch_sub(1);
  }));
  std::vector<int32_t> expected;
  std::vector<Sent> replies;
  for (int32_t gain = 0; gain < 100; ++gain) {
    expected.push_back(gain);
    // The gain doubles as the connection number, so each reply can be matched to its command.
    EXPECT_TRUE(Command("VOIP_SET_MIC_GAIN", "<gain>" + std::to_string(gain) + "</gain>", gain));
    replies.push_back({"<norv><res><type>COMMAND</type><id>VOIP_MIC_GAIN_SET</id><action></action><param><gain>" +
                           std::to_string(gain) + "</gain></param></res></norv>\n",
                       gain});
  }
  // Must come before order is read without its mutex: after it the handlers are done.
  EXPECT_EQ(replies, Drain());
  EXPECT_EQ(expected, order);
  EXPECT_FALSE(overlapped.load());
}

// A message without a receiver is not kept for later: once a sender is set again, the reply for
// connection 7 must not turn up.
TEST_F(AudioControllerTest, WithoutASenderEveryMessageIsDroppedAndLogged) {
  controller_->SetUiSender(nullptr);
  EXPECT_TRUE(Command("VOIP_MUTE_MIC", "", 7));
  // With no sender there is no reply to wait for, so the log line serves as the signal that the
  // handler has run.
  EXPECT_TRUE(log_.WaitFor("AudioController::SendMessageToFlash: No flash-sender. Message to flash NOT sent: " +
                           CommandFailed("VOIP_MUTE_MIC") + " on connection 7"));
  EXPECT_EQ(norv::log::NOTICE, log_.LevelOf("No flash-sender."));
  // The lambda holds its own copy of the pointer instead of capturing the fixture.
  controller_->SetUiSender([sent = sent_](const std::string& text, int connection) { sent->Add(text, connection); });
  EXPECT_EQ(std::vector<Sent>{}, Drain());
  EXPECT_TRUE(log_.Contains("AudioController::SendMessageToFlash: Message to Flash: " + std::string(kEmptyState) +
                                " on connection -2",
                            norv::log::TRACE1));
}

// Closing hangs up, waits for the end of the call and then drops the engine. It does not shut the
// engine down.
TEST_F(AudioControllerTest, CloseHangsUpAndLetsGoOfEngineAndController) {
  MakeEngine();
  {
    InSequence order;
    // The close gives the code 0 and an empty reason, and the wait must come after the hang-up, as
    // there would be nothing to wait for before it.
    EXPECT_CALL(*voip_, Hangup(0, ""));
    EXPECT_CALL(*voip_, WaitForHangup());
  }
  EXPECT_CALL(*voip_, Shutdown()).Times(0);
  controller_->OnClose(false);
  // The last line of the stop marks its end. An assertion is used because the engine pointer
  // checked next is meaningful only after it.
  ASSERT_TRUE(log_.WaitFor("AudioController::StopVoip() - ended"));
  EXPECT_EQ(nullptr, controller_->GetVoip());
  EXPECT_EQ(norv::log::DEBUG, log_.LevelOf("AudioController::StopVoip()"));
  // Queued tasks hold the controller; it goes with the last of them.
  controller_.reset();
  EXPECT_TRUE(log_.WaitFor("~AudioController"));
}

// Parses a complete XML message and follows the same path as a command that is already parsed. An
// unknown id and text that is no XML both give false, without an exception and without a reply.
TEST_F(AudioControllerTest, HandleRequestTakesAWholeMessageForTheControllingConnection) {
  EXPECT_TRUE(controller_->HandleRequest("<norv><req><type>COMMAND</type><id>VOIP_MUTE_MIC</id></req></norv>"));
  EXPECT_FALSE(controller_->HandleRequest("<norv><req><type>COMMAND</type><id>NO_SUCH</id></req></norv>"));
  EXPECT_FALSE(controller_->HandleRequest("not a message"));
  EXPECT_EQ((std::vector<Sent>{{CommandFailed("VOIP_MUTE_MIC"), -1}}), Drain());
  EXPECT_EQ(norv::log::DEBUG, log_.LevelOf("AudioController processed VOIP_MUTE_MIC"));
  // Written when the fixture made the controller; this test never clears the log, so the line is
  // still present.
  EXPECT_TRUE(log_.Contains("Controller[audio_controller] version[1.0.1] : created", norv::log::DEBUG));
}

// The state block of VOIP_STATE and GET_SERVICES_STATE.
class KeyedController : public IAudioController {
 public:
  // The overrides are stubs except for GetAccessKey. VoipBlock and the mute flags come from the
  // interface class, and they are what is tested.
  void OnClose(bool) override {}
  void Stop() override {}
  void ResetTransport() override {}
  bool IsSpeakerphoneOn() override { return false; }
  std::string GetAccessKey() override { return key; }
  std::string GetCallId() override { return std::string(); }
  bool HandleRequest(const std::string&) override { return false; }
  void SetUiSender(UiSender) override {}
  void SetRemoteLog(RemoteLog) override {}
  bool ProcessCommand(const ActionRequest*, int) override { return false; }
  // Public, so that the test can change the key between two calls of VoipBlock.
  std::string key;
};

// Without a key there is no block at all. With one, a muted device adds an element with the value
// 1, and unmuting removes that element rather than writing 0.
TEST(AudioControllerStateTest, TheVoipBlockCarriesTheEscapedKeyAndTheMuteFlags) {
  KeyedController controller;
  EXPECT_EQ("", controller.VoipBlock());
  controller.key = "k<&>\"'";
  EXPECT_EQ("<voip><accessKey>k&lt;&amp;&gt;&quot;&apos;</accessKey></voip>", controller.VoipBlock());
  controller.SetSpeakerMuted(true);
  controller.SetMicMuted(true);
  EXPECT_EQ("<voip><accessKey>k&lt;&amp;&gt;&quot;&apos;</accessKey><speaker_muted>1</speaker_muted><mic_muted>1"
            "</mic_muted></voip>",
            controller.VoipBlock());
  controller.SetSpeakerMuted(false);
  EXPECT_EQ("<voip><accessKey>k&lt;&amp;&gt;&quot;&apos;</accessKey><mic_muted>1</mic_muted></voip>",
            controller.VoipBlock());
}

}  // namespace
