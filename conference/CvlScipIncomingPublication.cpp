#include "conference/CvlScipIncomingPublication.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "conference/CvlPresencePackage.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingPublicationHandler.h"
#include "conference/media/CvlPresence.h"
#include "conference/media/CvlPresenceConversion.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlUri.h"

namespace {

constexpr uint32_t kDefaultExpire = 1800;
constexpr uint32_t kMaxExpire = 7200;
constexpr int64_t kSecondNs = 1000000000;

enum State : uint32_t { kNew = 0, kPublished = 1, kRemoved = 2 };

// Publishes may be processed on several threads at once: no tag twice.
std::atomic<uint32_t> g_nextTag{1};
// Orders the presences handlers took, across publications.
std::atomic<uint64_t> g_nextTaken{1};

struct Publication;
struct RefsBox {
  CvlReferenceCount refs;
  Publication* owner;
};
struct HeadBox {
  CvlScipDialog head;
  Publication* owner;
};

struct Publication {
  std::mutex lock;  // everything below but the boxes, the timer and the stack
  RefsBox refs;
  HeadBox box;
  CvlUri publisher;
  std::string entity;
  std::string etag;
  uint32_t expire = 0;
  uint32_t state = kNew;
  CvlSignalingPublicationHandler* handler = nullptr;
  CvlTimer* expiry = nullptr;
  CvlScipSignalingStack* stack = nullptr;
  // The presence the handler last took from this publication, and when
  // (0: none yet).
  CvlPresence presence;
  uint64_t taken = 0;
};

// The publications of every stack that have not ended: one entity may be
// published by more than one (a participant that came back, a second
// device), and the handler hears of it per entity.
std::mutex g_liveLock;  // after a stack's handler lock, before any publication's own
std::vector<Publication*> g_live;

void Forget(Publication* p) {
  std::lock_guard<std::mutex> hold(g_liveLock);
  g_live.erase(std::remove(g_live.begin(), g_live.end(), p), g_live.end());
}

using Lock = std::lock_guard<std::mutex>;

Publication* OfHead(CvlScipDialog* head) { return reinterpret_cast<HeadBox*>(head)->owner; }

std::string NewTag() { return "cvl-" + std::to_string(g_nextTag.fetch_add(1)); }

// Ends it: out of the table, its timer stopped. The caller set the state.
void Leave(Publication* p) {
  Forget(p);
  CvlTimerStop(p->expiry);
  CvlScipSignalingStackRemoveDialog(p->stack, &p->box.head);
}

// What the handler must hear when p, whose presence of entity it took at
// taken, ends: false when another publication of the entity stays, and
// then in *latest the presence of the one taken last when that was after
// p's (else the handler holds a later one already and *latest stays empty).
bool LastOfEntity(Publication* p, const std::string& entity, uint64_t taken, CvlPresence* latest,
                  bool* handOver) {
  std::lock_guard<std::mutex> hold(g_liveLock);
  g_live.erase(std::remove(g_live.begin(), g_live.end(), p), g_live.end());
  Publication* newest = nullptr;
  uint64_t newestTaken = 0;
  for (Publication* other : g_live) {
    if (other->stack != p->stack) continue;
    Lock held(other->lock);
    if (other->state != kPublished || other->taken == 0 || other->entity != entity) continue;
    if (other->taken > newestTaken) {
      newest = other;
      newestTaken = other->taken;
    }
  }
  if (newest == nullptr) return true;
  *handOver = newestTaken < taken;
  if (*handOver) {
    Lock held(newest->lock);
    *handOver = CvlPresenceAssign(latest, &newest->presence) != nullptr;
  }
  return false;
}

// Under the stack's handler lock; the handler registered now, or NULL.
CvlSignalingPublicationHandler* HandlerLocked(Publication* p) {
  return static_cast<CvlSignalingPublicationHandler*>(p->stack->publicationHandler);
}

void Remove(Publication* p, const char* why) {
  std::string entity;
  uint64_t taken;
  {
    Lock hold(p->lock);
    if (p->state == kRemoved) return;
    p->state = kRemoved;
    entity.swap(p->entity);
    p->expire = 0;
    taken = p->taken;
  }
  CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_INFO, "Removing publication %u of %s (%s)", p->box.head.localId,
               entity.c_str(), why);
  CvlPresence latest;
  CvlPresenceConstruct(&latest, p->stack->allocator);
  bool handOver = false;
  // Under the handler lock no other publication's presence is taken
  // meanwhile: what is handed over is the latest.
  CvlCriticalSectionEnter(&p->stack->handlerLock);
  const bool last = LastOfEntity(p, entity, taken, &latest, &handOver);
  if (!last)
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_INFO, "%s stays published by another publication%s",
                 entity.c_str(), handOver ? "; handing over its presence" : "");
  CvlSignalingPublicationHandler* handler = HandlerLocked(p);
  if (handler && handler->ops) {
    if (last && handler->ops->Removed) handler->ops->Removed(handler, entity.c_str());
    // The handler's verdict has no request to answer here.
    if (handOver && handler->ops->Modified) handler->ops->Modified(handler, &latest);
  }
  CvlCriticalSectionLeave(&p->stack->handlerLock);
  CvlPresenceDestruct(&latest);
  Leave(p);
}

void ExpiryDue(CvlTimer*, void* user) {
  auto* p = static_cast<Publication*>(user);
  // A publication whose last reference is going stops its timer itself.
  if (!CvlReferenceCountTryAdd(&p->refs.refs)) return;
  Remove(p, "expired");
  CvlReferenceCountRelease(&p->refs.refs);
}

int32_t VerdictCode(int32_t verdict) {
  switch (verdict) {
    case 0:
      return CVLSCIP_OK;
    case 1:
      return CVLSCIP_PERMISSION_DENIED;
    case 3:
      return CVLSCIP_MISC_CLIENT_ERROR;
    default:
      return CVLSCIP_MISC_SERVER_ERROR;
  }
}

// The handler's verdict on an initial or modified presence; 501 without one.
int32_t Offer(Publication* p, const CvlPresencePackagePresence* package, bool modified) {
  CvlPresence presence;
  CvlPresenceConstruct(&presence, p->stack->allocator);
  const bool converted = CvlPresenceFromPackage(package, &presence);
  int32_t code = CVLSCIP_NOT_IMPLEMENTED;
  CvlCriticalSectionEnter(&p->stack->handlerLock);
  if (CvlSignalingPublicationHandler* handler = HandlerLocked(p)) {
    code = CVLSCIP_MISC_SERVER_ERROR;
    auto call = !handler->ops ? nullptr : modified ? handler->ops->Modified : handler->ops->Published;
    if (converted && call) code = VerdictCode(call(handler, &presence));
    // Kept, and ordered, while the handler lock still keeps out another
    // publication's removal: it may have to hand this one over.
    if (code == CVLSCIP_OK) {
      Lock hold(p->lock);
      if (CvlPresenceAssign(&p->presence, &presence)) p->taken = g_nextTaken.fetch_add(1);
    }
  }
  CvlCriticalSectionLeave(&p->stack->handlerLock);
  CvlPresenceDestruct(&presence);
  return code;
}

bool HasHandler(Publication* p) {
  CvlCriticalSectionEnter(&p->stack->handlerLock);
  const bool has = HandlerLocked(p) != nullptr;
  CvlCriticalSectionLeave(&p->stack->handlerLock);
  return has;
}

void Acknowledge(CvlScipReply* reply, const std::string& etag, uint32_t expire, uint32_t minExpire,
                 CvlAllocator* allocator) {
  CvlScipPublishAck ack;
  CvlScipReplyBody body;
  if (!CvlScipPublishAckConstruct(&ack, allocator)) return;
  if (!etag.empty()) CvlScipPublishAckSetEtagCStr(&ack, etag.c_str());
  if (expire) CvlScipPublishAckSetExpire(&ack, expire);
  if (minExpire) CvlScipPublishAckSetMinExpire(&ack, minExpire);
  if (CvlScipReplyBodyConstructPublishAck(&body, &ack, allocator)) {
    CvlScipReplySetBody(reply, &body);
    CvlScipReplyBodyDestruct(&body);
  }
  CvlScipPublishAckDestruct(&ack);
}

// The reply's code; the ack is added to reply.
int32_t Process(Publication* p, const char* from, const CvlScipPublish* publish, CvlScipReply* reply) {
  bool unparsable = false;
  {
    Lock hold(p->lock);
    if (p->state == kNew) {
      CvlUriDestruct(&p->publisher);
      unparsable = !from || !CvlUriParse(from, &p->publisher, p->stack->allocator);
      // Sound form: a dialog that never got going does not stay.
      p->state = unparsable ? kRemoved : kPublished;
    }
  }
  if (unparsable) {
    Leave(p);
    return CVLSCIP_MISC_CLIENT_ERROR;
  }
  const CvlPresencePackagePresence* presence = CvlScipPublishGetPresence(publish);
  const char* ifMatch = CvlScipPublishGetIfMatchCStr(publish);
  const uint32_t* expire = CvlScipPublishGetExpire(publish);
  const CvlScipPublishKind kind =
      CvlScipIncomingPublicationClassify(presence != nullptr, ifMatch != nullptr, expire);
  const uint32_t granted = CvlScipIncomingPublicationGrant(expire);
  if (!HasHandler(p)) {
    if (kind == CVLSCIPPUBLISH_INITIAL) Remove(p, "refused");
    return CVLSCIP_NOT_IMPLEMENTED;
  }
  CvlAllocator* allocator = p->stack->allocator;
  bool matches;
  {
    Lock hold(p->lock);
    matches = ifMatch && p->etag == ifMatch;
  }
  switch (kind) {
    case CVLSCIPPUBLISH_INVALID:
      return CVLSCIP_PROTOCOL_VIOLATION;
    case CVLSCIPPUBLISH_REMOVE:
      if (!matches) return CVLSCIP_PROTOCOL_VIOLATION;
      Remove(p, "withdrawn");
      return CVLSCIP_OK;
    case CVLSCIPPUBLISH_REFRESH: {
      if (!matches) return CVLSCIP_PROTOCOL_VIOLATION;
      if (!granted) {
        Acknowledge(reply, "", 0, kCvlScipPublicationMinExpire, allocator);
        return CVLSCIP_INTERVAL_TOO_BRIEF;
      }
      const std::string tag = NewTag();
      {
        Lock hold(p->lock);
        p->expire = granted;
        p->etag = tag;
      }
      CvlTimerStartAfter(p->expiry, granted * kSecondNs);
      Acknowledge(reply, tag, 0, 0, allocator);
      return CVLSCIP_OK;
    }
    case CVLSCIPPUBLISH_MODIFY:
    case CVLSCIPPUBLISH_INITIAL:
      break;
  }
  const bool modified = kind == CVLSCIPPUBLISH_MODIFY;
  int32_t code = CVLSCIP_OK;
  if (modified && !matches)
    code = CVLSCIP_PROTOCOL_VIOLATION;
  else if (!granted)
    code = CVLSCIP_INTERVAL_TOO_BRIEF;
  if (code == CVLSCIP_OK) {
    const std::string tag = NewTag();
    {
      Lock hold(p->lock);
      p->expire = granted;
      p->etag = tag;
      const char* entity = CvlPresencePackagePresenceGetEntityCStr(presence);
      p->entity = entity ? entity : "";
    }
    code = Offer(p, presence, modified);
    if (code == CVLSCIP_OK) {
      CvlTimerStartAfter(p->expiry, granted * kSecondNs);
      Acknowledge(reply, tag, granted, 0, allocator);
    }
  } else if (code == CVLSCIP_INTERVAL_TOO_BRIEF) {
    Acknowledge(reply, "", 0, kCvlScipPublicationMinExpire, allocator);
  }
  if (!modified && code != CVLSCIP_OK) {
    // A refused first presence ends the publication; nothing was taken.
    {
      Lock hold(p->lock);
      p->state = kRemoved;
    }
    Leave(p);
  }
  return code;
}

void ProcessCommand(CvlScipDialog* head, const char* from, const CvlScipCommand* command,
                    CvlScipReply* reply) {
  const CvlScipCommandBody* body = CvlScipCommandGetBody(command);
  if (CvlScipCommandBodyGetType(body) != CVLSCIPCOMMANDBODY_publish) {
    CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
    return;
  }
  Publication* p = OfHead(head);
  bool first;
  {
    Lock hold(p->lock);
    first = p->state == kNew;
  }
  const int32_t code = Process(p, from, CvlScipCommandBodyGetPublish(body), reply);
  if (first && code != CVLSCIP_OK) {
    // Nothing would end it later: the publisher holds no tag to refresh or
    // remove it by, and no grant runs out.
    {
      Lock hold(p->lock);
      p->state = kRemoved;
    }
    Leave(p);
  }
  CvlScipReplySetResult(reply, code);
}

const CvlScipDialogOps kDialogOps = {ProcessCommand, nullptr};

void Destroy(CvlReferenceCount* refs) {
  Publication* p = reinterpret_cast<RefsBox*>(refs)->owner;
  Forget(p);
  CvlTimerDestroy(p->expiry);
  CvlScipDialogDestruct(&p->box.head);
  CvlUriDestruct(&p->publisher);
  CvlPresenceDestruct(&p->presence);
  delete p;
}

}  // namespace

CvlScipPublishKind CvlScipIncomingPublicationClassify(bool presence, bool ifMatch, const uint32_t* expire) {
  const bool zero = expire && *expire == 0;
  if (presence) {
    if (zero) return CVLSCIPPUBLISH_INVALID;
    return ifMatch ? CVLSCIPPUBLISH_MODIFY : CVLSCIPPUBLISH_INITIAL;
  }
  if (!ifMatch) return CVLSCIPPUBLISH_INVALID;
  return zero ? CVLSCIPPUBLISH_REMOVE : CVLSCIPPUBLISH_REFRESH;
}

uint32_t CvlScipIncomingPublicationGrant(const uint32_t* expire) {
  if (!expire) return kDefaultExpire;
  if (*expire < kCvlScipPublicationMinExpire) return 0;
  return *expire > kMaxExpire ? kMaxExpire : *expire;
}

CvlScipDialog* CvlScipIncomingPublicationCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                const CvlScipCommand*, void*) {
  auto* p = new (std::nothrow) Publication;
  if (!p) return nullptr;
  p->stack = stack;
  CvlUriConstruct(&p->publisher, stack->allocator);
  CvlPresenceConstruct(&p->presence, stack->allocator);
  p->expiry = CvlTimerCreate(stack->timerLoop, ExpiryDue, p, nullptr);
  p->refs.owner = p->box.owner = p;
  CvlReferenceCountConstruct(&p->refs.refs, Destroy);
  if (!p->expiry || !CvlScipDialogConstruct(&p->box.head, stack, CvlScipSignalingStackNextDialogNumber(stack),
                                            remote, &p->refs.refs, &kDialogOps)) {
    if (p->expiry) CvlTimerDestroy(p->expiry);
    CvlUriDestruct(&p->publisher);
    CvlPresenceDestruct(&p->presence);
    delete p;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(g_liveLock);
    g_live.push_back(p);
  }
  if (!CvlScipSignalingStackInsertDialog(stack, &p->box.head)) {
    CvlReferenceCountRelease(&p->refs.refs);
    return nullptr;
  }
  return &p->box.head;
}
