// Placing a call through the engine, on the real SIP stack object whose
// sessions are doubles: the URI and header rules, the wiring of the session,
// the failures, and the end of a call with its one re-dial through the
// transport library. Calls against a real peer are in EngineCallTest.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "support/BoundedWait.h"
#include "support/EngineCallSupport.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/SipSessionDouble.h"
#include "voip/CallInfo.h"
#include "voip/SipImpl.h"
#include "voip/VoipEngine.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"

namespace {

using norv::SsVoip;
using norv::impl::SipImpl;
using norv::impl::VoipEngine;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineMgr;
using norv::impl::VoipEngineRtp;
using norv::impl::VoipEngineSettings;
using testsupport::Eventually;
using testsupport::SessionDouble;

// Waits until every task posted to the manager before it has run.
bool ManagerDrained() {
  // Shared with the task, so that the promise still exists if the task runs after this wait has
  // given up.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  VoipEngineMgr::Instance().PostTask([done] { done->set_value(); });
  // Returns false after the limit instead of hanging the whole run, and callers turn that into a
  // test failure.
  return ran.wait_for(testsupport::kHangLimit) == std::future_status::ready;
}

using Engine = testsupport::ListenerlessEngine;

// Records the changes of the SIP transport and ignores the other notices. The list has a lock
// because the engine may report from a thread other than the test's, and Transports returns a copy
// for the same reason.
class Observer : public SsVoip::CallQualityObserver {
 public:
  void OnChangeSipTransport(Transport transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    transports_.push_back(transport);
  }
  void OnChangeRtpTransport(Transport) override {}
  void OnChangeDelays(int32_t, int32_t) override {}
  void OnDeadStream(uint32_t) override {}
  void OnDeviceChanges(Device&) override {}
  void OnMicInputLevel(bool) override {}
  std::vector<Transport> Transports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transports_;
  }

 private:
  std::mutex mutex_;
  std::vector<Transport> transports_;
};

class CallPlacementTest : public ::testing::Test {
 protected:
  // Prepares the surroundings first and the engine last: known settings, the recording media
  // engine and the session maker are in place before Init, so the engine never meets the real
  // ones.
  void SetUp() override {
    // The settings belong to the whole process. The complete set is kept, so a test may change any
    // of them and TearDown can put them back.
    saved_ = VoipEngineConfig::Instance().Snapshot();
    VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) {
      f.sip_tls_ = VoipEngineSettings::SIP_TLS_AUTO;
      f.sip_use_tcp_ = false;
      f.force_sip_via_transport_ = false;
    });
    testsupport::RecordingRtpEngine::Install(media_);
    // Replaces the making of a session. It waits at the gate if there is one, then throws if a
    // failure is set, and only then builds and records a double. The lambda uses the fixture's
    // fields, so it has to be removed before the fixture goes.
    SipImpl::SetSessionMaker([this](SipImpl& parent, VoipEngineRtp& rtp, const std::string& hint,
                                    bool viaTransportLib) {
      std::shared_future<void> gate;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock but waited on without it. Holding the lock while waiting would
        // block the test when it wants to clear the gate, and neither side could go on.
        gate = makeGate_;
      }
      if (gate.valid()) {
        // A promise can be fulfilled only once, so a test has to clear makeGate_ before another
        // session may be made.
        entered_.set_value();
        gate.wait();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Thrown before anything is recorded, so a failed making does not raise the count that Made
      // returns.
      if (!makeFailure_.empty()) throw std::runtime_error(makeFailure_);
      auto session = std::make_shared<SessionDouble>(rtp.CreateSession({}, "", 0, 0));
      // The fixture keeps the doubles for the whole test; a strong pointer in their callback would
      // keep the stack alive just as long.
      std::weak_ptr<SipImpl> stack = parent.shared_from_this();
      // Told on the event thread, as a real session's agent tells it: at
      // once while the stack runs (the next session may follow), queued once
      // it stops (its shutdown may be asking under its lock).
      session->onEnd = [stack] {
        auto alive = stack.lock();
        if (!alive) return;
        try {
          if (alive->GetState() == SipImpl::RUNNING) {
            // This task borrows the local pointer, so it relies on being run before PostTask
            // returns. The queued variant below holds its own weak pointer and checks it again
            // when its turn comes.
            alive->PostTask([&alive] { alive->OnSessionShutDown(); });
          } else {
            alive->PostTaskAsync([stack] {
              if (auto still = stack.lock()) still->OnSessionShutDown();
            });
          }
        } catch (const std::exception&) {
          // The loop has ended: nothing waits for the session any more.
        }
      };
      // As the real session: the library only when asked for and available.
      session->sipOverTransportLib = viaTransportLib && transportLibAvailable_;
      // Read at the moment of making: a later change of the field affects the next session, not
      // this one.
      session->callFailure = callFailure_;
      sessions_.push_back(session);
      // Kept in step with sessions_, so the same index gives a session and the hint it was made
      // with.
      hints_.push_back(hint);
      return session;
    });
    engine_ = std::make_shared<Engine>();
    engine_->Init();
    // Turns each report into one line such as "503 Again CALLING", so the tests can compare code,
    // reason and state at once.
    engine_->SetHangupCallback([this](int code, const std::string& reason, SsVoip::CallStates state) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::ostringstream text;
      text << code << " " << reason << " " << state;
      reports_.push_back(text.str());
    });
  }
  // The order matters. The engine is shut down and released, then the manager's queue is emptied,
  // since its tasks may still use the engine or the maker, and only then are the maker, the media
  // engine and the settings taken back.
  void TearDown() override {
    // One test releases the engine itself, so there may be nothing left to shut down.
    if (engine_) {
      engine_->Shutdown();
      // The wait is bounded, so a call that never ends becomes a failed test instead of a hanging
      // one. The lambda holds its own reference to the engine.
      EXPECT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
      engine_.reset();
    }
    EXPECT_TRUE(ManagerDrained());
    SipImpl::SetSessionMaker(nullptr);
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }

  static SsVoip::call_params Params() {
    SsVoip::call_params params;
    // Names under .invalid are reserved and never resolve, so this target cannot reach a real
    // host.
    params.sip_uri = "sip:room@voip.invalid";
    return params;
  }
  // Gives null for a session that was not made, so a test can check for it before using the
  // double.
  std::shared_ptr<SessionDouble> Session(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < sessions_.size() ? sessions_[index] : nullptr;
  }
  // As the sessions a real stack object would have seen end (the engine lets
  // a failed one go, and the test still holds it).
  void EndAll() {
    // Copied first, because onEnd reaches into the stack and must not be called with mutex_ held:
    // the maker takes the same lock.
    std::vector<std::shared_ptr<SessionDouble>> sessions;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions = sessions_;
    }
    for (const auto& session : sessions) session->onEnd();
  }
  size_t Made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // A copy of the engine's current record. Each call starts a new record, so this shows the latest
  // attempt, even one that was refused.
  norv::CallInfo::Values Info() {
    norv::CallInfo::Values values;
    engine_->GetCallInfo()->CopyTo(values);
    return values;
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<Engine> engine_;
  // Guards the lists and the switches below, which the maker and the hang-up callback use while
  // the test reads or changes them.
  std::mutex mutex_;
  std::vector<std::shared_ptr<SessionDouble>> sessions_;
  std::vector<std::string> hints_;
  std::vector<std::string> reports_;
  // Lets a test play a transport library that cannot be had: the session is then made but does not
  // run over it.
  bool transportLibAvailable_ = true;
  // Handed to each new double; when not empty, the call on that session fails with this text.
  std::string callFailure_;
  // When not empty, no session is made and the maker throws this text instead.
  std::string makeFailure_;
  // When valid, the next session is made only once it is ready; entered_
  // tells that the maker waits.
  std::shared_future<void> makeGate_;
  std::promise<void> entered_;
};

// Choosing and rewriting are tested as one chain, as a call uses them. With TCP the plain URI is
// taken whatever the TLS setting, and without it "auto" prefers the TLS URI and falls back to the
// plain one. The rewrite then turns transport=tls into the sips scheme.
TEST(CallUriTest, TheSettingsChooseTheUriAndTheRewriteFollows) {
  struct Row {
    bool useTcp;
    int tls;
    std::string uri;
    std::string tlsUri;
    std::string dialled;
  };
  const int kYes = VoipEngineSettings::SIP_TLS_YES;
  const int kNo = VoipEngineSettings::SIP_TLS_NO;
  const int kAuto = VoipEngineSettings::SIP_TLS_AUTO;
  // The last row shows both steps: TCP picks sip:room@h;transport=TLS over the TLS URI, the TLS
  // parameter goes and makes the scheme sips, and transport=tcp is added at the end.
  const Row rows[] = {
      {false, kAuto, "sip:room@h", "sips:room@h:5061", "sips:room@h:5061"},
      {false, kAuto, "sip:room@h;transport=TLS", "", "sips:room@h"},
      {false, kAuto, "SIP:room@h;Transport=Tls;x=1;transport=tls", "", "sips:room@h;x=1"},
      {false, kAuto, "sip:room@h", "", "sip:room@h"},
      {false, kNo, "sip:room@h", "sips:room@h:5061", "sip:room@h"},
      // Any ini value other than "yes" and "auto".
      {false, 7, "sip:room@h", "sips:room@h:5061", "sip:room@h"},
      {false, kYes, "sip:room@h", "sip:room@h;transport=tls", "sips:room@h"},
      {true, kAuto, "sip:room@h", "sips:room@h:5061", "sip:room@h;transport=tcp"},
      {true, kYes, "sip:room@h;transport=TLS", "sips:room@h:5061", "sips:room@h;transport=tcp"},
  };
  for (const Row& row : rows) {
    SsVoip::call_params params;
    params.sip_uri = row.uri;
    params.sip_tls_uri = row.tlsUri;
    VoipEngineSettings settings;
    settings.sip_use_tcp_ = row.useTcp;
    settings.sip_tls_ = row.tls;
    EXPECT_EQ(row.dialled, VoipEngine::RewriteCallUri(VoipEngine::ChooseCallUri(params, settings), row.useTcp))
        << row.uri << " | " << row.tlsUri;
  }
}

// Only the URI's own transport parameters of TLS go, each whole: the user
// part and the headers keep their text, and nothing around a removal joins
// into a new parameter.
TEST(CallUriTest, TheRewriteTakesWholeTransportParametersOnly) {
  struct Row {
    std::string uri;
    bool useTcp;
    std::string dialled;
  };
  // With TCP an existing transport=udp is replaced where it stands, so ;lr stays behind it, while
  // a removed TLS parameter leaves tcp to be added at the end. Headers after the question mark
  // stay as they are, and the new parameter goes in front of them. Names and values match in any
  // case, and %74ls counts as tls.
  const Row rows[] = {
      {"sip:room@h;transport=tl;transport=tlss", false, "sip:room@h;transport=tl;transport=tlss"},
      {"sip:room@h;transport=tlsx", false, "sip:room@h;transport=tlsx"},
      {"sip:alice;transport=tls@h", false, "sip:alice;transport=tls@h"},
      {"sip:room;FN=ber1@h;transport=TLS", false, "sips:room;FN=ber1@h"},
      {"sip:room@h;maddr=192.0.2.1;TRANSPORT=%74ls;lr", false, "sips:room@h;maddr=192.0.2.1;lr"},
      {"sips:room@h;transport=tls", false, "sips:room@h"},
      {"sip:room@h;transport=TLS;lr", true, "sips:room@h;lr;transport=tcp"},
      {"sip:room@h;transport=udp", true, "sip:room@h;transport=tcp"},
      {"sip:room@h;Transport=UDP;lr", true, "sip:room@h;transport=tcp;lr"},
      {"sip:room@h;transport=udp", false, "sip:room@h;transport=udp"},
      {"sip:room@h?Subject=x;transport=tls", true, "sip:room@h;transport=tcp?Subject=x;transport=tls"},
      {"tel:+4930123", true, "tel:+4930123;transport=tcp"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.dialled, VoipEngine::RewriteCallUri(row.uri, row.useTcp)) << row.uri;
}

// TLS demanded and no TLS URI: a clear failure, not an empty target.
TEST(CallUriTest, TlsDemandedWithoutATlsUriFails) {
  testsupport::LogCapture log;
  SsVoip::call_params params;
  params.sip_uri = "sip:room@h";
  VoipEngineSettings settings;
  settings.sip_tls_ = VoipEngineSettings::SIP_TLS_YES;
  // The failure is both thrown to the caller and logged as an error.
  EXPECT_THROW(VoipEngine::ChooseCallUri(params, settings), norv::ExceptionBase<SsVoip>);
  EXPECT_TRUE(log.Contains("SipTls is yes, but the meeting has no TLS SIP URI", norv::log::ERROR));
}

// Header names are matched without regard to case but printed as given. The three kinds masked
// here carry credentials; the display name shows its value, so the masking depends on the name
// alone.
TEST(CallUriTest, SecretHeadersAreMaskedForLogs) {
  struct Row {
    std::string name;
    std::string shown;
  };
  const Row rows[] = {
      {"X-norv-room-access-key", "X-norv-room-access-key: ***"},
      {"x-NORV-Room-Access-Key", "x-NORV-Room-Access-Key: ***"},
      {"Authorization", "Authorization: ***"},
      {"Proxy-Authorization", "Proxy-Authorization: ***"},
      {"X-norv-display-name", "X-norv-display-name: k3y"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.shown, VoipEngine::HeaderForLog(row.name, "k3y"));
}

// Follows one call from its parameters to the session, the media settings, the record, the
// observer and the log. The URI asks for TLS by parameter, which makes the rewrite visible: the
// maker gets the original text as its hint, the session gets the sips form.
TEST_F(CallPlacementTest, ACallIsWiredAndRecorded) {
  auto observer = std::make_shared<Observer>();
  engine_->SetCallQualityObserver(observer);
  SsVoip::call_params params = Params();
  params.sip_uri = "sip:room;FN=ber1@voip.invalid;transport=TLS";
  params.user = "ann";
  // The key is given first, although the log below must list the headers by name.
  params.headers = {{"X-norv-room-access-key", "s3cret-key"}, {"X-norv-display-name", "Ann"}, {"A-first", "1"}};
  params.mic = 2;
  params.gain = -1;
  params.speaker = -1;
  params.volume = 40;
  params.rtp_over_mux = true;
  // A probing session plays the speaker test until the call starts.
  engine_->StartPlayingFile("testaudio.wav", 0, -1, 0, 0);
  // Drops what the speaker test produced, so the list that follows starts with the call.
  media_->Clear();
  engine_->Call(params);

  auto session = Session(0);
  // An assertion, because the checks below use the session.
  ASSERT_TRUE(session);
  EXPECT_EQ(std::vector<std::string>{"sip:room;FN=ber1@voip.invalid;transport=TLS"}, hints_);
  ASSERT_EQ(1u, session->Calls().size());
  EXPECT_EQ("sips:room;FN=ber1@voip.invalid", session->Calls()[0].target);
  EXPECT_EQ(params.headers, session->Calls()[0].headers);
  EXPECT_TRUE(session->HasHangupCallback());
  EXPECT_TRUE(session->rtpOverTcp);
  // Compares pointers: session and engine must write to the same record, not to two with equal
  // contents.
  EXPECT_EQ(engine_->GetCallInfo(), session->CallInfoRecord());
  EXPECT_EQ("ann", VoipEngineConfig::Instance().Get(&VoipEngineSettings::sip_user_));
  // -1 leaves a device setting alone.
  const std::vector<std::string> expected{"s1.StopPlayingFileLocally()", "s2.SetInputDevice(2)",
                                          "s2.SetSpeakerVolume(40)"};
  std::vector<std::string> calls;
  for (const std::string& call : media_->Calls()) {
    // Calls on the media engine as a whole are left out; rfind with position 0 tests whether the
    // text starts with the prefix.
    if (call.rfind("engine.", 0) != 0) calls.push_back(call);
  }
  EXPECT_EQ(expected, calls);
  const norv::CallInfo::Values info = Info();
  EXPECT_EQ("TLS", info.at("SipTransport"));
  EXPECT_EQ("sips:room;FN=ber1@voip.invalid", info.at("SipUri"));
  EXPECT_EQ("ber", info.at("Location"));
  EXPECT_EQ(std::vector<Observer::Transport>{Observer::SSL}, observer->Transports());
  EXPECT_TRUE(log_.Contains("Call audio settings are: mic=2, gain=-1, speaker=-1, volume=40", norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("Preparing to call URI: sips:room;FN=ber1@voip.invalid", norv::log::DEBUG));
  // Headers logged in name order, the key masked.
  std::vector<std::string> added;
  for (const std::string& line : log_.Texts(norv::log::TRACE1)) {
    const size_t at = line.find("Adding SIP header ");
    // 18 is the length of "Adding SIP header ", so what remains is the header as it was logged.
    if (at != std::string::npos) added.push_back(line.substr(at + 18));
  }
  EXPECT_EQ((std::vector<std::string>{"A-first: 1", "X-norv-display-name: Ann", "X-norv-room-access-key: ***"}),
            added);
  // Searches the captured log as a whole, so a leak by another line than the header's would also
  // fail.
  EXPECT_EQ(0, log_.Count("s3cret-key")) << log_.Dump();
}

// Three characters after "FN=" become the location, provided that more than three follow it. In
// sip:FN=abcd@h this gives abc; with FN=abc at the end nothing is recorded. The mark itself is
// case-sensitive.
TEST_F(CallPlacementTest, LocationNeedsMoreThanThreeCharactersAfterTheMark) {
  struct Row {
    std::string uri;
    std::string location;
  };
  const Row rows[] = {{"sip:FN=abcd@h", "abc"}, {"sip:r@h;FN=abc", ""}, {"sip:r@h;fn=abcd", ""}};
  for (const Row& row : rows) {
    SsVoip::call_params params = Params();
    params.sip_uri = row.uri;
    // Lets the stack see the previous row's session end before the next call is placed on the same
    // engine.
    EndAll();
    engine_->Call(params);
    const norv::CallInfo::Values info = Info();
    const auto found = info.find("Location");
    // A missing entry is compared as empty text, so the rows can express "no location".
    EXPECT_EQ(row.location, found == info.end() ? "" : found->second) << row.uri;
  }
}

TEST_F(CallPlacementTest, ASecondCallDuringAnActiveOneIsRefused) {
  engine_->Call(Params());
  auto first = Session(0);
  // The double reports a call in progress only when told to; without this the second call would
  // not be refused.
  first->active = true;
  // A marker in the first call's record. It is missing from the record checked below, which shows
  // that a new one has taken its place.
  engine_->GetCallInfo()->Set("CallId", "first");
  try {
    engine_->Call(Params());
    ADD_FAILURE() << "no refusal";
  } catch (const norv::ExceptionBase<SsVoip>& e) {
    EXPECT_STREQ("Already in a  call", e.what());
  }
  // The refusal must leave the running call in its place, with no second session made and no
  // shutdown of the first.
  EXPECT_EQ(first, engine_->GetCallSession());
  EXPECT_EQ(1u, Made());
  EXPECT_EQ(0, first->shutdowns);
  // The record was replaced before the refusal.
  EXPECT_EQ((norv::CallInfo::Values{{"SipTransport", "TLS"}}), Info());
  // Once it has ended, the next call goes.
  first->active = false;
  EndAll();
  engine_->Call(Params());
  EXPECT_EQ(2u, Made());
  EXPECT_EQ(Session(1), engine_->GetCallSession());
}

// DoCall may fail before a session exists, after it was made, or while it calls. In each case the
// caller gets the exception and the engine must hold no session afterwards, so that a new call can
// be placed.
TEST_F(CallPlacementTest, FailuresLeaveNoCall) {
  struct Row {
    const char* what;
    bool viaTransportLib;
    bool available;
    std::string callFailure;
    SsVoip::call_params params;
    std::string thrown;
    // How often the session must have been shut down and waited for. It is 1 only where the call
    // itself had been tried.
    int shutdowns;
  };
  SsVoip::call_params badHeader = Params();
  // A line break inside a value would start a new header of its own, so the value is refused as a
  // whole.
  badHeader.headers = {{"X-norv-display-name", "Ann\r\nX-Evil: 1"}};
  SsVoip::call_params query = Params();
  query.sip_uri = "sip:room@voip.invalid?X-Evil=1";
  // The rewrite leaves one transport, but the session would be set up from
  // both.
  SsVoip::call_params twoTransports = Params();
  twoTransports.sip_uri = "sip:room@voip.invalid;transport=tcp;transport=TLS";
  const Row rows[] = {
      {"library not obtained", true, false, "", Params(), "Failed to use Transport Lib", 0},
      {"call fails", false, true, "no route", Params(), "no route", 1},
      {"header with a line break", false, true, "", badHeader, "Invalid SIP header", 0},
      {"target with headers", false, true, "", query, "The target must be a sip: or sips: URI without headers", 0},
      {"target with two transports", false, true, "", twoTransports, "The target names more than one transport", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EndAll();
    // Also the index of the session this row will make, if it makes one.
    const size_t before = Made();
    {
      // The maker reads these switches under the same lock.
      std::lock_guard<std::mutex> lock(mutex_);
      transportLibAvailable_ = row.available;
      callFailure_ = row.callFailure;
    }
    try {
      engine_->DoCall(row.params, row.viaTransportLib);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(row.thrown, e.what());
    }
    EXPECT_EQ(nullptr, engine_->GetCallSession());
    // Rows refused early make no session, and Session must then not be asked for one. Where one
    // was made, each shutdown has to be followed by a wait for its end.
    if (auto made = Made() > before ? Session(before) : nullptr) {
      EXPECT_EQ(row.shutdowns, made->shutdowns);
      EXPECT_EQ(row.shutdowns, made->waits);
    } else {
      // Refused before any session was made.
      EXPECT_EQ(0, row.shutdowns);
    }
  }
  EXPECT_TRUE(log_.Contains("I was unable to enable the transport library. Aborting call!", norv::log::WARN));
  EXPECT_TRUE(log_.Contains("Caught exception while calling. Throw up: no route", norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("Caught exception while intializing sip session. throw up: no route", norv::log::ERROR));
  // The refused value must not reach the log either, where its line break would start a line of
  // its own.
  EXPECT_EQ(0, log_.Count("X-Evil: 1")) << log_.Dump();
}

// An ordinary Call without a request for the library still goes through it when the setting is on,
// and the record and the observer both name MUX.
TEST_F(CallPlacementTest, SettingsCanForceSipThroughTheTransportLibrary) {
  auto observer = std::make_shared<Observer>();
  engine_->SetCallQualityObserver(observer);
  VoipEngineConfig::Instance().Set(&VoipEngineSettings::force_sip_via_transport_, true);
  engine_->Call(Params());
  EXPECT_EQ("MUX", Info().at("SipTransport"));
  EXPECT_TRUE(log_.Contains("Calling with SIP trough the Transport Library (MUX)", norv::log::NOTICE));
  EXPECT_EQ(std::vector<Observer::Transport>{Observer::MUX}, observer->Transports());
}

// How a call's end is reported: at once, or after one re-dial through the
// transport library.
TEST_F(CallPlacementTest, EarlyBusyOrTimeoutIsRedialledOnceThroughTheTransportLibrary) {
  struct Row {
    int code;
    SsVoip::CallStates state;
    bool firstOverTransportLib;
    bool redial;
  };
  // Each refusing row breaks just one condition: 486 has the wrong code, CONNECTED and TERMINATED
  // come too late, and the last row already ran over the library.
  const Row rows[] = {
      {503, SsVoip::NOT_CONNECTED, false, true}, {408, SsVoip::CALLING, false, true},
      {503, SsVoip::CONNECTING, false, true},    {486, SsVoip::CALLING, false, false},
      {503, SsVoip::CONNECTED, false, false},    {408, SsVoip::TERMINATED, false, false},
      {503, SsVoip::CALLING, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " " + std::to_string(row.state));
    // The engine and the lists live on across the rows, so each row counts from where the previous
    // one stopped.
    const size_t before = Made();
    const size_t reported = Reports().size();
    engine_->DoCall(Params(), row.firstOverTransportLib);
    auto first = Session(before);
    first->End(row.code, "Unavailable", row.state);
    // Counts and reports are read only after the manager's queued tasks have run; looking earlier
    // could miss a second session or a report.
    ASSERT_TRUE(ManagerDrained());
    if (row.redial) {
      ASSERT_EQ(before + 2, Made());
      auto second = Session(before + 1);
      EXPECT_EQ(second, engine_->GetCallSession());
      EXPECT_TRUE(second->sipOverTransportLib);
      // The text is the code 0 followed by an empty reason: the first call is hung up without
      // either before the second one replaces it.
      EXPECT_EQ((std::vector<std::string>{"0 "}), first->Hangups());
      EXPECT_EQ(reported, Reports().size());
      // The re-dialled call reports its own end, and is never re-dialled.
      second->End(503, "Again", SsVoip::CALLING);
      ASSERT_TRUE(ManagerDrained());
      EXPECT_EQ(before + 2, Made());
      ASSERT_EQ(reported + 1, Reports().size());
      EXPECT_EQ("503 Again CALLING", Reports().back());
    } else {
      EXPECT_EQ(before + 1, Made());
      ASSERT_EQ(reported + 1, Reports().size());
      std::ostringstream expected;
      expected << row.code << " Unavailable " << row.state;
      EXPECT_EQ(expected.str(), Reports().back());
    }
  }
  EXPECT_TRUE(log_.Contains("Will attempt to re-dial, using the Transport Library for SIP", norv::log::NOTICE));
}

// Whatever stops the re-dial, the first call's end is reported, once.
TEST_F(CallPlacementTest, AFailingRedialReportsTheFirstEndOnce) {
  struct Row {
    bool available;
    std::string makeFailure;
    std::string callFailure;
  };
  // One row for each step that may fail: the library is not obtained, the session cannot be made,
  // or the call on it throws.
  const Row rows[] = {{false, "", ""}, {true, "no session", ""}, {true, "", "no route"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.makeFailure + row.callFailure);
    EndAll();
    const size_t reported = Reports().size();
    engine_->Call(Params());
    {
      // Set after the first call has been placed, so that only the re-dial meets the failure.
      std::lock_guard<std::mutex> lock(mutex_);
      transportLibAvailable_ = row.available;
      makeFailure_ = row.makeFailure;
      callFailure_ = row.callFailure;
    }
    // The newest session is the first call of this row.
    Session(Made() - 1)->End(503, "Service Unavailable", SsVoip::CALLING);
    ASSERT_TRUE(ManagerDrained());
    ASSERT_EQ(reported + 1, Reports().size());
    EXPECT_EQ("503 Service Unavailable CALLING", Reports().back());
    EXPECT_EQ(nullptr, engine_->GetCallSession());
    // Back to normal, or the first call of the next row would already fail.
    std::lock_guard<std::mutex> lock(mutex_);
    transportLibAvailable_ = true;
    makeFailure_.clear();
    callFailure_.clear();
  }
}

// While the re-dial runs, whoever asks for the call waits for the re-dialled
// one rather than seeing the gap between the two.
TEST_F(CallPlacementTest, TheCallAskedForDuringARedialIsTheRedialledOne) {
  engine_->Call(Params());
  auto first = Session(0);
  std::promise<void> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set after the first session was made, so only the re-dial's session waits at it.
    makeGate_ = open.get_future().share();
  }
  auto making = entered_.get_future();
  // Runs on a thread of its own, since the end may not return until the gate opens, and opening it
  // is this test's task.
  std::thread ends([first] { first->End(503, "Service Unavailable", SsVoip::CALLING); });
  // Once the maker has announced itself, the re-dial is certainly under way and the questions
  // below fall into the gap.
  ASSERT_EQ(std::future_status::ready, making.wait_for(testsupport::kHangLimit));
  auto asked = std::async(std::launch::async, [this] { return engine_->GetCallSession(); });
  auto state = std::async(std::launch::async, [this] { return engine_->GetCallState(); });
  // The gate is closed before the session is made: neither can be answered.
  EXPECT_EQ(std::future_status::timeout, asked.wait_for(std::chrono::milliseconds(0)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The waiting maker holds its own copy of the gate, so clearing the field does not release it.
    // It keeps a later maker from fulfilling entered_ a second time.
    makeGate_ = {};
  }
  open.set_value();
  ends.join();
  ASSERT_EQ(std::future_status::ready, asked.wait_for(testsupport::kHangLimit));
  ASSERT_EQ(std::future_status::ready, state.wait_for(testsupport::kHangLimit));
  // Both answers come after the gate was opened: the session is the second one, and the state is
  // the new session's, not that of the call that failed.
  EXPECT_EQ(Session(1), asked.get());
  EXPECT_EQ(SsVoip::NOT_CONNECTED, state.get());
  ASSERT_TRUE(ManagerDrained());
  EXPECT_TRUE(Reports().empty());
}

// The user hangs up while the re-dial lets the first call go: the hang-up
// waits for the re-dial and ends the re-dialled call.
TEST_F(CallPlacementTest, AHangupDuringARedialEndsTheRedialledCall) {
  engine_->Call(Params());
  auto first = Session(0);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::promise<void> waiting;
  // The hook may run again for later waits on the same session, and a second set_value on the
  // promise would throw. The flag lets only the first run through.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The re-dial waits for the first call's end until the test opens.
  first->onWait = [opened, once, &waiting] {
    if (once->exchange(true)) return;
    waiting.set_value();
    opened.wait();
  };
  first->End(503, "Service Unavailable", SsVoip::CALLING);
  ASSERT_EQ(std::future_status::ready, waiting.get_future().wait_for(testsupport::kHangLimit));
  auto hungUp = std::async(std::launch::async, [this] { engine_->Hangup(1004, "Left the meeting"); });
  // The re-dial is held inside the first session's wait, so a hang-up that returned now would have
  // hit the old call.
  EXPECT_EQ(std::future_status::timeout, hungUp.wait_for(std::chrono::milliseconds(0)));
  open.set_value();
  ASSERT_EQ(std::future_status::ready, hungUp.wait_for(testsupport::kHangLimit));
  ASSERT_EQ(2u, Made());
  // Code and reason of the user reach the second session unchanged; the first one must not swallow
  // them.
  EXPECT_EQ(std::vector<std::string>{"1004 Left the meeting"}, Session(1)->Hangups());
}

// An early end that comes after the user's hang-up is reported, not
// re-dialled.
TEST_F(CallPlacementTest, NoRedialAfterTheUsersHangup) {
  engine_->Call(Params());
  engine_->Hangup(0, "");
  Session(0)->End(503, "Service Unavailable", SsVoip::CALLING);
  ASSERT_TRUE(ManagerDrained());
  EXPECT_EQ(1u, Made());
  EXPECT_EQ(std::vector<std::string>{"503 Service Unavailable CALLING"}, Reports());
}

// A report the session makes after the engine has gone finds nobody and does
// nothing.
TEST_F(CallPlacementTest, AnEndAfterTheEngineIsGoneDoesNothing) {
  // Shared with the callback, so the counter does not depend on the fixture or on the engine.
  auto told = std::make_shared<std::atomic<int>>(0);
  engine_->SetHangupCallback([told](int, const std::string&, SsVoip::CallStates) { ++*told; });
  engine_->Call(Params());
  auto session = Session(0);
  // The engine has to be shut down and its calls ended before the reference is dropped; the test
  // itself keeps only the session.
  engine_->Shutdown();
  ASSERT_TRUE(testsupport::FinishesInTime([engine = engine_] { engine->WaitForHangup(); }));
  std::weak_ptr<VoipEngine> gone = engine_;
  engine_.reset();
  // Tasks may still hold the engine for a moment, so its end is polled for instead of being
  // expected at once.
  ASSERT_TRUE(Eventually([&] { return gone.expired(); }));
  // Both ways are tried: 503 would lead to a re-dial and 486 to a plain report. With the engine
  // gone neither may happen.
  session->End(503, "Service Unavailable", SsVoip::CALLING);
  session->End(486, "Busy Here", SsVoip::CALLING);
  ASSERT_TRUE(ManagerDrained());
  EXPECT_EQ(0, *told);
  EXPECT_EQ(1u, Made());
}

// The hang-up callback may ask the engine back: it runs outside its lock.
TEST_F(CallPlacementTest, TheHangupCallbackMayCallTheEngine) {
  auto state = std::make_shared<std::promise<SsVoip::CallStates>>();
  // The callback asks for the state from inside the report, so a lock still held at that point
  // would block it.
  engine_->SetHangupCallback([this, state](int, const std::string&, SsVoip::CallStates) {
    state->set_value(engine_->GetCallState());
  });
  engine_->Call(Params());
  Session(0)->End(486, "Busy Here", SsVoip::CALLING);
  auto asked = state->get_future();
  // The wait is bounded, so a deadlock in the callback shows up as a failure here.
  ASSERT_EQ(std::future_status::ready, asked.wait_for(testsupport::kHangLimit));
  EXPECT_EQ(SsVoip::NOT_CONNECTED, asked.get());
}

}  // namespace
