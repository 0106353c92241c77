/*
 * Maps ids to transactions and tracks when each of the two tables is empty. GetTransaction inserts
 * an entry; RemoveTransaction takes it out, while ClearResponse empties it and queues its id for
 * RemoveExpiredResponses. Occupied and Vacated tie a table's first and last entry to its semaphore
 * and to a reference on the remote, and Shutdown blocks on both semaphores after failing what is
 * left. Failing a transaction and dropping the remote's reference are decided under a table lock
 * but carried out after leaving it. The statistics have a separate lock, taken through Count.
 */
#include "conference/CvlTransactionManager.h"

#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlTransaction.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlAssert.h"
#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlRandom.h"

namespace {

constexpr uint32_t kBuckets = 50;
// The semaphores start at 1 and go between 1 and 0, so this limit is not reached while takes and
// releases stay paired.
constexpr uint32_t kSemaphoreMaximum = 32768;

// A kept acknowledged response's id and when it may go.
struct AckedResponse {
  // Links it into ackedResponses; the object is in that list from ClearResponse until it is
  // purged, shut down or destructed.
  CvlListNode node;
  uint32_t id;
  // On the clock of CvlClockMonotonicNs, with which it is compared.
  int64_t expiry;
};

const char* Kind(bool isRequest) { return isRequest ? "request" : "response"; }

// The two tables have separate id spaces: request 7 and response 7 can exist at the same time.
CvlTransactionTable* Table(CvlTransactionManager* m, bool isRequest) {
  return isRequest ? &m->requests : &m->responses;
}

// On false everything built so far has been undone, so the caller must not call TableDestruct for
// this table. The map takes its memory through m, so m's allocator and nodePool must be set
// before.
bool TableConstruct(CvlTransactionTable* table, CvlTransactionManager* m) {
  if (!CvlCriticalSectionInit(&table->lock)) return false;
  if (CvlSemaphoreConstruct(&table->emptySemaphore, 1, kSemaphoreMaximum) == nullptr) {
    CvlCriticalSectionDelete(&table->lock);
    return false;
  }
  if (CvlHashMapConstruct(&table->map, CVL_HASH_KEY_UINT32, false, kBuckets, m->allocator,
                          CvlBlockPoolAllocator(m->nodePool)) == nullptr) {
    CvlSemaphoreDestruct(&table->emptySemaphore);
    CvlCriticalSectionDelete(&table->lock);
    return false;
  }
  table->count = 0;
  table->shuttingDown = false;
  return true;
}

bool DropTableReference(CvlHashMap*, CvlHashMapNode* node, void*) {
  if (node->value != nullptr) CvlTransactionRemoveReference(static_cast<CvlTransaction*>(node->value));
  return true;
}

// Drops just the table's own reference on each transaction; one that is held elsewhere lives on.
// Kept entries have no transaction and go with the map.
void TableDestruct(CvlTransactionTable* table) {
  CvlHashMapWalk(&table->map, DropTableReference, nullptr);
  CvlHashMapDestruct(&table->map);
  CvlSemaphoreDestruct(&table->emptySemaphore);
  CvlCriticalSectionDelete(&table->lock);
}

// Under the table's lock: the first entry holds the remote.
void Occupied(CvlTransactionManager* m, CvlTransactionTable* table) {
  // Acts only on the step from 0 to 1. The wait finds the semaphore free: Vacated released it
  // under this same lock when the count last fell to 0, and Shutdown takes it only after
  // shuttingDown has stopped new entries.
  if (++table->count != 1) return;
  CvlSemaphoreWait(&table->emptySemaphore);
  m->remoteOps->addReference(m->sendAgainData);
}

// Under the table's lock; true when the remote's reference must be dropped
// once it is released.
bool Vacated(CvlTransactionTable* table) {
  // Kept entries count as well: with one live and one kept entry the count goes 2, 1, 0, and only
  // the second call returns true.
  if (--table->count != 0) return false;
  // Released before the table's lock is left, so that the next first entry, which waits under that
  // lock, cannot be blocked by it.
  const bool released = CvlSemaphoreRelease(&table->emptySemaphore);
  CVL_ASSERT(released, "Vacated", "CvlTransactionManager");
  return true;
}

void FreeAcked(CvlTransactionManager* m, AckedResponse* acked) {
  CvlFree(CvlBlockPoolAllocator(m->nodePool), acked, sizeof *acked);
}

uint8_t KernelRandomByte(void*) {
  // Stays 128, about the middle of the byte's range, if CvlRandomBytes leaves it unwritten; its
  // result is not looked at.
  uint8_t random = 128;
  CvlRandomBytes(&random, 1);
  return random;
}

}  // namespace

size_t CvlTransactionManagerTransactionSize() { return sizeof(CvlTransaction); }

// Map nodes and AckedResponse objects come from the same pool, so a block must hold the larger of
// the two. The probe map is never constructed: it only carries the key kind and multi flag, which
// must match those TableConstruct passes.
size_t CvlTransactionManagerNodeSize() {
  CvlHashMap probe;
  probe.kind = CVL_HASH_KEY_UINT32;
  probe.multi = false;
  const size_t node = CvlHashMapNodeSize(&probe);
  return node > sizeof(AckedResponse) ? node : sizeof(AckedResponse);
}

CvlTransactionManager* CvlTransactionManagerConstruct(CvlTransactionManager* m, const CvlProtocolStackParams* params,
                                                      CvlSocketTimerLoop* timerLoop, CvlAllocator* allocator,
                                                      CvlBlockPool* transactionPool, CvlBlockPool* nodePool,
                                                      CvlBlockPool* timerPool,
                                                      const CvlTransactionManagerRemote* remoteOps, void* remote) {
  // The pools, allocator, loop and params are borrowed: Destruct leaves them alone, so they must
  // outlive the manager. They are stored first because TableConstruct reads them.
  m->params = params;
  m->timerLoop = timerLoop;
  m->allocator = allocator;
  m->transactionPool = transactionPool;
  m->nodePool = nodePool;
  m->timerPool = timerPool;
  m->remoteOps = remoteOps;
  // No reference is taken on the remote here; Occupied takes one when a table gets its first
  // entry.
  m->sendAgainData = remote;
  m->randomByte = KernelRandomByte;
  m->randomContext = nullptr;
  m->connection = 0;
  CvlListConstruct(&m->ackedResponses);
  CvlTransactionStatisticsConstruct(&m->statistics);
  if (!TableConstruct(&m->requests, m)) return nullptr;
  if (!TableConstruct(&m->responses, m)) {
    TableDestruct(&m->requests);
    return nullptr;
  }
  if (!CvlCriticalSectionInit(&m->statisticsLock)) {
    TableDestruct(&m->responses);
    TableDestruct(&m->requests);
    return nullptr;
  }
  return m;
}

// Undoes Construct in reverse order. The acknowledged list goes before the tables, and no lock is
// taken, so no other thread may be using the manager any more.
void CvlTransactionManagerDestruct(CvlTransactionManager* m) {
  CvlCriticalSectionDelete(&m->statisticsLock);
  while (CvlListNode* node = CvlListFront(&m->ackedResponses)) {
    CvlListRemove(&m->ackedResponses, node);
    FreeAcked(m, CVL_LIST_ENTRY(node, AckedResponse, node));
  }
  TableDestruct(&m->responses);
  TableDestruct(&m->requests);
}

// NULL brings back the kernel's source. Function and context are two plain writes, so set them
// before other threads ask for retransmission time-outs.
void CvlTransactionManagerSetRandomSource(CvlTransactionManager* m, uint8_t (*randomByte)(void*), void* context) {
  m->randomByte = randomByte != nullptr ? randomByte : KernelRandomByte;
  m->randomContext = context;
}

CvlTransaction* CvlTransactionManagerGetTransaction(CvlTransactionManager* m, uint32_t id, bool isRequest,
                                                    bool create) {
  // Runs before the lookup, and outside the lock it takes itself, so that an id whose time is up
  // counts as new in this very call.
  if (!isRequest) CvlTransactionManagerRemoveExpiredResponses(m);
  CvlTransactionTable* table = Table(m, isRequest);
  CvlTransaction* result = nullptr;
  bool added = false;
  size_t entries = 0;
  CvlCriticalSectionEnter(&table->lock);
  if (!table->shuttingDown) {
    if (create) {
      bool inserted = false;
      // Inserted with NULL, which elsewhere marks a kept id; the lock hides this until the
      // transaction is in place or the node is erased again.
      CvlHashMapNode* node = CvlHashMapInsertUInt32(&table->map, id, nullptr, &inserted);
      if (node != nullptr && inserted) {
        void* block = CvlBlockPoolAlloc(m->transactionPool);
        auto* t = block != nullptr ? CvlTransactionConstruct(static_cast<CvlTransaction*>(block), id, isRequest, m)
                                   : nullptr;
        if (t == nullptr) {
          CvlBlockPoolFree(m->transactionPool, block);
          // Occupied has not run yet, so the count and the semaphore need no undoing.
          CvlHashMapErase(&table->map, node);
        } else {
          node->value = t;
          Occupied(m, table);
          added = true;
          entries = CvlHashMapSize(&table->map);
          result = t;
        }
      } else if (node != nullptr) {
        // NULL for a kept id. Say response 7 was acknowledged and its request arrives again: the
        // insert finds the old node, inserted stays false, and the caller gets NULL instead of a
        // second transaction 7.
        result = static_cast<CvlTransaction*>(node->value);
      }
    } else if (CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, id)) {
      result = static_cast<CvlTransaction*>(node->value);
    }
    // The caller's reference, on top of the table's, which is the one the transaction was
    // constructed with. Taken under the lock, before another thread can remove the entry and drop
    // the table's.
    if (result != nullptr) CvlTransactionAddReference(result);
  }
  CvlCriticalSectionLeave(&table->lock);
  if (added) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Trans mgr added %s %u. (count = %u)", Kind(isRequest), id,
                 static_cast<unsigned>(entries));
  }
  return result;
}

void CvlTransactionManagerRemoveTransaction(CvlTransactionManager* m, CvlTransaction* t) {
  // Copied now because dropping the table's reference below may free the transaction, and both are
  // still needed for the log.
  const bool isRequest = t->isRequest;
  CvlTransactionTable* table = Table(m, isRequest);
  const uint32_t id = t->id;
  bool release = false;
  bool removed = false;
  size_t entries = 0;
  CvlCriticalSectionEnter(&table->lock);
  CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, id);
  // Only this transaction's own entry: the id may be kept or reused by now.
  if (node != nullptr && node->value == t) {
    CvlHashMapErase(&table->map, node);
    CvlTransactionRemoveReference(t);
    entries = CvlHashMapSize(&table->map);
    release = Vacated(table);
    removed = true;
  }
  CvlCriticalSectionLeave(&table->lock);
  if (removed) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Trans mgr removed %s %u. (count = %u)", Kind(isRequest),
                 id, static_cast<unsigned>(entries));
  }
  // Runs the remote's code, so it comes after the lock is left. It may give up the remote's last
  // reference, so nothing of m is touched afterwards.
  if (release) m->remoteOps->removeReference(m->sendAgainData);
}

void CvlTransactionManagerClearResponse(CvlTransactionManager* m, CvlTransaction* t, int64_t expiry) {
  CvlTransactionTable* table = &m->responses;
  const uint32_t id = t->id;
  // Allocated before the lock is taken. Whatever is not handed to the list is freed at the end,
  // also when the table no longer holds this transaction.
  auto* acked = static_cast<AckedResponse*>(CvlAlloc(CvlBlockPoolAllocator(m->nodePool), sizeof(AckedResponse)));
  bool cleared = false;
  bool release = false;
  size_t entries = 0;
  size_t ackedCount = 0;
  CvlCriticalSectionEnter(&table->lock);
  CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, id);
  if (node != nullptr && node->value == t) {
    CvlTransactionRemoveReference(t);
    if (acked != nullptr && !table->shuttingDown) {
      // The count is not lowered: a kept id still occupies the table, so it holds the semaphore
      // and the remote's reference until it expires or a shutdown erases it.
      node->value = nullptr;
      acked->id = id;
      acked->expiry = expiry;
      CvlListPushBack(&m->ackedResponses, &acked->node);
      acked = nullptr;
      cleared = true;
    } else {
      // Without memory to remember it the id is simply forgotten; so it is
      // once a shutdown has taken the table's entries, as nothing would take
      // a kept one out again and the shutdown would wait for it for ever.
      CvlHashMapErase(&table->map, node);
      release = Vacated(table);
    }
    entries = CvlHashMapSize(&table->map);
    ackedCount = CvlListSize(&m->ackedResponses);
  }
  CvlCriticalSectionLeave(&table->lock);
  if (acked != nullptr) FreeAcked(m, acked);
  if (cleared) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Trans mgr cleared response %u. (count = %u, acked = %u)", id,
                 static_cast<unsigned>(entries), static_cast<unsigned>(ackedCount));
  }
  if (release) m->remoteOps->removeReference(m->sendAgainData);
}

void CvlTransactionManagerRemoveExpiredResponses(CvlTransactionManager* m) {
  CvlTransactionTable* table = &m->responses;
  // Read once, so entries that expire while the loop runs are left for the next call.
  const int64_t now = CvlClockMonotonicNs();
  // Takes one entry per round, so that the logging and the remote's release happen without the
  // lock.
  for (;;) {
    CvlCriticalSectionEnter(&table->lock);
    CvlListNode* front = CvlListFront(&m->ackedResponses);
    AckedResponse* acked = front != nullptr ? CVL_LIST_ENTRY(front, AckedResponse, node) : nullptr;
    // Stops at the first entry still in force, trusting the list to be in expiry order; one behind
    // it with an earlier expiry would just be kept longer. With expiries 100, 200 and 300 and now
    // at 200, the first two go and 300 stays.
    if (acked == nullptr || acked->expiry > now) {
      CvlCriticalSectionLeave(&table->lock);
      return;
    }
    CvlListRemove(&m->ackedResponses, front);
    CvlHashMapNode* node = CvlHashMapFindUInt32(&table->map, acked->id);
    bool release = false;
    // Only a kept entry is erased; a live transaction under this id is left alone.
    if (node != nullptr && node->value == nullptr) {
      CvlHashMapErase(&table->map, node);
      release = Vacated(table);
    }
    const uint32_t id = acked->id;
    const size_t entries = CvlHashMapSize(&table->map);
    const size_t left = CvlListSize(&m->ackedResponses);
    CvlCriticalSectionLeave(&table->lock);
    FreeAcked(m, acked);
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Trans mgr removed dead response %u. (count = %u, acked = %u)",
                 id, static_cast<unsigned>(entries), static_cast<unsigned>(left));
    if (release) m->remoteOps->removeReference(m->sendAgainData);
  }
}

namespace {

// Fails every transaction of the table. Kept entries go at once: nothing
// else would ever take them out of the count once lookups have stopped.
void ShutdownTable(CvlTransactionManager* m, CvlTransactionTable* table) {
  CvlList collected;
  CvlListConstruct(&collected);
  bool release = false;
  CvlCriticalSectionEnter(&table->lock);
  // A second shutdown collects nothing and goes on to wait. This also keeps a transaction's single
  // shutdownNode from being put into two lists.
  if (!table->shuttingDown) {
    table->shuttingDown = true;
    struct Walk {
      CvlTransactionManager* m;
      CvlTransactionTable* table;
      CvlList* collected;
      bool release;
    } walk{m, table, &collected, false};
    CvlHashMapWalk(
        &table->map,
        [](CvlHashMap* map, CvlHashMapNode* node, void* user) {
          auto* w = static_cast<Walk*>(user);
          if (node->value != nullptr) {
            auto* t = static_cast<CvlTransaction*>(node->value);
            // Keeps the transaction alive after the lock is left, when other threads may remove it
            // from the table.
            CvlTransactionAddReference(t);
            CvlListPushBack(w->collected, &t->shutdownNode);
          } else {
            CvlHashMapErase(map, node);
            // Vacated stands on the left so that it runs for each kept entry, whatever release
            // already holds.
            w->release = Vacated(w->table) || w->release;
          }
          return true;
        },
        &walk);
    release = walk.release;
    // Their map entries were erased by the walk, and shuttingDown keeps ClearResponse from adding
    // more.
    if (table == &m->responses) {
      while (CvlListNode* node = CvlListFront(&m->ackedResponses)) {
        CvlListRemove(&m->ackedResponses, node);
        FreeAcked(m, CVL_LIST_ENTRY(node, AckedResponse, node));
      }
    }
  }
  CvlCriticalSectionLeave(&table->lock);
  while (CvlListNode* node = CvlListFront(&collected)) {
    CvlListRemove(&collected, node);
    CvlTransaction* t = CVL_LIST_ENTRY(node, CvlTransaction, shutdownNode);
    // The entry is still in the table here; the semaphore becomes free only when the last one has
    // been taken out.
    CvlTransactionOnManagerShutdown(t);
    CvlTransactionRemoveReference(t);
  }
  if (release) m->remoteOps->removeReference(m->sendAgainData);
}

}  // namespace

// Both tables are failed before the first wait, so neither can gain entries while this thread
// blocks. Each semaphore is given back afterwards, so that a repeated Shutdown passes too.
void CvlTransactionManagerShutdown(CvlTransactionManager* m) {
  ShutdownTable(m, &m->requests);
  ShutdownTable(m, &m->responses);
  CvlSemaphoreWait(&m->requests.emptySemaphore);
  CvlSemaphoreWait(&m->responses.emptySemaphore);
  CvlSemaphoreRelease(&m->requests.emptySemaphore);
  CvlSemaphoreRelease(&m->responses.emptySemaphore);
}

void CvlTransactionManagerGetStatistics(CvlTransactionManager* m, CvlTransactionStatistics* out) {
  CvlCriticalSectionEnter(&m->statisticsLock);
  *out = m->statistics;
  CvlCriticalSectionLeave(&m->statisticsLock);
}

bool CvlTransactionManagerSendAgain(CvlTransactionManager* m, CvlTransaction* t) {
  return m->remoteOps->sendAgain(t, m->sendAgainData);
}

uint32_t CvlTransactionManagerGetConnection(CvlTransactionManager* m) {
  return __atomic_load_n(&m->connection, __ATOMIC_SEQ_CST);
}

// Returns the number before the increment: if the lost connection was 3, the result is 3 and the
// next connection is 4. That result is what OnConnectionLost needs.
uint32_t CvlTransactionManagerCountConnectionLost(CvlTransactionManager* m) {
  return __atomic_fetch_add(&m->connection, 1, __ATOMIC_SEQ_CST);
}

void CvlTransactionManagerOnConnectionLost(CvlTransactionManager* m, uint32_t connection) {
  // The requests are taken, each with a reference, and told outside the
  // table's lock: their callbacks may send again on this remote.
  CvlTransactionTable* table = &m->requests;
  // Copied because the callbacks below may end the last transaction and with it the remote's
  // reference; the final free then reads nothing of m.
  CvlAllocator* allocator = m->allocator;
  CvlCriticalSectionEnter(&table->lock);
  struct Taken {
    CvlTransaction** items;
    size_t count;
  } taken{nullptr, 0};
  // The table's size under the lock is an upper bound for the walk, so the array cannot overflow.
  // It is also the size that must be given back to CvlFree, even if fewer items were taken.
  const size_t capacity = CvlHashMapSize(&table->map);
  if (capacity != 0 && !table->shuttingDown)
    taken.items = static_cast<CvlTransaction**>(CvlAlloc(allocator, capacity * sizeof(CvlTransaction*)));
  if (taken.items != nullptr) {
    CvlHashMapWalk(
        &table->map,
        [](CvlHashMap*, CvlHashMapNode* node, void* user) {
          auto* w = static_cast<Taken*>(user);
          if (node->value == nullptr) return true;
          auto* t = static_cast<CvlTransaction*>(node->value);
          // Held across the unlocked loop below. An array is used rather than shutdownNode, which
          // a shutdown on another thread may be using by then.
          CvlTransactionAddReference(t);
          w->items[w->count++] = t;
          return true;
        },
        &taken);
  }
  CvlCriticalSectionLeave(&table->lock);
  // Without memory for the list they wait for their time-out instead.
  for (size_t i = 0; i < taken.count; ++i) {
    CvlTransactionOnConnectionLost(taken.items[i], connection);
    CvlTransactionRemoveReference(taken.items[i]);
  }
  if (taken.items != nullptr) CvlFree(allocator, taken.items, capacity * sizeof(CvlTransaction*));
}

namespace {

// Runs the change at once and under the lock, so the callers' lambdas may capture locals by
// reference. A change must take no further lock.
template <typename Change>
void Count(CvlTransactionManager* m, Change change) {
  CvlCriticalSectionEnter(&m->statisticsLock);
  change(&m->statistics);
  CvlCriticalSectionLeave(&m->statisticsLock);
}

// Here n is the number of the send, from 1. Four sends of one request call this with 1, 2, 3 and
// 4: first and second each grow by 1, all by 3. So second counts transactions that were repeated
// at all, and all counts the repeats. Zero changes nothing.
void CountSend(uint32_t n, uint32_t* first, uint32_t* second, uint32_t* all) {
  if (n == 1) {
    ++*first;
  } else if (n == 2) {
    ++*second;
    ++*all;
  } else if (n > 2) {
    ++*all;
  }
}

}  // namespace

void CvlTransactionManagerCountConnection(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->connections; });
}
void CvlTransactionManagerCountConnectionFailure(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->connectionFailures; });
}
void CvlTransactionManagerCountRequestSend(CvlTransactionManager* m, uint32_t n) {
  Count(m, [n](CvlTransactionStatistics* s) { CountSend(n, &s->requestsSent, &s->requestsResent, &s->requestResends); });
}
void CvlTransactionManagerCountRequestSendFailure(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->requestSendFailures; });
}
void CvlTransactionManagerCountRequestTimedOut(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->requestsTimedOut; });
}
void CvlTransactionManagerCountResponseReceived(CvlTransactionManager* m, bool sentOnce, int64_t rtt) {
  Count(m, [&](CvlTransactionStatistics* s) { CvlTransactionStatisticsResponseReceived(s, sentOnce, rtt); });
}
void CvlTransactionManagerCountRequestReceived(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->requestsReceived; });
}
void CvlTransactionManagerCountResponseSend(CvlTransactionManager* m, uint32_t n) {
  Count(m, [n](CvlTransactionStatistics* s) {
    CountSend(n, &s->responsesSent, &s->responsesResent, &s->responseResends);
  });
}
void CvlTransactionManagerCountResponseSendFailure(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->responseSendFailures; });
}
void CvlTransactionManagerCountResponseAcked(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->responsesAcked; });
}
void CvlTransactionManagerCountResponseTimedOut(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->responsesTimedOut; });
}
void CvlTransactionManagerCountRequestIgnored(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->requestsIgnored; });
}
void CvlTransactionManagerCountNoAppResponse(CvlTransactionManager* m) {
  Count(m, [](CvlTransactionStatistics* s) { ++s->requestsWithoutAppResponse; });
}
int64_t CvlTransactionManagerGetRetransTimeout(CvlTransactionManager* m, bool firstSend) {
  // Drawn outside the statistics lock: the source may block.
  const uint8_t random = firstSend ? 0 : m->randomByte(m->randomContext);
  int64_t timeout = 0;
  Count(m, [&](CvlTransactionStatistics* s) {
    timeout = CvlTransactionStatisticsGetRetransTimeoutJitter(s, m->params, firstSend, random);
  });
  return timeout;
}
