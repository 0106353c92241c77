/*
 * Keeps one outgoing subscription as a dialog in the stack's table and as the interface handed to
 * its user, both counted by one shared reference count. Subscribe and Unsubscribe send commands
 * whose answers come back through callbacks, and those callbacks move a small state machine on;
 * notifies from the peer enter through the dialog's command handler and reach the listener. The
 * state is changed under one lock, while sends and listener calls happen outside it. Each path
 * that ends the subscription finishes by leaving the table, which gives up the table's reference.
 */
#include "conference/CvlScipSubscription.h"

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "conference/CvlReferenceCount.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingSubscription.h"
#include "platform/kit/CvlAssert.h"

namespace {

// Normal course: idle, subscribing, active, unsubscribing, terminated. An Unsubscribe that arrives
// before the subscribe is answered goes through kSubscribingToEnd instead of kActive. Nothing
// leaves kTerminated, so an object serves for one subscription only.
enum State : uint32_t {
  kIdle = 0,
  kSubscribing = 1,
  kActive = 2,
  kSubscribingToEnd = 3,
  kUnsubscribing = 4,
  kTerminated = 5,
};
constexpr uint32_t kDuration = 3600;

struct Subscription;
// The three boxes pair a member known to outside code with a pointer back to its subscription. The
// member must stay first, since the casts from its address to the box rely on that.
struct RefsBox {
  CvlReferenceCount refs;
  Subscription* owner;
};
struct FaceBox {
  CvlSignalingSubscription iface;
  Subscription* owner;
};
struct HeadBox {
  CvlScipDialog head;
  Subscription* owner;
};

struct Subscription {
  std::mutex lock;                    // everything below but the listener
  std::recursive_mutex listenerLock;  // the listener; held while it is called
  RefsBox refs;
  FaceBox face;
  HeadBox box;
  std::string package;
  std::vector<std::string> resources;
  std::string etag;  // the last received; kept, never sent
  uint32_t state = kIdle;
  // Notifies now being delivered to the listener. While it is above zero, the report of a failed
  // subscribe waits in deferred and deferredReason.
  uint32_t notifying = 0;
  bool deferred = false;
  uint32_t deferredReason = 0;
  CvlSignalingSubscriptionListener* listener = nullptr;
  CvlScipSignalingStack* stack = nullptr;
};

using Lock = std::lock_guard<std::mutex>;

Subscription* OfHead(CvlScipDialog* head) { return reinterpret_cast<HeadBox*>(head)->owner; }
Subscription* OfFace(CvlSignalingSubscription* iface) { return reinterpret_cast<FaceBox*>(iface)->owner; }

// Must be called without s->lock: the listener may call Unsubscribe or Stop from inside, and these
// take it. The listener lock is recursive so that such a Stop does not block on its own thread.
template <class Call>
void Tell(Subscription* s, Call call) {
  std::lock_guard<std::recursive_mutex> hold(s->listenerLock);
  if (s->listener && s->listener->ops) call(s->listener);
}
void ReportTerminated(Subscription* s, uint32_t reason) {
  Tell(s, [&](CvlSignalingSubscriptionListener* l) {
    if (l->ops->Terminated) l->ops->Terminated(l, &s->face.iface, reason);
  });
}
void ReportUnsubscribed(Subscription* s, bool acknowledged) {
  Tell(s, [&](CvlSignalingSubscriptionListener* l) {
    if (l->ops->Unsubscribed) l->ops->Unsubscribed(l, &s->face.iface, acknowledged);
  });
}

// The table's reference may be the last one, so s must not be touched after this unless the caller
// holds another.
void Leave(Subscription* s) { CvlScipSignalingStackRemoveDialog(s->stack, &s->box.head); }

// The pointers borrow from the strings in list. The resources are not changed after creation, so
// the callers read them without the lock.
std::vector<const char*> Texts(const std::vector<std::string>& list) {
  std::vector<const char*> out;
  for (const std::string& t : list) out.push_back(t.c_str());
  return out;
}

// Any reply counts as acknowledged, whatever its result; only a missing response reports false. If
// Stop came first, the state is already kTerminated, and there is neither a report nor a second
// removal.
void UnsubscribeAnswered(CvlScipDialog* head, const CvlScipReply*, CvlTransaction*, bool noResponse, void*) {
  Subscription* s = OfHead(head);
  uint32_t was;
  {
    Lock hold(s->lock);
    was = s->state;
    s->state = kTerminated;
  }
  if (was == kUnsubscribing) ReportUnsubscribed(s, !noResponse);
  if (was != kTerminated) Leave(s);
}

bool SendUnsubscribe(Subscription* s) {
  const std::vector<const char*> resources = Texts(s->resources);
  CvlScipUnsubscribe unsubscribe;
  CvlScipCommandBody body;
  if (!CvlScipUnsubscribeConstructCStr(&unsubscribe, resources.data(), resources.size(), s->package.c_str(),
                                       s->stack->allocator))
    return false;
  const bool built =
      CvlScipCommandBodyConstructUnsubscribe(&body, &unsubscribe, s->stack->allocator) != nullptr;
  CvlScipUnsubscribeDestruct(&unsubscribe);
  const bool sent =
      built && CvlScipDialogSendCommand(&s->box.head, &body, UnsubscribeAnswered, nullptr) != nullptr;
  if (built) CvlScipCommandBodyDestruct(&body);
  return sent;
}

// 0 when the reply grants the subscribe, else the reason.
uint32_t FailureOf(const CvlScipReply* reply, bool noResponse) {
  if (!reply) return noResponse ? 1 : 2;
  switch (reply->result) {
    case CVLSCIP_OK:
      // A grant without the peer's dialog number counts as failure 2, so a result of 0 also
      // guarantees that the remote id read by SubscribeAnswered is not null.
      return CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply)) ? 0 : 2;
    case CVLSCIP_PERMISSION_DENIED:
      return 3;
    case CVLSCIP_UNKNOWN_PACKAGE:
      return 4;
    case CVLSCIP_UNKNOWN_RESOURCE:
      return 5;
    default:
      // Integer division groups the results not named above: 400 to 499 give 4 and so reason 7,
      // while 503 / 100 is 5 and gives reason 8.
      return reply->result / 100 == 4 ? 7 : 8;
  }
}

void SubscribeAnswered(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool noResponse,
                       void*) {
  Subscription* s = OfHead(head);
  const uint32_t failure = FailureOf(reply, noResponse);
  // Learned before the state becomes kActive, because from then on another thread may send the
  // unsubscribe, which has to go to the dialog the peer opened.
  if (!failure)
    CvlScipDialogLearnRemoteId(head, *CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply)));
  uint32_t was;
  bool report = false;
  {
    Lock hold(s->lock);
    was = s->state;
    if (was == kSubscribing) {
      s->state = failure ? kTerminated : kActive;
      // A notify being delivered hears of the end first.
      if (failure && s->notifying) {
        // Example: a notify is with the listener (notifying is 1) when permission is denied.
        // Reason 3 is stored here, and ProcessCommand reports it once its count is back at 0.
        s->deferred = true;
        s->deferredReason = failure;
      } else {
        report = failure != 0;
      }
    } else if (was == kSubscribingToEnd) {
      s->state = failure ? kTerminated : kUnsubscribing;
    }
  }
  if (was == kSubscribing) {
    if (report) ReportTerminated(s, failure);
    if (failure) Leave(s);
  } else if (was == kSubscribingToEnd) {
    // On success the state stays kUnsubscribing and UnsubscribeAnswered finishes the work. A
    // refused subscribe and an unsubscribe that could not be sent both end below as Unsubscribed
    // with false, since the user had already asked for the end.
    if (!failure && SendUnsubscribe(s)) return;
    {
      Lock hold(s->lock);
      s->state = kTerminated;
    }
    ReportUnsubscribed(s, false);
    Leave(s);
  }
}

bool Subscribe(CvlSignalingSubscription* iface) {
  Subscription* s = OfFace(iface);
  {
    Lock hold(s->lock);
    if (s->state != kIdle) return false;
    // Set before sending, as an answer that still found kIdle would be ignored.
    s->state = kSubscribing;
  }
  const std::vector<const char*> resources = Texts(s->resources);
  CvlScipSubscribe subscribe;
  CvlScipCommandBody body;
  bool sent = false;
  if (CvlScipSubscribeConstructCStr(&subscribe, resources.data(), resources.size(), s->package.c_str(),
                                    kDuration, s->stack->allocator)) {
    const bool built =
        CvlScipCommandBodyConstructSubscribe(&body, &subscribe, s->stack->allocator) != nullptr;
    CvlScipSubscribeDestruct(&subscribe);
    sent = built && CvlScipDialogSendCommand(&s->box.head, &body, SubscribeAnswered, nullptr) != nullptr;
    if (built) CvlScipCommandBodyDestruct(&body);
  }
  // The listener hears nothing of this failure; the caller learns it from the false result.
  if (!sent) {
    {
      Lock hold(s->lock);
      s->state = kTerminated;
    }
    Leave(s);
  }
  return sent;
}

bool Unsubscribe(CvlSignalingSubscription* iface) {
  Subscription* s = OfFace(iface);
  {
    Lock hold(s->lock);
    if (s->state == kSubscribing) {
      // Nothing is sent yet, because the peer's dialog number is still unknown. True means only
      // that the outcome will follow through Unsubscribed.
      s->state = kSubscribingToEnd;
      return true;
    }
    if (s->state != kActive) return false;
    s->state = kUnsubscribing;
  }
  if (SendUnsubscribe(s)) return true;
  {
    Lock hold(s->lock);
    s->state = kTerminated;
  }
  Leave(s);
  return false;
}

// Ends the subscription locally, without telling the peer. Clearing the listener waits for a call
// running on another thread, so no call to it begins after Stop returns. An idle subscription also
// needs this to leave the table, since Unsubscribe refuses it.
void Stop(CvlSignalingSubscription* iface) {
  Subscription* s = OfFace(iface);
  uint32_t was;
  {
    Lock hold(s->lock);
    was = s->state;
    s->state = kTerminated;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(s->listenerLock);
    s->listener = nullptr;
  }
  if (was != kTerminated) Leave(s);
}

int32_t NotifyCode(int32_t verdict) {
  switch (verdict) {
    case 1:
      return CVLSCIP_UNKNOWN_PACKAGE;
    case 2:
      return CVLSCIP_PACKAGE_SYNTAX_ERROR;
    case 3:
      return CVLSCIP_MISC_SERVER_ERROR;
    default:
      return CVLSCIP_OK;
  }
}

void ProcessCommand(CvlScipDialog* head, const char*, const CvlScipCommand* command, CvlScipReply* reply) {
  Subscription* s = OfHead(head);
  const CvlScipCommandBody* body = CvlScipCommandGetBody(command);
  if (CvlScipCommandBodyGetType(body) != CVLSCIPCOMMANDBODY_notify) {
    CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
    return;
  }
  const CvlScipNotify* notify = CvlScipCommandBodyGetNotify(body);
  {
    Lock hold(s->lock);
    // kSubscribing is accepted too, since a notify can be handled before the answer to the
    // subscribe.
    if (s->state != kSubscribing && s->state != kActive) return;  // answered 200, ignored
    const char* etag = CvlScipNotifyGetETagCStr(notify);
    s->etag = etag ? etag : "";
    ++s->notifying;
  }
  const char* resource = CvlScipNotifyGetResourceCStr(notify);
  const char* event = CvlScipNotifyGetEventCStr(notify);
  // Stays 0, which is answered as OK, when there is no listener or it has no Notified.
  int32_t verdict = 0;
  Tell(s, [&](CvlSignalingSubscriptionListener* l) {
    if (l->ops->Notified)
      verdict = l->ops->Notified(l, &s->face.iface, resource ? resource : "", event ? event : "");
  });
  CvlScipReplySetResult(reply, NotifyCode(verdict));
  bool report = false;
  uint32_t reason = 0;
  {
    Lock hold(s->lock);
    if (s->notifying == 0) CvlAssertReport("csub->notifyCount > 0", "ProcessNotify", __FILE__, __LINE__);
    --s->notifying;
    // Only the last of several overlapping deliveries makes the deferred report, and clearing the
    // flag keeps it to one.
    if (!s->notifying && s->deferred) {
      s->deferred = false;
      report = true;
      reason = s->deferredReason;
    }
  }
  if (report) ReportTerminated(s, reason);
}

const CvlSignalingSubscriptionOps kFaceOps = {Subscribe, Unsubscribe, Stop};
const CvlScipDialogOps kDialogOps = {ProcessCommand, nullptr};

void Destroy(CvlReferenceCount* refs) {
  Subscription* s = reinterpret_cast<RefsBox*>(refs)->owner;
  CvlScipDialogDestruct(&s->box.head);
  delete s;
}

}  // namespace

void* CvlScipSubscriptionCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char*,
                                const char* package, const CvlVector_CvlString* resources, void* listener,
                                void*) {
  auto* s = new (std::nothrow) Subscription;
  if (!s) return nullptr;
  try {
    s->package = package ? package : "";
    if (resources)
      for (const CvlString* r = resources->begin; r != resources->end; ++r)
        s->resources.emplace_back(CvlStringCStr(r));
  } catch (const std::bad_alloc&) {
    delete s;
    return nullptr;
  }
  s->stack = stack;
  s->listener = static_cast<CvlSignalingSubscriptionListener*>(listener);
  s->refs.owner = s->face.owner = s->box.owner = s;
  CvlReferenceCountConstruct(&s->refs.refs, Destroy);
  // The interface and the dialog are given the same count, so a reference to either keeps the
  // whole object alive.
  s->face.iface = CvlSignalingSubscription{&s->refs.refs, &kFaceOps};
  if (!CvlScipDialogConstruct(&s->box.head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote,
                              &s->refs.refs, &kDialogOps)) {
    // The dialog was not constructed, so Destroy, which would destruct it, must not run. After a
    // failed insert it does exist, and the release below goes through Destroy.
    delete s;
    return nullptr;
  }
  if (!CvlScipSignalingStackInsertDialog(stack, &s->box.head)) {
    CvlReferenceCountRelease(&s->refs.refs);
    return nullptr;
  }
  return &s->face.iface;
}
