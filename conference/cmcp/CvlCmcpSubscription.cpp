/*
 * Runs the client side of one CMCP subscription, from the subscribe command through incoming
 * notifies to its end. The state goes from IDLE through SUBSCRIBING to ACTIVE, then UNSUBSCRIBING
 * and TERMINATED, with UNSUBSCRIBEPENDING for an unsubscribe asked for before the subscribe is
 * answered. Answers come back through the dialog to SubscribeDone and UnsubscribeDone, which
 * decide the next step under stateLock and act on it after letting go. Listener callbacks run
 * under listenerLock instead, so a callback can read the state. A subscription is used once:
 * nothing leads back to IDLE.
 */
#include "conference/cmcp/CvlCmcpSubscription.h"

#include <cstddef>

#include "conference/CvlCmcp.h"
#include "conference/CvlReferenceCount.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpLocked.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlStringVector.h"

namespace {

constexpr uint32_t kDuration = 3600;

struct CvlCmcpSubscription {
  CvlReferenceCount refs;  // first: the header's address is the object's
  // Guards state, notifyCount, failureDeferred, failureReason and lastETag. The stack's own lock
  // is taken inside it in SubscribeDone, so the reverse order would risk a deadlock.
  CvlCriticalSection stateLock;
  // Guards the listener pointer and is held for the whole of each callback, so Terminate waits for
  // a callback running on another thread.
  CvlCriticalSection listenerLock;
  CvlCmcpSubscriptionHandle handle;
  CvlCmcpDialog dialog;
  // The package and resources are filled in by Create and not changed afterwards, which is why the
  // send paths read them without a lock.
  CvlString package;
  CvlVector_CvlString resources;
  CvlString lastETag;
  uint32_t state;
  // Notifies now being handled, not a running total: raised before the listener is called and
  // lowered after.
  uint32_t notifyCount;
  // Set when the subscribe fails while a notify is being handled; the last notify to finish then
  // reports failureReason.
  bool failureDeferred;
  uint32_t failureReason;
  CvlCmcpSubscriptionListener* listener;
  CvlCmcpSignalingStack* stack;
};

// Steps back from the embedded member to the object around it, so it is valid only for a handle
// that Create returned.
CvlCmcpSubscription* Of(CvlCmcpSubscriptionHandle* h) {
  return reinterpret_cast<CvlCmcpSubscription*>(reinterpret_cast<char*>(h) -
                                                offsetof(CvlCmcpSubscription, handle));
}
CvlCmcpSubscription* Of(CvlCmcpDialog* d) {
  return reinterpret_cast<CvlCmcpSubscription*>(reinterpret_cast<char*>(d) -
                                                offsetof(CvlCmcpSubscription, dialog));
}

// Runs when the last reference goes. It reaches the allocator through the stack, so the stack must
// outlive each of its subscriptions.
void Destroy(CvlReferenceCount* header) {
  auto* s = reinterpret_cast<CvlCmcpSubscription*>(header);
  CvlAllocator* allocator = s->stack->allocator;
  CvlStringDestruct(&s->package);
  CvlStringDestruct(&s->lastETag);
  CvlVector_CvlStringDestruct(&s->resources);
  CvlCmcpDialogDestruct(&s->dialog);
  CvlCriticalSectionDelete(&s->listenerLock);
  CvlCriticalSectionDelete(&s->stateLock);
  CvlFree(allocator, s, sizeof *s);
}

// Moves to TERMINATED; the dialog leaves the table the first time only.
void EndLocked(CvlCmcpSubscription* s, bool* removeDialog) {
  *removeDialog = s->state != CVL_CMCPSUBSCRIPTIONSTATE_TERMINATED;
  // The caller holds stateLock. The flag is taken from the old state before this write, so when
  // two paths end the subscription at once, just one of them drops the table's reference.
  s->state = CVL_CMCPSUBSCRIPTIONSTATE_TERMINATED;
}

void RemoveDialog(CvlCmcpSubscription* s) { CvlCmcpSignalingStackRemoveDialog(s->stack, &s->dialog); }

void CallEnded(CvlCmcpSubscription* s, bool ok) {
  CvlCmcpLocked hold(&s->listenerLock);
  if (s->listener && s->listener->ops->ended) s->listener->ops->ended(s->listener, &s->handle, ok);
}

void CallFailed(CvlCmcpSubscription* s, uint32_t reason) {
  CvlCmcpLocked hold(&s->listenerLock);
  if (s->listener && s->listener->ops->failed) s->listener->ops->failed(s->listener, &s->handle, reason);
}

// The specific codes must be tested before the division: 403 gives PERMISSION_DENIED, while 404 /
// 100 is 4 and gives CLIENT_ERROR, and 500 gives OTHER.
uint32_t FailureOf(CvlCmcpDialogOutcome outcome, int32_t code) {
  if (outcome == CVL_CMCPDIALOGOUTCOME_NO_RESPONSE) return CVL_CMCPSUBSCRIPTIONFAILURE_NO_RESPONSE;
  if (outcome == CVL_CMCPDIALOGOUTCOME_BAD_RESPONSE) return CVL_CMCPSUBSCRIPTIONFAILURE_BAD_RESPONSE;
  if (code == 403) return CVL_CMCPSUBSCRIPTIONFAILURE_PERMISSION_DENIED;
  if (code == 470) return CVL_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_PACKAGE;
  if (code == 472) return CVL_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_RESOURCE;
  if (code / 100 == 4) return CVL_CMCPSUBSCRIPTIONFAILURE_CLIENT_ERROR;
  return CVL_CMCPSUBSCRIPTIONFAILURE_OTHER;
}

void UnsubscribeDone(CvlCmcpDialog* dialog, const CvlCmcpReply* reply, CvlTransaction*, bool noResponse, void*) {
  CvlCmcpSubscription* s = Of(dialog);
  bool remove = false;
  bool wasUnsubscribing = false;
  {
    CvlCmcpLocked hold(&s->stateLock);
    wasUnsubscribing = s->state == CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING;
    EndLocked(s, &remove);
  }
  // A Terminate that came first has left the state TERMINATED, so ended is not called. Any reply,
  // even one carrying an error code, counts as ok; false means that no response came.
  if (wasUnsubscribing) CallEnded(s, reply != nullptr || !noResponse);
  if (remove) RemoveDialog(s);
}

// Sends the unsubscribe of a subscription now UNSUBSCRIBING.
bool SendUnsubscribe(CvlCmcpSubscription* s) {
  CvlAllocator* allocator = s->stack->allocator;
  CvlCmcpUnsubscribe unsubscribe;
  CvlCmcpCommandBody body;
  bool sent = false;
  const size_t count = CvlVector_CvlStringSize(&s->resources);
  // Without resources no command is built, and the subscription ends below as it does for a failed
  // send.
  if (count && CvlCmcpUnsubscribeConstruct(&unsubscribe, s->resources.begin, count, &s->package, allocator)) {
    if (CvlCmcpCommandBodyConstructUnsubscribe(&body, &unsubscribe, allocator)) {
      sent = CvlCmcpDialogSendCommand(&s->dialog, &body, UnsubscribeDone, nullptr) != nullptr;
      CvlCmcpCommandBodyDestruct(&body);
    }
    CvlCmcpUnsubscribeDestruct(&unsubscribe);
  }
  // Ends the subscription without telling the listener; each caller reports the false result in
  // its own way.
  if (!sent) {
    bool remove = false;
    {
      CvlCmcpLocked hold(&s->stateLock);
      EndLocked(s, &remove);
    }
    if (remove) RemoveDialog(s);
  }
  return sent;
}

void SubscribeDone(CvlCmcpDialog* dialog, const CvlCmcpReply* reply, CvlTransaction*, bool noResponse, void*) {
  CvlCmcpSubscription* s = Of(dialog);
  uint32_t peer = 0;
  int32_t code = 0;
  const CvlCmcpDialogOutcome outcome = CvlCmcpDialogReadOutcome(reply, noResponse, &peer, &code);
  const bool success = outcome == CVL_CMCPDIALOGOUTCOME_SUCCESS;
  enum { kNothing, kReportFailure, kUnsubscribe, kEndedFalse } next = kNothing;
  bool remove = false;
  {
    CvlCmcpLocked hold(&s->stateLock);
    // Stored whatever the state, and before the postponed unsubscribe below goes out on the same
    // dialog.
    if (success) CvlCmcpSignalingStackSetRemoteId(s->stack, &s->dialog, peer);
    if (s->state == CVL_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING) {
      if (success) {
        s->state = CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE;
      } else {
        EndLocked(s, &remove);
        // Keeps failed from overtaking a notify. If a 403 arrives while notifyCount is 1,
        // PERMISSION_DENIED is kept, and CvlCmcpSubscriptionProcessNotify reports it once the
        // count is back to 0.
        if (s->notifyCount == 0) {
          next = kReportFailure;
        } else {
          s->failureDeferred = true;
          s->failureReason = FailureOf(outcome, code);
        }
      }
    } else if (s->state == CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBEPENDING) {
      if (success) {
        s->state = CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING;
        next = kUnsubscribe;
      } else {
        EndLocked(s, &remove);
        next = kEndedFalse;
      }
    }
  }
  if (next == kReportFailure) CallFailed(s, FailureOf(outcome, code));
  if (next == kEndedFalse) CallEnded(s, false);
  // Unsubscribe has already returned true for this request, so a failed send can only be reported
  // through ended.
  if (next == kUnsubscribe && !SendUnsubscribe(s)) CallEnded(s, false);
  if (remove) RemoveDialog(s);
}

void CvlCmcpSubscriptionProcessNotify(CvlCmcpSubscription* s, const CvlCmcpNotify* notify,
                                      CvlCmcpReply* reply) {
  {
    CvlCmcpLocked hold(&s->stateLock);
    // SUBSCRIBING is accepted because a notify may overtake the answer to the subscribe. In other
    // states the notify is dropped and the reply stays as it was passed in.
    if (s->state != CVL_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING && s->state != CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE) return;
    CvlStringAssign(&s->lastETag, CvlCmcpNotifyGetETag(notify));
    ++s->notifyCount;
  }
  // Stands when there is no listener or no notify callback, and leaves the reply unchanged.
  int32_t result = CVL_CMCPNOTIFY_HANDLED;
  {
    CvlCmcpLocked hold(&s->listenerLock);
    if (s->listener && s->listener->ops->notify)
      result = s->listener->ops->notify(s->listener, &s->handle, CvlCmcpNotifyGetResourceCStr(notify),
                                        CvlCmcpNotifyGetEventCStr(notify));
  }
  if (result == CVL_CMCPNOTIFY_UNKNOWN_PACKAGE) CvlCmcpReplySetResult(reply, 470);
  if (result == CVL_CMCPNOTIFY_SYNTAX_ERROR) CvlCmcpReplySetResult(reply, 471);
  if (result == CVL_CMCPNOTIFY_SERVER_ERROR) CvlCmcpReplySetResult(reply, 500);
  bool report = false;
  uint32_t reason = 0;
  {
    CvlCmcpLocked hold(&s->stateLock);
    // The state may have become TERMINATED during the callback, so the count is lowered whatever
    // the state. Clearing the flag makes the failure reported once.
    if (--s->notifyCount == 0 && s->failureDeferred) {
      s->failureDeferred = false;
      report = true;
      reason = s->failureReason;
    }
  }
  if (report) CallFailed(s, reason);
}

void CvlCmcpSubscriptionProcessCommand(CvlCmcpDialog* dialog, const char*, const CvlCmcpCommand* command,
                                       CvlCmcpReply* reply) {
  const CvlCmcpCommandBody* body = CvlCmcpCommandGetBody(command);
  if (CvlCmcpCommandBodyGetType(body) == CVLCMCPCOMMANDBODY_notify)
    CvlCmcpSubscriptionProcessNotify(Of(dialog), CvlCmcpCommandBodyGetNotify(body), reply);
  else
    CvlCmcpReplySetResult(reply, 402);
}

const CvlCmcpSubscriptionOps kOps = {CvlCmcpSubscriptionSubscribe, CvlCmcpSubscriptionUnsubscribe,
                                     CvlCmcpSubscriptionTerminate, CvlCmcpSubscriptionProcessCommand};
const CvlCmcpDialogHandler kHandler = {CvlCmcpSubscriptionProcessCommand};

}  // namespace

CvlCmcpSubscriptionHandle* CvlCmcpSubscriptionCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                     CvlRemoteEntity* remote, const char* package,
                                                     const CvlVector_CvlString* resources,
                                                     CvlCmcpSubscriptionListener* listener) {
  CvlAllocator* allocator = stack->allocator;
  auto* s =
      CvlCmcpNewWithLocks(allocator, &CvlCmcpSubscription::stateLock, &CvlCmcpSubscription::listenerLock);
  if (s == nullptr) return nullptr;
  // Set before anything can fail, since Destroy needs the stack to find the allocator.
  s->stack = stack;
  CvlReferenceCountConstruct(&s->refs, Destroy);
  s->handle = {&s->refs, &kOps};
  // The dialog is given the subscription's own reference count, as it lives inside the same
  // allocation.
  CvlCmcpDialogConstruct(&s->dialog, dialogId, &s->refs, remote, stack, &kHandler);
  CvlStringConstruct(&s->package, allocator);
  CvlStringConstruct(&s->lastETag, allocator);
  CvlVector_CvlStringConstruct(&s->resources, allocator);
  s->state = CVL_CMCPSUBSCRIPTIONSTATE_IDLE;
  s->notifyCount = 0;
  s->failureDeferred = false;
  s->failureReason = 0;
  s->listener = listener;
  // A null package becomes an empty string, and null resources leave the list empty, which makes a
  // later Subscribe fail. All members are constructed by now, so on failure a plain release can
  // clean up.
  const bool filled = CvlStringAssignCStr(&s->package, package ? package : "") &&
                      (resources == nullptr || CvlVector_CvlStringAssign(&s->resources, resources));
  if (!filled) {
    CvlReferenceCountRelease(&s->refs);
    return nullptr;
  }
  return &s->handle;
}

CvlCmcpDialog* CvlCmcpSubscriptionGetDialog(CvlCmcpSubscriptionHandle* handle) { return &Of(handle)->dialog; }

uint32_t CvlCmcpSubscriptionGetState(CvlCmcpSubscriptionHandle* handle) {
  CvlCmcpSubscription* s = Of(handle);
  CvlCmcpLocked hold(&s->stateLock);
  return s->state;
}

bool CvlCmcpSubscriptionSubscribe(CvlCmcpSubscriptionHandle* handle) {
  CvlCmcpSubscription* s = Of(handle);
  {
    CvlCmcpLocked hold(&s->stateLock);
    if (s->state != CVL_CMCPSUBSCRIPTIONSTATE_IDLE) return false;
    // Set before sending, so that an answer or notify arriving before the send returns finds the
    // right state.
    s->state = CVL_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING;
  }
  CvlAllocator* allocator = s->stack->allocator;
  CvlCmcpSubscribe subscribe;
  CvlCmcpCommandBody body;
  bool sent = false;
  const size_t count = CvlVector_CvlStringSize(&s->resources);
  if (count && CvlCmcpSubscribeConstruct(&subscribe, s->resources.begin, count, &s->package, kDuration, allocator)) {
    if (CvlCmcpCommandBodyConstructSubscribe(&body, &subscribe, allocator)) {
      sent = CvlCmcpDialogSendCommand(&s->dialog, &body, SubscribeDone, nullptr) != nullptr;
      CvlCmcpCommandBodyDestruct(&body);
    }
    CvlCmcpSubscribeDestruct(&subscribe);
  }
  // On failure the false result is the only report, the listener is not called, and the
  // subscription is TERMINATED and cannot be tried again.
  if (sent) return true;
  bool remove = false;
  {
    CvlCmcpLocked hold(&s->stateLock);
    EndLocked(s, &remove);
  }
  if (remove) RemoveDialog(s);
  return false;
}

bool CvlCmcpSubscriptionUnsubscribe(CvlCmcpSubscriptionHandle* handle) {
  CvlCmcpSubscription* s = Of(handle);
  {
    CvlCmcpLocked hold(&s->stateLock);
    // The remote id is not known until the subscribe is answered, so the request is only noted and
    // SubscribeDone sends it. True here means accepted, and the outcome follows through ended.
    if (s->state == CVL_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING) {
      s->state = CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBEPENDING;
      return true;
    }
    if (s->state != CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE) return false;
    s->state = CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING;
  }
  // False means that the subscription has ended at once, with no ended callback to follow.
  return SendUnsubscribe(s);
}

// Ends locally without sending a command. The listener is cleared even if the subscription had
// already ended, so answers that arrive later find no one to call.
void CvlCmcpSubscriptionTerminate(CvlCmcpSubscriptionHandle* handle) {
  CvlCmcpSubscription* s = Of(handle);
  bool remove = false;
  {
    CvlCmcpLocked hold(&s->stateLock);
    EndLocked(s, &remove);
  }
  {
    CvlCmcpLocked hold(&s->listenerLock);
    s->listener = nullptr;
  }
  if (remove) RemoveDialog(s);
}
