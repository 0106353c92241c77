#include "conference/CvlProtocolStack.h"

#include <cstring>

#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlModule.h"
#include "platform/kit/CvlTimer.h"

namespace {

constexpr uint32_t kDeleteMaximum = 0x7fffffff;

bool RegisterCategories() {
  return CvlProtocolStackLog() != nullptr && CvlProtocolStackStatsLog() != nullptr &&
         CvlProtocolStackRttLog() != nullptr;
}

CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_stackModule = {"ProtocolStack", RegisterCategories, nullptr, kDependencies, 0};

void Lock(CvlProtocolStack* s) { CvlCriticalSectionEnter(&s->lock); }
void Unlock(CvlProtocolStack* s) { CvlCriticalSectionLeave(&s->lock); }

void FreeRemote(CvlProtocolStack* s, CvlRemoteEntity* r) {
  CvlRemoteEntityDestruct(r);
  CvlFree(s->allocator, r, sizeof *r);
}

// The queue never blocks whoever drops a last reference: the socket loop may
// be the one, and the remotes it queues may wait for it to stop.
void DeleteRemotes(void* arg) {
  auto* s = static_cast<CvlProtocolStack*>(arg);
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
  ++r->refs;
  taken->remotes[taken->count++] = r;
  return true;
}

// Every remote of the table, each with a reference taken; free with Release.
Taken TakeAll(CvlProtocolStack* s) {
  Taken taken{nullptr, 0, 0};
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

// Runs visit on each taken remote, then drops the references taken.
void ForEachRemote(CvlProtocolStack* s, void (*visit)(CvlRemoteEntity*)) {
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
  s->state = 2;
  s->timerLoop = timerLoop;
  s->allocator = allocator;
  s->userData = userData;
  s->requestCallback = nullptr;
  s->deleteStopping = false;
  CvlListConstruct(&s->tunnelHandlers);
  CvlListConstruct(&s->deleteQueue);
  int built = 0;
  bool ok = CvlCriticalSectionInit(&s->lock) && ++built &&
            CvlHashMapConstruct(&s->remotes, CVL_HASH_KEY_STRING, false, 0, allocator, nullptr) && ++built &&
            CvlSemaphoreConstruct(&s->deleteCount, 0, kDeleteMaximum) && ++built &&
            CvlBlockPoolConstruct(&s->transactionPool, CvlTransactionManagerTransactionSize(), 42, allocator) &&
            ++built && CvlBlockPoolConstruct(&s->nodePool, CvlTransactionManagerNodeSize(), 256, allocator) &&
            ++built && CvlBlockPoolConstruct(&s->timerPool, CvlTimerSize(), 146, allocator) && ++built &&
            CvlThreadCreate(&s->deleteThread, "DeleteRemotes",
                            (CvlThreadPriorityMin() + CvlThreadPriorityMax()) / 2, DeleteRemotes, s) &&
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
  CvlBlockPoolDestruct(&s->timerPool);
  CvlBlockPoolDestruct(&s->nodePool);
  CvlBlockPoolDestruct(&s->transactionPool);
  CvlSemaphoreDestruct(&s->deleteCount);
  CvlHashMapDestruct(&s->remotes);
  CvlCriticalSectionDelete(&s->lock);
}

void CvlProtocolStackSetRequestCallback(CvlProtocolStack* s, CvlProtocolStackRequestCallback callback) {
  Lock(s);
  s->requestCallback = callback;
  Unlock(s);
}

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
  const bool start = s->state == 2;
  if (start) s->state = 0;
  Unlock(s);
  return start;
}

void CvlProtocolStackStop(CvlProtocolStack* s) {
  Lock(s);
  const bool started = s->state == 0;
  Unlock(s);
  if (!started) return;
  ForEachRemote(s, CvlRemoteEntityStop_);
  Lock(s);
  s->state = 2;
  Unlock(s);
}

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
  if (CvlRemoteEntityConstruct(r, uri, handler->uri, &handler->params, s) == nullptr) {
    CvlFree(s->allocator, r, sizeof *r);
    return nullptr;
  }
  CvlRemoteTunnel* tunnel = handler->factory(r, tunnelArgument, s->allocator);
  if (tunnel == nullptr) {
    FreeRemote(s, r);
    return nullptr;
  }
  CvlRemoteEntitySetTunnel(r, tunnel);
  Lock(s);
  bool inserted = false;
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
  if (r != nullptr) FreeRemote(s, r);
  return result;
}

void CvlProtocolStackReleaseRemote(CvlProtocolStack* s, CvlRemoteEntity* r) {
  Lock(s);
  CvlHashMapNode* node = CvlHashMapFindString(&s->remotes, &r->uri);
  bool queue = false;
  if (node != nullptr && node->value == r) {
    const int refs = --r->refs;
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (-)", CvlStringCStr(&r->uri), refs);
    if (refs == 0) {
      CvlHashMapErase(&s->remotes, node);
      CvlListPushBack(&s->deleteQueue, &r->deleteNode);
      queue = true;
    }
  }
  Unlock(s);
  if (queue) CvlSemaphoreRelease(&s->deleteCount);
}

void CvlProtocolStackProcessPacketFromTunnel(CvlProtocolStack* s, const char* text, size_t length,
                                             void* tunnelArgument) {
  CvlLogRaw(CvlProtocolStackLog(), CVL_LOG_RECEIVED, text, length);
  CvlPacket* packet = CvlPacketParse(text, length, s->allocator);
  if (packet == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Syntax Error");
    return;
  }
  if (CvlRemoteEntity* r = CvlProtocolStackGetRemoteByTunnel(s, CvlStringCStr(&packet->srcUri), tunnelArgument)) {
    CvlRemoteEntityProcessPacket(r, packet);
    CvlRemoteEntityRemoveReference(r);
  }
  CvlPacketDelete(packet);
}

void CvlProtocolStackLogStatistics(CvlProtocolStack* s) {
  ForEachRemote(s, CvlRemoteEntityLogStatistics);
}
