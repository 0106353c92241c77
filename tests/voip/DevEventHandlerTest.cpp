// The audio device-change listener: which activations reach the callback
// and in what order, the callback read safely while it is replaced, and the
// listener on a private sound server whose modules make the events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/Exception.h"
#include "log/LogLevel.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/WaitableList.h"
#include "voice_engine/PulseAudioDevice.h"
#include "voip/DevEventHandler.h"
#include "voip/PosixDevEventHandler.h"

namespace {

using norv::impl::DevEventHandler;
using norv::impl::PosixDevEventHandler;
using Flow = plat::AudioDeviceEvent::Flow;
using Call = std::pair<DevEventHandler::DeviceChangeType, std::string>;
constexpr auto MIC = DevEventHandler::NEW_DEFAULT_MIC;
constexpr auto SPK = DevEventHandler::NEW_DEFAULT_SPK;

// What the callback was called with, from any thread.
class Calls {
 public:
  // The returned function keeps a plain pointer to this object, so a Calls must outlive any
  // notification that could still reach it. Where a test body has a listener on a live server,
  // Calls is declared first and so destroyed last.
  DevEventHandler::Callback Callback() {
    return [this](DevEventHandler::DeviceChangeType type, const std::string& id) { calls_.Add({type, id}); };
  }
  bool WaitFor(size_t count) { return calls_.WaitForCount(count); }
  std::vector<Call> Taken() { return calls_.Items(); }

 private:
  testsupport::WaitableList<Call> calls_;
};

TEST(DevEventHandlerTest, OnlyANamedActiveDeviceCallsBackMicrophoneFirst) {
  // Only state 1 with a known flow and a non-empty id gives calls. The vectors are compared in
  // order, so the headset row fails if the speaker call comes before the microphone call.
  const struct {
    const char* what;
    std::string id;
    int state;
    Flow flow;
    std::vector<Call> expected;
  } cases[] = {
      {"speaker", "sink_a", 1, Flow::Render, {{SPK, "sink_a"}}},
      {"microphone", "source_b", 1, Flow::Capture, {{MIC, "source_b"}}},
      {"headset", "headset", 1, Flow::Both, {{MIC, "headset"}, {SPK, "headset"}}},
      {"flow unknown", "odd", 1, Flow::Unknown, {}},
      {"empty id", "", 1, Flow::Both, {}},
      {"disabled", "sink_a", 2, Flow::Render, {}},
      {"not present", "sink_a", 4, Flow::Both, {}},
      {"unplugged", "sink_a", 8, Flow::Capture, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    Calls calls;
    PosixDevEventHandler handler;
    handler.SetCallback(calls.Callback());
    handler.OnDeviceStateChanged(c.id, c.state, c.flow);
    EXPECT_EQ(c.expected, calls.Taken());
    // Ignored notifications must be logged too. For the empty id the expected text has two spaces
    // in a row before dwNewState=1, since nothing stands between the separators.
    EXPECT_TRUE(log.Contains("PosixDevEventHandler::OnDeviceStateChanged " + c.id +
                                 " dwNewState=" + std::to_string(c.state),
                             norv::log::NOTICE))
        << log.Dump();
    EXPECT_TRUE(log.Texts(norv::log::ERROR).empty()) << log.Dump();
  }
}

TEST(DevEventHandlerTest, EventsOtherThanAnActivationAreOnlyLogged) {
  using Kind = plat::AudioDeviceEvent::Kind;
  // The second row has no id, so the line must fall back to the event's index, written as #7. The
  // flow=0 in each row is Flow::Render, set in the loop.
  const struct {
    Kind kind;
    std::string id;
    const char* line;
  } cases[] = {
      {Kind::Removed, "gone_sink", "PosixDevEventHandler::OnDeviceRemoved gone_sink flow=0"},
      {Kind::Removed, "", "PosixDevEventHandler::OnDeviceRemoved #7 flow=0"},
      {Kind::Changed, "sink_a", "PosixDevEventHandler::OnPropertyValueChanged sink_a flow=0"},
      {Kind::DefaultChanged, "sink_a", "PosixDevEventHandler::OnDefaultDeviceChanged sink_a flow=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testsupport::LogCapture log;
    Calls calls;
    PosixDevEventHandler handler;
    handler.SetCallback(calls.Callback());
    plat::AudioDeviceEvent event;
    event.kind = c.kind;
    event.flow = Flow::Render;
    event.id = c.id;
    event.index = 7;
    handler.OnEvent(event);
    // A callback is set, so an empty list means that the handler chose not to call it.
    EXPECT_TRUE(calls.Taken().empty());
    EXPECT_TRUE(log.Contains(c.line, norv::log::NOTICE)) << log.Dump();
  }
}

TEST(DevEventHandlerTest, AFailingOrMissingCallbackIsLoggedAndTheNotificationGoesOn) {
  // Both rows expect two errors from one Flow::Both notification: a failure in the microphone call
  // must not keep the speaker call from being tried. With no callback set, the text is that of the
  // exception an empty std::function throws.
  const struct {
    const char* what;
    bool set;
    std::vector<std::string> errors;
  } cases[] = {
      {"none set", false,
       {"Caught exceprion from NEW_DEFAULT_MIC callback: bad_function_call",
        "Caught exceprion from NEW_DEFAULT_SPK callback: bad_function_call"}},
      {"throwing", true,
       {"Caught exceprion from NEW_DEFAULT_MIC callback: no mic here",
        "Caught exceprion from NEW_DEFAULT_SPK callback: no spk here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    PosixDevEventHandler handler;
    if (c.set) {
      handler.SetCallback([](DevEventHandler::DeviceChangeType type, const std::string&) {
        throw std::runtime_error(type == MIC ? "no mic here" : "no spk here");
      });
    }
    handler.OnDeviceStateChanged("headset", 1, Flow::Both);
    EXPECT_EQ(c.errors, log.Texts(norv::log::ERROR));
  }
}

// A callback that drops or replaces the listener's callback would wait on
// itself were it called under the listener lock.
TEST(DevEventHandlerTest, TheCallbackRunsOutsideTheListenerLock) {
  // On the heap, and left behind should the notification hang.
  struct State {
    PosixDevEventHandler handler;
    Calls later;
    std::atomic<int> first{0};
    std::promise<void> done;
  };
  // The notifier thread uses this object, so it may be deleted only after that thread has been
  // joined. On the hang path it is leaked on purpose, as the stuck thread may still touch it.
  auto* state = new State;
  // Replacing the callback from inside itself may drop the stored function, so the replacement is
  // the last thing done here and no capture is used after it.
  state->handler.SetCallback([state](DevEventHandler::DeviceChangeType, const std::string&) {
    ++state->first;
    state->handler.SetCallback(state->later.Callback());
  });
  auto finished = state->done.get_future();
  std::thread notifier([state] {
    state->handler.OnDeviceStateChanged("headset", 1, Flow::Both);
    state->done.set_value();
  });
  // A bounded wait on the future stands in for a plain join, which would block the whole test run
  // if the notification deadlocked.
  if (finished.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    // Must come before FAIL, which returns from the test: destroying a std::thread that is still
    // joinable terminates the process.
    notifier.detach();
    FAIL() << "the callback waited on the listener lock";
  }
  notifier.join();
  // One notification reads the callback once: both calls went to the first,
  // the next notification goes to the one it put in.
  EXPECT_EQ(2, state->first.load());
  EXPECT_TRUE(state->later.Taken().empty());
  // This goes to the replacement, so later holds exactly this one call, while first stays at 2
  // from the microphone and speaker calls before.
  state->handler.OnDeviceStateChanged("sink_a", 1, Flow::Render);
  EXPECT_EQ((std::vector<Call>{{SPK, "sink_a"}}), state->later.Taken());
  delete state;
}

// Replacing the callback while notifications run: each call reaches a whole
// callback, one of those set (ThreadSanitizer checks the reads).
TEST(DevEventHandlerTest, ReplacingTheCallbackDuringNotificationsIsSafe) {
  PosixDevEventHandler handler;
  Calls a, b;
  handler.SetCallback(a.Callback());
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop) handler.OnDeviceStateChanged("sink_a", 1, Flow::Render);
  });
  // Even rounds set b and odd rounds set a, so round 0 replaces a with b and the last round, 1999,
  // leaves a in place.
  for (int round = 0; round < 2000; ++round) handler.SetCallback(round % 2 ? a.Callback() : b.Callback());
  stop = true;
  notifier.join();
  // How the calls split between a and b depends on timing, so counts are not checked, only that
  // every recorded call carries the right type and id.
  for (auto* calls : {&a, &b})
    for (const auto& call : calls->Taken()) EXPECT_EQ(Call(SPK, "sink_a"), call);
}

TEST(DevEventHandlerTest, WithoutASoundServerGetNewInstanceThrows) {
  testsupport::TempDir nowhere;
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards old
  // serves only to tell a variable that was unset from one that was empty.
  const char* old = getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  // The path lies in a fresh directory where nothing has made a socket, so connecting has to fail.
  setenv("PULSE_SERVER", ("unix:" + nowhere.File("native")).c_str(), 1);
  testsupport::LogCapture log;
  std::string thrown;
  try {
    DevEventHandler::GetNewInstance();
  } catch (const norv::ExceptionBase<DevEventHandler>& e) {
    thrown = e.what();
  }
  // Restored before the checks, so that later tests in this process see the environment they
  // started with.
  if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
  else unsetenv("PULSE_SERVER");
  EXPECT_EQ("Failed to initialize device change notification callback", thrown);
  EXPECT_TRUE(log.Contains("Device change listener failed initialization", norv::log::WARN)) << log.Dump();
  EXPECT_FALSE(log.Contains("Device change listener is ready"));
}

class DevEventHandlerServerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can take a running server
  // for granted.
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.log(); }

  // The module's number, as pactl prints it.
  static std::string Load(const std::vector<std::string>& args) {
    // Returns an empty string if pactl does not start or prints no full line within the limit;
    // callers that need the module check for that. Output of "23\n" gives "23". Being static, it
    // can be called from a thread's lambda without capturing the fixture.
    std::vector<std::string> command{"pactl", "load-module"};
    command.insert(command.end(), args.begin(), args.end());
    testsupport::ChildProcess pactl(command);
    if (!pactl.ok() || !pactl.ReadUntil("\n", testsupport::kHangLimit)) return "";
    return pactl.output().substr(0, pactl.output().find('\n'));
  }

  testsupport::PulseAudioServer server;
  testsupport::LogCapture log;
};

TEST_F(DevEventHandlerServerTest, ANewSinkOrSourceCallsBackWithTheNameTheVoiceEngineUses) {
  Calls calls;
  auto handler = DevEventHandler::GetNewInstance();
  handler->SetCallback(calls.Callback());
  EXPECT_TRUE(log.Contains("Device change listener is ready", norv::log::NOTICE));
  // The sink brings its monitor source, which is no microphone.
  ASSERT_NE("", Load({"module-null-sink", "sink_name=devtest_sink"}));
  // Loaded after the sink, which fixes the order expected below: speaker first, then microphone. A
  // call for the monitor source would break the exact comparison.
  ASSERT_NE("", Load({"module-null-source", "source_name=devtest_source"}));
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_EQ((std::vector<Call>{{SPK, "devtest_sink"}, {MIC, "devtest_source"}}), calls.Taken());

  // The id given to the callback must be the one the voice engine lists as the device's guid, or a
  // caller could not select the new device by it.
  const auto device = norv::voice::PulseAudioDevice::Create();
  ASSERT_TRUE(device);
  std::vector<std::string> speakers, microphones;
  char name[128], guid[128];
  for (int i = 0; i < device->PlayoutDevices(); ++i)
    if (device->PlayoutDeviceName(i, name, guid) == 0) speakers.push_back(guid);
  for (int i = 0; i < device->RecordingDevices(); ++i)
    if (device->RecordingDeviceName(i, name, guid) == 0) microphones.push_back(guid);
  EXPECT_NE(std::find(speakers.begin(), speakers.end(), "devtest_sink"), speakers.end());
  EXPECT_NE(std::find(microphones.begin(), microphones.end(), "devtest_source"), microphones.end());
}

TEST_F(DevEventHandlerServerTest, RemovalsAndDefaultChangesAreOnlyLogged) {
  Calls calls;
  auto handler = DevEventHandler::GetNewInstance();
  handler->SetCallback(calls.Callback());
  const std::string module = Load({"module-null-sink", "sink_name=devtest_sink"});
  ASSERT_NE("", module);
  // Waiting for the activation first makes sure the listener knows the sink before it becomes the
  // default and is then removed.
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_EQ(0, server.Pactl({"set-default-sink", "devtest_sink"}));
  EXPECT_TRUE(log.WaitFor("PosixDevEventHandler::OnDefaultDeviceChanged devtest_sink flow=0")) << log.Dump();
  ASSERT_EQ(0, server.Pactl({"unload-module", module}));
  // The sink no longer exists on the server at this point, yet its name is expected in the line
  // and not a bare index.
  EXPECT_TRUE(log.WaitFor("PosixDevEventHandler::OnDeviceRemoved devtest_sink flow=0")) << log.Dump();
  EXPECT_EQ((std::vector<Call>{{SPK, "devtest_sink"}}), calls.Taken());
  // The monitor source went with its sink without a word.
  EXPECT_FALSE(log.Contains("devtest_sink.monitor")) << log.Dump();
}

TEST_F(DevEventHandlerServerTest, AServerThatIsGoneMakesGetNewInstanceThrow) {
  server.Kill();
  EXPECT_THROW(DevEventHandler::GetNewInstance(), norv::ExceptionBase<DevEventHandler>);
}

// Dropped while devices keep coming: once the drop has returned no callback
// runs, and the drop does not wait on the server.
TEST_F(DevEventHandlerServerTest, NoCallbackRunsOnceTheListenerIsGone) {
  Calls calls;
  std::atomic<bool> gone{false};
  std::atomic<int> late{0};
  auto handler = DevEventHandler::GetNewInstance();
  // The lambda refers to locals of this test, which are declared before the handler and so outlive
  // it.
  handler->SetCallback([&](DevEventHandler::DeviceChangeType type, const std::string& id) {
    if (gone) ++late;
    calls.Callback()(type, id);
  });
  std::thread loader([] {
    for (int i = 0; i < 6; ++i) Load({"module-null-sink", "sink_name=devtest_" + std::to_string(i)});
  });
  // Shows that the listener is delivering before it is dropped, while the loader may still have
  // sinks to add.
  ASSERT_TRUE(calls.WaitFor(1));
  handler.reset();
  // Set only after reset has returned: a callback that runs while the drop is in progress is
  // allowed and must not count as late.
  gone = true;
  // The remaining sinks are loaded by now, giving a leftover callback the chance to show itself
  // before late is read.
  loader.join();
  EXPECT_EQ(0, late.load());
}

// The listener's last owner lets go of it inside the callback, on the
// monitor's own thread (as an engine whose last reference the callback held
// would): that ends without waiting on itself.
TEST_F(DevEventHandlerServerTest, TheCallbackMayLetGoOfTheListener) {
  Calls calls;
  // The listener holds the callback, the callback holds this Holder, and the Holder holds the
  // listener. That cycle ends when the callback swaps the listener out.
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<DevEventHandler> listener;
  };
  auto holder = std::make_shared<Holder>();
  holder->listener = DevEventHandler::GetNewInstance();
  auto callback = calls.Callback();
  holder->listener->SetCallback([holder, callback](DevEventHandler::DeviceChangeType type, const std::string& id) {
    // Declared outside the locked block so that the listener is destroyed after the mutex is
    // released.
    std::shared_ptr<DevEventHandler> last;
    {
      std::lock_guard<std::mutex> lock(holder->mutex);
      last.swap(holder->listener);
    }
    // The drop comes before the call is recorded, so a recorded call proves that destroying the
    // listener returned. The captured callback is used afterwards, so the running function must
    // stay alive although its listener is gone.
    last.reset();
    callback(type, id);
  });
  ASSERT_NE("", Load({"module-null-sink", "sink_name=devtest_first"}));
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_EQ((std::vector<Call>{{SPK, "devtest_first"}}), calls.Taken());
  // The callback changes listener on another thread, so the test reads it under the same mutex.
  std::lock_guard<std::mutex> lock(holder->mutex);
  EXPECT_FALSE(holder->listener);
}

}  // namespace
