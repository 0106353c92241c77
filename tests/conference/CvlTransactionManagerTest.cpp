/*
 * Drives a transaction manager through its lookup call and checks what its two tables, one for
 * requests and one for responses, hold afterwards. Transactions come from NewRequest, NewResponse
 * or the lookup itself, are moved on by the CvlTransaction event calls, and are judged by table
 * counts, log lines, completion calls and the references held on the remote. Time is a manual
 * clock that the tests advance, so expiry can be checked to the nanosecond. MakeManager has to run
 * before manager_ is used, and a transaction handed out has to be given back with
 * CvlTransactionRemoveReference.
 */
#include "conference/CvlTransactionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/TransactionFixture.h"
#include "kit/KitWait.h"
#include "log/LogLevel.h"

namespace {

// Adds to the shared fixture a shortcut for the server side's full path and a filter for the
// manager's own log lines.
class CvlTransactionManagerTest : public TransactionTest {
 protected:
  // A server transaction through to its acknowledged response.
  void Acknowledge(uint32_t id) {
    // The response goes from new to waiting for the owner, to sent, to acknowledged. After the
    // last step the table keeps only the id, so dropping the reference here leaves a kept entry
    // without a transaction.
    CvlTransaction* t = NewResponse(id);
    // A failed ASSERT returns from this helper alone; the calling test carries on with its own
    // checks.
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(CvlTransactionOnRcvdRequest(t));
    CvlTransactionSent(t);
    CvlTransactionOnRcvdResponseAck(t);
    ASSERT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_ACKED);
    CvlTransactionRemoveReference(t);
  }
  std::vector<std::string> ManagerLines() {
    std::vector<std::string> lines;
    // Reading the lines also empties the capture, which is why tests call log_.Lines() by itself
    // to discard what was logged before the step they check.
    for (const std::string& line : log_.Lines())
      if (line.find("Trans mgr") != std::string::npos) lines.push_back(line);
    return lines;
  }
};

TEST_F(CvlTransactionManagerTest, ARepeatWhileTheOwnerWorksFindsTheSameTransaction) {
  MakeManager();
  CvlTransaction* first = NewResponse(4);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(first));
  // The second lookup hands out another reference to the same object, so the test owes two
  // removals although it holds one transaction.
  CvlTransaction* again = NewResponse(4);
  EXPECT_EQ(again, first);
  // False tells the receiver that this is a repeat and not new work; the state stays with the
  // owner, who still has to answer.
  EXPECT_FALSE(CvlTransactionOnRcvdRequest(again));
  EXPECT_EQ(CvlTransactionGetState(first), TRANSACTION_RESPONSE_WAIT_APP);
  EXPECT_EQ(manager_.responses.count, 1u);
  CvlTransactionRemoveReference(again);
  // Declining is possible only while the owner's answer is awaited. It ends the transaction and
  // takes it out of the table without a response.
  CvlTransactionDecline(first);
  CvlTransactionRemoveReference(first);
  EXPECT_EQ(Stats().requestsIgnored, 1u);
}

TEST_F(CvlTransactionManagerTest, AnAcknowledgedIdIsRefusedUntilItsResponseExpires) {
  MakeManager();
  // The clock stands still between calls, so this equals the creation time of the response made
  // below, from which its 30 s are measured.
  const int64_t created = CvlClockMonotonicNs();
  log_.Lines();
  Acknowledge(5);
  // The count stays 1 when the response is cleared: the entry remains to refuse the id, and only
  // the acked number goes up.
  EXPECT_EQ(ManagerLines(), (std::vector<std::string>{
                                "DEBUG CvlProtocolStack: Trans mgr added response 5. (count = 1)",
                                "DEBUG CvlProtocolStack: Trans mgr cleared response 5. (count = 1, acked = 1)",
                            }));
  EXPECT_EQ(remote_.refs(), 1) << "a kept entry holds the remote";
  // One nanosecond before the expiry the id is still refused, both to a lookup that may create and
  // to one that may not.
  AdvanceTo(created + 30 * kSecond - 1);
  EXPECT_EQ(NewResponse(5), nullptr);
  // The third argument picks the requests table when true and the responses table when false; the
  // fourth permits creating a missing transaction.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 5, false, false), nullptr);
  AdvanceTo(created + 30 * kSecond);
  log_.Lines();
  // The lookup first sweeps out expired entries and then searches, so one call both removes the
  // old 5 and adds the new one. The two log lines below show that order.
  CvlTransaction* renewed = NewResponse(5);
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(CvlTransactionGetState(renewed), TRANSACTION_RESPONSE_NEW);
  EXPECT_EQ(ManagerLines(), (std::vector<std::string>{
                                "DEBUG CvlProtocolStack: Trans mgr removed dead response 5. (count = 0, acked = 0)",
                                "DEBUG CvlProtocolStack: Trans mgr added response 5. (count = 1)",
                            }));
  CvlTransactionRemoveReference(renewed);
}

TEST_F(CvlTransactionManagerTest, WithTheStreamSetAnAcknowledgedResponseGoesAtTheNextLookup) {
  // The stream set keeps responses for 0 s, so an entry is expired as soon as it is acknowledged.
  // No timer removes it; it stays until a lookup sweeps the table.
  CvlProtocolStackStreamParamsConstruct(&params_);
  MakeManager();
  CvlTransaction* t = NewResponse(3);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(t));
  CvlTransactionQueued(t);
  CvlTransactionSendAcked(t, true);  // a tunnel's delivery
  CvlTransactionRemoveReference(t);
  log_.Lines();
  // Id 99 was never made and may not be created here, so the sweep is the only effect of this
  // lookup.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 99, false, false), nullptr);
  EXPECT_EQ(ManagerLines(), (std::vector<std::string>{
                                "DEBUG CvlProtocolStack: Trans mgr removed dead response 3. (count = 0, acked = 0)",
                            }));
  EXPECT_EQ(remote_.refs(), 0);
}

// The list is in order of acknowledgement, not of expiry, and the sweep stops at the first entry
// that is not yet due. Id 1 is therefore refused until 40 s although its own time ends at 30 s,
// because id 2 stands in front of it.
TEST_F(CvlTransactionManagerTest, OnlyTheFrontOfTheAcknowledgedListIsExamined) {
  MakeManager();
  const int64_t start = CvlClockMonotonicNs();
  CvlTransaction* early = NewResponse(1);  // expires at 30 s
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(early));
  CvlTransactionSent(early);
  // Acknowledged first: the one that expires later.
  Advance(10 * kSecond);
  Acknowledge(2);  // created at 10 s, expires at 40 s
  CvlTransactionOnRcvdResponseAck(early);
  CvlTransactionRemoveReference(early);
  AdvanceTo(start + 35 * kSecond);
  EXPECT_EQ(NewResponse(1), nullptr) << "expired, but behind one that has not";
  EXPECT_EQ(manager_.responses.count, 2u);
  AdvanceTo(start + 40 * kSecond);
  log_.Lines();
  // At 40 s the front entry is due, and behind it the older one, so a single lookup removes both,
  // in list order.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 7, false, false), nullptr);
  EXPECT_EQ(ManagerLines(), (std::vector<std::string>{
                                "DEBUG CvlProtocolStack: Trans mgr removed dead response 2. (count = 1, acked = 1)",
                                "DEBUG CvlProtocolStack: Trans mgr removed dead response 1. (count = 0, acked = 0)",
                            }));
  EXPECT_EQ(remote_.refs(), 0);
}

// A table takes its reference when its first entry arrives and drops it when the last one leaves,
// whatever the number in between. The steps below give 0, 1, 1, 2, 2, 1, 0.
TEST_F(CvlTransactionManagerTest, EachOccupiedTableHoldsOneReferenceOnTheRemote) {
  MakeManager();
  EXPECT_EQ(remote_.refs(), 0);
  CvlTransaction* a = NewRequest(1);
  EXPECT_EQ(remote_.refs(), 1);
  CvlTransaction* b = NewRequest(2);
  EXPECT_EQ(remote_.refs(), 1);
  CvlTransaction* c = NewResponse(1);
  EXPECT_EQ(remote_.refs(), 2);
  // Request 2 still occupies the table, so the reference stays until b fails too.
  CvlTransactionSendFailed(a);
  EXPECT_EQ(remote_.refs(), 2);
  CvlTransactionSendFailed(b);
  EXPECT_EQ(remote_.refs(), 1);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(c));
  CvlTransactionDecline(c);
  EXPECT_EQ(remote_.refs(), 0);
  // The test's own references outlive the table entries and have no bearing on the remote's count.
  for (CvlTransaction* t : {a, b, c}) CvlTransactionRemoveReference(t);
}

TEST_F(CvlTransactionManagerTest, ShutdownFailsThreePendingRequestsAndHandsOutNoMore) {
  MakeManager();
  for (uint32_t id = 1; id <= 3; ++id) {
    // The test gives up its reference at once; the table's keeps each request alive until the
    // shutdown.
    CvlTransaction* t = NewRequest(id);
    CvlTransactionSent(t);
    CvlTransactionRemoveReference(t);
  }
  Acknowledge(8);
  // The responses table now holds two kinds of entry, the kept id 8 and the live transaction 9,
  // and the shutdown has to clear both.
  CvlTransaction* waiting = NewResponse(9);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(waiting));
  EXPECT_EQ(remote_.refs(), 2);
  CvlTransactionManagerShutdown(&manager_);
  auto calls = completions_.Calls();
  // Sorted because the order in which the shutdown walks the table does not matter here.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}, {3, false}}));
  EXPECT_EQ(manager_.requests.count, 0u);
  EXPECT_EQ(manager_.responses.count, 0u);
  EXPECT_EQ(remote_.refs(), 0);
  EXPECT_EQ(CvlTransactionGetState(waiting), TRANSACTION_DONE);
  // State 6 is waiting for the owner. A shutdown expects only requests in states 1 to 4, so it
  // ends this one with a warning and without a completion.
  EXPECT_EQ(log_.Count("Unexpected state 6 in CvlTransactionOnManagerShutdown. ID=9", norv::log::WARN), 1);
  EXPECT_EQ(NewRequest(4), nullptr);
  // Id 8 is no longer kept, so this null comes from the shutdown alone.
  EXPECT_EQ(NewResponse(8), nullptr);
  CvlTransactionRemoveReference(waiting);
  // This lies beyond both the 30 s request timeout and the 29 s allowed to the owner, so a timer
  // left armed would have fired by now.
  AdvanceTo(CvlClockMonotonicNs() + 60 * kSecond);
  EXPECT_EQ(completions_.Calls().size(), 3u) << "a timer outlived the shutdown";
}

TEST_F(CvlTransactionManagerTest, ShutdownWaitsForATransactionStillBeingRemoved) {
  MakeManager();
  CvlTransaction* t = NewRequest(1);
  // These promises, and the struct that points to them, live on the test's stack, so both threads
  // have to finish before the test returns.
  std::promise<void> inCallback, release;
  std::shared_future<void> released = release.get_future().share();
  struct Blocking {
    std::promise<void>* entered;
    std::shared_future<void> released;
  } blocking{&inCallback, released};
  CvlTransactionSetCallback(
      t,
      [](CvlTransaction*, const CvlResponse*, void* user) {
        auto* b = static_cast<Blocking*>(user);
        b->entered->set_value();
        // Holding the callback here keeps the request in its table, half way through its removal.
        b->released.wait();
      },
      &blocking);
  CvlTransactionSent(t);
  std::thread responder([t] { CvlTransactionOnRcvdResponse(t, nullptr); });
  // Only once the callback is entered is the responder sure to own the completion. A shutdown
  // started earlier could end the request itself.
  ASSERT_EQ(inCallback.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  auto shutdown = std::async(std::launch::async, [this] { CvlTransactionManagerShutdown(&manager_); });
  // A wait that times out is the expected result. A slow machine cannot make this check fail
  // wrongly, since the shutdown may not return before the release below.
  EXPECT_NE(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
      << "returned while a transaction was still in its table";
  release.set_value();
  responder.join();
  ASSERT_EQ(shutdown.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(manager_.requests.count, 0u);
  CvlTransactionRemoveReference(t);
}

// An acknowledgement can land after a shutdown took the responses table's
// transactions and before it ended them: the id must not be kept then, for
// nothing takes a kept entry out of a table that refuses lookups, and the
// shutdown would wait for the table to empty for ever.
TEST_F(CvlTransactionManagerTest, AnAcknowledgementDuringShutdownKeepsNothing) {
  MakeManager();
  CvlTransaction* t = NewResponse(7);
  ASSERT_TRUE(CvlTransactionOnRcvdRequest(t));
  CvlTransactionSent(t);
  ASSERT_EQ(CvlTransactionGetState(t), TRANSACTION_RESPONSE_SENT);
  // Sets the flag alone, under the table's lock and without the walk, so that the interleaving can
  // be replayed on one thread with no timing involved.
  auto setShuttingDown = [this](bool value) {
    CvlCriticalSectionEnter(&manager_.responses.lock);
    manager_.responses.shuttingDown = value;
    CvlCriticalSectionLeave(&manager_.responses.lock);
  };
  // Where a shutdown stands once its walk has taken t.
  setShuttingDown(true);
  // Outside a shutdown this would turn the entry into a kept one. With the flag set it has to
  // leave the table instead, so that the count reaches 0.
  CvlTransactionOnRcvdResponseAck(t);
  CvlTransactionOnManagerShutdown(t);
  EXPECT_EQ(manager_.responses.count, 0u) << "an entry outlived the shutdown";
  EXPECT_EQ(remote_.refs(), 0);
  CvlTransactionRemoveReference(t);
  // Lets the fixture's own shutdown clear whatever the old behaviour left.
  setShuttingDown(false);
}

TEST_F(CvlTransactionManagerTest, ACompletionMaySendANewRequestOnTheSameManager) {
  MakeManager();
  struct Chain {
    CvlTransactionManagerTest* test;
    int sent = 0;
  } chain{this};
  // Runs as the completion of request 1 and starts another one from inside it. Completions run
  // with no lock held, which is what allows the lookup on the same manager.
  CvlTransactionCallback next = [](CvlTransaction* done, const CvlResponse*, void* user) {
    auto* c = static_cast<Chain*>(user);
    if (c->sent >= 3) return;
    CvlTransaction* t = CvlTransactionManagerGetTransaction(done->manager, done->id + 1, true, true);
    ASSERT_NE(t, nullptr);
    ++c->sent;
    CvlTransactionSent(t);
    // Its own response, on the same thread, completes it inside this callback.
    CvlTransactionOnRcvdResponse(t, nullptr);
    CvlTransactionRemoveReference(t);
  };
  CvlTransaction* first = NewRequest(1);
  CvlTransactionSetCallback(first, next, &chain);
  CvlTransactionSent(first);
  std::thread socketLoop([first] { CvlTransactionOnRcvdResponse(first, nullptr); });
  // Joining first makes chain and the counters final before they are read.
  socketLoop.join();
  // Request 2 is never given this callback, so the chain ends after one further send: one request
  // sent here, and two responses received, for ids 1 and 2.
  EXPECT_EQ(chain.sent, 1);
  EXPECT_EQ(Stats().responsesReceived, 2u);
  EXPECT_EQ(manager_.requests.count, 0u);
  CvlTransactionRemoveReference(first);
}

TEST_F(CvlTransactionManagerTest, BadInputFromAPeerChangesNothingButCounters) {
  MakeManager();
  CvlTransaction* pending = NewRequest(1);
  CvlTransactionSent(pending);
  CvlTransaction* finished = NewRequest(2);
  CvlTransactionSent(finished);
  CvlResponse response;
  ASSERT_NE(CvlResponseConstructCStr(&response, "<ok/>", 2, alloc_), nullptr);
  CvlTransactionOnRcvdResponse(finished, &response);
  Acknowledge(3);
  // The snapshot is taken after one request is pending, one finished and one response kept, so
  // that whatever differs later comes from the bad input alone.
  const CvlTransactionStatistics before = Stats();
  const uint32_t requests = manager_.requests.count, responses = manager_.responses.count;
  const int refs = remote_.refs();
  // Responses and acknowledgements for unknown, finished and kept ids, and
  // a repeat of an acknowledged request, find nothing.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 77, true, false), nullptr);
  // A finished request has left its table, so its id is as unknown as 77.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 2, true, false), nullptr);
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 77, false, false), nullptr);
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 3, false, false), nullptr);
  // Even a lookup that may create is refused, since id 3 is acknowledged and its time is not over.
  EXPECT_EQ(CvlTransactionManagerGetTransaction(&manager_, 3, false, true), nullptr);
  // A duplicate response and acknowledgement of a finished transaction.
  EXPECT_FALSE(CvlTransactionOnRcvdResponse(finished, &response));
  CvlResponseDestruct(&response);
  const CvlTransactionStatistics after = Stats();
  // Comparing the whole record also catches a change in a counter that no check names.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(manager_.requests.count, requests);
  EXPECT_EQ(manager_.responses.count, responses);
  EXPECT_EQ(remote_.refs(), refs);
  EXPECT_EQ(CvlTransactionGetState(pending), TRANSACTION_REQUEST_SENT);
  EXPECT_EQ(completions_.Calls(), (std::vector<std::pair<uint32_t, bool>>{{2, true}}));
  CvlTransactionRemoveReference(pending);
  CvlTransactionRemoveReference(finished);
}

TEST_F(CvlTransactionManagerTest, CountingOperationsChangeTheirCounters) {
  MakeManager();
  CvlTransactionManagerCountConnection(&manager_);
  CvlTransactionManagerCountConnectionFailure(&manager_);
  // The argument is the number of the send. Send 1 counts as sent, send 2 as the one request
  // resent, and sends 2, 3 and 4 as three resends; the responses below stop at 3 and give two.
  for (uint32_t n = 1; n <= 4; ++n) CvlTransactionManagerCountRequestSend(&manager_, n);
  for (uint32_t n = 1; n <= 3; ++n) CvlTransactionManagerCountResponseSend(&manager_, n);
  CvlTransactionManagerCountRequestSendFailure(&manager_);
  CvlTransactionManagerCountRequestTimedOut(&manager_);
  CvlTransactionManagerCountResponseReceived(&manager_, true, 10 * kMs);
  CvlTransactionManagerCountRequestReceived(&manager_);
  CvlTransactionManagerCountResponseSendFailure(&manager_);
  CvlTransactionManagerCountResponseAcked(&manager_);
  CvlTransactionManagerCountResponseTimedOut(&manager_);
  CvlTransactionManagerCountRequestIgnored(&manager_);
  CvlTransactionManagerCountNoAppResponse(&manager_);
  const CvlTransactionStatistics s = Stats();
  const uint32_t got[] = {s.connections,       s.connectionFailures,  s.requestsSent,       s.requestsResent,
                          s.requestResends,    s.requestSendFailures, s.responsesReceived,  s.requestsTimedOut,
                          s.requestsReceived,  s.responsesSent,       s.responsesResent,    s.responseResends,
                          s.responseSendFailures, s.responsesAcked,   s.responsesTimedOut,  s.requestsIgnored,
                          s.requestsWithoutAppResponse};
  // In the order of the list above: the entries are matched by position, so a new counter has to
  // go into both arrays at the same place.
  const uint32_t want[] = {1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1};
  EXPECT_EQ(std::vector<uint32_t>(got, got + 17), std::vector<uint32_t>(want, want + 17));
  EXPECT_EQ(s.rttAverage, 10 * kMs);
  // The first sample of 10 ms sets the average to 10 ms and the deviation to half of it. The
  // result lies between the 20 ms and 5 s bounds, so neither applies.
  EXPECT_EQ(CvlTransactionManagerGetRetransTimeout(&manager_, true), 30 * kMs);  // 10 + 4 x 5
}

TEST_F(CvlTransactionManagerTest, OutOfMemoryUndoesConstructionAndLeavesTheTableAsItWas) {
  // Pools made beforehand hold no pages yet, so their first use fails too.
  ForEveryFailure([this] {
    CvlTransactionManager m;
    if (CvlTransactionManagerConstruct(&m, &params_, &loop_, alloc_, &transactionPool_, &nodePool_, &timerPool_,
                                       RecordingRemote::Ops(), &remote_) == nullptr)
      return false;
    CvlTransactionManagerDestruct(&m);
    return true;
  });
  MakeManager();
  // From here the very next allocation fails, inside the lookup that would add the first request.
  CvlTestAllocatorFailAfter(alloc_, 0);
  EXPECT_EQ(NewRequest(1), nullptr);
  // The map's size and the table's count are separate, and so is the remote's reference; a
  // half-done insertion could leave one of them behind.
  EXPECT_EQ(CvlHashMapSize(&manager_.requests.map), 0u);
  EXPECT_EQ(manager_.requests.count, 0u);
  EXPECT_EQ(remote_.refs(), 0);
  CvlTestAllocatorNoFailure(alloc_);
  // The same id works once memory is back, which shows that nothing of the failed attempt blocks
  // it.
  CvlTransaction* t = NewRequest(1);
  ASSERT_NE(t, nullptr);
  CvlTransactionSendFailed(t);
  CvlTransactionRemoveReference(t);
}

// The owner, the socket loop and the timer loop race on one manager: every
// request that reached the send path is completed exactly once.
TEST_F(CvlTransactionManagerTest, OwnerSocketAndTimerThreadsRace) {
  // Short times let time-outs, retransmissions and expiry all fall within a run whose clock moves
  // 1 ms a step.
  params_.requestTimeout = 400 * kMs;
  params_.initialRtt = 20 * kMs;
  params_.maxRto = 60 * kMs;
  params_.appResponseTime = 300 * kMs;
  params_.keepResponseTime = 200 * kMs;
  MakeManager();
  constexpr uint32_t kRequests = 400;
  struct Tally {
    std::mutex mutex;
    std::map<uint32_t, int> calls;
  } tally;
  CvlTransactionCallback count = [](CvlTransaction* t, const CvlResponse*, void* user) {
    auto* tally = static_cast<Tally*>(user);
    std::lock_guard<std::mutex> lock(tally->mutex);
    ++tally->calls[t->id];
  };
  std::atomic<uint32_t> created{0};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (uint32_t id = 1; id <= kRequests; ++id) {
      CvlTransaction* t = CvlTransactionManagerGetTransaction(&manager_, id, true, true);
      if (t == nullptr) continue;
      CvlTransactionSetCallback(t, count, &tally);
      CvlTransactionSent(t);
      CvlTransactionRemoveReference(t);
      // The socket loop draws ids up to this value, so an id is published only after its callback
      // is set. A response before that would complete the request without being tallied.
      created = id;
      // Server transactions as well, answered or declined.
      CvlTransaction* s = CvlTransactionManagerGetTransaction(&manager_, id, false, true);
      if (s != nullptr) {
        // The socket loop may have created the response for this id already, as the id is
        // published above. This call then returns false, and nobody answers until the 300 ms for
        // the owner run out.
        if (CvlTransactionOnRcvdRequest(s)) {
          if (id % 3 == 0) {
            CvlTransactionDecline(s);
          } else {
            CvlTransactionSent(s);
          }
        }
        CvlTransactionRemoveReference(s);
      }
    }
  });
  std::thread socketLoop([&] {
    std::mt19937 random(7);
    while (!done) {
      const uint32_t upTo = created;
      // Nothing is published yet, and the modulo below needs a divisor above 0.
      if (upTo == 0) {
        std::this_thread::yield();
        continue;
      }
      const uint32_t id = 1 + random() % upTo;
      if (CvlTransaction* t = CvlTransactionManagerGetTransaction(&manager_, id, true, false)) {
        CvlTransactionOnRcvdResponse(t, nullptr);
        CvlTransactionRemoveReference(t);
      }
      if (CvlTransaction* s = CvlTransactionManagerGetTransaction(&manager_, id, false, true)) {
        CvlTransactionOnRcvdRequest(s);  // a repeat
        CvlTransactionOnRcvdResponseAck(s);
        CvlTransactionRemoveReference(s);
      }
    }
  });
  // The timer loop's thread fires as the clock moves.
  std::thread clockThread([&] {
    while (!done) {
      // The clock is moved by hand, so the timer loop is poked to look at the new time.
      CvlManualClockAdvance(&clock_, 1 * kMs);
      CvlSocketTimerLoopPoke(&loop_);
      std::this_thread::yield();
    }
  });
  owner.join();
  // Let every request end by response or time-out.
  ASSERT_TRUE(KitWaitUntil([&] {
    std::lock_guard<std::mutex> lock(tally.mutex);
    return tally.calls.size() == kRequests;
  }));
  // Both loops have to run until every request has ended, since they supply the responses and the
  // passing time that end them.
  done = true;
  socketLoop.join();
  clockThread.join();
  // The shutdown comes before the final count so that a second completion of some request would
  // still be tallied and show up as 2.
  CvlTransactionManagerShutdown(&manager_);
  std::lock_guard<std::mutex> lock(tally.mutex);
  EXPECT_EQ(tally.calls.size(), kRequests);
  for (const auto& entry : tally.calls) EXPECT_EQ(entry.second, 1) << "request " << entry.first;
}

}  // namespace
