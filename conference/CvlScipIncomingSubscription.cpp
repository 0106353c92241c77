/*
 * Takes a peer's subscribe, offers it to the stack's subscription handler and lets the application
 * send notifies back until one side ends it. ProcessCommand leads a subscribe to FirstSubscribe,
 * which stores the subscriber, package and resources and then asks the handler; a refusal goes
 * through Refuse, an unsubscribe or the application's Terminate through End. The state, kept under
 * lock, goes from kNew to kSubscribed to kEnded and decides who still gets told. Calls into the
 * handler run under the stack's handlerLock with the subscription's own lock released.
 */
#include "conference/CvlScipIncomingSubscription.h"

#include <mutex>
#include <new>
#include <string>

#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlUri.h"

namespace {

enum State : uint32_t { kNew = 0, kSubscribed = 1, kEnded = 2 };

struct Subscription;
// Standard-layout boxes: each handed-out address leads back to its owner.
struct RefsBox {
  // Has to stay the first member, as in the two boxes below: the casts in Destroy, OfFace and
  // OfHead take the address of this member for the address of its box.
  CvlReferenceCount refs;
  Subscription* owner;
};
struct FaceBox {
  CvlSignalingIncomingSubscription iface;
  Subscription* owner;
};
struct HeadBox {
  CvlScipDialog head;
  Subscription* owner;
};

struct Subscription {
  std::mutex lock;  // the state and the stored texts
  RefsBox refs;
  FaceBox face;
  HeadBox box;
  CvlUri subscriber;
  std::string package;
  CvlVector_CvlString resources;
  uint32_t state = kNew;
  // Not owned. Stored just before Subscribed is called, so that End knows whom to tell.
  CvlSignalingSubscriptionHandler* handler = nullptr;
  CvlScipSignalingStack* stack = nullptr;
};

using Lock = std::lock_guard<std::mutex>;

Subscription* OfHead(CvlScipDialog* head) { return reinterpret_cast<HeadBox*>(head)->owner; }
Subscription* OfFace(CvlSignalingIncomingSubscription* iface) {
  return reinterpret_cast<FaceBox*>(iface)->owner;
}

// Verdict 0 accepts. A number without a case, such as 4 or -1, becomes a server error, so an
// unknown verdict refuses the subscription.
int32_t VerdictCode(int32_t verdict) {
  switch (verdict) {
    case 0:
      return CVLSCIP_OK;
    case 1:
      return CVLSCIP_PERMISSION_DENIED;
    case 2:
      return CVLSCIP_UNKNOWN_PACKAGE;
    case 3:
      return CVLSCIP_UNKNOWN_RESOURCE;
    case 5:
      return CVLSCIP_MISC_CLIENT_ERROR;
    default:
      return CVLSCIP_MISC_SERVER_ERROR;
  }
}

// Ends it once: the handler hears of it and it leaves the table.
void End(Subscription* s) {
  CvlSignalingSubscriptionHandler* handler;
  {
    Lock hold(s->lock);
    // An unsubscribe and a Terminate may come at the same time: the first one here flips the
    // state, the other returns without a second callback or removal.
    if (s->state == kEnded) return;
    // A subscription never offered to a handler has nobody to tell.
    handler = s->state == kSubscribed ? s->handler : nullptr;
    s->state = kEnded;
  }
  if (handler && handler->ops && handler->ops->SubscriptionEnded) {
    CvlCriticalSectionEnter(&s->stack->handlerLock);
    handler->ops->SubscriptionEnded(handler, &s->face.iface, &s->subscriber, s->package.c_str(),
                                    &s->resources);
    CvlCriticalSectionLeave(&s->stack->handlerLock);
  }
  CvlScipSignalingStackRemoveDialog(s->stack, &s->box.head);
}

// Refused before anyone took it: nobody hears of its end.
int32_t Refuse(Subscription* s, int32_t code) {
  {
    Lock hold(s->lock);
    s->state = kEnded;
  }
  CvlScipSignalingStackRemoveDialog(s->stack, &s->box.head);
  return code;
}

int32_t FirstSubscribe(Subscription* s, const char* from, const CvlScipSubscribe* subscribe) {
  int32_t failed = CVLSCIP_OK;
  {
    Lock hold(s->lock);
    // A repeated subscribe on this dialog is answered OK without asking the handler again. It also
    // leaves the stored texts alone, which is why they can be handed to the handler below without
    // the lock.
    if (s->state != kNew) return CVLSCIP_OK;
    CvlUriDestruct(&s->subscriber);
    if (!from || !CvlUriParse(from, &s->subscriber, s->stack->allocator)) {
      failed = CVLSCIP_MISC_CLIENT_ERROR;
    } else {
      // A subscribe without a package is stored as an empty text, since a std::string must not be
      // built from NULL.
      s->package = CvlScipSubscribeGetPackageCStr(subscribe) ? CvlScipSubscribeGetPackageCStr(subscribe) : "";
      const CvlVector_CvlString* resources = CvlScipSubscribeGetResource(subscribe);
      if (resources && !CvlVector_CvlStringAssign(&s->resources, resources))
        failed = CVLSCIP_OUT_OF_RESOURCES;
    }
    // Set before the handler is asked, so that a second subscribe arriving meanwhile stops at the
    // kNew test above.
    if (failed == CVLSCIP_OK) s->state = kSubscribed;
  }
  // A dialog that never got going does not stay in the table.
  if (failed != CVLSCIP_OK) return Refuse(s, failed);
  CvlCriticalSectionEnter(&s->stack->handlerLock);
  auto* handler = static_cast<CvlSignalingSubscriptionHandler*>(s->stack->subscriptionHandler);
  // Stands when there is no handler or it has no Subscribed entry; the peer then gets this code
  // and the dialog is dropped.
  int32_t code = CVLSCIP_NOT_IMPLEMENTED;
  if (handler && handler->ops && handler->ops->Subscribed) {
    {
      Lock hold(s->lock);
      s->handler = handler;
    }
    code = VerdictCode(
        handler->ops->Subscribed(handler, &s->face.iface, &s->subscriber, s->package.c_str(), &s->resources));
  }
  CvlCriticalSectionLeave(&s->stack->handlerLock);
  return code == CVLSCIP_OK ? code : Refuse(s, code);
}

void ProcessCommand(CvlScipDialog* head, const char* from, const CvlScipCommand* command,
                    CvlScipReply* reply) {
  Subscription* s = OfHead(head);
  const CvlScipCommandBody* body = CvlScipCommandGetBody(command);
  switch (CvlScipCommandBodyGetType(body)) {
    case CVLSCIPCOMMANDBODY_subscribe:
      CvlScipReplySetResult(reply, FirstSubscribe(s, from, CvlScipCommandBodyGetSubscribe(body)));
      break;
    case CVLSCIPCOMMANDBODY_unsubscribe:
      // The reply keeps the result it came with, also when the subscription had already ended.
      End(s);
      break;
    default:
      CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
  }
}

bool Notify(CvlSignalingIncomingSubscription* iface, const char* resource, const char* event) {
  Subscription* s = OfFace(iface);
  // Copied under the lock, so that the notify can be built and sent without holding it.
  std::string package;
  {
    Lock hold(s->lock);
    package = s->package;
  }
  CvlScipNotify notify;
  CvlScipCommandBody body;
  if (!CvlScipNotifyConstructCStr(&notify, resource, package.c_str(), event, "dummyEtag",
                                  s->stack->allocator))
    return false;
  const bool built = CvlScipCommandBodyConstructNotify(&body, &notify, s->stack->allocator) != nullptr;
  // Released before the result is tested, so both outcomes clean up.
  CvlScipNotifyDestruct(&notify);
  if (!built) return false;
  // No completion is given: true means the dialog took the command, not that the peer accepted it.
  const bool sent = CvlScipDialogSendCommand(&s->box.head, &body, nullptr, nullptr) != nullptr;
  CvlScipCommandBodyDestruct(&body);
  return sent;
}

void Terminate(CvlSignalingIncomingSubscription* iface) { End(OfFace(iface)); }

const CvlScipDialogOps kDialogOps = {ProcessCommand, nullptr};
const CvlSignalingIncomingSubscriptionOps kFaceOps = {Notify, Terminate};

void Destroy(CvlReferenceCount* refs) {
  Subscription* s = reinterpret_cast<RefsBox*>(refs)->owner;
  CvlScipDialogDestruct(&s->box.head);
  CvlVector_CvlStringDestruct(&s->resources);
  CvlUriDestruct(&s->subscriber);
  delete s;
}

}  // namespace

CvlScipDialog* CvlScipIncomingSubscriptionCreate(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                 const CvlScipCommand*, void*) {
  auto* s = new (std::nothrow) Subscription;
  if (!s) return nullptr;
  s->stack = stack;
  CvlUriConstruct(&s->subscriber, stack->allocator);
  CvlVector_CvlStringConstruct(&s->resources, stack->allocator);
  s->refs.owner = s->face.owner = s->box.owner = s;
  CvlReferenceCountConstruct(&s->refs.refs, Destroy);
  s->face.iface = CvlSignalingIncomingSubscription{&s->refs.refs, &kFaceOps};
  if (!CvlScipDialogConstruct(&s->box.head, stack, CvlScipSignalingStackNextDialogNumber(stack), remote,
                              &s->refs.refs, &kDialogOps)) {
    // The dialog head was not built, so the count is not released here: Destroy would destruct
    // that head. What was made so far is undone by hand.
    CvlVector_CvlStringDestruct(&s->resources);
    CvlUriDestruct(&s->subscriber);
    delete s;
    return nullptr;
  }
  if (!CvlScipSignalingStackInsertDialog(stack, &s->box.head)) {
    // The head is built by now, so dropping the creating reference lets Destroy undo the whole
    // object.
    CvlReferenceCountRelease(&s->refs.refs);
    return nullptr;
  }
  return &s->box.head;
}

CvlSignalingIncomingSubscription* CvlScipIncomingSubscriptionOf(CvlScipDialog* head) {
  return &OfHead(head)->face.iface;
}
