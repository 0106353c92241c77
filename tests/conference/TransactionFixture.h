#pragma once
// A transaction manager on a real Sockets/Timers loop with an injected
// clock, the stack's three block pools on a counting allocator, the recording
// stand-in for its remote and the log recorded. At the end every pool block
// must be back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlTransaction.h"
#include "conference/CvlTransactionManager.h"
#include "conference/RecordingRemote.h"
#include "kit/KitAllocatorFixture.h"
#include "kit/KitWait.h"
#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlManualClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kStart = 1000 * kSecond;

// Completion callbacks, in order: the id and whether a response came.
struct Completions {
  std::mutex mutex;
  std::vector<std::pair<uint32_t, bool>> calls;
  std::vector<std::thread::id> threads;  // where each call ran
  CvlTransactionManager* manager = nullptr;  // set: probe the locks
  int underLock = 0;

  static void Record(CvlTransaction* t, const CvlResponse* response, void* self) {
    auto* c = static_cast<Completions*>(self);
    const bool free = c->manager == nullptr || RecordingRemote::LocksFree(c->manager, t);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->underLock += !free;
    c->calls.emplace_back(t->id, response != nullptr);
    c->threads.push_back(std::this_thread::get_id());
  }
  // Whether a call ran on the given thread.
  bool RanOn(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
  }
  std::vector<std::pair<uint32_t, bool>> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

class TransactionTest : public KitAllocatorTest {
 protected:
  void SetUp() override {
    CvlClockSetSource(CvlManualClockInit(&clock_, kStart, 0));
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, alloc_), nullptr);
    ASSERT_NE(CvlBlockPoolConstruct(&transactionPool_, CvlTransactionManagerTransactionSize(), 42, alloc_), nullptr);
    ASSERT_NE(CvlBlockPoolConstruct(&nodePool_, CvlTransactionManagerNodeSize(), 256, alloc_), nullptr);
    ASSERT_NE(CvlBlockPoolConstruct(&timerPool_, CvlTimerSize(), 146, alloc_), nullptr);
    CvlProtocolStackDatagramParamsConstruct(&params_);
  }
  void TearDown() override {
    if (constructed_) DestroyManager();
    CvlSocketTimerLoopDestruct(&loop_);
    EXPECT_EQ(CvlBlockPoolLiveBlocks(&transactionPool_), 0u) << "transactions leaked";
    EXPECT_EQ(CvlBlockPoolLiveBlocks(&nodePool_), 0u) << "nodes leaked";
    EXPECT_EQ(CvlBlockPoolLiveBlocks(&timerPool_), 0u) << "timers leaked";
    CvlBlockPoolDestruct(&timerPool_);
    CvlBlockPoolDestruct(&nodePool_);
    CvlBlockPoolDestruct(&transactionPool_);
    CvlClockSetSource(nullptr);
    EXPECT_FALSE(remote_.underflow()) << "the remote lost more references than it was given";
    KitAllocatorTest::TearDown();
  }

  // Every completion also checks that it runs outside the locks.
  void ProbeLocks() {
    remote_.SetManager(&manager_);
    completions_.manager = &manager_;
  }
  void MakeManager() {
    ASSERT_NE(CvlTransactionManagerConstruct(&manager_, &params_, &loop_, alloc_, &transactionPool_, &nodePool_,
                                             &timerPool_, RecordingRemote::Ops(), &remote_),
              nullptr);
    constructed_ = true;
  }
  // Shuts down, lets the send path go and destroys the manager.
  void DestroyManager() {
    CvlTransactionManagerShutdown(&manager_);
    remote_.ReleaseHeld();
    // A table's last leaver lets Shutdown go before it drops the remote's
    // reference (the drop may free the remote), so that drop can come after.
    EXPECT_TRUE(KitWaitUntil([&] { return remote_.refs() == 0; })) << "references left: " << remote_.refs();
    CvlTransactionManagerDestruct(&manager_);
    constructed_ = false;
  }
  static uint8_t Jitter(void* value) { return *static_cast<uint8_t*>(value); }
  void SetJitter(uint8_t value) {
    jitter_ = value;
    CvlTransactionManagerSetRandomSource(&manager_, Jitter, &jitter_);
  }

  // Moves the clock and waits until the loop fired what fell due.
  void Advance(int64_t ns) {
    CvlManualClockAdvance(&clock_, ns);
    CvlSocketTimerLoopPoke(&loop_);
    Barrier();
  }
  void AdvanceTo(int64_t at) { Advance(at - CvlClockMonotonicNs()); }
  // A timer due now fires after every timer due before it or started
  // before it for the same time.
  void Barrier() {
    std::promise<void> done;
    CvlTimer* timer = CvlTimerCreate(
        &loop_, [](CvlTimer*, void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done, nullptr);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(CvlTimerStartAt(timer, CvlClockMonotonicNs()));
    const bool fired = done.get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready;
    CvlTimerDestroy(timer);
    ASSERT_TRUE(fired);
  }

  CvlTransaction* NewRequest(uint32_t id) {
    CvlTransaction* t = CvlTransactionManagerGetTransaction(&manager_, id, true, true);
    if (t != nullptr) CvlTransactionSetCallback(t, Completions::Record, &completions_);
    return t;
  }
  CvlTransaction* NewResponse(uint32_t id) { return CvlTransactionManagerGetTransaction(&manager_, id, false, true); }
  CvlTransactionStatistics Stats() {
    CvlTransactionStatistics s;
    CvlTransactionManagerGetStatistics(&manager_, &s);
    return s;
  }
  std::string Unexpected(int state, const char* operation, uint32_t id) {
    char text[200];
    std::snprintf(text, sizeof text, "CvlProtocolStack: Unexpected state %d in %s. ID=%u. Mgr=%p", state, operation,
                  id, static_cast<void*>(&manager_));
    return text;
  }

  testsupport::LogCapture log_;
  CvlManualClock clock_;
  CvlSocketTimerLoop loop_;
  CvlBlockPool transactionPool_, nodePool_, timerPool_;
  CvlProtocolStackParams params_;
  CvlTransactionManager manager_;
  bool constructed_ = false;
  RecordingRemote remote_;
  Completions completions_;
  uint8_t jitter_ = 255;
};
