/*
 * Checks that a TaskSequencer runs its tasks one at a time and in order on a shared ThreadPool,
 * while different sequencers run side by side. Tasks are posted, or offered through RunHereOrPost,
 * which may run them on the calling thread; PostLast or destruction ends the sequence. Most
 * orderings are forced with gates and promises instead of sleeps, and CountingPool shows how often
 * a worker was really used. The last tests follow the ContextData that travels with each task.
 */
#include "utilities/TaskSequencer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/LogLevel.h"
#include "ThreadTestSupport.h"
#include "utilities/ThreadPool.h"

using namespace threadtest;
using namespace std::chrono_literals;

namespace {

bool AlwaysTrue() { return true; }

struct TaskSequencerTest : ::testing::Test {
  void Start(unsigned workers) { pool.Start(workers, 0, AlwaysTrue); }

  LogCapture log;
  ThreadMonitor monitor;
  // Declared last, so the pool is destroyed before the monitor it points to and the log.
  // Sequencers are locals of the tests and go before all of these.
  ThreadPool pool{{&monitor}};
};

TEST_F(TaskSequencerTest, TasksPostedFromOneThreadRunInOrderWithoutOverlap) {
  Start(7);
  TaskSequencer sequencer(pool);
  constexpr int kTasks = 10000;
  std::vector<int> order;  // deliberately unguarded: only one task may touch it at a time
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::promise<void> done;
  for (int i = 0; i < kTasks; ++i) {
    // i is captured by value because the loop has moved on by the time the task runs; the rest are
    // locals that outlive the wait below.
    sequencer.Post([&, i] {
      // exchange returns the previous value, so true means that another task is still between here
      // and the reset.
      if (inside.exchange(true)) ++overlaps;
      order.push_back(i);
      inside = false;
      if (i == kTasks - 1) done.set_value();
    });
  }
  // The last task sets the promise after its push, so order can be read here without a lock.
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
}

TEST_F(TaskSequencerTest, ATaskPostedByARunningTaskRunsOnlyAfterItReturns) {
  Start(3);
  TaskSequencer sequencer(pool);
  std::promise<void> secondStarted, secondDone;
  std::atomic<bool> firstReturned{false}, secondSawFirstReturned{false};
  sequencer.Post([&] {
    sequencer.Post([&] {
      secondStarted.set_value();
      // Read as soon as the second task runs; it is true only if the first had reached its last
      // statement.
      secondSawFirstReturned = firstReturned.load();
      secondDone.set_value();
    });
    // Free workers are waiting: a second task that does not wait for this
    // one would start now.
    EXPECT_EQ(secondStarted.get_future().wait_for(100ms), std::future_status::timeout);
    firstReturned = true;
  });
  ASSERT_EQ(secondDone.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(secondSawFirstReturned);
}

// Counts the commands the pool hands to its workers.
class CountingPool : public ThreadPool {
 public:
  using ThreadPool::ThreadPool;
  int GetCommand(std::unique_ptr<ICommand>& command, const ThreadMonitor::Time* timeout,
                 const std::atomic<unsigned>& stop) override {
    // A result of 0 means that a command was handed out; other results are passed on uncounted.
    const int result = ThreadPool::GetCommand(command, timeout, stop);
    if (result == 0) ++taken;
    return result;
  }
  std::atomic<int> taken{0};
};

TEST(TaskSequencerPoolTest, TasksPostedWhileTheQueueIsDrainedWakeNoFurtherWorker) {
  ThreadMonitor monitor;
  CountingPool pool{{&monitor}};
  pool.Start(4, 0, AlwaysTrue);
  TaskSequencer sequencer(pool);
  constexpr int kFollowers = 50;
  std::vector<int> order;
  std::promise<void> done;
  sequencer.Post([&] {
    // The first task writes -1, so the followers sit one place further on in order.
    order.push_back(-1);
    for (int i = 0; i < kFollowers; ++i) {
      sequencer.Post([&, i] {
        order.push_back(i);
        if (i == kFollowers - 1) done.set_value();
      });
    }
  });
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  pool.Stop();
  // All 51 tasks ran under a single command: the worker that ran the first went on with what it
  // had posted. A command for each post would give a higher count.
  EXPECT_EQ(pool.taken.load(), 1);
  ASSERT_EQ(order.size(), std::size_t(kFollowers + 1));
  for (int i = 0; i < kFollowers; ++i) EXPECT_EQ(order[std::size_t(i) + 1], i);
}

// A sequencer whose tasks keep posting their next holds its worker only for
// a bounded run of them: another sequencer's task, waiting in the pool for
// that worker, still gets its turn. The verdict counts steps, never time.
TEST_F(TaskSequencerTest, ASequencerWhoseTasksKeepPostingLeavesOtherSequencersTheirTurn) {
  // With a single worker, the other sequencer can run only if the busy one gives that worker up.
  Start(1);
  TaskSequencer busy(pool);
  TaskSequencer other(pool);
  // Ends the chain if the other task never gets its turn, so that the test fails instead of
  // running on.
  constexpr int kGiveUpAfter = 5000;
  std::atomic<int> steps{0};
  std::atomic<int> stepsWhenOtherRan{-1};
  std::vector<int> order;  // the busy sequencer's own steps, in the order they ran
  std::promise<void> ended;
  std::function<void()> step = [&] {
    const int n = ++steps;
    order.push_back(n);
    // Posted once, from the first step, so the other task waits in the pool while the chain goes
    // on.
    if (n == 1) other.Post([&] { stepsWhenOtherRan = steps.load(); });
    // -1 means the other task has not run yet. The step after it has run ends the chain, and so
    // does the limit.
    if (stepsWhenOtherRan >= 0 || n >= kGiveUpAfter) {
      ended.set_value();
      return;
    }
    busy.Post(step);
  };
  busy.Post(step);
  ASSERT_EQ(ended.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(stepsWhenOtherRan.load(), 0) << "the other sequencer's task never ran";
  // The bound on how many steps may pass before the worker is given up.
  EXPECT_LE(stepsWhenOtherRan.load(), 200);
  EXPECT_LT(steps.load(), kGiveUpAfter);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(steps.load()));
  // Giving up the worker must not disturb the order: step n is at index n - 1.
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<int>(i) + 1);
  // The promise is set from inside a step, so the pool is stopped before the locals that the tasks
  // refer to are destroyed.
  pool.Stop();
}

// RunHereOrPost: an idle sequencer runs the task on the caller's thread;
// what is posted meanwhile follows it in order, here or on one worker.
// A sequencer on a pool that counts what it hands out, offered tasks by
// the test's thread.
struct OfferedSequencer : ::testing::Test {
  void Start(unsigned workers) { pool.Start(workers, 0, AlwaysTrue); }
  ThreadMonitor monitor;
  CountingPool pool{{&monitor}};
  // Declared after the pool it uses, so it is destroyed first.
  TaskSequencer sequencer{pool};
  const std::thread::id caller = std::this_thread::get_id();
};

TEST_F(OfferedSequencer, AnIdleSequencerRunsTheTaskAndWhatItPostsOnTheCallersThread) {
  Start(2);
  std::vector<std::pair<int, bool>> ran;  // (task, on the caller's thread)
  // With true, the calling thread also runs what the task posts. All four entries are therefore in
  // the list when the call returns, and the next check needs no wait.
  sequencer.RunHereOrPost(std::make_shared<Task>([&] {
                            ran.emplace_back(0, std::this_thread::get_id() == caller);
                            for (int i = 1; i <= 3; ++i) {
                              sequencer.Post([&, i] { ran.emplace_back(i, std::this_thread::get_id() == caller); });
                            }
                          }),
                          true);
  EXPECT_EQ(ran, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}, {3, true}}));
  pool.Stop();
  EXPECT_EQ(pool.taken.load(), 0) << "no worker was handed anything";
}

TEST_F(OfferedSequencer, WithoutDrainingHereThePostsOfTheTaskRunOnAWorkerAheadOfLaterPosts) {
  Start(3);
  // Needed because notes come from both the calling thread and the workers.
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(name + (std::this_thread::get_id() == caller ? "@caller" : "@worker"));
  };
  std::promise<void> done;
  // With false, the calling thread runs only this one task and leaves the rest of the queue to a
  // worker.
  sequencer.RunHereOrPost(std::make_shared<Task>([&] {
                            note("first");
                            sequencer.Post([&] { note("inner 1"); });
                            sequencer.Post([&] { note("inner 2"); });
                          }),
                          false);
  // Posted after the call has returned, yet it must queue behind the two inner tasks even if no
  // worker has reached them.
  sequencer.Post([&] {
    note("later");
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  pool.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"first@caller", "inner 1@worker", "inner 2@worker", "later@worker"}));
}

TEST_F(TaskSequencerTest, ABusySequencerQueuesTheTaskBehindTheRunningOne) {
  Start(2);
  TaskSequencer sequencer(pool);
  Gate running, release;
  std::promise<std::thread::id> ranOn;
  std::atomic<bool> firstReturned{false};
  std::atomic<bool> sawFirstReturned{false};
  sequencer.Post([&] {
    running.Open();
    release.Wait();
    firstReturned = true;
  });
  // Makes sure the first task is running, and so the sequencer is busy, before the next one is
  // offered.
  ASSERT_TRUE(running.Wait());
  sequencer.RunHereOrPost(std::make_shared<Task>([&] {
                            sawFirstReturned = firstReturned.load();
                            ranOn.set_value(std::this_thread::get_id());
                          }),
                          true);
  release.Open();
  auto thread = ranOn.get_future();
  ASSERT_EQ(thread.wait_for(kPatience), std::future_status::ready);
  // Even with true, a task offered to a busy sequencer runs on a worker and not on the thread that
  // offered it.
  EXPECT_NE(thread.get(), std::this_thread::get_id());
  EXPECT_TRUE(sawFirstReturned);
}

TEST_F(TaskSequencerTest, OfferedFromOneOfItsOwnTasksTheTaskWaitsItsTurn) {
  Start(2);
  TaskSequencer sequencer(pool);
  std::vector<std::string> ran;
  std::promise<void> done;
  sequencer.Post([&] {
    sequencer.RunHereOrPost(std::make_shared<Task>([&] {
                              ran.push_back("offered");
                              done.set_value();
                            }),
                            true);
    // Comes after the offer on purpose: if the offered task ran at once, nested in this one,
    // "offered" would be first in the list.
    ran.push_back("outer");
  });
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "offered"}));
}

TEST_F(TaskSequencerTest, RunningHereLeavesTheCallersContextAsItWas) {
  Start(1);
  TaskSequencer sequencer(pool);
  ContextData mine;
  mine.fields[0] = "caller";
  ContextData::Install(mine);
  ContextData inner;
  inner.fields[0] = "task";
  std::string seen;
  std::shared_ptr<Task> task;
  {
    ContextData::Install(inner);
    // The task is created while inner is installed and run after mine is back, so seeing "task"
    // shows that it keeps the context from its creation.
    task = std::make_shared<Task>([&] { seen = ContextData::Current().fields[0]; });
    ContextData::Install(mine);
  }
  sequencer.RunHereOrPost(std::move(task), true);
  EXPECT_EQ(seen, "task");
  EXPECT_EQ(ContextData::Current(), mine);
  // The context belongs to the thread, which outlives this test, so it is emptied again.
  ContextData::Install(ContextData());
}

TEST_F(TaskSequencerTest, AClosedSequencerRunsNothingHere) {
  Start(1);
  TaskSequencer sequencer(pool);
  // An empty last task is enough to close the sequencer.
  sequencer.PostLast(std::make_shared<Task>([] {}));
  bool ran = false;
  sequencer.RunHereOrPost(std::make_shared<Task>([&] { ran = true; }), true);
  // Stopped before the check, so that a task wrongly queued for a worker would show up too.
  pool.Stop();
  EXPECT_FALSE(ran);
}

TEST_F(TaskSequencerTest, TasksOfDifferentSequencersRunInParallel) {
  Start(2);
  TaskSequencer first(pool), second(pool);
  Gate secondRan;
  std::promise<bool> firstSawSecond;
  // Holds one worker until the other sequencer's task has run, which is possible only if the two
  // run in parallel.
  first.Post([&] { firstSawSecond.set_value(secondRan.Wait()); });
  second.Post([&] { secondRan.Open(); });
  auto result = firstSawSecond.get_future();
  ASSERT_EQ(result.wait_for(kPatience * 2), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(TaskSequencerTest, AfterPostLastTheLastTaskRunsAndLaterPostsNever) {
  Start(0);  // commands wait in the pool until Stop runs them
  TaskSequencer sequencer(pool);
  std::vector<std::string> ran;
  sequencer.Post([&] { ran.push_back("before"); });
  sequencer.PostLast(std::make_shared<Task>([&] { ran.push_back("last"); }));
  auto late = std::make_shared<Task>([&] { ran.push_back("late"); });
  std::weak_ptr<Task> lateRef = late;
  // Moved in, so the test keeps only the weak reference and can see that the dropped task is
  // released before the pool is stopped.
  sequencer.PostTask(std::move(late));
  sequencer.Post([&] { ran.push_back("late handler"); });
  EXPECT_TRUE(lateRef.expired()) << "a dropped task is released at once";
  pool.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "last"}));
  EXPECT_TRUE(log.Records().empty()) << "dropping is silent";
}

// Closed while a task runs here: the last task's command finds the sequencer
// busy and leaves the queue to the caller's thread, whose hand-on must then
// still reach a worker.
TEST_F(TaskSequencerTest, ClosedWhileATaskRunsHereTheTasksPostedBeforeStillRun) {
  Start(1);
  TaskSequencer sequencer(pool);
  Gate running, release, lastCommandDone, lastRan;
  std::vector<std::string> ran;
  std::thread caller([&] {
    sequencer.RunHereOrPost(std::make_shared<Task>([&] {
                              running.Open();
                              release.Wait();
                              ran.push_back("here");
                            }),
                            false);
  });
  // From here the sequencer is busy on the caller thread, and the posts below can only queue.
  ASSERT_TRUE(running.Wait());
  sequencer.Post([&] { ran.push_back("queued"); });
  sequencer.PostLast(std::make_shared<Task>([&] {
    ran.push_back("last");
    lastRan.Open();
  }));
  // One worker takes commands in order: this one runs after the last task's.
  pool.Post(std::make_unique<FunctionCommand>([&] { lastCommandDone.Open(); }));
  // Once this opens, the single worker is done with the last task's command, and nothing has run
  // because the first task is still held.
  ASSERT_TRUE(lastCommandDone.Wait());
  // Now the caller thread finishes its task and, offered with false, must hand both queued tasks
  // to a worker.
  release.Open();
  caller.join();
  ASSERT_TRUE(lastRan.Wait());
  EXPECT_EQ(ran, (std::vector<std::string>{"here", "queued", "last"}));
}

TEST_F(TaskSequencerTest, DestroyingTheSequencerWithCommandsInThePoolRunsNoneOfItsTasks) {
  Start(0);
  std::atomic<int> ran{0};
  std::vector<std::weak_ptr<Task>> tasks;
  {
    TaskSequencer sequencer(pool);
    for (int i = 0; i < 3; ++i) {
      auto task = std::make_shared<Task>([&] { ++ran; });
      // Only weak references are kept, so that the sequencer alone decides how long the tasks
      // live.
      tasks.push_back(task);
      sequencer.PostTask(std::move(task));
    }
  }
  pool.Stop();  // hands the orphaned commands out
  EXPECT_EQ(ran.load(), 0);
  for (const auto& task : tasks) EXPECT_TRUE(task.expired());
}

TEST_F(TaskSequencerTest, DestroyingTheSequencerWhileATaskRunsStartsNoFurtherTask) {
  Start(2);
  Gate running, release;
  std::atomic<int> ran{0};
  // Held by pointer so that it can be destroyed at a chosen moment, in the middle of a task.
  auto sequencer = std::make_unique<TaskSequencer>(pool);
  sequencer->Post([&] {
    ++ran;
    running.Open();
    release.Wait();
  });
  for (int i = 0; i < 3; ++i) sequencer->Post([&] { ++ran; });
  ASSERT_TRUE(running.Wait());
  // The first task is still held at release while the other three are queued; those three must be
  // dropped, which leaves the count at 1.
  sequencer.reset();
  release.Open();
  pool.Stop();
  EXPECT_EQ(ran.load(), 1);
}

// Destruction racing with busy workers: the sanitizers judge this one.
TEST_F(TaskSequencerTest, DestroyingSequencersUnderLoadIsSafe) {
  Start(7);
  std::atomic<int> ran{0};
  for (int round = 0; round < 50; ++round) {
    TaskSequencer sequencer(pool);
    // Captures only ran, which outlives the sequencer; the sequencer itself goes at the end of
    // each round, whether or not its tasks have run.
    for (int i = 0; i < 20; ++i) sequencer.Post([&ran] { ++ran; });
  }
  pool.Stop();
  // Only an upper limit of 1000 can be checked, as the number of tasks dropped in each round
  // depends on timing.
  EXPECT_LE(ran.load(), 50 * 20);
}

TEST_F(TaskSequencerTest, ATaskThatThrowsIsLoggedAndTheNextStillRuns) {
  Start(1);
  TaskSequencer sequencer(pool);
  std::promise<void> next;
  sequencer.Post([] { throw std::runtime_error("broken task"); });
  sequencer.Post([&] { next.set_value(); });
  ASSERT_EQ(next.get_future().wait_for(kPatience), std::future_status::ready);
  // The second task starts only after the first has been dealt with, so the error is already in
  // the log here.
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("broken task"), std::string::npos) << errors[0];
}

TEST_F(TaskSequencerTest, ATaskRunsWithThePostingThreadsContextAsItWasAtPosting) {
  Start(1);
  TaskSequencer sequencer(pool);
  ContextData posted;
  posted.fields[0] = "meeting";
  posted.fields[5] = "user";
  posted.values["k"] = "v";
  ContextData::Install(posted);
  std::promise<ContextData> seen;
  sequencer.Post([&] { seen.set_value(ContextData::Current()); });
  // Changes the posting thread's context after the post. The task must still see "meeting", which
  // shows that the context is copied when posting.
  ContextData::Current().fields[0] = "changed after posting";
  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), posted);
}

TEST(ContextDataTest, EachThreadStartsEmptyAndInstallCopies) {
  ContextData mine;
  mine.fields[1] = "x";
  mine.values["a"] = "b";
  ContextData::Install(mine);
  mine.fields[1] = "changed";
  EXPECT_EQ(ContextData::Current().fields[1], "x");
  // Source and target are the same object here, which must not lose the content.
  ContextData::Install(ContextData::Current());  // installing the current one keeps it
  EXPECT_EQ(ContextData::Current().values.at("a"), "b");
  // launch::async forces a new thread, and get waits until its check is done.
  std::async(std::launch::async, [] { EXPECT_EQ(ContextData::Current(), ContextData{}); }).get();
}

}  // namespace
