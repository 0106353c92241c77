/*
 * Routes packets to the remotes they belong to and keeps those remotes alive by counted
 * references. Datagrams, tunnel packets and accepted connections lead to a remote in a table keyed
 * by URI, which is created when there is none. The stack's lock guards the table, the lists, the
 * reference counts and the connection states. A remote whose last reference is dropped leaves the
 * table, and the delete thread stops and frees it. Transports and listeners are added while the
 * stack is stopped; then come Start, Stop and Destruct.
 */
#include "conference/CvlProtocolStack.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlStackConnection.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlModule.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransportAddress.h"

namespace {

constexpr uint32_t kDeleteMaximum = 0x7fffffff;
constexpr int64_t kIdleLimit = 10000000000LL;  // 10 s

bool RegisterCategories() {
  return CvlProtocolStackLog() != nullptr && CvlProtocolStackStatsLog() != nullptr &&
         CvlProtocolStackRttLog() != nullptr;
}

CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_stackModule = {"ProtocolStack", RegisterCategories, nullptr, kDependencies, 0};

// Where both locks are held, the stack's is taken first and a remote's inside it, as in
// DetachConnections and GetRemoteForConnection. New code that nests them the other way round could
// deadlock with these.
void Lock(CvlProtocolStack* s) { CvlCriticalSectionEnter(&s->lock); }
void Unlock(CvlProtocolStack* s) { CvlCriticalSectionLeave(&s->lock); }

void FreeRemote(CvlProtocolStack* s, CvlRemoteEntity* r) {
  CvlRemoteEntityDestruct(r);
  CvlFree(s->allocator, r, sizeof *r);
}

// The queue never blocks whoever drops a last reference: the socket loop may
// be the one, and the remotes it queues may wait for it to stop.
void CvlProtocolStackDeleteRemotes(void* arg) {
  auto* s = static_cast<CvlProtocolStack*>(arg);
  // The thread ends only on an empty queue, so remotes still queued at the stop are freed first.
  // With two queued and the release that Destruct adds, the semaphore counts 3: two turns free a
  // remote, the third finds nothing and returns.
  for (;;) {
    CvlSemaphoreWait(&s->deleteCount);
    Lock(s);
    CvlListNode* node = CvlListFront(&s->deleteQueue);
    if (node != nullptr) CvlListRemove(&s->deleteQueue, node);
    const bool stopping = s->deleteStopping;
    Unlock(s);
    if (node == nullptr) {
      if (stopping) return;
      continue;
    }
    CvlRemoteEntity* r = CVL_LIST_ENTRY(node, CvlRemoteEntity, deleteNode);
    // Stopping a remote may wait for the socket loop, whose callbacks take the stack's lock;
    // holding the lock here could deadlock.
    CvlRemoteEntityStop_(r);
    FreeRemote(s, r);
  }
}

struct Taken {
  CvlRemoteEntity** remotes;
  size_t count;
  size_t capacity;
};

bool TakeRemote(CvlHashMap*, CvlHashMapNode* node, void* user) {
  auto* taken = static_cast<Taken*>(user);
  auto* r = static_cast<CvlRemoteEntity*>(node->value);
  // Runs inside the walk, under the stack's lock: the reference keeps the remote valid after the
  // lock is let go.
  ++r->refs;
  taken->remotes[taken->count++] = r;
  return true;
}

// Every remote of the table, each with a reference taken; free with Release.
Taken TakeAll(CvlProtocolStack* s) {
  Taken taken{nullptr, 0, 0};
  // The array is allocated outside the lock, so the table may grow meanwhile; then the loop tries
  // again with a larger one. For 3 remotes it gets 4 places, so one newcomer still fits. An empty
  // table gets 1 place, which makes the pointer non-null and lets the second turn return.
  for (;;) {
    Lock(s);
    const size_t size = CvlHashMapSize(&s->remotes);
    if (taken.remotes != nullptr && taken.capacity >= size) {
      taken.count = 0;
      CvlHashMapWalk(&s->remotes, TakeRemote, &taken);
      Unlock(s);
      return taken;
    }
    Unlock(s);
    CvlFree(s->allocator, taken.remotes, taken.capacity * sizeof(CvlRemoteEntity*));
    taken.capacity = size + 1;
    taken.remotes =
        static_cast<CvlRemoteEntity**>(CvlAlloc(s->allocator, taken.capacity * sizeof(CvlRemoteEntity*)));
    if (taken.remotes == nullptr) return Taken{nullptr, 0, 0};
  }
}


char* CopyText(CvlAllocator* allocator, const char* text) {
  const size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(CvlAlloc(allocator, length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

// The size is worked out from the text itself, so the text must not be shortened after CopyText.
void FreeText(CvlAllocator* allocator, char* text) {
  if (text != nullptr) CvlFree(allocator, text, std::strlen(text) + 1);
}

// Under the lock.
CvlStackEngine* EngineOfSocket(CvlProtocolStack* s, CvlSocket* socket) {
  for (CvlListNode* n = CvlListFront(&s->engines); n != nullptr; n = CvlListNext(&s->engines, n)) {
    auto* e = CVL_LIST_ENTRY(n, CvlStackEngine, node);
    if (e->socket == socket) return e;
  }
  return nullptr;
}

// Under the lock: the first listening engine of the address's transport.
CvlStackEngine* EngineForAddress(CvlProtocolStack* s, const CvlTransportAddress* address) {
  for (CvlListNode* n = CvlListFront(&s->engines); n != nullptr; n = CvlListNext(&s->engines, n)) {
    auto* e = CVL_LIST_ENTRY(n, CvlStackEngine, node);
    // Listeners are appended to the list, so the one added first wins when several use the
    // transport.
    if (e->transport->transport == address->transport) return e;
  }
  return nullptr;
}

// The peer's address as text, at most 80 bytes.
void PeerText(CvlStackConnection* c, char* text, size_t size) {
  std::snprintf(text, size, "%s", "(unknown)");
  if (c->transport == nullptr || c->transport->ops->remoteAddress == nullptr) return;
  CvlTransportAddress peer;
  CvlTransportAddressConstruct(&peer, nullptr, c->stack->allocator);
  if (c->transport->ops->remoteAddress(c->transport, &peer)) CvlTransportAddressToText(&peer, text, size);
  CvlTransportAddressDestruct(&peer);
}

// The two connections come from the same host (ports aside).
bool SamePeerHost(CvlStackConnection* a, CvlStackConnection* b) {
  CvlTransportAddress pa, pb;
  CvlTransportAddressConstruct(&pa, nullptr, a->stack->allocator);
  CvlTransportAddressConstruct(&pb, nullptr, b->stack->allocator);
  // Stays false when an address cannot be had, so an unknown peer matches nobody. An IPv4 and an
  // IPv6 address do not match either, as the families differ.
  bool same = a->transport != nullptr && b->transport != nullptr && a->transport->ops->remoteAddress != nullptr &&
              a->transport->ops->remoteAddress(a->transport, &pa) &&
              b->transport->ops->remoteAddress(b->transport, &pb) &&
              pa.address.ss_family == pb.address.ss_family;
  if (same && pa.address.ss_family == AF_INET) {
    same = reinterpret_cast<sockaddr_in*>(&pa.address)->sin_addr.s_addr ==
           reinterpret_cast<sockaddr_in*>(&pb.address)->sin_addr.s_addr;
  } else if (same && pa.address.ss_family == AF_INET6) {
    same = std::memcmp(&reinterpret_cast<sockaddr_in6*>(&pa.address)->sin6_addr,
                       &reinterpret_cast<sockaddr_in6*>(&pb.address)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  CvlTransportAddressDestruct(&pb);
  CvlTransportAddressDestruct(&pa);
  return same;
}

// Under the lock: the remote's attached connections go with it.
void DetachConnections(CvlRemoteEntity* r) {
  // The state decides who frees a connection: OnConnectionClosed does nothing for a DETACHED one,
  // which the remote's stop then frees. A CLOSING one is left alone, since the code that set that
  // state goes on to deal with it.
  CvlCriticalSectionEnter(&r->lock);
  for (CvlStackConnection* c : {r->outboundConnection, r->inboundConnection})
    if (c != nullptr && c->state == CVL_STACK_CONNECTION_ATTACHED) c->state = CVL_STACK_CONNECTION_DETACHED;
  CvlCriticalSectionLeave(&r->lock);
}

// Closes accepted connections that are still without a remote after the limit. New ones are pushed
// at the front, so the back is the oldest and the first young one ends the loop. At 25 s the limit
// is 15 s: a connection created at 14 s goes, one created at 15 s stays.
void CvlProtocolStackExpireNewConnections(CvlProtocolStack* s) {
  const int64_t limit = CvlClockMonotonicNs() - kIdleLimit;
  for (;;) {
    Lock(s);
    CvlListNode* oldest = CvlListBack(&s->newConnections);
    CvlStackConnection* c = oldest != nullptr ? CVL_LIST_ENTRY(oldest, CvlStackConnection, newNode) : nullptr;
    if (c == nullptr || c->created >= limit) {
      Unlock(s);
      return;
    }
    // Set and unlinked under the lock, so that a close event or a packet handled after this finds
    // the connection taken. It can then be freed once the lock is let go.
    c->state = CVL_STACK_CONNECTION_CLOSING;
    CvlListRemove(&s->newConnections, oldest);
    if (CvlLogIsEnabled(CvlProtocolStackLog(), CVL_LOG_WARNING)) {
      char peer[80];
      PeerText(c, peer, sizeof peer);
      CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "No data received on connection from %s. Closing.", peer);
    }
    Unlock(s);
    CvlProtocolStackFreeConnection(s, c);
  }
}

// Takes one connection per turn, so the lock is free while that one is torn down. Stop calls this
// after the sockets have stopped listening, or accepts could refill the list.
void CvlProtocolStackCloseNewConnections(CvlProtocolStack* s) {
  for (;;) {
    Lock(s);
    CvlListNode* oldest = CvlListBack(&s->newConnections);
    if (oldest != nullptr) CvlListRemove(&s->newConnections, oldest);
    CvlStackConnection* c = oldest != nullptr ? CVL_LIST_ENTRY(oldest, CvlStackConnection, newNode) : nullptr;
    if (c != nullptr) c->state = CVL_STACK_CONNECTION_CLOSING;
    Unlock(s);
    if (c == nullptr) return;
    CvlProtocolStackFreeConnection(s, c);
  }
}

// An idle connection is closed even when no other one comes.
void OnExpiryTimer(CvlTimer* timer, void* user) {
  auto* s = static_cast<CvlProtocolStack*>(user);
  CvlProtocolStackExpireNewConnections(s);
  // Sets the timer for the next sweep. A connection can outlive the limit between sweeps: accepted
  // 1 s after one, it is 9 s old at the next and goes at the one after that, 19 s old, unless
  // another accept sweeps it sooner.
  CvlTimerStartAfter(timer, kIdleLimit);
}

// Sees to it that one party frees the connection, whoever notices its end first. A NEW one belongs
// to the stack and is freed here; for an ATTACHED one the remote's answer decides. CLOSING and
// DETACHED mean that somebody else has it already, and nothing happens.
void CvlProtocolStackOnConnectionClosed(CvlProtocolStack* s, CvlStackConnection* c) {
  CvlRemoteEntity* remote = nullptr;
  bool destroy = false;
  Lock(s);
  if (c->state == CVL_STACK_CONNECTION_NEW) {
    CvlListRemove(&s->newConnections, &c->newNode);
    c->state = CVL_STACK_CONNECTION_CLOSING;
    destroy = true;
  } else if (c->state == CVL_STACK_CONNECTION_ATTACHED) {
    remote = c->remote;
    // The remote of an ATTACHED connection is still in the table, because ReleaseRemote detaches
    // under this same lock when the count reaches 0. So the pointer is good here, and the
    // reference keeps it so after Unlock.
    ++remote->refs;
    c->state = CVL_STACK_CONNECTION_CLOSING;
  }
  Unlock(s);
  if (remote != nullptr) {
    // The remote's stop may have taken it meanwhile, and frees it then.
    destroy = CvlRemoteEntityDetachConnection(remote, c);
    CvlRemoteEntityRemoveReference(remote);
  }
  if (destroy) CvlProtocolStackFreeConnection(s, c);
}

// The later callbacks cast their user argument back to the connection returned here. NULL means
// that the socket belongs to no listener or that the connection could not be built.
void* CvlProtocolStackOnAccepted(CvlSocket* socket, CvlConnection* transport, CvlTransport*, void* context) {
  auto* s = static_cast<CvlProtocolStack*>(context);
  Lock(s);
  CvlStackEngine* engine = EngineOfSocket(s, socket);
  Unlock(s);
  if (engine == nullptr) return nullptr;
  auto* c = static_cast<CvlStackConnection*>(CvlAlloc(s->allocator, sizeof(CvlStackConnection)));
  if (c == nullptr) return nullptr;
  if (CvlStackConnectionConstructInbound(c, s, engine, transport) == nullptr) {
    CvlFree(s->allocator, c, sizeof *c);
    return nullptr;
  }
  CvlProtocolStackExpireNewConnections(s);
  Lock(s);
  CvlListPushFront(&s->newConnections, &c->newNode);
  Unlock(s);
  return c;
}

void CvlProtocolStackOnConnectComplete(CvlConnection*, void* user, bool ok, void* context) {
  auto* s = static_cast<CvlProtocolStack*>(context);
  auto* c = static_cast<CvlStackConnection*>(user);
  CvlRemoteEntity* remote = nullptr;
  Lock(s);
  if (c->state == CVL_STACK_CONNECTION_ATTACHED) {
    remote = c->remote;
    ++remote->refs;
    // A failed connection is marked under the lock, so that a close event for it finds nothing to
    // do. The detach below then tells whether this function has to free it. The remote hears of
    // the failure after the detach, and the extra reference holds it until the last line.
    if (!ok) c->state = CVL_STACK_CONNECTION_CLOSING;
  }
  Unlock(s);
  if (remote == nullptr) return;
  bool destroy = false;
  if (ok) {
    CvlTransactionManagerCountConnection(&remote->manager);
  } else {
    CvlTransactionManagerCountConnectionFailure(&remote->manager);
    destroy = CvlRemoteEntityDetachConnection(remote, c);
  }
  CvlRemoteEntityOnConnectComplete(remote, ok);
  if (destroy) CvlProtocolStackFreeConnection(s, c);
  CvlRemoteEntityRemoveReference(remote);
}

void OnClosed(CvlConnection*, void* user, void* context) {
  CvlProtocolStackOnConnectionClosed(static_cast<CvlProtocolStack*>(context),
                                     static_cast<CvlStackConnection*>(user));
}

void CvlProtocolStackOnData(CvlConnection*, void* user, const uint8_t* bytes, size_t count, bool complete,
                            void* context) {
  auto* c = static_cast<CvlStackConnection*>(user);
  // A failed receive ends like a close by the peer. That path may free c, so c must not be used
  // after it.
  if (!CvlStackConnectionReceive(c, bytes, count, complete))
    CvlProtocolStackOnConnectionClosed(static_cast<CvlProtocolStack*>(context), c);
}

void CvlProtocolStackProcessPacket(CvlProtocolStack* s, const char* text, size_t length,
                                   const CvlTransportAddress* from);

void OnDatagram(CvlSocket*, const uint8_t* bytes, size_t count, const CvlTransportAddress* from, void* context) {
  CvlProtocolStackProcessPacket(static_cast<CvlProtocolStack*>(context), reinterpret_cast<const char*>(bytes),
                                count, from);
}

// Runs visit on each taken remote, then drops the references taken.
void ForEachRemote(CvlProtocolStack* s, void (*visit)(CvlRemoteEntity*)) {
  // The references let visit run without the stack's lock, even when it takes that lock itself or
  // when the owner drops the remote meanwhile.
  Taken taken = TakeAll(s);
  for (size_t i = 0; i < taken.count; ++i) {
    visit(taken.remotes[i]);
    CvlRemoteEntityRemoveReference(taken.remotes[i]);
  }
  CvlFree(s->allocator, taken.remotes, taken.capacity * sizeof(CvlRemoteEntity*));
}

}  // namespace

bool CvlProtocolStackInitialize() { return CvlModuleInit(&g_stackModule); }
void CvlProtocolStackUninitialize() { CvlModuleUninit(&g_stackModule); }

CvlProtocolStack* CvlProtocolStackConstruct(CvlProtocolStack* s, CvlSocketTimerLoop* timerLoop, void* userData,
                                            CvlAllocator* allocator) {
  // 2 is stopped and 0 is started; Start and Stop move between them.
  s->state = 2;
  s->timerLoop = timerLoop;
  s->allocator = allocator != nullptr ? allocator : CvlAllocatorDefault();
  allocator = s->allocator;
  s->userData = userData;
  s->requestCallback = nullptr;
  s->connectionLostCallback = nullptr;
  s->deleteStopping = false;
  CvlListConstruct(&s->tunnelHandlers);
  CvlListConstruct(&s->deleteQueue);
  CvlListConstruct(&s->transports);
  CvlListConstruct(&s->engines);
  CvlListConstruct(&s->newConnections);
  s->expiryTimer = nullptr;
  s->connectionCallbacks = {CvlProtocolStackOnAccepted,
                            CvlProtocolStackOnConnectComplete,
                            OnClosed,
                            CvlProtocolStackOnData,
                            OnDatagram,
                            s};
  // Counts the finished steps, and the undo below runs from the last of them back. If the node
  // pool fails, built is 4: the transaction pool, the semaphore, the table and the lock go, in
  // this order. ++built is not 0 here, so it does not break the && chain. The thread starts last
  // because it uses the lock, the semaphore and the queue at once.
  int built = 0;
  bool ok =
      CvlCriticalSectionInit(&s->lock) && ++built &&
      CvlHashMapConstruct(&s->remotes, CVL_HASH_KEY_STRING, false, 0, allocator, nullptr) && ++built &&
      CvlSemaphoreConstruct(&s->deleteCount, 0, kDeleteMaximum) && ++built &&
      CvlBlockPoolConstruct(&s->transactionPool, CvlTransactionManagerTransactionSize(), 42, allocator) &&
      ++built && CvlBlockPoolConstruct(&s->nodePool, CvlTransactionManagerNodeSize(), 256, allocator) &&
      ++built && CvlBlockPoolConstruct(&s->timerPool, CvlTimerSize(), 146, allocator) && ++built &&
      CvlThreadCreate(&s->deleteThread, "DeleteRemotes",
                      (CvlThreadPriorityMin() + CvlThreadPriorityMax()) / 2, CvlProtocolStackDeleteRemotes,
                      s) &&
      ++built && CvlThreadStart(&s->deleteThread);
  if (ok) return s;
  if (built >= 7) CvlThreadDestruct(&s->deleteThread);
  if (built >= 6) CvlBlockPoolDestruct(&s->timerPool);
  if (built >= 5) CvlBlockPoolDestruct(&s->nodePool);
  if (built >= 4) CvlBlockPoolDestruct(&s->transactionPool);
  if (built >= 3) CvlSemaphoreDestruct(&s->deleteCount);
  if (built >= 2) CvlHashMapDestruct(&s->remotes);
  if (built >= 1) CvlCriticalSectionDelete(&s->lock);
  return nullptr;
}

void CvlProtocolStackDestruct(CvlProtocolStack* s) {
  CvlProtocolStackStop(s);
  // A timer callback that destroyed its own timer may still be finishing: it
  // reaches the remotes, this lock and the pool its timer goes back to.
  CvlSocketTimerLoopWaitCallback(s->timerLoop);
  // The flag is set before the release, or the thread could wake, find the queue empty and go back
  // to sleep for good. After the join the table is no longer emptied through the delete queue.
  Lock(s);
  s->deleteStopping = true;
  Unlock(s);
  CvlSemaphoreRelease(&s->deleteCount);
  CvlThreadJoin(&s->deleteThread);
  CvlThreadDestruct(&s->deleteThread);
  const size_t left = CvlHashMapSize(&s->remotes);
  if (left != 0) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "Remotes not deleted: %u", static_cast<unsigned>(left));
    // Held by the owner, they stay; stopped, they hold nothing of the pools.
    ForEachRemote(s, CvlRemoteEntityStop_);
  }
  while (CvlListNode* node = CvlListFront(&s->tunnelHandlers)) {
    CvlListRemove(&s->tunnelHandlers, node);
    auto* handler = CVL_LIST_ENTRY(node, CvlTunnelHandler, node);
    CvlFree(s->allocator, handler->uri, std::strlen(handler->uri) + 1);
    CvlFree(s->allocator, handler, sizeof *handler);
  }
  // Before the transport records, since destroying a socket goes through engine->transport.
  while (CvlListNode* node = CvlListFront(&s->engines)) {
    CvlListRemove(&s->engines, node);
    auto* engine = CVL_LIST_ENTRY(node, CvlStackEngine, node);
    engine->transport->transport->ops->destroySocket(engine->transport->transport, engine->socket);
    FreeText(s->allocator, engine->localUri);
    CvlFree(s->allocator, engine, sizeof *engine);
  }
  // Only the records are freed; the CvlTransport objects stay with whoever added them.
  while (CvlListNode* node = CvlListFront(&s->transports)) {
    CvlListRemove(&s->transports, node);
    CvlFree(s->allocator, CVL_LIST_ENTRY(node, CvlStackTransport, node), sizeof(CvlStackTransport));
  }
  CvlBlockPoolDestruct(&s->timerPool);
  CvlBlockPoolDestruct(&s->nodePool);
  CvlBlockPoolDestruct(&s->transactionPool);
  CvlSemaphoreDestruct(&s->deleteCount);
  CvlHashMapDestruct(&s->remotes);
  CvlCriticalSectionDelete(&s->lock);
}

// The parameters are copied but the transport is kept by pointer, so it must live until Destruct
// is done. Unless the stack is stopped the call is refused, and the record, allocated before the
// lock is taken, is freed again.
bool CvlProtocolStackAddTransport(CvlProtocolStack* s, CvlTransport* transport, const CvlProtocolStackParams* params) {
  auto* record = static_cast<CvlStackTransport*>(CvlAlloc(s->allocator, sizeof(CvlStackTransport)));
  if (record == nullptr) return false;
  record->transport = transport;
  record->params = *params;
  Lock(s);
  const bool stopped = s->state == 2;
  if (stopped) CvlListPushBack(&s->transports, &record->node);
  Unlock(s);
  if (!stopped) CvlFree(s->allocator, record, sizeof *record);
  return stopped;
}

CvlSocket* CvlProtocolStackAddListener(CvlProtocolStack* s, const char* localUri, CvlTransport* transport,
                                       const CvlTransportAddress* address) {
  Lock(s);
  CvlStackTransport* record = nullptr;
  // The state test sits in the loop condition: unless the stack is stopped, no record is found and
  // the call returns NULL. For a transport added twice the later record is used.
  for (CvlListNode* n = CvlListFront(&s->transports); n != nullptr && s->state == 2; n = CvlListNext(&s->transports, n))
    if (CVL_LIST_ENTRY(n, CvlStackTransport, node)->transport == transport) record = CVL_LIST_ENTRY(n, CvlStackTransport, node);
  Unlock(s);
  if (record == nullptr) return nullptr;
  auto* engine = static_cast<CvlStackEngine*>(CvlAlloc(s->allocator, sizeof(CvlStackEngine)));
  char* uri = CopyText(s->allocator, localUri);
  // The socket comes last, so a failure has only memory to give back. The record stays valid
  // without the lock, since records are freed only in Destruct.
  CvlSocket* socket = engine != nullptr && uri != nullptr ? transport->ops->createSocket(transport, address) : nullptr;
  if (socket == nullptr) {
    FreeText(s->allocator, uri);
    CvlFree(s->allocator, engine, sizeof(CvlStackEngine));
    return nullptr;
  }
  engine->localUri = uri;
  engine->transport = record;
  engine->socket = socket;
  Lock(s);
  CvlListPushBack(&s->engines, &engine->node);
  Unlock(s);
  return socket;
}

// The caller must have taken the connection over first: it is out of the new list and no remote
// refers to it any more.
void CvlProtocolStackFreeConnection(CvlProtocolStack* s, CvlStackConnection* c) {
  CvlStackConnectionDestruct(c);
  CvlFree(s->allocator, c, sizeof *c);
}

void CvlProtocolStackSetRequestCallback(CvlProtocolStack* s, CvlProtocolStackRequestCallback callback) {
  Lock(s);
  s->requestCallback = callback;
  Unlock(s);
}

void CvlProtocolStackSetConnectionLostCallback(CvlProtocolStack* s, CvlProtocolStackConnectionLostCallback callback) {
  Lock(s);
  s->connectionLostCallback = callback;
  Unlock(s);
}

namespace {
// Every remote reached through the tunnel made for key, each with a
// reference of its own for the caller to drop.
std::vector<CvlRemoteEntity*> HoldTunnelRemotes(CvlProtocolStack* s, void* key) {
  // A lambda used as a plain function pointer can capture nothing, so the key and the result
  // travel through user.
  struct Walk {
    void* key;
    std::vector<CvlRemoteEntity*> held;
  } walk{key, {}};
  Lock(s);
  CvlHashMapWalk(
      &s->remotes,
      [](CvlHashMap*, CvlHashMapNode* node, void* user) {
        auto* w = static_cast<Walk*>(user);
        auto* r = static_cast<CvlRemoteEntity*>(node->value);
        if (r->tunnelKey == w->key) {
          ++r->refs;
          w->held.push_back(r);
        }
        return true;
      },
      &walk);
  Unlock(s);
  return walk.held;
}
}  // namespace

void CvlProtocolStackOnTunnelLost(CvlProtocolStack* s, void* tunnelArgument, bool lost) {
  // NULL names no tunnel; without this test it would match remotes whose tunnelKey is NULL.
  if (tunnelArgument == nullptr) return;
  for (CvlRemoteEntity* r : HoldTunnelRemotes(s, tunnelArgument)) {
    CvlRemoteEntityOnCarrierLost(r, lost);
    CvlRemoteEntityRemoveReference(r);
  }
}

// GetRemoteByTunnel takes the first handler of the list, so the one added first decides. The state
// is not tested: a handler may be added while the stack runs.
bool CvlProtocolStackAddTunnelHandler(CvlProtocolStack* s, const char* uri, const CvlProtocolStackParams* params,
                                      CvlTunnelFactory factory) {
  auto* handler = static_cast<CvlTunnelHandler*>(CvlAlloc(s->allocator, sizeof(CvlTunnelHandler)));
  const size_t length = std::strlen(uri) + 1;
  char* copy = static_cast<char*>(CvlAlloc(s->allocator, length));
  if (handler == nullptr || copy == nullptr) {
    CvlFree(s->allocator, handler, sizeof(CvlTunnelHandler));
    CvlFree(s->allocator, copy, length);
    return false;
  }
  std::memcpy(copy, uri, length);
  handler->uri = copy;
  handler->params = *params;
  handler->factory = factory;
  Lock(s);
  CvlListPushBack(&s->tunnelHandlers, &handler->node);
  Unlock(s);
  return true;
}

bool CvlProtocolStackStart(CvlProtocolStack* s) {
  Lock(s);
  // Tested and changed in one locked step, so of two threads starting at once only one gets true.
  const bool start = s->state == 2;
  if (start) s->state = 0;
  Unlock(s);
  if (!start) return false;
  // Engines are added only while stopped: the list holds still now.
  for (CvlListNode* n = CvlListFront(&s->engines); n != nullptr; n = CvlListNext(&s->engines, n)) {
    CvlSocket* socket = CVL_LIST_ENTRY(n, CvlStackEngine, node)->socket;
    socket->ops->listen(socket, &s->connectionCallbacks);
  }
  // Without a timer the start still succeeds; idle connections are then swept only when another
  // one is accepted.
  s->expiryTimer = CvlTimerCreate(s->timerLoop, OnExpiryTimer, s, s->allocator);
  if (s->expiryTimer != nullptr) CvlTimerStartAfter(s->expiryTimer, kIdleLimit);
  return true;
}

void CvlProtocolStackStop(CvlProtocolStack* s) {
  Lock(s);
  const bool started = s->state == 0;
  Unlock(s);
  if (!started) return;
  // From the source inwards: the timer, new accepts, the connections without a remote, then the
  // remotes. In another order an accept could bring in a connection after the list had been
  // emptied.
  if (s->expiryTimer != nullptr) CvlTimerDestroy(s->expiryTimer);
  s->expiryTimer = nullptr;
  for (CvlListNode* n = CvlListFront(&s->engines); n != nullptr; n = CvlListNext(&s->engines, n)) {
    CvlSocket* socket = CVL_LIST_ENTRY(n, CvlStackEngine, node)->socket;
    socket->ops->stopListening(socket);
  }
  CvlProtocolStackCloseNewConnections(s);
  ForEachRemote(s, [](CvlRemoteEntity* r) {
    CvlCriticalSectionEnter(&r->stack->lock);
    // Detached under the lock before the stop, so that a close event arriving during the stop
    // leaves the connection to the remote.
    DetachConnections(r);
    CvlCriticalSectionLeave(&r->stack->lock);
    CvlRemoteEntityStop_(r);
  });
  Lock(s);
  // Set last: until then Start, AddTransport and AddListener are refused. Stopped remotes stay in
  // the table as long as references to them are held.
  s->state = 2;
  Unlock(s);
}

// The caller gets a reference and must drop it; NULL when the table has no such URI. Finding and
// counting happen under one lock, so the count cannot reach 0 in between.
CvlRemoteEntity* CvlProtocolStackFindRemote(CvlProtocolStack* s, const char* uri) {
  Lock(s);
  CvlHashMapNode* node = CvlHashMapFindCStr(&s->remotes, uri);
  auto* r = node != nullptr ? static_cast<CvlRemoteEntity*>(node->value) : nullptr;
  if (r != nullptr) {
    const int refs = ++r->refs;
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (+)", uri, refs);
  }
  Unlock(s);
  return r;
}

// The table is keyed by URI alone, so a remote found here may belong to another tunnel; a caller
// that cares has to compare tunnelKey.
CvlRemoteEntity* CvlProtocolStackGetRemoteByTunnel(CvlProtocolStack* s, const char* uri, void* tunnelArgument) {
  if (CvlRemoteEntity* found = CvlProtocolStackFindRemote(s, uri)) return found;
  Lock(s);
  CvlListNode* first = CvlListFront(&s->tunnelHandlers);
  CvlTunnelHandler* handler = first != nullptr ? CVL_LIST_ENTRY(first, CvlTunnelHandler, node) : nullptr;
  Unlock(s);
  if (handler == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Cannot create remote: Tunnel mode not configured");
    return nullptr;
  }
  // Built outside the lock: the factory is the owner's code.
  auto* r = static_cast<CvlRemoteEntity*>(CvlAlloc(s->allocator, sizeof(CvlRemoteEntity)));
  if (r == nullptr) return nullptr;
  // Handlers are freed only in Destruct, so the pointer read under the lock is still good here.
  if (CvlRemoteEntityConstruct(r, uri, handler->uri, &handler->params, nullptr, nullptr, s) == nullptr) {
    CvlFree(s->allocator, r, sizeof *r);
    return nullptr;
  }
  CvlRemoteTunnel* tunnel = handler->factory(r, tunnelArgument, s->allocator);
  if (tunnel == nullptr) {
    FreeRemote(s, r);
    return nullptr;
  }
  CvlRemoteEntitySetTunnel(r, tunnel);
  // Set before the remote enters the table, or a walk for this tunnel could miss it.
  r->tunnelKey = tunnelArgument;
  Lock(s);
  bool inserted = false;
  // Three outcomes. A new entry: the caller takes over the reference r was constructed with. An
  // entry made by another thread: that remote gets one more reference and r is freed. NULL: the
  // insert failed, r is freed and the caller gets NULL.
  CvlHashMapNode* node = CvlHashMapInsertCStr(&s->remotes, uri, r, &inserted);
  CvlRemoteEntity* result = nullptr;
  if (node != nullptr && !inserted) {
    // Another thread made it meanwhile.
    result = static_cast<CvlRemoteEntity*>(node->value);
    const int refs = ++result->refs;
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (+)", uri, refs);
  } else if (node != nullptr) {
    result = r;
    r = nullptr;
  }
  Unlock(s);
  // This one did not get into the table, so it is freed directly and not through the delete queue.
  if (r != nullptr) FreeRemote(s, r);
  return result;
}

void CvlProtocolStackReleaseRemote(CvlProtocolStack* s, CvlRemoteEntity* r) {
  Lock(s);
  CvlHashMapNode* node = CvlHashMapFindString(&s->remotes, &r->uri);
  bool queue = false;
  // The URI may by now name a newer remote; a count is dropped only if r itself is still in the
  // table.
  if (node != nullptr && node->value == r) {
    const int refs = --r->refs;
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (-)", CvlStringCStr(&r->uri), refs);
    if (refs == 0) {
      // In the same locked step as the last decrement, so that no lookup can hand out a remote
      // with 0 references. From 2 references the call only counts down to 1 and the remote stays.
      CvlHashMapErase(&s->remotes, node);
      DetachConnections(r);
      CvlListPushBack(&s->deleteQueue, &r->deleteNode);
      queue = true;
    }
  }
  Unlock(s);
  // After Unlock the delete thread may free r at any moment, so only the local flag is looked at.
  if (queue) CvlSemaphoreRelease(&s->deleteCount);
}

// Takes a reference for a caller that may have just a pointer. The memory of r must still be
// there, as its URI is read. False means that r is not in the table, for instance because it waits
// in the delete queue.
bool CvlProtocolStackHoldRemote(CvlProtocolStack* s, CvlRemoteEntity* r) {
  Lock(s);
  CvlHashMapNode* node = CvlHashMapFindString(&s->remotes, &r->uri);
  const bool held = node != nullptr && node->value == r;
  if (held) {
    const int refs = ++r->refs;
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (+)", CvlStringCStr(&r->uri), refs);
  }
  Unlock(s);
  return held;
}

namespace {
// The one remote reached through the tunnel made for key whose local URI
// is uri, with a reference; NULL when none, or when several share it (an
// untagged URI names none of them alone).
CvlRemoteEntity* FindTunnelRemoteByLocalUri(CvlProtocolStack* s, void* key, const CvlString* uri) {
  if (key == nullptr || CvlStringLength(uri) == 0) return nullptr;
  const std::vector<CvlRemoteEntity*> held = HoldTunnelRemotes(s, key);
  // Local URIs change under the remote's own lock, never taken inside the
  // stack's.
  CvlRemoteEntity* found = nullptr;
  bool shared = false;
  // The first match keeps its reference, the other remotes are let go at once. With local URIs A,
  // B and B and a packet for B, the second B sets shared; after the loop the first B is dropped
  // too and the result is NULL.
  for (CvlRemoteEntity* r : held) {
    CvlCriticalSectionEnter(&r->lock);
    const bool same = CvlStringEqual(&r->localUri, uri);
    CvlCriticalSectionLeave(&r->lock);
    if (same && found == nullptr) {
      found = r;
      continue;
    }
    shared = shared || same;
    CvlProtocolStackReleaseRemote(s, r);
  }
  if (found != nullptr && shared) {
    CvlProtocolStackReleaseRemote(s, found);
    found = nullptr;
  }
  return found;
}
}  // namespace

void CvlProtocolStackProcessPacketFromTunnel(CvlProtocolStack* s, const char* text, size_t length,
                                             void* tunnelArgument) {
  CvlLogRaw(CvlProtocolStackLog(), CVL_LOG_RECEIVED, text, length);
  CvlPacket* packet = CvlPacketParse(text, length, s->allocator);
  if (packet == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Syntax Error");
    return;
  }
  // A peer names itself as it likes, but addresses this side's remote by
  // the local URI it was given: packets follow the tunnel and that URI to
  // the remote they belong to, as replies follow their dialog.
  CvlRemoteEntity* r = FindTunnelRemoteByLocalUri(s, tunnelArgument, &packet->dstUri);
  if (r == nullptr) r = CvlProtocolStackGetRemoteByTunnel(s, CvlStringCStr(&packet->srcUri), tunnelArgument);
  // The name alone may be another tunnel's remote: its peer's transactions
  // and tunnel are not this sender's.
  if (r != nullptr && r->tunnelKey != tunnelArgument) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "Dropping a packet from another tunnel for %s",
                 CvlStringCStr(&r->uri));
    CvlRemoteEntityRemoveReference(r);
    r = nullptr;
  }
  if (r != nullptr) {
    // The packet is deleted below, so the remote must not keep a pointer into it.
    CvlRemoteEntityProcessPacket(r, packet);
    CvlRemoteEntityRemoveReference(r);
  }
  CvlPacketDelete(packet);
}

void CvlProtocolStackLogStatistics(CvlProtocolStack* s) {
  ForEachRemote(s, CvlRemoteEntityLogStatistics);
}

CvlRemoteEntity* CvlProtocolStackGetOrCreateRemote(CvlProtocolStack* s, const char* uri,
                                                   const CvlTransportAddress* address) {
  if (CvlRemoteEntity* found = CvlProtocolStackFindRemote(s, uri)) {
    CvlRemoteEntitySetAddress(found, address);
    return found;
  }
  Lock(s);
  // The address must not be NULL: its transport picks the listener whose local URI and parameters
  // the new remote gets.
  CvlStackEngine* engine = EngineForAddress(s, address);
  CvlRemoteEntity* result = nullptr;
  if (engine == nullptr) {
    Unlock(s);
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Cannot create remote: No listener found for %s",
                 address->transport != nullptr ? address->transport->ops->name : "");
    return nullptr;
  }
  // Under the lock: no owner code runs while a remote is built here.
  auto* r = static_cast<CvlRemoteEntity*>(CvlAlloc(s->allocator, sizeof(CvlRemoteEntity)));
  if (r != nullptr &&
      CvlRemoteEntityConstruct(r, uri, engine->localUri, &engine->transport->params, engine, address, s) == nullptr) {
    CvlFree(s->allocator, r, sizeof *r);
    r = nullptr;
  }
  bool inserted = false;
  // The lock was free between the lookup and the Lock above, so another thread may have inserted
  // the URI. Then its remote gets one more reference and r is freed. A newly inserted r already
  // carries the caller's reference.
  CvlHashMapNode* node = r != nullptr ? CvlHashMapInsertCStr(&s->remotes, uri, r, &inserted) : nullptr;
  if (node != nullptr && inserted) {
    result = r;
    r = nullptr;
  } else if (node != nullptr) {
    result = static_cast<CvlRemoteEntity*>(node->value);
    ++result->refs;
  }
  Unlock(s);
  if (r != nullptr) FreeRemote(s, r);
  return result;
}

// Ties an accepted connection to the remote that sourceUri names and returns that remote with a
// reference. Once attached, a connection keeps its remote whatever sourceUri says. NULL when the
// connection is closing, detached or refused, or when no remote can be made.
CvlRemoteEntity* CvlProtocolStackGetRemoteForConnection(CvlProtocolStack* s, const char* sourceUri,
                                                        CvlStackConnection* c) {
  CvlStackConnection* replaced = nullptr;
  CvlRemoteEntity* result = nullptr;
  char refusedPeer[80] = "";
  Lock(s);
  if (c->state == CVL_STACK_CONNECTION_ATTACHED) {
    result = c->remote;
    ++result->refs;
  } else if (c->state == CVL_STACK_CONNECTION_NEW) {
    CvlHashMapNode* node = CvlHashMapFindCStr(&s->remotes, sourceUri);
    CvlRemoteEntity* r = node != nullptr ? static_cast<CvlRemoteEntity*>(node->value) : nullptr;
    if (r == nullptr) {
      r = static_cast<CvlRemoteEntity*>(CvlAlloc(s->allocator, sizeof(CvlRemoteEntity)));
      if (r != nullptr && CvlRemoteEntityConstruct(r, sourceUri, c->engine->localUri, &c->engine->transport->params,
                                                   c->engine, nullptr, s) == nullptr) {
        CvlFree(s->allocator, r, sizeof *r);
        r = nullptr;
      }
      // The lookup above ran under this same lock, so the key is new and no inserted flag is
      // needed.
      if (r != nullptr && CvlHashMapInsertCStr(&s->remotes, sourceUri, r, nullptr) == nullptr) {
        FreeRemote(s, r);
        r = nullptr;
      }
      if (r != nullptr) --r->refs;  // the table holds none; the reference below is the caller's
    }
    CvlStackConnection* current = nullptr;
    if (r != nullptr) {
      CvlCriticalSectionEnter(&r->lock);
      current = r->inboundConnection;
      CvlCriticalSectionLeave(&r->lock);
    }
    // A remote without an inbound connection skips the comparison. From the same host a new
    // connection replaces the old one, whatever the ports. A refused one stays NEW and in the
    // list, so the sweep by age still reaches it.
    if (r != nullptr && current != nullptr && !SamePeerHost(current, c)) {
      // Another host cannot take over a peer's connection by naming its URI.
      c->refused = true;
      PeerText(c, refusedPeer, sizeof refusedPeer);
    } else if (r != nullptr) {
      CvlListRemove(&s->newConnections, &c->newNode);
      c->state = CVL_STACK_CONNECTION_ATTACHED;
      c->remote = r;
      // The old connection comes back from the remote and is freed after Unlock. CLOSING keeps its
      // own close event from freeing it a second time.
      replaced = CvlRemoteEntitySetInboundConnection(r, c);
      if (replaced != nullptr) replaced->state = CVL_STACK_CONNECTION_CLOSING;
      CvlTransactionManagerCountConnection(&r->manager);
      ++r->refs;
      result = r;
    }
  }
  Unlock(s);
  // The text also marks a refusal: it starts empty, and PeerText falls back to "(unknown)" when it
  // cannot get an address. Logging waits until the lock is let go.
  if (refusedPeer[0] != '\0') {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "Refusing connection from %s for %s: another host has it.",
                 refusedPeer, sourceUri);
  }
  if (replaced != nullptr) CvlProtocolStackFreeConnection(s, replaced);
  return result;
}

namespace {

// Ports count here, unlike in SamePeerHost: the same host sending from another port is a different
// address. The lengths are compared first, so memcmp stays within both.
bool SameAddress(const CvlTransportAddress* a, const CvlTransportAddress* b) {
  return CvlTransportAddressLength(a) == CvlTransportAddressLength(b) &&
         std::memcmp(&a->address, &b->address, CvlTransportAddressLength(a)) == 0;
}

void CvlProtocolStackProcessPacket(CvlProtocolStack* s, const char* text, size_t length,
                                   const CvlTransportAddress* from) {
  CvlLogRaw(CvlProtocolStackLog(), CVL_LOG_RECEIVED, text, length);
  CvlPacket* packet = CvlPacketParse(text, length, s->allocator);
  if (packet == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Syntax Error");
    return;
  }
  const char* uri = CvlStringCStr(&packet->srcUri);
  if (CvlRemoteEntity* r = CvlProtocolStackGetOrCreateRemote(s, uri, from)) {
    CvlCriticalSectionEnter(&r->lock);
    const bool same = r->hasAddress && SameAddress(&r->address, from);
    CvlCriticalSectionLeave(&r->lock);
    if (same) {
      CvlRemoteEntityProcessPacket(r, packet);
    } else {
      // A remote keeps the address it was first reached at.
      char sender[80] = "";
      CvlTransportAddressToText(from, sender, sizeof sender);
      CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "Dropping packet from %s for %s: not its address.", sender,
                   uri);
    }
    CvlRemoteEntityRemoveReference(r);
  }
  // uri points into the packet, so the packet goes after the last use of uri.
  CvlPacketDelete(packet);
}

}  // namespace
