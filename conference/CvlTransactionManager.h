#pragma once
// The transactions of one remote entity, by id: one table for the requests
// this side sends and one for those it receives, each a 50-bucket hash map.
// An acknowledged response stays as an empty entry until its expiry, so that
// a late repeat of its request is recognised; expired ones are purged from
// the front of their list whenever a server transaction is looked up.
//
// While a table has entries the manager holds a reference on its remote.
// The reference is added under the table's lock (the remote's reference lock
// comes after a table lock) and dropped after it is released. No lock of the
// manager is held while a transaction event runs. Any thread; Shutdown
// blocks until every transaction has ended and must not run on a thread
// that a completion waits for.

#include <cstddef>
#include <cstdint>

#include "conference/CvlTransactionStatistics.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlHashMap.h"
#include "platform/kit/CvlList.h"
#include "platform/kit/CvlSemaphore.h"

struct CvlAllocator;
struct CvlBlockPool;
struct CvlProtocolStackParams;
struct CvlSocketTimerLoop;
struct CvlTransaction;

// What the manager needs of its remote entity.
struct CvlTransactionManagerRemote {
  // Adds a reference to the transaction and passes it to the send path again.
  bool (*sendAgain)(CvlTransaction* transaction, void* remote);
  void (*addReference)(void* remote);
  void (*removeReference)(void* remote);
};

struct CvlTransactionTable {
  CvlCriticalSection lock;
  CvlSemaphore emptySemaphore;  // taken while the table has entries
  CvlHashMap map;               // id -> transaction; NULL: a kept acknowledged response
  uint32_t count;               // entries, kept ones included
  bool shuttingDown;
};

struct CvlTransactionManager {
  CvlTransactionTable requests;
  CvlTransactionTable responses;
  CvlList ackedResponses;  // (id, expiry) in acknowledgement order, under responses.lock
  CvlCriticalSection statisticsLock;
  CvlTransactionStatistics statistics;
  const CvlProtocolStackParams* params;
  CvlSocketTimerLoop* timerLoop;
  CvlAllocator* allocator;
  CvlBlockPool* transactionPool;
  CvlBlockPool* nodePool;
  CvlBlockPool* timerPool;
  const CvlTransactionManagerRemote* remoteOps;
  void* sendAgainData;                   // the remote entity, passed to each operation
  uint8_t (*randomByte)(void* context);  // the jitter of retransmissions
  void* randomContext;
  // The number of the remote's packet connection, counted up as each is
  // lost; changed under the remote's lock, read anywhere.
  uint32_t connection;
};

// Block sizes of the pools the manager takes from.
size_t CvlTransactionManagerTransactionSize();
size_t CvlTransactionManagerNodeSize();

// NULL when something cannot be had; what was built is undone.
CvlTransactionManager* CvlTransactionManagerConstruct(CvlTransactionManager* manager,
                                                      const CvlProtocolStackParams* params,
                                                      CvlSocketTimerLoop* timerLoop, CvlAllocator* allocator,
                                                      CvlBlockPool* transactionPool, CvlBlockPool* nodePool,
                                                      CvlBlockPool* timerPool,
                                                      const CvlTransactionManagerRemote* remoteOps, void* remote);
// After Shutdown (entries still there lose the table's reference).
void CvlTransactionManagerDestruct(CvlTransactionManager* manager);
// Replaces the kernel's random bytes for the retransmission jitter.
void CvlTransactionManagerSetRandomSource(CvlTransactionManager* manager, uint8_t (*randomByte)(void*),
                                          void* context);

// The transaction with one reference for the caller, or NULL: after shutdown,
// for an unknown id without create, for a kept id, or out of memory.
CvlTransaction* CvlTransactionManagerGetTransaction(CvlTransactionManager* manager, uint32_t id, bool isRequest,
                                                    bool create);
void CvlTransactionManagerRemoveTransaction(CvlTransactionManager* manager, CvlTransaction* transaction);
// Keeps the acknowledged response's id until expiry (monotonic ns).
void CvlTransactionManagerClearResponse(CvlTransactionManager* manager, CvlTransaction* transaction,
                                        int64_t expiry);
void CvlTransactionManagerRemoveExpiredResponses(CvlTransactionManager* manager);
// Fails every transaction and waits until both tables are empty.
void CvlTransactionManagerShutdown(CvlTransactionManager* manager);
void CvlTransactionManagerGetStatistics(CvlTransactionManager* manager, CvlTransactionStatistics* out);

bool CvlTransactionManagerSendAgain(CvlTransactionManager* manager, CvlTransaction* transaction);

uint32_t CvlTransactionManagerGetConnection(CvlTransactionManager* manager);
// Under the remote's lock, when its packet connection is gone: the next
// connection gets a number of its own; returns the lost one's.
uint32_t CvlTransactionManagerCountConnectionLost(CvlTransactionManager* manager);
// Outside the remote's lock: every request waits no longer for an answer
// over the lost connection.
void CvlTransactionManagerOnConnectionLost(CvlTransactionManager* manager, uint32_t connection);

void CvlTransactionManagerCountConnection(CvlTransactionManager* manager);
void CvlTransactionManagerCountConnectionFailure(CvlTransactionManager* manager);
void CvlTransactionManagerCountRequestSend(CvlTransactionManager* manager, uint32_t n);
void CvlTransactionManagerCountRequestSendFailure(CvlTransactionManager* manager);
void CvlTransactionManagerCountRequestTimedOut(CvlTransactionManager* manager);
void CvlTransactionManagerCountResponseReceived(CvlTransactionManager* manager, bool sentOnce, int64_t rtt);
void CvlTransactionManagerCountRequestReceived(CvlTransactionManager* manager);
void CvlTransactionManagerCountResponseSend(CvlTransactionManager* manager, uint32_t n);
void CvlTransactionManagerCountResponseSendFailure(CvlTransactionManager* manager);
void CvlTransactionManagerCountResponseAcked(CvlTransactionManager* manager);
void CvlTransactionManagerCountResponseTimedOut(CvlTransactionManager* manager);
void CvlTransactionManagerCountRequestIgnored(CvlTransactionManager* manager);
void CvlTransactionManagerCountNoAppResponse(CvlTransactionManager* manager);
int64_t CvlTransactionManagerGetRetransTimeout(CvlTransactionManager* manager, bool firstSend);
