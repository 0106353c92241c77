/*
 * Exercises the process-wide manager that builds voice engines on its own task thread. A creation
 * request waits until the counted engines, stacks, media objects and sessions are gone; each
 * release during the wait queues another attempt, and the result comes back through a callback or,
 * in the blocking form, as a return value. The fixture puts a fake engine behind the manager, and
 * a task posted as a marker serves as the barrier between the test and the task thread. The
 * manager outlives each fixture, so a test has to give back the engines and counts it took before
 * the next one starts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log/Exception.h"
#include "support/ChildExit.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/IdleVoip.h"
#include "support/ResourceLimits.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineMgr.h"

namespace {

using norv::SsVoip;
using norv::impl::VoipEngineMgr;
using testsupport::kHangLimit;
using MgrError = norv::ExceptionBase<VoipEngineMgr>;
using PendingError = norv::ExceptionBase<VoipEngineMgr::AlreadyPending>;

VoipEngineMgr& Mgr() { return VoipEngineMgr::Instance(); }

// Counts itself as a live engine, as the real one does.
class FakeEngine : public testsupport::IdleVoip {
 public:
  // The destructor has to take back exactly this count: its DecObject both lifts the block on the
  // next creation and queues the attempt that a waiting request depends on. Without the pair a
  // second engine could be built beside a living one.
  FakeEngine() { Mgr().IncObject(Mgr().num_engines_); }
  ~FakeEngine() override { Mgr().DecObject(Mgr().num_engines_); }
};

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Every task posted before has run once this returns.
void Drain() {
  std::promise<void> ran;
  auto done = ran.get_future();
  // The marker goes to the end of the same queue, so its answer means the earlier tasks have
  // finished, not merely started. Called from the task thread this would wait for a task that only
  // the waiting thread can run.
  Mgr().PostTask([&ran] { ran.set_value(); });
  ASSERT_TRUE(Ready(done, kHangLimit));
}

// Without memory for the task thread (lowered in a child process of the
// test's own) the first Instance fails; the manager is not made, so the next
// one, with memory back, makes it and runs its tasks.
TEST(VoipEngineMgrStartTest, NoThreadForTheTasksFailsThatInstanceOnlyAndTheNextOneServes) {
  // The threadsafe style starts the test binary afresh for the child, so no earlier test has
  // already made the manager there, and the lowered limit never touches the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto fail = [](const std::string& why) {
          std::fprintf(stderr, "%s\n", why.c_str());
          testsupport::ChildExit(1);
        };
        bool threw = false;
        {
          testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
          try {
            Mgr();
          } catch (const std::system_error&) {
            threw = true;
          }
        }
        if (!threw) fail("made without a task thread");
        try {
          std::promise<void> ran;
          auto done = ran.get_future();
          Mgr().PostTask([&ran] { ran.set_value(); });
          if (!Ready(done, kHangLimit)) fail("the task did not run");
        } catch (const std::exception& e) {
          fail(std::string("not made with memory back: ") + e.what());
        }
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

constexpr char kWaiting[] =
    "norv::impl::VoipEngineMgr::CreateVoipEngine: Waiting for VoiceEngine to be instatiated";

class VoipEngineMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda runs on the task thread and writes to the fixture, so it must be taken out again
    // before the fixture is destroyed.
    Mgr().SetEngineMaker([this] {
      maker_thread_ = std::this_thread::get_id();
      ++made_;
      return std::make_shared<FakeEngine>();
    });
  }
  void TearDown() override {
    // The barrier comes first: a creation task may still be running or holding the last reference
    // to an engine, and the counts below are final only after it has ended.
    Drain();
    Mgr().SetEngineMaker(nullptr);
    for (const VoipEngineMgr::Counter* counter : {&Mgr().num_rtp_, &Mgr().num_sip_, &Mgr().num_rtp_sessions_,
                                                  &Mgr().num_sip_sessions_, &Mgr().num_engines_}) {
      EXPECT_EQ(0, Mgr().Count(*counter));
    }
  }

  testsupport::LogCapture log_;
  std::atomic<int> made_{0};
  // Written on the task thread without a lock; a test may read it only after the creation has
  // answered, as that answer orders the write before the read.
  std::thread::id maker_thread_;
};

TEST_F(VoipEngineMgrTest, CreatesAtOnceOnTheTaskThreadWhenNothingLives) {
  std::shared_ptr<SsVoip> engine = VoipEngineMgr::CreateVoipEngineAsync();
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(1, made_);
  EXPECT_NE(std::this_thread::get_id(), maker_thread_);
  EXPECT_EQ(engine, Mgr().GetCurrentVoipEngine());
  EXPECT_EQ(1, Mgr().Count(Mgr().num_engines_));
  for (const auto& [level, text] : std::vector<std::pair<int, std::string>>{
           {norv::log::TRACE1,
            "norv::impl::VoipEngineMgr::CreateVoipEngine: Preparing to create the VoipEngine"},
           {norv::log::DEBUG,
            "norv::impl::VoipEngineMgr::CreateVoipEngine: Schenduling creation of new voip engine"},
           {norv::log::TRACE1, kWaiting},
           {norv::log::DEBUG,
            "norv::impl::VoipEngineMgr::CreatePendingInstance: Creating new VoipEngine instance"},
           {norv::log::TRACE1, "norv::impl::VoipEngineMgr::CreateVoipEngine: Done waiting for VoipEngine"}}) {
    const auto texts = log_.Texts(level);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), text)) << text;
  }

  engine.reset();
  // The task thread may hold the last reference until its creation task ends.
  Drain();
  // Zero here shows that the manager keeps no owning reference to the current engine: once the
  // caller and the creation task let go, it is destroyed and can no longer be handed out.
  EXPECT_EQ(0, Mgr().Count(Mgr().num_engines_));
  try {
    Mgr().GetCurrentVoipEngine();
    ADD_FAILURE() << "a destroyed engine was handed out";
  } catch (const PendingError& e) {
    EXPECT_STREQ("No VoipEngine instance", e.what());
  }
}

TEST_F(VoipEngineMgrTest, BlocksWhileAnyCountedObjectLivesAndBuildsRightAfterTheLastGoes) {
  struct Row {
    const char* name;
    std::vector<VoipEngineMgr::Counter*> live;
  };
  // Each entry is one IncObject and one DecObject. The last row names num_rtp_sessions_ twice, so
  // that counter reaches 2 and needs two releases, four releases for the row in all.
  const std::vector<Row> rows = {
      {"an old engine", {&Mgr().num_engines_}},
      {"a SIP stack", {&Mgr().num_sip_}},
      {"a SIP session", {&Mgr().num_sip_sessions_}},
      {"a media engine", {&Mgr().num_rtp_}},
      {"a media session", {&Mgr().num_rtp_sessions_}},
      {"several, released one by one",
       {&Mgr().num_engines_, &Mgr().num_rtp_sessions_, &Mgr().num_sip_, &Mgr().num_rtp_sessions_}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    made_ = 0;
    log_.Clear();
    for (VoipEngineMgr::Counter* counter : row.live) Mgr().IncObject(*counter);
    auto created = std::async(std::launch::async, [] { return VoipEngineMgr::CreateVoipEngineAsync(); });
    // The request has to be pending before the first release, or the counts could be gone before
    // it is made and nothing would have blocked it.
    ASSERT_TRUE(log_.WaitFor(kWaiting));
    for (size_t i = 0; i < row.live.size(); ++i) {
      // Every attempt queued so far has run and found a live object.
      Drain();
      // Checked before each release, so on the last round exactly one object is still counted:
      // with four entries the attempts after three releases have also run and built nothing.
      EXPECT_EQ(0, made_);
      EXPECT_FALSE(Ready(created));
      Mgr().DecObject(*row.live[i]);
    }
    ASSERT_TRUE(Ready(created, kHangLimit));
    std::shared_ptr<SsVoip> engine = created.get();
    EXPECT_NE(nullptr, engine);
    EXPECT_EQ(1, made_);
    // Each release during the wait queues one attempt, even while others still live, so the
    // four-entry row logs four lines and the single rows one each.
    EXPECT_EQ(static_cast<int>(row.live.size()),
              log_.Count("norv::impl::VoipEngineMgr::DecObject: Schenduling creation of bnew voip engine",
                         norv::log::DEBUG));
    engine.reset();
    Drain();
  }
}

TEST_F(VoipEngineMgrTest, ASecondRequestWhilePendingIsRefusedAndTheFirstGoesOn) {
  Mgr().IncObject(Mgr().num_sip_);
  std::promise<std::shared_ptr<SsVoip>> first;
  auto firstEngine = first.get_future();
  Mgr().CreateVoipEngine([&first](const std::shared_ptr<SsVoip>& engine) { first.set_value(engine); });

  try {
    Mgr().CreateVoipEngine(
        [](const std::shared_ptr<SsVoip>&) { ADD_FAILURE() << "the refused request ran"; });
    ADD_FAILURE() << "no error";
  } catch (const PendingError& e) {
    EXPECT_STREQ("Instance creation already pending", e.what());
  }
  // The blocking form passes the refusal on unchanged.
  EXPECT_THROW(VoipEngineMgr::CreateVoipEngineAsync(), PendingError);
  EXPECT_EQ(
      2, log_.Count("norv::impl::VoipEngineMgr::CreateVoipEngine: A VoipEngibe instance creation is already "
                    "queued up!",
                    norv::log::ERROR));
  EXPECT_TRUE(log_.Contains("Throwing up at norv::impl::VoipEngineMgr::CreateVoipEngine in file \"",
                            norv::log::TRACE1));
  EXPECT_TRUE(log_.Contains(": Instance creation already pending", norv::log::TRACE1));

  Mgr().DecObject(Mgr().num_sip_);
  ASSERT_TRUE(Ready(firstEngine, kHangLimit));
  EXPECT_NE(nullptr, firstEngine.get());
  EXPECT_EQ(1, made_);
}

TEST_F(VoipEngineMgrTest, ARequestMadeOnceThePendingOneWasTakenIsAccepted) {
  std::promise<std::shared_ptr<SsVoip>> second;
  auto secondEngine = second.get_future();
  std::atomic<bool> refused{false};
  Mgr().SetEngineMaker([&] {
    ++made_;
    // Only the first build asks again; without this condition each build would leave a further
    // request behind. The callback form is used because the blocking one would wait on the very
    // thread that has to answer it.
    if (made_ == 1) {
      // On the task thread, while the first creation is being built.
      try {
        Mgr().CreateVoipEngine(
            [&second](const std::shared_ptr<SsVoip>& engine) { second.set_value(engine); });
      } catch (const PendingError&) {
        refused = true;
      }
    }
    return std::make_shared<FakeEngine>();
  });
  std::shared_ptr<SsVoip> firstEngine = VoipEngineMgr::CreateVoipEngineAsync();
  // The manager gives up its pending slot before it calls the maker, so a request from inside the
  // build finds it free.
  EXPECT_FALSE(refused);
  Drain();
  // The first engine still lives, so the second waits for it.
  EXPECT_FALSE(Ready(secondEngine));
  firstEngine.reset();
  ASSERT_TRUE(Ready(secondEngine, kHangLimit));
  std::shared_ptr<SsVoip> engine = secondEngine.get();
  EXPECT_NE(nullptr, engine);
  EXPECT_EQ(engine, Mgr().GetCurrentVoipEngine());
  EXPECT_EQ(2, made_);
}

TEST_F(VoipEngineMgrTest, AFailingConstructorFailsTheCreatorAndLeavesNoCurrentEngine) {
  struct Row {
    const char* name;
    std::function<std::shared_ptr<SsVoip>()> maker;
    std::string logged;
  };
  // The three makers fail differently, yet the creator gets the same MgrError; what was thrown
  // shows only in the log. An empty logged text skips the log check for the null engine.
  const std::vector<Row> rows = {
      {"a standard exception", []() -> std::shared_ptr<SsVoip> { throw std::runtime_error("no sound card"); },
       "norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from VoipEngine instatiation: no "
       "sound "
       "card"},
      {"anything else", []() -> std::shared_ptr<SsVoip> { throw 42; },
       "norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from VoipEngine instatiation: "
       "unknown "
       "exception"},
      {"no engine at all", []() -> std::shared_ptr<SsVoip> { return nullptr; }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    Mgr().SetEngineMaker(row.maker);
    // On its own thread: a creator that is never answered must fail the
    // test, not hang it.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto answered = outcome->get_future();
    std::thread([outcome] {
      try {
        VoipEngineMgr::CreateVoipEngineAsync();
        outcome->set_value("no error");
      } catch (const MgrError& e) {
        outcome->set_value(e.what());
      } catch (...) {
        outcome->set_value("another error");
      }
    }).detach();
    ASSERT_TRUE(Ready(answered, kHangLimit));
    EXPECT_EQ("Failed to instatiate VoipEngine", answered.get());
    if (!row.logged.empty()) {
      const auto errors = log_.Texts(norv::log::ERROR);
      EXPECT_EQ(std::vector<std::string>{row.logged}, errors);
    }
    EXPECT_TRUE(log_.Contains(": Failed to instatiate VoipEngine", norv::log::TRACE1));
    try {
      Mgr().GetCurrentVoipEngine();
      ADD_FAILURE() << "an engine after a failed creation";
    } catch (const PendingError& e) {
      EXPECT_STREQ("No VoipEngine instance", e.what());
    }
  }
}

TEST_F(VoipEngineMgrTest, TheCurrentEngineIsReadWhileCreationsReplaceIt) {
  // Readers on another thread while the task thread sets the current engine
  // (the race shows under TSan).
  std::atomic<bool> stop{false};
  std::thread reader([&stop] {
    while (!stop) {
      try {
        // The returned pointer can briefly be the last reference, so an engine may be destroyed on
        // this thread; its DecObject then releases the creation that is waiting for it. Between
        // engines the call throws, which is expected here.
        Mgr().GetCurrentVoipEngine();
      } catch (const PendingError&) {
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<SsVoip> engine = VoipEngineMgr::CreateVoipEngineAsync();
    // Without this the next round would block forever, since its creation waits for the engine
    // held here.
    engine.reset();
    Drain();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(20, made_);
}

TEST_F(VoipEngineMgrTest, AThrowingCompletionIsLoggedAndTheThreadRunsOn) {
  Mgr().CreateVoipEngine([](const std::shared_ptr<SsVoip>&) { throw std::runtime_error("controller gone"); });
  Drain();
  EXPECT_TRUE(
      log_.Contains("norv::impl::VoipEngineMgr::CreatePendingInstance: Caught exception from callback: "
                    "controller gone",
                    norv::log::ERROR));
  // The engine nobody took is gone again; a new request is served.
  EXPECT_NE(nullptr, VoipEngineMgr::CreateVoipEngineAsync());
}

TEST_F(VoipEngineMgrTest, PostTaskRunsLaterOnTheTaskThreadAndNeverInsideTheCall) {
  std::vector<std::string> order;  // touched by the task thread only
  std::promise<std::thread::id> innerRan;
  auto inner = innerRan.get_future();
  Mgr().PostTask([&] {
    order.push_back("outer begins");
    // Run inline, the order would be begins, inner, ends; the expected begins, ends, inner proves
    // that even a post from the task thread itself goes to the queue.
    Mgr().PostTask([&] {
      order.push_back("inner");
      innerRan.set_value(std::this_thread::get_id());
    });
    order.push_back("outer ends");
  });
  ASSERT_TRUE(Ready(inner, kHangLimit));
  EXPECT_NE(std::this_thread::get_id(), inner.get());
  EXPECT_EQ((std::vector<std::string>{"outer begins", "outer ends", "inner"}), order);
}

TEST_F(VoipEngineMgrTest, ThrowingTasksAreLoggedAndLaterTasksRun) {
  Mgr().PostTask([] { throw std::runtime_error("task failed"); });
  Mgr().PostTask([] { throw 7; });
  Mgr().PostToTimer([] { throw std::runtime_error("timer failed"); }, 0);
  Mgr().PostToTimer([] { throw 8; }, 0);
  std::promise<void> later;
  auto laterRan = later.get_future();
  Mgr().PostToTimer([&later] { later.set_value(); }, 1);
  ASSERT_TRUE(Ready(laterRan, kHangLimit));
  // The promise is set inside the timer task, before the manager writes its closing line, so the
  // barrier is needed for the count of that line to be settled.
  Drain();
  const auto errors = log_.Texts(norv::log::ERROR);
  for (const char* line :
       {"norv::impl::VoipEngineMgr::PostTask: Caught exception from task: task failed",
        "norv::impl::VoipEngineMgr::PostTask: *** Caught UNKNOWN exception from task",
        "norv::impl::VoipEngineMgr::OnPostToTimer: Caucht exception from timer task: timer failed",
        "norv::impl::VoipEngineMgr::OnPostToTimer: *** Caucht UNKNOWN exception from timer task"}) {
    EXPECT_EQ(1, std::count(errors.begin(), errors.end(), line)) << line;
  }
  // Three timer tasks start, but only the one that returns reaches the closing line; the two that
  // throw skip it.
  EXPECT_EQ(3,
            log_.Count("norv::impl::VoipEngineMgr::OnPostToTimer: Executing timer task", norv::log::TRACE1));
  EXPECT_EQ(
      1, log_.Count("norv::impl::VoipEngineMgr::OnPostToTimer: Done excuting timer task", norv::log::TRACE1));
}

TEST_F(VoipEngineMgrTest, PostToTimerRunsOnTheTaskThreadOnceTheDelayHasPassed) {
  constexpr auto kDelay = std::chrono::milliseconds(40);
  // Taken before the post, so the measured span can't come out shorter than the delay by the cost
  // of the call. There is no upper bound, as a busy machine may run the task late.
  const auto posted = std::chrono::steady_clock::now();
  std::promise<std::pair<std::chrono::steady_clock::time_point, std::thread::id>> ran;
  auto done = ran.get_future();
  Mgr().PostToTimer(
      [&ran] {
        ran.set_value({std::chrono::steady_clock::now(), std::this_thread::get_id()});
      },
      static_cast<uint32_t>(kDelay.count()));
  ASSERT_TRUE(Ready(done, kHangLimit));
  const auto [at, thread] = done.get();
  EXPECT_GE(at - posted, kDelay);
  EXPECT_NE(std::this_thread::get_id(), thread);
}

}  // namespace
