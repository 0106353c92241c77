/*
 * Runs the server side of subscribe dialogs: the first subscribe stores who asked, for which
 * package and resources, then either attaches the subscription to a conference member or hands it
 * to the application's handler. State only moves forward, from NEW to ACTIVE to TERMINATED, and
 * changes under stateLock, while handler, member and stack calls are made outside it. Events go
 * out as notify commands on the same dialog, and only while ACTIVE. One reference count covers the
 * object, its handle and its dialog.
 */
#include "conference/cmcp/CvlCmcpServerSubscriber.h"

#include <strings.h>

#include <cstddef>

#include "conference/CvlCmcp.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpLocked.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUri.h"

namespace {

constexpr char kETag[] = "dummyEtag";

// The handle and the dialog are embedded, so callers hold pointers to inner fields and Of() finds
// the way back. The stack pointer is not counted: the stack has to outlive its subscribers, whose
// destruction still reads its allocator.
struct CvlCmcpServerSubscriber {
  CvlReferenceCount refs;  // first: the header's address is the object's
  CvlCriticalSection stateLock;
  CvlCriticalSection spareLock;
  CvlSignalingIncomingSubscription handle;
  CvlCmcpDialog dialog;
  CvlUri from;  // valid from ACTIVE on
  CvlString package;
  CvlVector_CvlString resources;
  uint32_t state;
  // Stays null for a subscription attached to a member, so End then has nobody to tell.
  CvlCmcpSubscriptionHandler* handler;
  CvlCmcpSignalingStack* stack;
  CvlString previous;
};

// Steps back from the embedded field to the object around it, so the pointer must come from a
// CvlCmcpServerSubscriber; another kind of subscription or dialog would give a wild address.
CvlCmcpServerSubscriber* Of(CvlSignalingIncomingSubscription* h) {
  return reinterpret_cast<CvlCmcpServerSubscriber*>(reinterpret_cast<char*>(h) -
                                                    offsetof(CvlCmcpServerSubscriber, handle));
}
CvlCmcpServerSubscriber* Of(CvlCmcpDialog* d) {
  return reinterpret_cast<CvlCmcpServerSubscriber*>(reinterpret_cast<char*>(d) -
                                                    offsetof(CvlCmcpServerSubscriber, dialog));
}

CvlLogCategory* Log() {
  static CvlLogCategory* const category =
      CvlLogRegisterCategory("CvlCmcpServerSubscriber", "CMCP Server Subscriber");
  return category;
}

// The index is a CvlCmcpSubscriptionResult: UNKNOWN_RESOURCE is 3 and gives 472. A value outside 0
// to 5 gives 0, which the caller takes as no code to set.
int32_t ReplyOf(int32_t result) {
  static const int32_t kCodes[] = {200, 403, 470, 472, 500, 400};
  return result >= 0 && result < 6 ? kCodes[result] : 0;
}

// Ends the subscription; the handler hears it only when notify is set.
void End(CvlCmcpServerSubscriber* s, bool notify) {
  CvlCmcpSubscriptionHandler* handler;
  {
    // The test and the change share one lock hold, so of two threads ending the subscription at
    // once only one goes on to the handler and the dialog table.
    CvlCmcpLocked hold(&s->stateLock);
    if (s->state == CVL_CMCPSERVERSUBSCRIBERSTATE_TERMINATED) return;
    s->state = CVL_CMCPSERVERSUBSCRIBERSTATE_TERMINATED;
    handler = s->handler;
  }
  // RemoveDialog drops the table's reference, which may be the last one; this extra reference
  // keeps s alive until the release below.
  CvlReferenceCountAdd(&s->refs);
  if (notify && handler && handler->ops->SubscriptionEnded)
    handler->ops->SubscriptionEnded(handler, &s->handle, &s->from, CvlStringCStr(&s->package), &s->resources);
  CvlCmcpSignalingStackRemoveDialog(s->stack, &s->dialog);
  CvlReferenceCountRelease(&s->refs);
}

// Turns a NEW subscriber ACTIVE and finds who serves it: the member packages are tried first, and
// UNKNOWN_PACKAGE from there passes the subscribe on to the application. The reply arrives already
// holding 200, so an early return without a code accepts the command.
void CvlCmcpServerSubscriberProcessSubscribe(CvlCmcpServerSubscriber* s, const CvlCmcpSubscribe* subscribe,
                                             const char* from, CvlCmcpReply* reply) {
  int32_t result = CVL_CMCPSUBSCRIPTIONRESULT_ACCEPTED;
  {
    CvlCmcpLocked hold(&s->stateLock);
    if (s->state != CVL_CMCPSERVERSUBSCRIBERSTATE_NEW) return;  // not a refresh: 200, nothing else
    CvlUri parsed;
    if (!CvlUriParse(from ? from : "", &parsed, s->stack->allocator)) {
      CvlCmcpReplySetResult(reply, 400);
      return;
    }
    const bool kept = CvlUriAssign(&s->from, &parsed) && CvlStringAssign(&s->package, &subscribe->package) &&
                      CvlVector_CvlStringAssign(&s->resources, &subscribe->resource);
    CvlUriDestruct(&parsed);
    // ACTIVE is set before anyone is asked, because a member or handler may send its first event
    // from inside the call and Notify refuses in other states. From here on from, package and
    // resources are not written again, which lets the code below read them without the lock.
    s->state = CVL_CMCPSERVERSUBSCRIBERSTATE_ACTIVE;
    if (!kept) result = CVL_CMCPSUBSCRIPTIONRESULT_SERVER_ERROR;
  }
  if (result == CVL_CMCPSUBSCRIPTIONRESULT_ACCEPTED) {
    result = AddCmcpSubscription(&s->resources, &s->handle, CvlStringCStr(&s->package));
    if (result == CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_PACKAGE) {
      auto* handler = static_cast<CvlCmcpSubscriptionHandler*>(CvlCmcpSignalingStackSubscriptionHandler(s->stack));
      {
        CvlCmcpLocked hold(&s->stateLock);
        s->handler = handler;
      }
      if (handler && handler->ops->Subscribed)
        result = handler->ops->Subscribed(handler, &s->handle, &s->from, CvlStringCStr(&s->package), &s->resources);
    }
  }
  if (const int32_t code = ReplyOf(result)) CvlCmcpReplySetResult(reply, code);
  // A handler that refused is not told of an end. The dialog leaves the table here, but the
  // dispatcher still holds its own reference, so s outlives this call.
  if (result != CVL_CMCPSUBSCRIPTIONRESULT_ACCEPTED) End(s, false);
}

void CvlCmcpServerSubscriberProcessCommand(CvlCmcpDialog* dialog, const char* from,
                                           const CvlCmcpCommand* command, CvlCmcpReply* reply) {
  CvlCmcpServerSubscriber* s = Of(dialog);
  const CvlCmcpCommandBody* body = CvlCmcpCommandGetBody(command);
  switch (CvlCmcpCommandBodyGetType(body)) {
    case CVLCMCPCOMMANDBODY_subscribe:
      CvlCmcpServerSubscriberProcessSubscribe(s, CvlCmcpCommandBodyGetSubscribe(body), from, reply);
      break;
    case CVLCMCPCOMMANDBODY_unsubscribe:
      End(s, true);
      break;
    default:
      CvlCmcpReplySetResult(reply, 402);
      break;
  }
}

bool NotifyOp(CvlSignalingIncomingSubscription* h, const char* resource, const char* event) {
  return CvlCmcpServerSubscriberNotify(h, resource, event);
}

const CvlSignalingIncomingSubscriptionOps kOps = {NotifyOp, CvlCmcpServerSubscriberTerminate};
const CvlCmcpDialogHandler kHandler = {CvlCmcpServerSubscriberProcessCommand};

// Undoes Create in reverse order once the last reference is gone; a field constructed there needs
// its counterpart here.
void Destroy(CvlReferenceCount* header) {
  auto* s = reinterpret_cast<CvlCmcpServerSubscriber*>(header);
  CvlStringDestruct(&s->previous);
  CvlVector_CvlStringDestruct(&s->resources);
  CvlStringDestruct(&s->package);
  CvlUriDestruct(&s->from);
  CvlCmcpDialogDestruct(&s->dialog);
  CvlCriticalSectionDelete(&s->spareLock);
  CvlCriticalSectionDelete(&s->stateLock);
  CvlFree(s->stack->allocator, s, sizeof *s);
}

}  // namespace

CvlSignalingIncomingSubscription* CvlCmcpServerSubscriberCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                                CvlRemoteEntity* remote) {
  CvlAllocator* a = stack->allocator;
  auto* s = CvlCmcpNewWithLocks(a, &CvlCmcpServerSubscriber::stateLock, &CvlCmcpServerSubscriber::spareLock);
  if (s == nullptr) return nullptr;
  s->stack = stack;
  CvlReferenceCountConstruct(&s->refs, Destroy);
  s->handle = {&s->refs, &kOps};
  // The dialog shares s->refs, so a reference taken through the dialog table keeps the whole
  // subscriber alive.
  CvlCmcpDialogConstruct(&s->dialog, dialogId, &s->refs, remote, stack, &kHandler);
  CvlUriConstruct(&s->from, a);
  CvlStringConstruct(&s->package, a);
  CvlVector_CvlStringConstruct(&s->resources, a);
  s->state = CVL_CMCPSERVERSUBSCRIBERSTATE_NEW;
  s->handler = nullptr;
  CvlStringConstruct(&s->previous, a);
  return &s->handle;
}

CvlCmcpDialog* CvlCmcpServerSubscriberGetDialog(CvlSignalingIncomingSubscription* handle) {
  return &Of(handle)->dialog;
}

uint32_t CvlCmcpServerSubscriberGetState(CvlSignalingIncomingSubscription* handle) {
  CvlCmcpServerSubscriber* s = Of(handle);
  CvlCmcpLocked hold(&s->stateLock);
  return s->state;
}

bool CvlCmcpServerSubscriberGetSessionUri(CvlSignalingIncomingSubscription* handle, CvlString* out) {
  CvlCmcpServerSubscriber* s = Of(handle);
  auto* session = static_cast<CvlSignalingSession*>(CvlCmcpSignalingStackGetTunnelSession(s->stack, s->dialog.remote));
  return session && session->ops->GetRemoteUri && session->ops->GetRemoteUri(session, out);
}

// Checks the state and compares under the lock, then builds and sends the command with the lock
// released. previous is replaced only after a successful send, so the same text can be tried again
// after a failure.
bool CvlCmcpServerSubscriberNotify(CvlSignalingIncomingSubscription* handle, const char* resource, const char* event) {
  CvlCmcpServerSubscriber* s = Of(handle);
  CvlAllocator* a = s->stack->allocator;
  CvlString fromText;
  CvlStringConstruct(&fromText, a);
  bool repeated;
  {
    CvlCmcpLocked hold(&s->stateLock);
    // Once ended the peer has no dialog left to take it.
    if (s->state != CVL_CMCPSERVERSUBSCRIBERSTATE_ACTIVE) {
      CvlStringDestruct(&fromText);
      return false;
    }
    CvlUriToText(&s->from, &fromText);
    repeated = CvlStringCompareCStr(&s->previous, event) == 0;
  }
  if (repeated) {
    CvlLogFormat(Log(), CVL_LOG_WARNING, "%s/%s: repeated notify: <%s>", CvlStringCStr(&fromText),
                 CvlStringCStr(&s->package), event);
    CvlStringDestruct(&fromText);
    return true;
  }
  CvlLogFormat(Log(), CVL_LOG_DEBUG, "%s/%s: sending notify: <%s>", CvlStringCStr(&fromText),
               CvlStringCStr(&s->package), event);
  CvlStringDestruct(&fromText);
  CvlCmcpNotify notify;
  if (!CvlCmcpNotifyConstructCStr(&notify, resource, CvlStringCStr(&s->package), event, kETag, a)) return false;
  CvlCmcpCommandBody body;
  bool sent = false;
  if (CvlCmcpCommandBodyConstructNotify(&body, &notify, a)) {
    // No completion is passed: a non-null transaction means the command was handed over, not that
    // the peer has it.
    sent = CvlCmcpDialogSendCommand(&s->dialog, &body, nullptr, nullptr) != nullptr;
    CvlCmcpCommandBodyDestruct(&body);
  }
  CvlCmcpNotifyDestruct(&notify);
  if (sent) {
    CvlCmcpLocked hold(&s->stateLock);
    sent = CvlStringAssignCStr(&s->previous, event) != nullptr;
  }
  return sent;
}

void CvlCmcpServerSubscriberTerminate(CvlSignalingIncomingSubscription* handle) { End(Of(handle), true); }

// Answers UNKNOWN_PACKAGE when the package is none of the three, which tells ProcessSubscribe to
// ask the application. The resource count is checked first, so a subscribe naming two conferences
// ends in CLIENT_ERROR, a 400, whatever its package is.
CvlCmcpSubscriptionResult AddCmcpSubscription(const CvlVector_CvlString* resources,
                                              CvlSignalingIncomingSubscription* subscriber, const char* package) {
  // Which conference to attach to is not defined for another count.
  if (resources == nullptr || CvlVector_CvlStringSize(resources) != 1) return CVL_CMCPSUBSCRIPTIONRESULT_CLIENT_ERROR;
  uint32_t which;
  if (strcasecmp(package, "participant") == 0)
    which = CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT;
  else if (strcasecmp(package, "selectedParticipant") == 0)
    which = CVL_CMCPSERVERMEMBERPACKAGE_SELECTED;
  else if (strcasecmp(package, "mesh") == 0)
    which = CVL_CMCPSERVERMEMBERPACKAGE_MESH;
  else
    return CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_PACKAGE;
  CvlCmcpServerSubscriber* s = Of(subscriber);
  CvlString key;
  CvlStringConstruct(&key, s->stack->allocator);
  CvlCmcpServerSubscriberGetSessionUri(subscriber, &key);
  // The member of the join that came from this subscriber's own remote, if
  // listed: one participant may have joined more than once.
  CvlCmcpDialog* member = CvlCmcpSignalingStackFindParticipant(
      s->stack, CvlStringCStr(&key), CvlStringCStr(resources->begin), s->dialog.remote);
  CvlStringDestruct(&key);
  if (member == nullptr) return CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_RESOURCE;
  const bool attached = CvlCmcpServerMemberAttach(CvlCmcpServerMemberFromDialog(member), which, subscriber);
  // FindParticipant took this reference; it has to last until the attach is done, as the member
  // may leave meanwhile.
  CvlReferenceCountRelease(member->refs);
  return attached ? CVL_CMCPSUBSCRIPTIONRESULT_ACCEPTED : CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_RESOURCE;
}
