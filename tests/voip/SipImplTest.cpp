#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/Exception.h"
#include "FolderEntries.h"
#include "SteppedWallClock.h"
#include "support/BoundedWait.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "support/SipSessionDouble.h"
#include "voip/SipImpl.h"
#include "voip/SipSession.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"
#include "voip/Waiter.h"

namespace {

using norv::SsVoip;
using norv::impl::SipImpl;
using norv::impl::SipSession;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;
using norv::impl::VoipEngineSip;
using norv::impl::Waiter;
using testsupport::kHangLimit;
using testsupport::SessionDouble;
using SipError = norv::ExceptionBase<VoipEngineSip>;

constexpr char kLoopStarted[] = "norv::impl::SipImpl::DoIt: Starting the Sofia SIP event loop";

std::string Named(std::ostream& (*write)(std::ostream&, int), int value) {
  std::ostringstream out;
  write(out, value);
  return out.str();
}

// The library's lines among those logged since the last call.
std::vector<std::string> LibraryLines(testsupport::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.find(" SOFIA: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

void LogLibrary(unsigned level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  SipImpl::SofiaLogProxy(nullptr, level, format, arguments);
  va_end(arguments);
}

bool Released(const std::shared_ptr<Waiter>& waiter) {
  return testsupport::FinishesInTime([waiter] { waiter->Wait(); });
}

class SipImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RecordingRtpEngine::Install(media_);
    SipImpl::SetSessionMaker([this](SipImpl&, norv::impl::VoipEngineRtp& rtp, const std::string& hint, bool) {
      hints_.push_back(hint);
      return std::make_shared<SessionDouble>(rtp.CreateSession({}, "", 0, 0));
    });
  }
  void TearDown() override {
    SipImpl::SetSessionMaker(nullptr);
    testsupport::RecordingRtpEngine::Uninstall();
  }

  std::shared_ptr<SipImpl> Start() {
    return std::static_pointer_cast<SipImpl>(VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  // Shuts the stack down and waits until its thread has ended.
  void Stop(const std::shared_ptr<SipImpl>& sip) {
    sip->Shutdown();
    ASSERT_TRUE(Released(waiter_));
  }

  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>(false);
  std::vector<std::string> hints_;
};

TEST_F(SipImplTest, StartsOnlyOnceTheLoopRunsAndRunsTasksThere) {
  auto sip = Start();
  EXPECT_TRUE(log_.Contains(kLoopStarted, norv::log::NOTICE));
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::DoValidateState: Nothing interesting going on here. State is 1"));
  EXPECT_EQ(SipImpl::RUNNING, sip->GetState());
  EXPECT_NE(nullptr, sip->GetRoot());
  // The media engine was made for the stack.
  EXPECT_EQ((std::vector<std::string>{"engine.CreateInstance()"}), media_->Calls());
  EXPECT_NE(nullptr, sip->GetRtp());

  std::thread::id eventThread;
  bool innerRanInside = false;
  sip->PostTask([&] {
    eventThread = std::this_thread::get_id();
    bool inner = false;
    sip->PostTask([&inner] { inner = true; });
    innerRanInside = inner;  // from the event thread a task runs at once
  });
  EXPECT_NE(std::thread::id(), eventThread);
  EXPECT_NE(std::this_thread::get_id(), eventThread);
  EXPECT_TRUE(innerRanInside);

  sip->PostTask([] { throw std::runtime_error("task broke"); });
  bool later = false;
  sip->PostTask([&later] { later = true; });
  EXPECT_TRUE(later);
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::OnTask: Caught exception from task callback: task broke",
                            norv::log::ERROR));
  Stop(sip);
}

TEST_F(SipImplTest, ShutdownWithoutASessionReportsTheHangUpOnceAndEndsTheLoop) {
  auto sip = Start();
  std::vector<std::string> reports;
  sip->SetCallback([&reports](int code, const std::string& reason, SsVoip::CallStates state) {
    std::ostringstream report;
    report << code << " " << reason << " " << state;
    reports.push_back(report.str());
  });
  Stop(sip);
  sip->Shutdown();
  EXPECT_EQ((std::vector<std::string>{"700 SipImpl::Shutdown() - Shutdown was called. TERMINATED"}), reports);
  EXPECT_EQ(SipImpl::DEAD, sip->GetState());
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::Shutdown: Terminating event loop", norv::log::NOTICE));
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::DoIt: The Sofia SIP event loop is done", norv::log::NOTICE));

  try {
    sip->PostTask([] { ADD_FAILURE() << "ran after the end"; });
    ADD_FAILURE() << "no error";
  } catch (const SipError& e) {
    EXPECT_STREQ("Cannot post task", e.what());
  }
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::PostTask: The SIP library is not in a state where it can post "
                    "tasks. The state is 3",
                    norv::log::WARN));
}

// A session is made under the stack's lock and posts its set-up to the
// event thread; a transport hang-up handled there meanwhile must not wait
// for that lock.
TEST_F(SipImplTest, TheHangUpHookRunsWhileASessionIsBeingMade) {
  auto sip = Start();
  std::shared_ptr<SessionDouble> made;
  SipImpl::SetSessionMaker([&made](SipImpl& parent, norv::impl::VoipEngineRtp& rtp, const std::string&, bool) {
    parent.PostTask([&parent] { SipImpl::OnTportHupEvent(&parent); });
    made = std::make_shared<SessionDouble>(rtp.CreateSession({}, "", 0, 0));
    return made;
  });
  std::shared_ptr<SipSession> session;
  ASSERT_TRUE(testsupport::FinishesInTime([&] { session = sip->CreateSipSession("sip:a@127.0.0.1", false); }));
  // The new session is active now: the hook re-negotiates it.
  made->active = true;
  sip->PostTask([&sip] { SipImpl::OnTportHupEvent(sip.get()); });
  EXPECT_EQ(1, made->renegotiations);
  session.reset();
  made.reset();
  Stop(sip);
}

TEST_F(SipImplTest, ALiveSessionHoldsTheLoopUntilItIsGone) {
  auto sip = Start();
  auto session =
      std::static_pointer_cast<SessionDouble>(sip->CreateSipSession("sip:room@example.org", false));
  EXPECT_EQ((std::vector<std::string>{"sip:room@example.org"}), hints_);
  EXPECT_EQ(1u, media_->CallsOf("engine").size() - 1);  // one media session for it
  try {
    sip->CreateSipSession("sip:other@example.org", false);
    ADD_FAILURE() << "no error";
  } catch (const SipError& e) {
    EXPECT_STREQ("I already have a session instance", e.what());
  }

  sip->Shutdown();
  EXPECT_EQ(1, session->shutdowns);
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::Shutdown: Cannot shutdown yet. I still have a session instance",
                    norv::log::TRACE1));
  EXPECT_EQ(SipImpl::STOPPING, sip->GetState());
  // The loop still serves the session's own shutdown.
  bool ran = false;
  sip->PostTask([&ran] { ran = true; });
  EXPECT_TRUE(ran);

  session.reset();
  Stop(sip);
  EXPECT_EQ(SipImpl::DEAD, sip->GetState());
}

TEST_F(SipImplTest, ANewSessionOnceTheFirstIsGone) {
  auto sip = Start();
  auto first = sip->CreateSipSession("sip:a@example.org", false);
  first.reset();
  EXPECT_NE(nullptr, sip->CreateSipSession("sip:b@example.org", true));
  Stop(sip);
}

TEST_F(SipImplTest, TimersRunOnTheEventThreadOnceOrRepeatedly) {
  auto sip = Start();
  std::promise<std::thread::id> once;
  auto onceRan = once.get_future();
  sip->AddTimer([&once] { once.set_value(std::this_thread::get_id()); }, 1, false);
  ASSERT_EQ(std::future_status::ready, onceRan.wait_for(kHangLimit));
  EXPECT_NE(std::this_thread::get_id(), onceRan.get());
  ASSERT_TRUE(log_.WaitFor("norv::impl::SipSessionImpl::OnTimer: Deleting reference to timer."));
  EXPECT_EQ(norv::log::TRACE4, log_.LevelOf("Deleting reference to timer."));

  std::atomic<int> runs{0};
  auto repeating = sip->AddTimer([&runs] { ++runs; }, 5, true);
  ASSERT_TRUE(log_.WaitFor("norv::impl::SipSessionImpl::OnTimer: i will be back in 5 ms.", 3));
  EXPECT_GE(runs, 3);
  // A timer without its callback retires at its next turn and lets go of
  // its data.
  sip->PostTask([repeating] { repeating->callback = nullptr; });
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (repeating.use_count() > 1 && std::chrono::steady_clock::now() < limit) {
    sip->PostTask([] {});
    std::this_thread::yield();
  }
  EXPECT_EQ(1, repeating.use_count());
  bool timerLeft = true;
  sip->PostTask([&] { timerLeft = repeating->timer != nullptr; });  // the event thread's field
  EXPECT_FALSE(timerLeft);

  sip->AddTimer([] { throw std::runtime_error("timer broke"); }, 1, true);
  ASSERT_TRUE(
      log_.WaitFor("norv::impl::SipSessionImpl::OnTimer: Caught exception from timer callback: timer broke"));
  bool later = false;
  sip->PostTask([&later] { later = true; });
  EXPECT_TRUE(later);
  Stop(sip);
}

// A session's shutdown cancels its armed timers at once: one that would run
// only after the loop has ended must not keep its data (nor its library
// timer) to the end of the process.
TEST_F(SipImplTest, ACancelledTimerLetsGoOfItsDataAtOnce) {
  auto sip = Start();
  std::atomic<int> runs{0};
  auto hourly = sip->AddTimer([&runs] { ++runs; }, 3600 * 1000, true);
  EXPECT_EQ(2, hourly.use_count());
  sip->PostTask([&hourly] { SipImpl::CancelTimer(*hourly); });
  EXPECT_EQ(1, hourly.use_count());
  bool timerLeft = true;
  sip->PostTask([&] { timerLeft = hourly->timer != nullptr || hourly->cell != nullptr; });
  EXPECT_FALSE(timerLeft);
  // Once more does nothing.
  sip->PostTask([&hourly] { SipImpl::CancelTimer(*hourly); });
  EXPECT_EQ(0, runs);
  Stop(sip);
}

// The library's timers run on the monotonic clock: a wall clock set back
// holds none of them back, and one set forward fires none early. Each step is
// taken on the event thread right after the arming, before the loop looks at
// its timers again.
TEST_F(SipImplTest, AWallClockSetBackHoldsNoTimerBack) {
  auto sip = Start();
  std::promise<void> ran;
  auto done = ran.get_future();
  std::optional<testsupport::SteppedWallClock> setBack;
  sip->PostTask([&] {
    sip->AddTimer([&ran] { ran.set_value(); }, 200, false);
    setBack.emplace(-std::chrono::hours(1));
  });
  EXPECT_EQ(std::future_status::ready, done.wait_for(kHangLimit));
  Stop(sip);
}

TEST_F(SipImplTest, AWallClockSetForwardFiresNoTimerEarly) {
  auto sip = Start();
  std::atomic<int> hourlyRuns{0};
  std::optional<testsupport::SteppedWallClock> setForward;
  sip->PostTask([&] {
    sip->AddTimer([&hourlyRuns] { ++hourlyRuns; }, 3600 * 1000, false);
    setForward.emplace(std::chrono::hours(2));
  });
  std::promise<void> ran;
  auto done = ran.get_future();
  sip->AddTimer([&ran] { ran.set_value(); }, 50, false);
  ASSERT_EQ(std::future_status::ready, done.wait_for(kHangLimit));
  // On the stepped wall clock the hourly timer would have come first.
  EXPECT_EQ(0, hourlyRuns);
  Stop(sip);
}

// Timers still armed when the loop ends go with it: a repeating one is
// dropped with its data, a one-shot one asked to run at the loop's end runs
// on the event thread then, and one armed by that task goes too.
TEST_F(SipImplTest, TimersStillArmedWhenTheLoopEndsAreRetired) {
  auto sip = Start();
  std::atomic<int> hourlyRuns{0};
  auto hourly = sip->AddTimer([&hourlyRuns] { ++hourlyRuns; }, 3600 * 1000, true);
  std::shared_ptr<SipImpl::TimerData> armedLate;
  std::thread::id ranOn;
  auto final = sip->AddTimer(
      [&] {
        ranOn = std::this_thread::get_id();
        armedLate = sip->AddTimer([] {}, 3600 * 1000, false, true);
      },
      3600 * 1000, false, true);
  EXPECT_EQ(2, hourly.use_count());
  EXPECT_EQ(2, final.use_count());

  Stop(sip);
  EXPECT_EQ(0, hourlyRuns);
  EXPECT_EQ(1, hourly.use_count());
  EXPECT_EQ(nullptr, hourly->cell);
  EXPECT_EQ(1, final.use_count());
  EXPECT_NE(std::thread::id{}, ranOn);
  EXPECT_NE(std::this_thread::get_id(), ranOn);
  ASSERT_NE(nullptr, armedLate);
  EXPECT_EQ(1, armedLate.use_count());
  EXPECT_EQ(nullptr, armedLate->timer);
}

// A task queued for the loop as it ends is dropped: not run, and what it
// holds is let go with it rather than kept in the library's queue for good.
TEST_F(SipImplTest, ATaskStillQueuedWhenTheLoopEndsIsDroppedAndFreed) {
  auto sip = Start();
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  std::atomic<bool> queued{false};
  // Its timer never fires: its task runs only once the loop has ended, and
  // queues the task then.
  sip->AddTimer(
      [&sip, &ran, &queued, held] {
        sip->PostTaskAsync([&ran, held] { ran = true; });
        queued = true;
      },
      3600 * 1000, false, true);
  Stop(sip);
  ASSERT_TRUE(queued);
  EXPECT_FALSE(ran);
  EXPECT_EQ(1, held.use_count());
}

// Holds a post from another thread at the point where it has taken the
// loop's root, until the test lets it go.
struct PostingGate {
  static std::mutex mutex;
  static std::condition_variable changed;
  static bool paused;
  static bool open;
  static void Pause() {
    std::unique_lock<std::mutex> lock(mutex);
    paused = true;
    changed.notify_all();
    changed.wait(lock, [] { return open; });
  }
  static bool WaitPaused() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kHangLimit, [] { return paused; });
  }
  static void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};
std::mutex PostingGate::mutex;
std::condition_variable PostingGate::changed;
bool PostingGate::paused = false;
bool PostingGate::open = false;

// A post from another thread that has the loop's root in hand as the loop
// ends keeps the root alive until it is done: the loop's end waits for it, a
// waiting task is run, a queued one dropped and freed.
TEST_F(SipImplTest, APostUnderWayAsTheLoopEndsIsFinishedBeforeTheRootGoes) {
  struct Row {
    const char* name;
    bool waits;
    bool runs;
  };
  const Row rows[] = {{"PostTaskAsync", false, false}, {"PostTask", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PostingGate::paused = false;
    PostingGate::open = false;
    waiter_ = std::make_shared<Waiter>(false);
    auto sip = Start();
    SipImpl::SetPostingPause(&PostingGate::Pause);
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    std::thread poster([&sip, &ran, held, waits = row.waits] {
      auto task = [&ran, held] { ran = true; };
      if (waits) sip->PostTask(task);
      else sip->PostTaskAsync(task);
    });
    const bool paused = PostingGate::WaitPaused();
    SipImpl::SetPostingPause(nullptr);
    EXPECT_TRUE(paused);
    sip->Shutdown();
    EXPECT_TRUE(log_.WaitFor("norv::impl::SipImpl::FinishLoop: Waiting for tasks still being posted"));
    PostingGate::Open();
    EXPECT_TRUE(testsupport::FinishesInTime([&poster] { poster.join(); }));
    ASSERT_TRUE(Released(waiter_));
    EXPECT_EQ(row.runs, ran.load());
    const std::weak_ptr<int> watch = held;
    held.reset();
    EXPECT_TRUE(watch.expired());
    // Once the loop has ended a post is refused.
    EXPECT_THROW(sip->PostTaskAsync([] {}), SipError);
  }
}

TEST_F(SipImplTest, AShutdownBeforeTheLoopStartsFailsTheStart) {
  auto sip = std::make_shared<SipImpl>(nullptr, waiter_);
  sip->Shutdown();
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::Shutdown: Terminating before event loop", norv::log::NOTICE));
  try {
    sip->Initialize();
    ADD_FAILURE() << "no error";
  } catch (const SipError& e) {
    EXPECT_STREQ("Initialization of VoIP failed.", e.what());
  }
  EXPECT_TRUE(log_.Contains(
      "norv::impl::SipImpl::DoIt: The state is 2 so I cannot start the event-loop. Will in stead die.",
      norv::log::WARN));
  EXPECT_FALSE(log_.Contains(kLoopStarted));
  EXPECT_EQ(SipImpl::DEAD, sip->GetState());
  ASSERT_TRUE(Released(waiter_));
}

TEST_F(SipImplTest, RepeatedCyclesLeaveNoThreadOrDescriptorBehind) {
  // One cycle first: the library's process-wide parts are made once. Its
  // event thread may still be leaving, so the count before is an upper bound.
  Stop(Start());
  const int threads = voiptest::FolderEntries("/proc/self/task");
  const int descriptors = voiptest::FolderEntries("/proc/self/fd");
  for (int i = 0; i < 100; ++i) {
    auto sip = Start();
    sip->PostTask([] {});
    Stop(sip);
  }
  // A detached event thread may still be leaving after it released the
  // waiter: wait until the count is back, bounded.
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (voiptest::FolderEntries("/proc/self/task") > threads && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  EXPECT_LE(voiptest::FolderEntries("/proc/self/task"), threads);
  EXPECT_EQ(descriptors, voiptest::FolderEntries("/proc/self/fd"));
}

// The event thread asks for a higher priority, which ordinary users may not
// have: it runs on at its own priority and says why, once.
TEST_F(SipImplTest, ARefusedPriorityIsADebugLineAndTheStackRuns) {
  // Without the capability to raise priorities, as an ordinary user: threads
  // take their creator's capabilities.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, caps), 0);
  const __user_cap_data_struct saved[2] = {caps[0], caps[1]};
  caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  ASSERT_EQ(syscall(SYS_capset, &header, caps), 0);
  auto sip = Start();
  __user_cap_data_struct restore[2] = {saved[0], saved[1]};
  syscall(SYS_capset, &header, restore);
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::DoIt: The thread priority stays as it is: Permission denied",
                            norv::log::DEBUG))
      << log_.Dump();
  EXPECT_EQ(SipImpl::RUNNING, sip->GetState());
  Stop(sip);
}

TEST(SipImplLogProxyTest, TextRules) {
  testsupport::LogCapture log;
  LogLibrary(2, "%s\n", "abc");
  LogLibrary(2, "");    // the line end of the message before: dropped
  LogLibrary(9, "\n");  // a second empty one in a row: logged
  LogLibrary(1, "%d%%", 5);
  EXPECT_EQ((std::vector<std::string>{"INFO SOFIA: abc", "TRACE4 SOFIA: ", "ERROR SOFIA: 5%"}),
            LibraryLines(log));

  // A level the log does not take is not even formatted, and does not count
  // as the last message.
  LogLibrary(2, "text");
  log.SetLevel(norv::log::ERROR);
  LogLibrary(9, "");
  log.SetLevel(norv::log::TRACE4);
  LogLibrary(2, "");
  EXPECT_EQ((std::vector<std::string>{"INFO SOFIA: text"}), LibraryLines(log));

  LogLibrary(
      9, "%s",
      "INVITE sip:room@example.org SIP/2.0\nProxy-Authorization: Digest username=\"u\", response=\"ab12\"\n");
  EXPECT_EQ((std::vector<std::string>{
                "TRACE4 SOFIA: INVITE sip:room@example.org SIP/2.0\nProxy-Authorization: Digest ***"}),
            LibraryLines(log));
  // The library's message log indents each line of a message.
  LogLibrary(9, "   %s\n", "X-norv-room-access-key: 4f2a-secret");
  LogLibrary(9, "   %s\n", "Authorization: Digest username=\"u\", response=\"ab12\"");
  EXPECT_EQ((std::vector<std::string>{"TRACE4 SOFIA:    X-norv-room-access-key: ***",
                                      "TRACE4 SOFIA:    Authorization: Digest ***"}),
            LibraryLines(log));

  const std::string longText(5000, 'x');
  LogLibrary(3, "%s", longText.c_str());
  const auto lines = LibraryLines(log);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("NOTICE SOFIA: " + std::string(4095, 'x'), lines[0]);
}

TEST(SipImplLogProxyTest, LevelMapping) {
  testsupport::LogCapture log;
  const int expected[] = {norv::log::DEBUG,  norv::log::ERROR, norv::log::INFO,   norv::log::NOTICE,
                          norv::log::DEBUG,  norv::log::DEBUG, norv::log::TRACE1, norv::log::TRACE1,
                          norv::log::TRACE4, norv::log::TRACE4};
  for (unsigned level = 0; level < 10; ++level) {
    LogLibrary(level, "level %u", level);
    EXPECT_EQ(expected[level], log.LevelOf("SOFIA: level " + std::to_string(level))) << level;
  }
}

TEST(SipImplNamesTest, Tables) {
  struct Row {
    std::string written;
    std::string expected;
  };
  const Row rows[] = {
      {Named(&SipImpl::NuaEventName, -1), "nua_i_none"},
      {Named(&SipImpl::NuaEventName, 31), "nua_r_invite"},
      {Named(&SipImpl::NuaEventName, 25), "nua_r_shutdown"},
      {Named(&SipImpl::NuaEventName, 54), "nua_i_register"},
      {Named(&SipImpl::NuaEventName, 55), "55"},
      {Named(&SipImpl::NuaEventName, 99), "99"},
      {Named(&SipImpl::SipMethodName, -1), "sip_method_invalid"},
      {Named(&SipImpl::SipMethodName, 4), "sip_method_bye"},
      {Named(&SipImpl::SipMethodName, 15), "15"},
      {Named(&SipImpl::NuaCallStateName, 8), "nua_callstate_ready"},
      {Named(&SipImpl::NuaCallStateName, -1), "-1"},
      {SipImpl::SdpModeName(3), "sendrecv"},
      {SipImpl::SdpModeName(0), "inactive"},
      {SipImpl::SdpModeName(7), "none"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.expected, row.written);
}

class SipImplHookTest : public ::testing::Test {
 protected:
  void TearDown() override {
    VoipEngineConfig::Instance().Set(&VoipEngineSettings::remote_reinvite_delay_ms_, 0);
  }
  testsupport::LogCapture log_;
};

TEST_F(SipImplHookTest, OnlyAnIncomingInviteIsHeldBack) {
  constexpr char kNap[] =
      "norv::impl::SipImpl::OnRequestCb: I will take a little INVITE nap. 30 ms to be exact.";
  VoipEngineConfig::Instance().Set(&VoipEngineSettings::remote_reinvite_delay_ms_, 30);
  for (const char* method : {"invite", "BYE", static_cast<const char*>(nullptr), ""})
    SipImpl::OnRequestCb(method);
  EXPECT_FALSE(log_.Contains(kNap));
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::OnRequestCb: Called with __NULL__", norv::log::TRACE2));

  const auto before = std::chrono::steady_clock::now();
  SipImpl::OnRequestCb("INVITE");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  EXPECT_TRUE(log_.Contains(kNap, norv::log::DEBUG));
  EXPECT_TRUE(
      log_.Contains("norv::impl::SipImpl::OnRequestCb: I woke up from my INVITE nap.", norv::log::TRACE1));

  VoipEngineConfig::Instance().Set(&VoipEngineSettings::remote_reinvite_delay_ms_, 0);
  log_.Clear();
  SipImpl::OnRequestCb("INVITE");
  EXPECT_FALSE(log_.Contains("INVITE nap"));
}

TEST_F(SipImplTest, ATransportHangUpRenegotiatesAnActiveCallWithoutAPendingInvite) {
  auto sip = Start();
  auto session =
      std::static_pointer_cast<SessionDouble>(sip->CreateSipSession("sip:room@example.org", false));
  struct Row {
    bool active;
    bool pending;
    int renegotiations;
  };
  for (const Row& row : {Row{false, false, 0}, Row{true, true, 0}, Row{true, false, 1}}) {
    session->active = row.active;
    session->invitePending = row.pending;
    session->renegotiations = 0;
    SipImpl::OnTportHupEvent(sip.get());
    EXPECT_EQ(row.renegotiations, session->renegotiations) << row.active << row.pending;
  }
  SipImpl::OnTportHupEvent(nullptr);
  EXPECT_EQ(
      4, log_.Count("norv::impl::SipImpl::OnTportHupEvent: Reieived HUP-event from Sofia SIP transport layer",
                    norv::log::DEBUG));
  session.reset();
  Stop(sip);
}

}  // namespace
