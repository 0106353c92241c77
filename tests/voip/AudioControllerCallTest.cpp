// Calls through the audio controller: starting, the refusals, the transport
// server and proxy the call takes, the engine's hang-up, the UDP probe against
// a real echo peer, and the notifications the engine's callbacks and observer
// cause. The engine is a gmock handed out by the real engine manager; the
// controller's tasks run on the process's thread pool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/EnvironmentFunctions.h"
#include "app/IProxySource.h"
#include "app/ProgramVersion.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "support/MockVoip.h"
#include "support/ProcessThreadPool.h"
#include "support/ThreadSignals.h"
#include "vnc_server/RfbLimiter.h"
#include "voip/AudioController.h"
#include "voip/AudioControllerSupport.h"
#include "voip/CallInfo.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgReferee;
using audiotest::kVoipFailed;
using audiotest::Request;
using audiotest::Sent;
using audiotest::SentLog;
using norv::SsVoip;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineSettings;
using testsupport::MockVoip;

// The answer to a speaker test being stopped. In the refusal rows it precedes VOIP_FAILED where an
// engine already existed and the running call did not cause the refusal.
const char kStopped[] =
    "<norv><res><type>COMMAND</type><id>TEST_SPEAKERS_STOPPED</id><action></action><param></param></res></norv>\n";

// Gain and volume are passed as text rather than numbers so that an unset level can be expected as
// an empty element: Started("", "") is the answer to a call that named no levels.
std::string Started(const std::string& gain, const std::string& volume) {
  return "<norv><res><type>COMMAND</type><id>VOIP_CALL_STARTED</id><action></action><param><gain>" + gain +
         "</gain><volume>" + volume + "</volume></param></res></norv>\n";
}

// A proxy source that names one fixed list.
class FixedProxy : public IProxySource {
 public:
  explicit FixedProxy(std::string list) : list_(std::move(list)) {}
  // Answers every URL with the same list and success, and leaves the int output untouched. The URL
  // is recorded so that a test can check what was asked and in which order. The lock is needed
  // because the controller's tasks may ask on a pool thread while the test reads the record.
  bool ReadConfig(const std::string& url, Config& out, int&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    urls_.push_back(url);
    out.staticList = list_;
    return true;
  }
  // Reports no automatic configuration, which leaves the static list from ReadConfig as what this
  // source offers.
  bool Automatic(const std::string&, std::string&, int&) override { return false; }
  // Returns a copy made under the lock, so the caller can compare it while further requests are
  // being recorded.
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urls_;
  }

 private:
  std::string list_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Adds to the controller fixture what a call needs: known engine settings, a proxy source under
// the test's control, and the arguments the controller passes to the engine. The engine settings
// are shared by the process, so they are saved before a test and put back after it.
class AudioControllerCallTest : public audiotest::ControllerFixture {
 protected:
  void SetUp() override {
    // The snapshot has to come before ResetServers, which clears fields of the same shared
    // settings. Taken later, it would restore the cleared values instead of those from before the
    // test.
    saved_ = VoipEngineConfig::Instance().Snapshot();
    ResetServers();
    SetProxySource(proxy_);
    ControllerFixture::SetUp();
    // As a default action this captures the callback the controller registers, so a test can play
    // the engine ending the call by invoking hangup_.
    ON_CALL(*voip_, SetHangupCallback(_)).WillByDefault(SaveArg<0>(&hangup_));
    // Keeps the parameters of the latest call in call_. A test that sets its own expectation with
    // an action on Call replaces this default and has to save the argument itself if it wants it.
    ON_CALL(*voip_, Call(_)).WillByDefault(SaveArg<0>(&call_));
  }
  // Ends a call the body left running before the base fixture is torn down. Many bodies rely on
  // this and finish with their call still up; the check on controller_ covers a test that has
  // none.
  void TearDown() override {
    if (controller_) Command("STOP_VOIP_CALL");
    ControllerFixture::TearDown();
    SetProxySource(nullptr);
    // Assigns the whole struct, so fields that ResetServers does not touch, such as the playback
    // path or proxy_tls_, also return to their earlier values.
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& s) { s = saved_; });
  }
  // Clears the transport servers, the proxy's host and port and the no-UDP flag. The loops over
  // rows call it again because a server address left by one row would be taken by the next as one
  // that the configuration already names.
  static void ResetServers() {
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
      s.transport_server_address_.clear();
      s.transport_server_port_ = 0;
      s.tls_transport_server_address_.clear();
      s.tls_transport_server_port_ = 0;
      s.proxy_host_.clear();
      s.proxy_port_ = 0;
      s.no_udp_at_all_ = false;
    });
  }

  // Asks for the state and waits for the answer. Messages that came before the answer are taken
  // and dropped, so a test that cares about them must collect them before calling this.
  std::string State() {
    EXPECT_TRUE(Command("VOIP_STATE", "", 99));
    sent_->TakeUntil("<id>VOIP_STATE</id>");
    return sent_->Matched().text;
  }
  // A start the engine accepts; what VOIP_CALL_STARTED and before it came.
  std::vector<Sent> Start(const std::string& extra = "") {
    EXPECT_TRUE(Command("START_VOIP_CALL", kCall + extra));
    // The prefix matches VOIP_CALL_STARTED as well as VOIP_CALL_STOPPED. A test that needs to know
    // which one arrived compares Matched() with the full text.
    return sent_->TakeUntil("VOIP_CALL_");
  }

  // The token holds an escaped ampersand on purpose. The controller keeps it as received, so the
  // SIP header and GetAccessKey give "k3y&amp;x", and the state message escapes it once more to
  // "k3y&amp;amp;x".
  const std::string kCall =
      "<uri>sip:room@voip.invalid</uri><tls_uri>sips:room@voip.invalid</tls_uri><auth_token>k3y&amp;x</auth_token>"
      "<name>Ann</name><microphone><handle>2</handle><gain>70</gain></microphone>"
      "<loudspeaker><handle>4</handle><volume>60</volume></loudspeaker>";

  VoipEngineSettings saved_;
  // Installed for every test by SetUp. Tests about the proxy replace it with a source of their
  // own, and TearDown removes whichever one is set.
  std::shared_ptr<FixedProxy> proxy_ = std::make_shared<FixedProxy>("");
  // Filled when the controller registers its hang-up callback with the mock, so it is usable after
  // a start and not before.
  SsVoip::HangupCallback hangup_;
  SsVoip::call_params call_;
};

TEST_F(AudioControllerCallTest, AStartedCallCarriesTheWebUisParametersAndTightensTheLimiter) {
  EXPECT_CALL(*voip_, Call(_)).WillOnce(SaveArg<0>(&call_));
  // An empty result means that nothing was sent ahead of the started message, such as a stopped
  // speaker test.
  EXPECT_TRUE(Start().empty());
  EXPECT_EQ((Sent{Started("70", "60"), 3}), sent_->Matched());
  EXPECT_EQ("sip:room@voip.invalid", call_.sip_uri);
  EXPECT_EQ("sips:room@voip.invalid", call_.sip_tls_uri);
  // Comparing the whole map also proves that no further header was added, which separate lookups
  // would not show.
  EXPECT_EQ((std::map<std::string, std::string>{{"X-norv-display-name", "Ann"},
                                                {"X-norv-room-access-key", "k3y&amp;x"}}),
            call_.headers);
  EXPECT_EQ(2, call_.mic);
  EXPECT_EQ(4, call_.speaker);
  EXPECT_EQ(70, call_.gain);
  EXPECT_EQ(60, call_.volume);
  EXPECT_FALSE(call_.rtp_over_mux);
  EXPECT_EQ("screen-share-plugin", call_.user);
  EXPECT_EQ("*", call_.auth_realm);
  EXPECT_EQ("Basic", call_.auth_scheme);
  EXPECT_EQ("k3y&amp;x", controller_->GetAccessKey());
  // The limiter follows the reply within the same task.
  EXPECT_EQ(std::vector<Sent>{}, Drain());
  EXPECT_EQ(RfbLimiter::kCallAcceptableKbs, RfbLimiter::Instance().AcceptableSendKbs());
  EXPECT_TRUE(log_.Contains("Setting up VoIP connection to \"sip:room@voip.invalid\".", norv::log::INFO));
  // The access key must stay out of the log. The message on failure dumps the log to show which
  // line carried it.
  EXPECT_EQ(0, log_.Count("k3y")) << log_.Dump();

  // The stop must undo what the start set up: the key, the engine and both limits of the limiter.
  // Drain lets the stop's work finish before these are read.
  Command("STOP_VOIP_CALL");
  Drain();
  EXPECT_EQ("", controller_->GetAccessKey());
  EXPECT_EQ(nullptr, controller_->GetVoip());
  EXPECT_EQ(RfbLimiter::kNoCallKbs, RfbLimiter::Instance().AcceptableSendKbs());
  EXPECT_EQ(RfbLimiter::kNoCallKbs, RfbLimiter::Instance().MaxSendKbs());
}

// With neither a microphone nor a loudspeaker element, the engine receives -1 for both devices and
// both levels, while the web UI is told empty texts instead of -1.
TEST_F(AudioControllerCallTest, EmptyLevelsAndHandlesAreUnset) {
  EXPECT_TRUE(Command("START_VOIP_CALL", "<uri>sip:room@voip.invalid</uri>"));
  sent_->TakeUntil("VOIP_CALL_");
  EXPECT_EQ((Sent{Started("", ""), 3}), sent_->Matched());
  EXPECT_EQ(-1, call_.mic);
  EXPECT_EQ(-1, call_.speaker);
  EXPECT_EQ(-1, call_.gain);
  EXPECT_EQ(-1, call_.volume);
}

// One refused start: the state beforehand, the failure to inject, and what has to be observed
// afterwards.
struct RefusalRow {
  const char* name;
  std::string param;
  bool engineBefore;     // the capability query made one first
  bool callUp;           // the engine reports a call
  // Lets the creation of the engine fail, which the controller reports as "No VoIP engine".
  bool failCreation;
  // Creation succeeds, but the engine's Call throws "busy".
  bool callThrows;
  std::vector<Sent> before;  // what comes before VOIP_FAILED
  // Whether the controller still holds an engine after the refusal. It does when a call is up or
  // the web UI sent an error, but too short URIs make it drop the engine that existed.
  bool engineAfter;
  // Text expected in the log. An empty one skips the check, and then level is not read either.
  const char* logged;
  int level;
};

// Whatever the reason for a refusal, the web UI gets exactly one VOIP_FAILED with nothing after
// it, and no access key is left behind. The rows differ in whether a speaker test is stopped first
// and whether the engine survives.
TEST_F(AudioControllerCallTest, EachRefusalAnswersVoipFailed) {
  const std::string good = "<uri>sip:room@voip.invalid</uri>";
  const std::vector<RefusalRow> rows = {
      // Refused before anything of the running call is touched: no speaker
      // test stop, mute flags and levels as they were.
      {"call up", good, true, true, false, false, {}, true, "", 0},
      {"error", "<error>no SIP</error>" + good, false, false, false, false, {}, false,
       "Failed to fetch SIP information: no SIP", norv::log::ERROR},
      {"error with engine", "<error>no SIP</error>" + good, true, false, false, false, {{kStopped, 3}}, true, "", 0},
      {"short uris", "<uri>sip:a</uri><tls_uri>sip:</tls_uri>", true, false, false, false, {{kStopped, 3}}, false,
       "Invalid SIP uri in flash reply!", norv::log::ERROR},
      {"no engine", good, false, false, true, false, {}, false, "Caught exception while setting up VoIP: No VoIP engine",
       norv::log::ERROR},
      {"call throws", good, false, false, false, true, {}, false,
       "Caught exception while setting up VoIP: busy", norv::log::ERROR},
      {"word as mic handle", good + "<microphone><handle>left</handle></microphone>", false, false, false, false, {},
       false, "Caught exception while setting up VoIP: Not a number: \"left\"", norv::log::ERROR},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    // Cleared first so that MakeEngine can succeed, then set to the row's value so that the
    // failure hits the start command itself.
    failCreation_ = false;
    if (row.engineBefore) MakeEngine();
    failCreation_ = row.failCreation;
    // The expectations set here are verified and cleared at the end of the row, so a call made in
    // one row cannot satisfy or break those of another.
    EXPECT_CALL(*voip_, GetCallState())
        .WillRepeatedly(Return(row.callUp ? SsVoip::CONNECTED : SsVoip::NOT_CONNECTED));
    // The throwing row is the one that may get as far as the engine's Call. In the others the
    // refusal has to come earlier, which Times(0) enforces.
    if (row.callThrows) {
      EXPECT_CALL(*voip_, Call(_)).WillOnce(::testing::Throw(std::runtime_error("busy")));
    } else {
      EXPECT_CALL(*voip_, Call(_)).Times(0);
    }
    EXPECT_TRUE(Command("START_VOIP_CALL", row.param));
    EXPECT_EQ(row.before, sent_->TakeUntil("VOIP_FAILED"));
    EXPECT_EQ((Sent{kVoipFailed, 3}), sent_->Matched());
    EXPECT_EQ(std::vector<Sent>{}, Drain());
    EXPECT_EQ(row.engineAfter, controller_->GetVoip() != nullptr);
    EXPECT_EQ("", controller_->GetAccessKey());
    if (*row.logged != '\0') {
      EXPECT_EQ(row.level, log_.LevelOf(row.logged)) << log_.Dump();
    }
    ::testing::Mock::VerifyAndClearExpectations(voip_.get());
    ON_CALL(*voip_, Call(_)).WillByDefault(SaveArg<0>(&call_));
    failCreation_ = false;
    // Brings the controller back to having no engine, whichever way the row ended. Drain also
    // takes the messages the stop causes, so the next row does not find them.
    Command("STOP_VOIP_CALL");
    Drain();
  }
}

// One text for a transport server and the settings that must result. The expected values cover the
// plain and the TLS server together, so a row also shows that the other one was left alone.
struct ServerRow {
  const char* name;
  const char* iniAddress;  // "" for none
  std::string param;
  std::string address;
  uint16_t port;
  std::string tlsAddress;
  uint16_t tlsPort;
  const char* logged;
  int level;
};

TEST_F(AudioControllerCallTest, TheTransportServerComesFromTheWebUiUnlessTheIniNamesOne) {
  const std::vector<ServerRow> rows = {
      {"plain", "", "<voipProxyUri>mux.invalid:5061</voipProxyUri>", "mux.invalid", 5061, "", 0,
       "Voip Configuration transport_server_address mux.invalid   transport_server_port 5061", norv::log::INFO},
      {"tls", "", "<voipProxyTlsUri>tls.invalid:443</voipProxyTlsUri>", "", 0, "tls.invalid", 443,
       "Voip Configuration tls_transport_server_address tls.invalid   tls_transport_server_port 443",
       norv::log::INFO},
      {"ini wins", "ini.invalid", "<voipProxyUri>mux.invalid:5061</voipProxyUri>", "ini.invalid", 7000, "", 0, "",
       0},
      {"word as port", "", "<voipProxyUri>mux.invalid:abc</voipProxyUri>", "", 0, "", 0,
       "Failed to set transport_server_port: Not a number: \"abc\"", norv::log::ERROR},
      {"port too large", "", "<voipProxyUri>mux.invalid:65536</voipProxyUri>", "", 0, "", 0,
       "Failed to set transport_server_port: Not a port: \"65536\"", norv::log::ERROR},
      {"two colons", "", "<voipProxyUri>a:b:c</voipProxyUri>", "", 0, "", 0,
       "Voip Configuration error voipProxyUri is a:b:c", norv::log::ERROR},
      {"empty piece", "", "<voipProxyUri>a::5061</voipProxyUri>", "", 0, "", 0,
       "Voip Configuration error voipProxyUri is a::5061", norv::log::ERROR},
      {"no port", "", "<voipProxyTlsUri>tls.invalid</voipProxyTlsUri>", "", 0, "", 0,
       "Voip Configuration error voipProxyTlsUri is tls.invalid", norv::log::ERROR},
  };
  for (const ServerRow& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    ResetServers();
    // Stands in for an address read from the configuration. The port 7000 differs from the 5061 in
    // the request, so the row shows that address and port both stay as configured.
    if (*row.iniAddress != '\0') {
      VoipEngineConfig::Instance().Update([&](VoipEngineSettings& s) {
        s.transport_server_address_ = row.iniAddress;
        s.transport_server_port_ = 7000;
      });
    }
    Start(row.param);
    // The call goes on whatever the texts were.
    EXPECT_EQ((Sent{Started("70", "60"), 3}), sent_->Matched());
    // One snapshot taken after the call has started, so the four values compared below belong to
    // the same moment.
    const VoipEngineSettings s = VoipEngineConfig::Instance().Snapshot();
    EXPECT_EQ(row.address, s.transport_server_address_);
    EXPECT_EQ(row.port, s.transport_server_port_);
    EXPECT_EQ(row.tlsAddress, s.tls_transport_server_address_);
    EXPECT_EQ(row.tlsPort, s.tls_transport_server_port_);
    if (*row.logged != '\0') {
      EXPECT_EQ(row.level, log_.LevelOf(row.logged)) << log_.Dump();
    }
    Command("STOP_VOIP_CALL");
    Drain();
  }
}

TEST_F(AudioControllerCallTest, TheProxyOfTheTransportServerIsTakenWhenItNamesHostAndPort) {
  struct Row {
    const char* list;
    std::string host;
    uint16_t port;
    // Defaults for the rows that expect neither TLS to the proxy nor a log line.
    bool tls = false;
    const char* logged = "";
  };
  for (const Row& row :
       {Row{"proxy.invalid:8080", "proxy.invalid", 8080}, Row{"DIRECT", "kept.invalid", 3128},
        Row{"[::1]:8080", "::1", 8080}, Row{"https=[2001:db8::5]:3128", "2001:db8::5", 3128},
        // Spoken to over TLS.
        Row{"https=https://proxy.invalid:3129", "proxy.invalid", 3129, true},
        Row{"https=https://[::1]:3129", "::1", 3129, true},
        // No HTTP proxy: refused with a line, and no proxy is left set.
        Row{"https=socks5://proxy.invalid:1080", "", 0, false,
            "AudioController::StartVoip: The proxy socks5://proxy.invalid:1080 is a socks5 proxy, which the "
            "transport cannot speak: no connection goes through it"}}) {
    SCOPED_TRACE(row.list);
    log_.Clear();
    ResetServers();
    // A proxy set beforehand tells three outcomes apart: DIRECT leaves kept.invalid:3128 in place,
    // a usable entry replaces it, and the socks5 entry clears it to an empty host and port 0.
    // proxy_tls_ is reset here because ResetServers does not do it and a TLS row would otherwise
    // pass its true on to the next row.
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
      s.proxy_host_ = "kept.invalid";
      s.proxy_port_ = 3128;
      s.proxy_tls_ = false;
    });
    auto proxy = std::make_shared<FixedProxy>(row.list);
    SetProxySource(proxy);
    Start("<voipProxyUri>mux.invalid:5061</voipProxyUri><voipProxyTlsUri>tls.invalid:443</voipProxyTlsUri>");
    // The controller asks once, for the TLS server and not the plain one, with the host alone and
    // no port. A second URL here would mean it went on to ask for an http proxy although the first
    // answer had settled the matter.
    EXPECT_EQ(std::vector<std::string>{"https://tls.invalid"}, proxy->Urls());
    const VoipEngineSettings s = VoipEngineConfig::Instance().Snapshot();
    EXPECT_EQ(row.host, s.proxy_host_);
    EXPECT_EQ(row.port, s.proxy_port_);
    EXPECT_EQ(row.tls, s.proxy_tls_);
    if (*row.logged != '\0') EXPECT_EQ(norv::log::ERROR, log_.LevelOf(row.logged)) << log_.Dump();
    Command("STOP_VOIP_CALL");
    Drain();
  }
}

// A configuration with an http proxy only (http_proxy alone) still has a
// proxy for the transport server, as it has for the sharing host.
TEST_F(AudioControllerCallTest, WithoutAnHttpsProxyTheHttpProxyOfTheTransportServerIsTaken) {
  auto proxy = std::make_shared<FixedProxy>("http=proxy.invalid:8080");
  SetProxySource(proxy);
  Start("<voipProxyUri>mux.invalid:5061</voipProxyUri><voipProxyTlsUri>tls.invalid:443</voipProxyTlsUri>");
  // The source gives the same list both times, and the scheme of the URL decides which entry
  // applies. The https question finds nothing in "http=proxy.invalid:8080", so the same host is
  // asked about again with http.
  EXPECT_EQ((std::vector<std::string>{"https://tls.invalid", "http://tls.invalid"}), proxy->Urls());
  const VoipEngineSettings s = VoipEngineConfig::Instance().Snapshot();
  EXPECT_EQ("proxy.invalid", s.proxy_host_);
  EXPECT_EQ(8080, s.proxy_port_);
}

TEST_F(AudioControllerCallTest, TheEnginesHangUpTellsEveryoneAndEndsTheCall) {
  // The controller hangs up and waits once even though the engine itself ended the call. The stop
  // that TearDown sends later must not add a second hang-up, as the engine is gone by then.
  EXPECT_CALL(*voip_, Hangup(0, "")).Times(1);
  EXPECT_CALL(*voip_, WaitForHangup()).Times(1);
  Start();
  Drain();
  // Without a registered callback the thread below would have nothing to call, so the test ends
  // here in that case.
  ASSERT_TRUE(hangup_);
  EXPECT_NE(std::string::npos, State().find("<accessKey>k3y&amp;amp;x</accessKey>"));
  // The callback comes from a thread other than the test's, as an engine would make it. Joining
  // shows that the callback returns, while the message it causes is waited for separately. The
  // reason holds angle brackets, an ampersand and quotes to check that all of them are escaped.
  std::thread engine([this] { hangup_(486, "Busy <here> & \"now\"", SsVoip::TERMINATED); });
  engine.join();
  EXPECT_EQ(std::vector<Sent>{}, sent_->TakeUntil("VOIP_CALL_STOPPED"));
  EXPECT_EQ((Sent{"<norv><res><type>COMMAND</type><id>VOIP_CALL_STOPPED</id><action></action><param><code>486"
                  "</code><reason>Busy &lt;here&gt; &amp; &quot;now&quot;</reason></param></res></norv>\n",
                  kEveryUiConnection}),
            sent_->Matched());
  // With the call over, the state has an empty param, so the access key seen before the hang-up is
  // no longer reported.
  EXPECT_EQ("<norv><res><type>COMMAND</type><id>VOIP_STATE</id><param></param></res></norv>\n", State());
  EXPECT_EQ("", controller_->GetAccessKey());
  EXPECT_EQ(nullptr, controller_->GetVoip());
  EXPECT_EQ(RfbLimiter::kNoCallKbs, RfbLimiter::Instance().AcceptableSendKbs());
}

// An exception from Hangup is logged as a warning and must not keep the controller from letting go
// of the engine. Otherwise the next start would meet an engine that is already broken.
TEST_F(AudioControllerCallTest, AHangUpThatThrowsStillDropsTheEngine) {
  EXPECT_CALL(*voip_, Hangup(0, "")).WillOnce(::testing::Throw(std::runtime_error("gone")));
  Start();
  EXPECT_TRUE(Command("STOP_VOIP_CALL"));
  Drain();
  EXPECT_EQ(nullptr, controller_->GetVoip());
  EXPECT_EQ(norv::log::WARN, log_.LevelOf("Caught exception while hanging up VoIP: gone"));
}

// Probes twice, first a target that does not answer and then one that does. The result is kept by
// the controller and decides how the next call sends RTP, so the order of probe and start matters.
TEST_F(AudioControllerCallTest, AFailedProbeSendsRtpOverTheMultiplexedTransport) {
  // An echo peer as the transport server answers: each request comes back
  // with its tag turned from "1RQST" into "1RESP" (the sequence numbers of a
  // probe stay below the bytes of Q and T).
  const int echoPort = testsupport::FreeLoopbackUdpPort();
  // tr maps Q to E and T to P, which turns "1RQST" into "1RESP" and leaves the other letters
  // alone. stdbuf -o0 switches off tr's output buffering; without it the short reply would sit in
  // the buffer and the probe would time out.
  testsupport::ChildProcess echo({"socat", "-d", "-d", "UDP4-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1",
                                  "SYSTEM:stdbuf -o0 tr QT EP"});
  // Waits until socat has bound its port. A datagram sent earlier would be lost and the probe
  // would fail for the wrong reason.
  ASSERT_TRUE(echo.ReadUntil("listening on", testsupport::kHangLimit)) << echo.output();
  // Nobody listens on the discard port of the loopback.
  EXPECT_TRUE(Command("VOIP_PROXY_INFO", "<uri>127.0.0.1</uri><ports>9:10</ports>"));
  // The command returns before the probe has its result. Starting the call without this wait could
  // read the flag too early.
  ASSERT_TRUE(log_.WaitFor("AudioController::OnProbedUdp: Setting enforce_no_udp_ to true")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("[audio_controller] processing VOIP_PROXY_INFO echo: 127.0.0.1:9:10", norv::log::DEBUG));
  Start();
  // The failed probe overrides the settings, which ResetServers had left with UDP allowed, and it
  // sets their flag as well.
  EXPECT_TRUE(call_.rtp_over_mux);
  EXPECT_TRUE(VoipEngineConfig::Instance().Get(&VoipEngineSettings::no_udp_at_all_));
  EXPECT_EQ(norv::log::NOTICE, log_.LevelOf("AudioController::StartVoip: Overriding any configuration: Will send RTP "
                                            "over the transport library (MUX)"));
  Command("STOP_VOIP_CALL");
  Drain();

  log_.Clear();
  // The same id is accepted with the type INFO as well as COMMAND. This time the port is the one
  // on which the echo peer answers.
  EXPECT_TRUE(Offer("INFO", "VOIP_PROXY_INFO", "<uri>127.0.0.1</uri><ports>" + std::to_string(echoPort) + "</ports>"));
  ASSERT_TRUE(log_.WaitFor("AudioController::OnProbedUdp: Setting enforce_no_udp_ to false")) << log_.Dump();
  Start();
  // The successful probe is enough to go back to plain RTP, although no_udp_at_all_ in the
  // settings is still true. The call's choice therefore follows the last probe and not that flag.
  EXPECT_FALSE(call_.rtp_over_mux);
  // Once set, the settings' flag stays.
  EXPECT_TRUE(VoipEngineConfig::Instance().Get(&VoipEngineSettings::no_udp_at_all_));
  EXPECT_EQ(std::vector<Sent>{}, Drain());
}

// Covers a missing address, missing ports, a word as port, a port above 65535 and no parameters at
// all. The command is accepted and nothing is sent in each case, and the two unreadable ports are
// logged as errors.
TEST_F(AudioControllerCallTest, AProbeWithoutTargetStartsNothing) {
  for (const char* param : {"<ports>5000</ports>", "<uri>127.0.0.1</uri>", "<uri>127.0.0.1</uri><ports>echo</ports>",
                            "<uri>127.0.0.1</uri><ports>70000</ports>", ""}) {
    SCOPED_TRACE(param);
    EXPECT_TRUE(Command("VOIP_PROXY_INFO", param));
    // Besides checking for messages, this lets the command's tasks finish, so that the log checks
    // after the loop see all they wrote.
    EXPECT_EQ(std::vector<Sent>{}, Drain());
  }
  EXPECT_TRUE(log_.Contains("OnProxyInfo caught exception Not a number: \"echo\" ", norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("OnProxyInfo caught exception Not a port: \"70000\" ", norv::log::ERROR));
  EXPECT_EQ(0, log_.Count("OnProbedUdp"));
}

// Builds the notification shared by the quality reports, which the web UI tells apart by action
// and param.
std::string Quality(const std::string& action, const std::string& param) {
  return "<norv><res><type>NOTIFICATION</type><id>VOIP_QUALITY_CHANGE</id><action>" + action + "</action><param>" +
         param + "</param></res></norv>\n";
}

TEST_F(AudioControllerCallTest, QualityChangesAreSentAtOnceWithOrWithoutAnEngine) {
  using T = SsVoip::CallQualityObserver::Transport;
  using Observer = SsVoip::CallQualityObserver;
  // Holds the observer call as a function so that rows can use different methods with different
  // arguments, next to the text each must produce.
  struct Row {
    std::function<void(Observer&)> call;
    std::string text;
  };
  // Packet loss arrives in units where 16384 is the whole: 4096 gives 4096 / 16384 = 0.25, 8192
  // gives 0.50, always with two decimals. A transport outside the known names is sent as its
  // number, here 7. The dead stream's 4000000000 exceeds a signed 32-bit integer and so checks
  // that the seconds stay unsigned.
  const std::vector<Row> rows = {
      {[](Observer& o) { o.OnChangeSipTransport(T::TCP); },
       Quality("OnChangeSipTransport", "<transport>TCP</transport>")},
      {[](Observer& o) { o.OnChangeSipTransport(T::UDP); },
       Quality("OnChangeSipTransport", "<transport>UDP</transport>")},
      {[](Observer& o) { o.OnChangeRtpTransport(T::SSL); },
       Quality("OnChangeRtpTransport", "<transport>SSL</transport>")},
      {[](Observer& o) { o.OnChangeRtpTransport(T::MUX); },
       Quality("OnChangeRtpTransport", "<transport>MUX</transport>")},
      {[](Observer& o) { o.OnChangeRtpTransport(static_cast<T>(7)); },
       Quality("OnChangeRtpTransport", "<transport>7</transport>")},
      {[](Observer& o) { o.OnChangeDelays(12, 0); },
       Quality("OnChangeDelays", "<jitter>12</jitter><packetLoss>0.00</packetLoss>")},
      {[](Observer& o) { o.OnChangeDelays(-3, 4096); },
       Quality("OnChangeDelays", "<jitter>-3</jitter><packetLoss>0.25</packetLoss>")},
      {[](Observer& o) { o.OnChangeDelays(0, 8192); },
       Quality("OnChangeDelays", "<jitter>0</jitter><packetLoss>0.50</packetLoss>")},
      {[](Observer& o) { o.OnChangeDelays(40, 16384); },
       Quality("OnChangeDelays", "<jitter>40</jitter><packetLoss>1.00</packetLoss>")},
      // The dead stream keeps the RTP transport's action: the web UI tells
      // them apart by the parameter.
      {[](Observer& o) { o.OnDeadStream(4000000000u); },
       Quality("OnChangeRtpTransport", "<seconds>4000000000</seconds>")},
  };
  // The pass without an engine has to come first, because the engine made for the second pass
  // stays with the controller.
  for (const bool withEngine : {false, true}) {
    if (withEngine) MakeEngine();
    for (const Row& row : rows) {
      SCOPED_TRACE(row.text);
      // On an engine thread, as the engine calls its observer.
      std::thread engine([&] { row.call(*controller_); });
      engine.join();
      EXPECT_EQ(std::vector<Sent>{}, sent_->TakeUntil("VOIP_QUALITY_CHANGE"));
      EXPECT_EQ((Sent{row.text, kEveryUiConnection}), sent_->Matched());
    }
  }
}

// Unlike the quality changes, device and microphone level reports are dropped with a trace line
// while there is no engine. The same reports are repeated once an engine exists and then go to
// every UI connection.
TEST_F(AudioControllerCallTest, DeviceAndMicLevelReportsNeedAnEngine) {
  SsVoip::CallQualityObserver& observer = *controller_;
  SsVoip::CallQualityObserver::Device device;
  device.handle = 3;
  device.name = "Speakers & <Headphones>";
  device.uuid = "alsa:\"hw:1\"";
  device.type = 1;
  observer.OnDeviceChanges(device);
  observer.OnMicInputLevel(true);
  EXPECT_EQ(std::vector<Sent>{}, Drain());
  EXPECT_EQ(norv::log::TRACE1,
            log_.LevelOf("AudioController::OnDeviceChanges1: Not in a call. Ignoring device change notification."));
  EXPECT_EQ(norv::log::TRACE1,
            log_.LevelOf("AudioController::OnMicInputLevel: Not in a call. Ignoring mic level notification."));

  MakeEngine();
  // The engine made for the controller reports to it, and only weakly.
  EXPECT_EQ(static_cast<SsVoip::CallQualityObserver*>(controller_.get()), voip_->GetCallQualityObserver().get());
  const std::string escaped =
      "<handle>3</handle><name>Speakers &amp; &lt;Headphones&gt;</name><uuid>alsa:&quot;hw:1&quot;</uuid>";
  // Type 1 is reported as a mic, and the other values tried, 2 and 0, as a speaker. The name and
  // uuid contain quotes, brackets and an ampersand, which must be escaped in both kinds.
  for (int type : {1, 2, 0}) {
    device.type = type;
    observer.OnDeviceChanges(device);
    const std::string kind = type == 1 ? "mic" : "speaker";
    EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>NOTIFICATION</type><id>VOIP_DEVICE_CHANGE</id><param><" + kind +
                                      ">" + escaped + "</" + kind + "></param></res></norv>\n",
                                  kEveryUiConnection}}),
              Drain());
  }
  observer.OnMicInputLevel(true);
  observer.OnMicInputLevel(false);
  const std::string level = "<norv><res><type>NOTIFICATION</type><id>VOIP_MIC_LEVEL_STATUS_CHANGE</id><param><status>";
  // The flag becomes a word: true is sent as "ok" and false as "failed". Both reports must arrive,
  // in the order in which they were made.
  EXPECT_EQ((std::vector<Sent>{{level + "ok</status></param></res></norv>\n", kEveryUiConnection},
                               {level + "failed</status></param></res></norv>\n", kEveryUiConnection}}),
            Drain());
}

TEST_F(AudioControllerCallTest, TheEnginesMuteReportsGiveOneNotificationPerChange) {
  // The mock reports the mute while MuteMicrophone is still running, so the controller's callback
  // is entered from within its own call to the engine.
  EXPECT_CALL(*voip_, MuteMicrophone(true)).WillOnce(Invoke([this](bool) { voip_->InvokeMicMute(true); }));
  MakeEngine();
  EXPECT_TRUE(Command("VOIP_MUTE_MIC"));
  const std::string mutedText =
      "<norv><res><type>COMMAND</type><id>VOIP_MIC_MUTED</id><action></action><param></param></res></norv>\n";
  // The engine's report is a task of its own, after the command's.
  EXPECT_EQ(std::vector<Sent>{}, sent_->TakeUntil("VOIP_MIC_MUTED"));
  EXPECT_EQ((Sent{mutedText, kEveryUiConnection}), sent_->Matched());
  EXPECT_TRUE(controller_->IsMicMuted());
  // A report that repeats the current state changes nothing and must not notify the web UI again.
  // The unmute that follows is a change and gives exactly one message.
  voip_->InvokeMicMute(true);
  EXPECT_EQ(std::vector<Sent>{}, Drain());
  voip_->InvokeMicMute(false);
  EXPECT_EQ((std::vector<Sent>{{"<norv><res><type>COMMAND</type><id>VOIP_MIC_UNMUTED</id><action></action><param>"
                                "</param></res></norv>\n",
                                kEveryUiConnection}}),
            Drain());
  EXPECT_FALSE(controller_->IsMicMuted());
}

std::string Levels(int speaker, int mic) {
  return "<norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id><action></action><param><loudspeaker>" +
         std::to_string(speaker) + "</loudspeaker><mic>" + std::to_string(mic) + "</mic></param></res></norv>\n";
}

// A null timer leaves the element out, while an empty string sends an empty element. The two are
// different requests, and the period test uses both.
ActionRequest LevelRequest(const std::string& param, const char* timer) {
  std::string text = "<norv><req><type>COMMAND</type><id>VOIP_AUDIO_LEVEL_NOTIFICATIONS</id><param>" + param +
                     "</param>";
  if (timer != nullptr) text += std::string("<timer>") + timer + "</timer>";
  return ActionRequest(text + "</req></norv>");
}

// A missing, empty, zero or negative period falls back to 1000 milliseconds, and 250 is used as
// given. An unreadable one is an error instead of a fallback.
TEST_F(AudioControllerCallTest, TheLevelTimersPeriodComesFromTheRequest) {
  struct Row {
    const char* timer;
    int period;
  };
  for (const Row& row : {Row{nullptr, 1000}, Row{"", 1000}, Row{"0", 1000}, Row{"-5", 1000}, Row{"250", 250}}) {
    SCOPED_TRACE(row.timer == nullptr ? "none" : row.timer);
    log_.Clear();
    const ActionRequest start = LevelRequest("start", row.timer);
    EXPECT_TRUE(controller_->ProcessCommand(&start, 3));
    // The log is read right after ProcessCommand returns, without draining, so the timer has to be
    // created and stopped within that call.
    EXPECT_EQ(norv::log::TRACE1, log_.LevelOf("Starting VoIP volume notifications"));
    EXPECT_EQ(1, log_.Count("generic_timer created with " + std::to_string(row.period) + " millisec timeout"));
    // A second start keeps the first timer.
    const ActionRequest again = LevelRequest("start", "1");
    EXPECT_TRUE(controller_->ProcessCommand(&again, 3));
    EXPECT_EQ(1, log_.Count("generic_timer created"));
    const ActionRequest stop = LevelRequest("stop", nullptr);
    EXPECT_TRUE(controller_->ProcessCommand(&stop, 3));
    EXPECT_EQ(1, log_.Count("generic_timer stopped"));
  }
  log_.Clear();
  const ActionRequest stop = LevelRequest("stop", nullptr);
  EXPECT_TRUE(controller_->ProcessCommand(&stop, 3));
  EXPECT_EQ(norv::log::DEBUG, log_.LevelOf("Stopping VoIP volume notifications nothing to do."));
  // A start that fails (an unreadable period here, as no thread for its
  // timer) answers the command's failure.
  const ActionRequest word = LevelRequest("start", "abc");
  EXPECT_TRUE(controller_->ProcessCommand(&word, 3));
  EXPECT_EQ(norv::log::ERROR,
            log_.LevelOf("OnVoipAudioLevelNotifications caught exception Not a number: \"abc\""));
  EXPECT_EQ(0, log_.Count("generic_timer created"));
  // An unknown word gets a general INVALID_MSG, in contrast to the failure named after the command
  // that the unreadable period gets.
  const ActionRequest other = LevelRequest("begin", nullptr);
  EXPECT_TRUE(controller_->ProcessCommand(&other, 3));
  EXPECT_EQ(norv::log::ERROR, log_.LevelOf("I don't understand param \"begin\" for VOIP_AUDIO_LEVEL_NOTIFICATIONS!"));
  // These two answers are everything the whole test causes. The successful starts and stops before
  // them reply with nothing.
  EXPECT_EQ((std::vector<Sent>{
                {audiotest::CommandFailed("VOIP_AUDIO_LEVEL_NOTIFICATIONS"), 3},
                {"<norv><res><type>ERR_NORMAL</type><id>INVALID_MSG</id><action></action></res></norv>", 3}}),
            Drain());
}

TEST_F(AudioControllerCallTest, LevelsGoToTheStartingConnectionUntilTheEngineIsGone) {
  // Counted on whichever thread samples the levels and read by the test, hence atomic. The action
  // refers to this local, so sampling has to be over before the body ends, which the stop and
  // Drain below ensure.
  std::atomic<int> sampled{0};
  ON_CALL(*voip_, GetAudioLevels(_, _)).WillByDefault(Invoke([&sampled](int32_t& speaker, int32_t& mic) {
    const int n = ++sampled;
    // Sample n gives speaker n and mic 100 - n, so a message names its own sample: the eleventh is
    // 11 and 89.
    speaker = n;
    mic = 100 - n;
  }));
  MakeEngine();
  const ActionRequest start = LevelRequest("start", "1");
  // Connection 7 differs from the 3 used elsewhere, which shows that the levels go to the
  // connection that started the notifications.
  EXPECT_TRUE(controller_->ProcessCommand(&start, 7));
  // Waiting for the eleventh sample passes the first group of ten, so at least two traced lines
  // are expected at the end.
  sent_->TakeUntil("<mic>89</mic>");
  EXPECT_EQ((Sent{Levels(11, 89), 7}), sent_->Matched());
  EXPECT_TRUE(Command("STOP_VOIP_CALL"));
  Drain();
  // Stopping the call ends the level timer too, with no stop command for the notifications. From
  // here sampled no longer changes, and the number of traced samples is it divided by ten, rounded
  // up: (11 + 9) / 10 = 2, for samples 1 and 11.
  EXPECT_EQ(1, log_.Count("generic_timer stopped"));
  // The first of every ten is traced, the other nine are not.
  EXPECT_EQ((sampled.load() + 9) / 10,
            log_.Count("Message to Flash: <norv><res><type>NOTIFICATION</type><id>VOIP_AUDIO_LEVEL</id>"));
}

// No engine is made here, so the first expiry finds nothing to sample. The timer then removes
// itself, and a later stop command finds none.
TEST_F(AudioControllerCallTest, AnExpiryWithoutEngineDropsTheTimer) {
  const ActionRequest start = LevelRequest("start", "1");
  EXPECT_TRUE(controller_->ProcessCommand(&start, 7));
  EXPECT_TRUE(log_.WaitFor("generic_timer stopped"));
  EXPECT_TRUE(log_.Contains("VoipNotificationTimer called", norv::log::TRACE1));
  log_.Clear();
  const ActionRequest stop = LevelRequest("stop", nullptr);
  EXPECT_TRUE(controller_->ProcessCommand(&stop, 3));
  EXPECT_TRUE(log_.Contains("Stopping VoIP volume notifications nothing to do."));
}

TEST_F(AudioControllerCallTest, TheCallIdReachesTheRemoteLogAndStartsThePlayback) {
  // Shared with the logger, which the controller keeps beyond this body.
  struct Remote {
    std::mutex mutex;
    std::vector<std::pair<IRemoteLogger::pl_log_severity, std::string>> lines;
  };
  auto remote = std::make_shared<Remote>();
  // The lambda owns a share of the record, so a line logged after the body has returned still has
  // somewhere to go. The lock is needed because lines can come from the controller's threads.
  controller_->SetRemoteLog([remote](IRemoteLogger::pl_log_severity severity, const std::string& text) {
    std::lock_guard<std::mutex> lock(remote->mutex);
    remote->lines.emplace_back(severity, text);
  });
  Start();
  // The playback settings are changed after the call has started, so the test passes only if they
  // are read when the call id arrives.
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& s) {
    s.playback_path_ = "/tmp/play.wav";
    s.playback_loop_ = true;
    s.playback_file_format_ = 7;
  });
  // Requires exactly two calls, one for each call id reported below. The first succeeds and the
  // second throws.
  EXPECT_CALL(*voip_, SetPlaybackPath("/tmp/play.wav", true, false, 7, 1.0f))
      .WillOnce(Return())
      .WillOnce(::testing::Throw(std::runtime_error("no file")));
  voip_->InvokeCallId("abc@host");
  Drain();
  EXPECT_EQ("abc@host", controller_->GetCallId());
  {
    std::lock_guard<std::mutex> lock(remote->mutex);
    EXPECT_EQ((std::vector<std::pair<IRemoteLogger::pl_log_severity, std::string>>{
                  {IRemoteLogger::INFO, "Call-id for ongoing VoIP/SIP call is abc@host"}}),
              remote->lines);
  }
  EXPECT_TRUE(log_.Contains("AudioController::OnCallId: SetPlaybackPath : /tmp/play.wav loop: 1 mix_with_mic 0 "
                            "file_format: 7 volume scaling: 1",
                            norv::log::DEBUG))
      << log_.Dump();
  // The engine's thread gets the failure back.
  EXPECT_THROW(voip_->InvokeCallId("def@host"), std::runtime_error);
  EXPECT_EQ(norv::log::WARN,
            log_.LevelOf("AudioController::OnCallId: Caught exception while calling SetPlaybackPath . throw up: "
                         "no file"));
}

// Sends call information twice from the same object. Items come out sorted by name whatever order
// they were set in, with values escaped.
TEST_F(AudioControllerCallTest, CallInformationIsSentSortedOnceBeyondTheBaseItems) {
  Start();
  Drain();
  auto info = std::make_shared<norv::CallInfo>();
  info->Set("UserAgent", "Agent <1> & co");
  info->Set("CallId", "abc");
  info->Set("Codec", "opus");
  // ProgramVersion appears in the message although the test does not set it, so the controller
  // adds it.
  voip_->InvokeCallInfo(info);
  const std::string version = GetProgramVersion();
  const auto item = [](const std::string& name, const std::string& value) {
    return " <item><name>" + name + "</name><value>" + value + "</value></item>\n";
  };
  const std::string head = "<norv><req><type>COMMAND</type><id>SEND_CALL_INFO</id><param>\n";
  const std::string end = "</param></req></norv>\n";
  EXPECT_EQ((std::vector<Sent>{{head + item("CallId", "abc") + item("Codec", "opus") +
                                    item("ProgramVersion", version) +
                                    item("UserAgent", "Agent &lt;1&gt; &amp; co") + end,
                                -1}}),
            Drain());
  // Sending clears the changed mark on the shared object itself.
  EXPECT_FALSE(info->IsChanged());
  info->Set("Jitter", "3");
  // The second message has no Codec: an item beyond the base ones goes out once and is then
  // dropped. CallId and UserAgent come again with their values, and the base items that have none
  // are sent empty.
  voip_->InvokeCallInfo(info);
  EXPECT_EQ((std::vector<Sent>{{head + item("CallId", "abc") + item("CallStart", "") + item("Jitter", "3") +
                                    item("Location", "") + item("Os", "") + item("ProgramVersion", version) +
                                    item("Report-rev", "") + item("UserAgent", "Agent &lt;1&gt; &amp; co") + end,
                                -1}}),
            Drain());
}

// During a call the web UI's commands (on its thread), the engine's reports
// (on a thread of its own) and readers of the controller's state all run at
// once, as they do in the client: ThreadSanitizer checks what they share,
// and afterwards the controller answers in order with a consistent state.
TEST_F(AudioControllerCallTest, CommandsAndEngineReportsDuringACallOverlapSafely) {
  Start();
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    SsVoip::CallQualityObserver& observer = *controller_;
    SsVoip::CallQualityObserver::Device device;
    device.type = 1;
    device.name = "Mic";
    device.uuid = "mic-1";
    for (int i = 0; !stop; ++i) {
      // The id cycles through three values, so the final check can list all that are possible
      // wherever the loop happens to stop.
      voip_->InvokeCallId("call-" + std::to_string(i % 3));
      voip_->InvokeMicMute(i % 2 == 0);
      observer.OnMicInputLevel(i % 2 == 0);
      observer.OnChangeDelays(i, 0);
      observer.OnDeviceChanges(device);
    }
  });
  // The results are ignored, as these reads are there to overlap with the writes of the other
  // threads.
  std::thread reader([&] {
    while (!stop) {
      controller_->GetCallId();
      controller_->GetAccessKey();
      controller_->IsMicMuted();
      controller_->IsSpeakerMuted();
      controller_->IsSpeakerphoneOn();
      controller_->GetVoip();
    }
  });
  // The end state follows from the count: 100 toggles leave the speakerphone off, and the last
  // round, 99, is odd and mutes the speaker. The microphone's state is not checked at the end,
  // because the engine thread changes it too and either side may come last.
  for (int round = 0; round < 100; ++round) {
    EXPECT_TRUE(Command("VOIP_TOGGLE_SPEAKERPHONE"));
    EXPECT_TRUE(Command(round % 2 ? "VOIP_MUTE_SPEAKER" : "VOIP_UNMUTE_SPEAKER"));
    EXPECT_TRUE(Command(round % 2 ? "VOIP_MUTE_MIC" : "VOIP_UNMUTE_MIC"));
    // Even rounds start the level timer and odd rounds stop it, so the last round leaves none
    // running.
    const ActionRequest levels = LevelRequest(round % 2 ? "stop" : "start", "1");
    EXPECT_TRUE(controller_->ProcessCommand(&levels, 3));
    // Replaces the sender while other threads cause messages. The new one shares ownership of the
    // same record, so messages are collected there whichever sender was used.
    controller_->SetUiSender([sent = sent_](const std::string& text, int connection) { sent->Add(text, connection); });
  }
  // Both threads must have ended before Drain. Otherwise new reports could still arrive while the
  // final state is being checked.
  stop = true;
  engine.join();
  reader.join();
  Drain();
  EXPECT_FALSE(controller_->IsSpeakerphoneOn());  // toggled an even number of times
  EXPECT_TRUE(controller_->IsSpeakerMuted());     // the last command muted it
  const std::string callId = controller_->GetCallId();
  EXPECT_TRUE(callId == "call-0" || callId == "call-1" || callId == "call-2") << callId;
  EXPECT_EQ(voip_, controller_->GetVoip());
  EXPECT_NE(std::string::npos, State().find("<accessKey>k3y&amp;amp;x</accessKey>"));
}

// The web UI's next command reaches the controller while its stop still waits
// for the engine to end the call; the engine tells that end, as it does,
// before its wait returns. The end is told before what the next command
// answers, and a call the next command started stays up.
TEST_F(AudioControllerCallTest, ACommandThatCrossesAStopIsAnsweredAfterTheEnd) {
  struct Crossing {
    const char* name;
    const char* next;
    std::vector<std::string> ids;  // what the web UI hears after the stop, in order
    bool callUp;
  };
  const Crossing crossings[] = {
      {"start again", "START_VOIP_CALL", {"VOIP_CALL_STOPPED", "VOIP_CALL_STARTED"}, true},
      {"stop again", "STOP_VOIP_CALL", {"VOIP_CALL_STOPPED"}, false},
  };
  // The gate that keeps the engine's wait from returning until the test opens it, and a count of
  // the hang-ups asked for.
  struct Hold {
    testsupport::ThreadSignals signals;
    bool open = false;
    int hangups = 0;
  };
  // Shared with the mock's actions, which stay installed after the body returns and can still run
  // for the stop that TearDown sends.
  auto hold = std::make_shared<Hold>();
  ON_CALL(*voip_, Hangup(_, _)).WillByDefault(Invoke([hold](int, const std::string&) { ++hold->hangups; }));
  // Blocks as a slow engine would, then reports the end through the controller's callback before
  // the wait returns. This puts the end report inside the stop that is still in progress.
  ON_CALL(*voip_, WaitForHangup()).WillByDefault(Invoke([this, hold] {
    hold->signals.Wait([&] { return hold->open; });
    hangup_(0, "", SsVoip::TERMINATED);
  }));
  for (const Crossing& crossing : crossings) {
    SCOPED_TRACE(crossing.name);
    // Closes the gate before the call starts, so that the stop of this crossing blocks, and begins
    // the count of hang-ups anew.
    hold->signals.Set([&] {
      hold->open = false;
      hold->hangups = 0;
    });
    Start();
    Drain();
    EXPECT_TRUE(Command("STOP_VOIP_CALL"));
    // This has to return while the stop is still blocked: the gate is opened by the same thread on
    // the next line, so a command that waited for the stop would hang the test. The comparison
    // goes through std::string because two character pointers would compare by address.
    EXPECT_TRUE(Command(crossing.next, crossing.next == std::string("START_VOIP_CALL") ? kCall : ""));
    hold->signals.Set([&] { hold->open = true; });
    std::vector<std::string> ids;
    for (const Sent& sent : Drain()) {
      // Skips the four characters of the opening tag and takes the text up to the closing one,
      // which reduces each message to its id.
      const size_t at = sent.text.find("<id>") + 4;
      ids.push_back(sent.text.substr(at, sent.text.find("</id>") - at));
    }
    // The end is told once per crossing, even though the engine reports it and, in the second
    // crossing, two stops were sent.
    EXPECT_EQ(crossing.ids, ids);
    // Asked after the ids were collected, since State drops the messages that come before its
    // answer. The access key is in the state exactly when a call should be up.
    EXPECT_EQ(crossing.callUp, State().find("<accessKey>") != std::string::npos);
    EXPECT_EQ(crossing.callUp, controller_->GetVoip() != nullptr);
    // The second stop must not hang up again, and the restarted call must not have been hung up
    // either.
    EXPECT_EQ(1, hold->hangups);
    // Nothing of this crossing is left for the next one.
    EXPECT_TRUE(Command("STOP_VOIP_CALL"));
    Drain();
  }
}

}  // namespace
