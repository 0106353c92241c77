// The operation guard: closing refuses new operations and waits for other
// threads only, never for the closer's own nested operations; and the
// reference count destroys its object exactly once.

#include "conference/CvlOperationGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "conference/CvlReferenceCount.h"
#include "kit/KitAllocatorFixture.h"
#include "kit/KitWait.h"
#include "support/BoundedWait.h"

namespace {

// Each test starts with an open guard built with false as its second argument; ManyThreadsNesting
// builds its own in place of it to try both values.
class CvlOperationGuardTest : public KitAllocatorTest {
 protected:
  void SetUp() override { ASSERT_NE(CvlOperationGuardConstruct(&guard_, false, alloc_), nullptr); }
  // The guard was built on alloc_, so it is destructed before the base class's TearDown runs.
  void TearDown() override {
    CvlOperationGuardDestruct(&guard_);
    KitAllocatorTest::TearDown();
  }

  // Waits until the guard is in state; false only when it never gets there.
  bool WaitForState(CvlOperationGuardState state) {
    return KitWaitUntil([&] { return CvlOperationGuardGetState(&guard_) == state; });
  }

  CvlOperationGuard guard_;
};

TEST_F(CvlOperationGuardTest, ACloseWithNothingInsideClosesAtOnceForGood) {
  // One finished operation comes first, so the close meets a guard that was used but holds nobody.
  ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
  CvlOperationGuardLeave(&guard_);
  EXPECT_TRUE(testsupport::FinishesInTime([&] { EXPECT_TRUE(CvlOperationGuardClose(&guard_)); }));
  EXPECT_EQ(CvlOperationGuardGetState(&guard_), CVLOPERATIONGUARD_CLOSED);
  // The closing thread is refused now, and so is a fresh thread below that the guard has not met
  // before. A second close answers false.
  EXPECT_FALSE(CvlOperationGuardEnter(&guard_));
  EXPECT_FALSE(CvlOperationGuardClose(&guard_));
  std::thread other([&] { EXPECT_FALSE(CvlOperationGuardEnter(&guard_)); });
  other.join();
}

TEST_F(CvlOperationGuardTest, AThreadInsideClosesAndWaitsOnlyForTheOtherThreads) {
  // The two promises fix the order: B is inside before A starts, and stays inside until the main
  // thread has seen the guard closing. Without the first, A could close before B got in, and B's
  // enter would be refused.
  std::promise<void> bInside, bMayLeave;
  std::thread b([&] {
    ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
    bInside.set_value();
    bMayLeave.get_future().wait();
    CvlOperationGuardLeave(&guard_);
  });
  bInside.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread a([&] {
    ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
    // A's second enter is nested. The count below is 2, for B and A, though three enters
    // succeeded: it counts threads, not operations.
    ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
    EXPECT_EQ(CvlOperationGuardGetThreadCount(&guard_), 2u);
    // Both of A's leaves come after this call, so a close that waited for its own thread's
    // operations would never return.
    EXPECT_TRUE(CvlOperationGuardClose(&guard_));
    closed = true;
    CvlOperationGuardLeave(&guard_);
    CvlOperationGuardLeave(&guard_);
    EXPECT_EQ(CvlOperationGuardGetThreadCount(&guard_), 0u);
  });
  // The state stays at closing until B leaves, and B waits for bMayLeave, so the checks up to
  // set_value cannot race with the end of the close.
  ASSERT_TRUE(WaitForState(CVLOPERATIONGUARD_CLOSING));
  // B is still inside: the close waits, and nobody new gets in.
  EXPECT_FALSE(closed);
  EXPECT_FALSE(CvlOperationGuardEnter(&guard_));
  EXPECT_FALSE(CvlOperationGuardClose(&guard_));
  bMayLeave.set_value();
  b.join();
  a.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(CvlOperationGuardGetState(&guard_), CVLOPERATIONGUARD_CLOSED);
}

TEST_F(CvlOperationGuardTest, ALeaveWithoutAnEnterDoesNotMakeACloseWait) {
  // One unmatched leave comes from a thread that never entered, one from the main thread ahead of
  // its enter. Neither may cancel that enter, or the close below would not wait.
  std::thread stray([&] { CvlOperationGuardLeave(&guard_); });
  stray.join();
  CvlOperationGuardLeave(&guard_);
  ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
  std::thread other([&] {
    // Another thread's close waits for this thread's one operation only.
    EXPECT_TRUE(CvlOperationGuardClose(&guard_));
  });
  ASSERT_TRUE(WaitForState(CVLOPERATIONGUARD_CLOSING));
  CvlOperationGuardLeave(&guard_);
  EXPECT_TRUE(testsupport::FinishesInTime([&] { other.join(); }));
}

TEST_F(CvlOperationGuardTest, ManyThreadsNestingWhileOneClosesAllEndOutside) {
  for (bool forget : {false, true}) {
    // SetUp or the previous pass left a constructed guard, so it is destructed before being built
    // anew. TearDown destructs the last one.
    CvlOperationGuardDestruct(&guard_);
    ASSERT_NE(CvlOperationGuardConstruct(&guard_, forget, alloc_), nullptr);
    std::atomic<bool> closed{false};
    std::atomic<int> insideAfterClose{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
      workers.emplace_back([&] {
        while (CvlOperationGuardEnter(&guard_)) {
          // The close may begin between the two enters, so the nested leave depends on its own
          // enter having succeeded, while the outer leave is owed in either case.
          if (CvlOperationGuardEnter(&guard_)) CvlOperationGuardLeave(&guard_);
          // closed is set after the close returns, so seeing it with an operation still held would
          // mean that the close did not wait for this worker.
          if (closed) ++insideAfterClose;
          CvlOperationGuardLeave(&guard_);
        }
      });
    std::thread closer([&] {
      ASSERT_TRUE(CvlOperationGuardEnter(&guard_));
      EXPECT_TRUE(CvlOperationGuardClose(&guard_));
      closed = true;
      CvlOperationGuardLeave(&guard_);
    });
    closer.join();
    // The closed guard refuses further enters, which ends the workers' loops. They must be joined
    // before the next pass destructs the guard.
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(insideAfterClose, 0) << "forget " << forget;
  }
}

struct Counted {
  CvlReferenceCount header;  // first: the header's address is the object's
  // Points at a counter outside the object, so the test can read it after the delete.
  std::atomic<int>* destroyed;
};

TEST(CvlReferenceCountTest, TheLastReleaseDestroysOnceAlsoWhenReleasesRace) {
  std::atomic<int> destroyed{0};
  auto destroy = [](CvlReferenceCount* h) {
    auto* object = reinterpret_cast<Counted*>(h);
    ++*object->destroyed;
    delete object;
  };
  auto* single = new Counted{{}, &destroyed};
  CvlReferenceCountConstruct(&single->header, destroy);
  EXPECT_EQ(CvlReferenceCountGet(&single->header), 1);
  EXPECT_TRUE(CvlReferenceCountRelease(&single->header));
  EXPECT_EQ(destroyed, 1);

  for (int round = 0; round < 20; ++round) {
    destroyed = 0;
    auto* shared = new Counted{{}, &destroyed};
    CvlReferenceCountConstruct(&shared->header, destroy);
    std::vector<std::thread> threads;
    // One reference per thread, taken before any thread starts; with the constructor's that makes
    // 5. Taken inside the threads, they could come after the main thread's release had destroyed
    // the object.
    for (int t = 0; t < 4; ++t) CvlReferenceCountAdd(&shared->header);
    std::atomic<int> last{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          CvlReferenceCountAdd(&shared->header);
          // The thread still holds its own reference here, so this release cannot be the last and
          // adds 0.
          last += CvlReferenceCountRelease(&shared->header);
        }
        last += CvlReferenceCountRelease(&shared->header);
      });
    // This release races with the threads' final ones. Of 4 * 1001 + 1 = 4005 releases, exactly
    // one may return true, so last ends at 1.
    last += CvlReferenceCountRelease(&shared->header);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(last, 1);
  }
}

}  // namespace
