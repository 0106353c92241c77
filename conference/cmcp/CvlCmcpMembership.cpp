/*
 * Runs one stay in a conference: it sends the join, leave and view commands over a dialog, follows
 * the answers through a state machine, and turns package notifies into listener events. State
 * changes happen under stateLock; the sending, queueing and dialog removal they call for come
 * after it is released. Events pass through one queue that a single thread at a time empties, so
 * the listener hears them one by one and in order. Subscriptions start only after acceptance, and
 * a leave is over when each of them and the leave command have ended.
 */
#include "conference/cmcp/CvlCmcpMembership.h"

#include <cstddef>
#include <string>

#include "conference/CvlCmcp.h"
#include "conference/CvlReferenceCount.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpLocked.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "conference/cmcp/CvlMeshPackageDocument.h"
#include "conference/cmcp/CvlParticipantPackageDocument.h"
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"
#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlShowParameters.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlRingQueue.h"

namespace {

// Decides which callback Call makes and which fields of the event it reads: kRosterChanged uses
// joined, updated and uris, for example, while kSelected uses uris alone.
enum Kind : uint32_t {
  kJoinResult = 0,
  kLeft = 1,
  kRemoved = 2,
  kRoster = 3,
  kRosterChanged = 4,
  kSelected = 5,
  kMeshRoster = 6,
  kMeshChanged = 7,
  kGeneric = 8,
};

// One listener callback waiting for its turn. NewEvent constructs every member whatever the kind,
// so FreeEvent can take any event apart without looking at kind. The creator owns the event until
// it is passed to Queue.
struct CvlCmcpMembershipEvent {
  uint32_t kind;
  uint32_t value;  // join result, clean or reason
  CvlVector_CvlCmcpParticipantInfo joined;
  CvlVector_CvlCmcpParticipantInfo updated;
  CvlVector_CvlUri uris;  // left participants, or the selected ones
  CvlVector_CvlCmcpMeshEntry meshAdded;
  CvlVector_CvlCmcpMeshEntry meshUpdated;
  CvlVector_CvlString meshRemoved;
  CvlString source, destination, protocol, content;
};

// The handle, dialog and subscriptionListener are embedded by value, and callbacks that receive
// one of them find the membership again through Of. While the object is in use, stateLock guards
// state, pending, clean, delivering and queue, and listenerLock guards listener. The three
// subscription pointers are set in CvlCmcpMembershipCreate and cleared in Destroy, and are read
// without a lock in between.
struct CvlCmcpMembership {
  CvlReferenceCount refs;  // first: the header's address is the object's
  CvlCriticalSection stateLock;
  CvlCriticalSection listenerLock;
  CvlCmcpMembershipHandle handle;
  CvlCmcpDialog dialog;
  CvlCmcpSubscriptionListener subscriptionListener;
  CvlString conference;
  CvlString meshId;
  bool hasMesh;
  CvlRingQueue queue;
  CvlCmcpSubscriptionHandle* participants;
  CvlCmcpSubscriptionHandle* selected;
  CvlCmcpSubscriptionHandle* mesh;
  uint32_t state;
  // True while some thread is in the delivery loop of Queue; other threads then only append.
  bool delivering;
  // Steps of a leave that have not ended yet. LeaveStep counts them down, and the one that reaches
  // zero terminates the membership.
  uint32_t pending;
  // Starts true and drops to false for good when a leave step ends badly; the left callback
  // reports it.
  bool clean;
  CvlCmcpMembershipListener* listener;
  CvlCmcpSignalingStack* stack;
};

// Steps back from the embedded member to the object around it. The pointer must therefore be the
// one inside a live CvlCmcpMembership; the address of a copied handle would lead to unrelated
// memory.
CvlCmcpMembership* Of(CvlCmcpMembershipHandle* h) {
  return reinterpret_cast<CvlCmcpMembership*>(reinterpret_cast<char*>(h) -
                                              offsetof(CvlCmcpMembership, handle));
}
CvlCmcpMembership* Of(CvlCmcpDialog* d) {
  return reinterpret_cast<CvlCmcpMembership*>(reinterpret_cast<char*>(d) -
                                              offsetof(CvlCmcpMembership, dialog));
}
CvlCmcpMembership* Of(CvlCmcpSubscriptionListener* l) {
  return reinterpret_cast<CvlCmcpMembership*>(reinterpret_cast<char*>(l) -
                                              offsetof(CvlCmcpMembership, subscriptionListener));
}

// Goes through stack, which must be set before anything allocates or frees and must still exist
// when Destroy gives the block back.
CvlAllocator* AllocatorOf(CvlCmcpMembership* m) { return m->stack->allocator; }

// ---------------------------------------------------------------------------
// Events.

CvlCmcpMembershipEvent* NewEvent(CvlCmcpMembership* m, uint32_t kind, uint32_t value) {
  CvlAllocator* a = AllocatorOf(m);
  // The block is raw memory, so each vector and string has to be constructed before the event can
  // be filled or freed. A null result may go straight to Queue, which ignores it.
  auto* e = static_cast<CvlCmcpMembershipEvent*>(CvlAlloc(a, sizeof(CvlCmcpMembershipEvent)));
  if (e == nullptr) return nullptr;
  e->kind = kind;
  e->value = value;
  CvlVector_CvlCmcpParticipantInfoConstruct(&e->joined, a);
  CvlVector_CvlCmcpParticipantInfoConstruct(&e->updated, a);
  CvlVector_CvlUriConstruct(&e->uris, a);
  CvlVector_CvlCmcpMeshEntryConstruct(&e->meshAdded, a);
  CvlVector_CvlCmcpMeshEntryConstruct(&e->meshUpdated, a);
  CvlVector_CvlStringConstruct(&e->meshRemoved, a);
  for (CvlString* s : {&e->source, &e->destination, &e->protocol, &e->content}) CvlStringConstruct(s, a);
  return e;
}

void FreeEvent(CvlCmcpMembership* m, CvlCmcpMembershipEvent* e) {
  if (e == nullptr) return;
  CvlVector_CvlCmcpParticipantInfoDestruct(&e->joined);
  CvlVector_CvlCmcpParticipantInfoDestruct(&e->updated);
  CvlVector_CvlUriDestruct(&e->uris);
  CvlVector_CvlCmcpMeshEntryDestruct(&e->meshAdded);
  CvlVector_CvlCmcpMeshEntryDestruct(&e->meshUpdated);
  CvlVector_CvlStringDestruct(&e->meshRemoved);
  for (CvlString* s : {&e->source, &e->destination, &e->protocol, &e->content}) CvlStringDestruct(s);
  CvlFree(AllocatorOf(m), e, sizeof *e);
}

// A string of length zero reaches the listener as null. Otherwise the pointer is into the event,
// which is freed right after the callback, so a listener must copy what it wants to keep.
const char* OrNull(const CvlString* s) { return CvlStringLength(s) ? CvlStringCStr(s) : nullptr; }

void Call(CvlCmcpMembership* m, const CvlCmcpMembershipEvent* e) {
  // Held throughout the callback. CvlCmcpMembershipTerminate clears listener under the same lock,
  // so from another thread it waits for a running callback, and events still queued afterwards
  // find no listener.
  CvlCmcpLocked hold(&m->listenerLock);
  CvlCmcpMembershipListener* l = m->listener;
  if (l == nullptr) return;
  const CvlCmcpMembershipListenerOps* ops = l->ops;
  CvlCmcpMembershipHandle* h = &m->handle;
  switch (e->kind) {
    case kJoinResult:
      // Here and in the cases below, a null entry in ops means the listener does not want this
      // kind, and the event is passed over.
      if (ops->joinResult) ops->joinResult(l, h, e->value);
      break;
    case kLeft:
      if (ops->left) ops->left(l, h, e->value != 0);
      break;
    case kRemoved:
      if (ops->removed) ops->removed(l, h, e->value);
      break;
    case kRoster:
      if (ops->roster) ops->roster(l, h, &e->joined);
      break;
    case kRosterChanged:
      if (ops->rosterChanged) ops->rosterChanged(l, h, &e->joined, &e->updated, &e->uris);
      break;
    case kSelected:
      if (ops->selected) ops->selected(l, h, e->uris.begin, CvlVector_CvlUriSize(&e->uris));
      break;
    case kMeshRoster:
      if (ops->meshRoster) ops->meshRoster(l, h, &e->meshAdded);
      break;
    case kMeshChanged:
      if (ops->meshChanged) ops->meshChanged(l, h, &e->meshAdded, &e->meshUpdated, &e->meshRemoved);
      break;
    case kGeneric:
      if (ops->genericCommand)
        ops->genericCommand(l, h, OrNull(&e->source), OrNull(&e->destination), CvlStringCStr(&e->protocol),
                            CvlStringCStr(&e->content));
      break;
    default:
      break;
  }
}

// Queues e (taking it); the thread that finds nobody delivering delivers
// everything queued until the queue is empty, holding a reference so that a
// client dropping its last handle meanwhile cannot free the membership.
void Queue(CvlCmcpMembership* m, CvlCmcpMembershipEvent* e) {
  if (e == nullptr) return;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // An event raised from inside a callback ends up here too, because delivering is still set. It
    // waits until that callback has returned instead of nesting in it. If the queue cannot take
    // the event it is freed, since Queue already owns it.
    if (m->delivering) {
      if (!CvlRingQueuePushBack(&m->queue, e)) FreeEvent(m, e);
      return;
    }
    m->delivering = true;
  }
  CvlReferenceCountAdd(&m->refs);
  for (;;) {
    Call(m, e);
    FreeEvent(m, e);
    void* next = nullptr;
    // Finding the queue empty and clearing delivering must happen under one hold of the lock.
    // Otherwise another thread could append between the two, see delivering still set and go away,
    // and its event would lie there until some later one started a new delivery.
    CvlCmcpLocked hold(&m->stateLock);
    if (!CvlRingQueueTakeFront(&m->queue, &next)) {
      m->delivering = false;
      break;
    }
    e = static_cast<CvlCmcpMembershipEvent*>(next);
  }
  // The break has already left the scope of hold. That order matters: this release may be the last
  // and run Destroy, which deletes stateLock.
  CvlReferenceCountRelease(&m->refs);
}

void QueueSimple(CvlCmcpMembership* m, uint32_t kind, uint32_t value) { Queue(m, NewEvent(m, kind, value)); }

// ---------------------------------------------------------------------------
// Sending.

void RemoveDialog(CvlCmcpMembership* m) { CvlCmcpSignalingStackRemoveDialog(m->stack, &m->dialog); }

// What could not be sent ends the membership, unless it has moved on.
void EndIfStill(CvlCmcpMembership* m, uint32_t state) {
  bool remove = false;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // The lock was not held while sending, so the state is compared again. If
    // CvlCmcpMembershipTerminate ran meanwhile, the state no longer matches and the dialog is not
    // removed a second time. No event is queued here; the callers report the failure through their
    // return value.
    if (m->state == state) {
      m->state = CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
      remove = true;
    }
  }
  if (remove) RemoveDialog(m);
}

// True says only that the dialog took the command, not that the focus agreed to it. The show and
// generic commands pass a null completion, so no function here looks at their replies.
bool Send(CvlCmcpMembership* m, const CvlCmcpCommandBody* body, CvlCmcpDialogCompletion completion) {
  return CvlCmcpDialogSendCommand(&m->dialog, body, completion, nullptr) != nullptr;
}

// The step of a leave that ended; ok false when it ended without a reply.
void LeaveStep(CvlCmcpMembership* m, bool ok) {
  bool finished = false;
  bool clean = false;
  {
    CvlCmcpLocked hold(&m->stateLock);
    if (!ok) m->clean = false;
    // Leaving from JOINED with a mesh starts at 4: three subscription ends and the reply to the
    // conferenceLeave bring it to 3, 2, 1 and 0, in whatever order they come. The guard matters
    // because pending is unsigned and would wrap from 0 to 4294967295.
    if (m->pending > 0) --m->pending;
    // The state test silences late steps: after a terminate or a failed send the state is
    // TERMINATED, and nothing is reported or removed again.
    if (m->pending == 0 && m->state == CVL_CMCPMEMBERSHIPSTATE_LEAVING) {
      m->state = CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
      finished = true;
      clean = m->clean;
    }
  }
  if (!finished) return;
  // Called without the lock because Queue takes stateLock itself. The bool travels as 1 or 0 in
  // value, and Call turns it back.
  QueueSimple(m, kLeft, clean);
  RemoveDialog(m);
}

void LeaveDone(CvlCmcpDialog* dialog, const CvlCmcpReply* reply, CvlTransaction*, bool noResponse, void*) {
  // Any reply counts as a proper end of the step, whatever result it carries. Only noResponse
  // together with a null reply makes the leave unclean.
  LeaveStep(Of(dialog), reply != nullptr || !noResponse);
}

bool SendLeave(CvlCmcpMembership* m) {
  CvlAllocator* a = AllocatorOf(m);
  CvlCmcpConferenceLeave leave;
  CvlCmcpCommandBody body;
  bool sent = false;
  // Each destruct sits inside the success branch of its construct, so a failure halfway takes
  // apart just what was built. The other senders follow the same pattern.
  if (CvlCmcpConferenceLeaveConstruct(&leave, &m->conference, a)) {
    if (CvlCmcpCommandBodyConstructConferenceLeave(&body, &leave, a)) {
      sent = Send(m, &body, LeaveDone);
      CvlCmcpCommandBodyDestruct(&body);
    }
    CvlCmcpConferenceLeaveDestruct(&leave);
  }
  return sent;
}

// The code matters only when the outcome is none of the three named cases. The exact codes are
// tested before the range, as 403 and 460 would otherwise count as plain client errors. So 404
// gives CLIENT_ERROR, since 404 / 100 is 4, and 500 gives OTHER.
uint32_t JoinResultOf(CvlCmcpDialogOutcome outcome, int32_t code) {
  switch (outcome) {
    case CVL_CMCPDIALOGOUTCOME_SUCCESS:
      return CVL_CMCPJOINRESULT_ACCEPTED;
    case CVL_CMCPDIALOGOUTCOME_NO_RESPONSE:
      return CVL_CMCPJOINRESULT_NO_RESPONSE;
    case CVL_CMCPDIALOGOUTCOME_BAD_RESPONSE:
      return CVL_CMCPJOINRESULT_BAD_RESPONSE;
    default:
      break;
  }
  if (code == 403) return CVL_CMCPJOINRESULT_REFUSED;
  if (code == 460) return CVL_CMCPJOINRESULT_UNKNOWN_CONFERENCE;
  if (code == 560) return CVL_CMCPJOINRESULT_CONFERENCE_FULL;
  if (code / 100 == 4) return CVL_CMCPJOINRESULT_CLIENT_ERROR;
  return CVL_CMCPJOINRESULT_OTHER;
}

void JoinDone(CvlCmcpDialog* dialog, const CvlCmcpReply* reply, CvlTransaction*, bool noResponse, void*) {
  CvlCmcpMembership* m = Of(dialog);
  uint32_t peer = 0;
  int32_t code = 0;
  const CvlCmcpDialogOutcome outcome = CvlCmcpDialogReadOutcome(reply, noResponse, &peer, &code);
  const uint32_t result = JoinResultOf(outcome, code);
  enum { kNothing, kSendLeave, kFailed, kLeaveStep } next = kNothing;
  {
    CvlCmcpLocked hold(&m->stateLock);
    if (result == CVL_CMCPJOINRESULT_ACCEPTED) {
      // Done for every accepted join, whatever the state, and before a parked conferenceLeave goes
      // out below.
      CvlCmcpSignalingStackSetRemoteId(m->stack, &m->dialog, peer);
      // The focus may decide before this reply arrives. CvlCmcpMembershipProcessCommand has then
      // already moved JOINING to JOINED or TERMINATED, neither branch matches, and the reply
      // changes no state.
      if (m->state == CVL_CMCPMEMBERSHIPSTATE_JOINING) {
        m->state = CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING;
      } else if (m->state == CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING) {
        // A leave requested during the join was parked with pending at 1. The focus has now taken
        // the join, so it has to be told about the leave.
        m->state = CVL_CMCPMEMBERSHIPSTATE_LEAVING;
        next = kSendLeave;
      }
    } else if (m->state == CVL_CMCPMEMBERSHIPSTATE_JOINING) {
      m->state = CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
      next = kFailed;
    } else if (m->state == CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING) {
      // The join failed, so there is nothing to leave at the focus. The parked step counts as done
      // without sending anything, and the listener gets left rather than a join result.
      m->state = CVL_CMCPMEMBERSHIPSTATE_LEAVING;
      next = kLeaveStep;
    }
  }
  // If the command cannot be sent, LeaveDone will not be called for it. The step is ended here
  // instead, which takes pending from 1 to 0 and reports left with clean false.
  if (next == kSendLeave && !SendLeave(m)) LeaveStep(m, false);
  if (next == kLeaveStep) LeaveStep(m, true);
  if (next == kFailed) {
    QueueSimple(m, kJoinResult, result);
    RemoveDialog(m);
  }
}

// ---------------------------------------------------------------------------
// Commands from the focus.

// After the join event: its listener may have left from inside it, and a
// leave finds nothing to unsubscribe in what it has not yet subscribed.
void Subscribe(CvlCmcpMembership* m) {
  for (CvlCmcpSubscriptionHandle* s : {m->participants, m->selected, m->mesh}) {
    if (s == nullptr) continue;
    {
      // Read afresh for each subscription, because a leave on another thread may come between two
      // of them; those not yet started are then left alone.
      CvlCmcpLocked hold(&m->stateLock);
      if (m->state != CVL_CMCPMEMBERSHIPSTATE_JOINED) return;
    }
    CvlCmcpSubscriptionSubscribe(s);
  }
}

CvlCmcpMembershipEvent* GenericEvent(CvlCmcpMembership* m, const CvlCmcpGenericCommand* g) {
  CvlCmcpMembershipEvent* e = NewEvent(m, kGeneric, 0);
  if (e == nullptr) return nullptr;
  const char* source = CvlCmcpGenericCommandGetSourceCStr(g);
  const char* destination = CvlCmcpGenericCommandGetDestinationCStr(g);
  // One failed copy discards the whole event, so the listener does not receive a command with
  // parts missing.
  if (!CvlStringAssignCStr(&e->source, source ? source : "") ||
      !CvlStringAssignCStr(&e->destination, destination ? destination : "") ||
      !CvlStringAssignCStr(&e->protocol, CvlCmcpGenericCommandGetProtocolCStr(g)) ||
      !CvlStringAssignCStr(&e->content, CvlCmcpGenericCommandGetContentCStr(g))) {
    FreeEvent(m, e);
    return nullptr;
  }
  return e;
}

void CvlCmcpMembershipProcessCommand(CvlCmcpDialog* dialog, const char*, const CvlCmcpCommand* command,
                                     CvlCmcpReply* reply) {
  CvlCmcpMembership* m = Of(dialog);
  const CvlCmcpCommandBody* body = CvlCmcpCommandGetBody(command);
  const uint32_t kind = CvlCmcpCommandBodyGetType(body);
  // A generic command changes no state and sets no result on the reply. The state is copied out
  // first so that the event is built and delivered with the lock released; in states other than
  // JOINING and JOINED the command is dropped.
  if (kind == CVLCMCPCOMMANDBODY_genericCommand) {
    uint32_t state;
    {
      CvlCmcpLocked hold(&m->stateLock);
      state = m->state;
    }
    if (state == CVL_CMCPMEMBERSHIPSTATE_JOINING || state == CVL_CMCPMEMBERSHIPSTATE_JOINED)
      Queue(m, GenericEvent(m, CvlCmcpCommandBodyGetGenericCommand(body)));
    return;
  }
  if (kind != CVLCMCPCOMMANDBODY_conferenceAccept && kind != CVLCMCPCOMMANDBODY_conferenceReject &&
      kind != CVLCMCPCOMMANDBODY_conferenceLeave) {
    // Of the remaining kinds only accept, reject and leave mean anything to a membership; the
    // others are answered with 402 in any state.
    CvlCmcpReplySetResult(reply, 402);
    return;
  }
  enum { kNothing, kAccepted, kRejected, kRemovedByFocus, kLeaveStep } next = kNothing;
  int32_t result = 200;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // A command that does not fit the current state gets 407, and one that comes when a leave is
    // requested, running or over gets 405. An accept while already JOINED, for example, gets 407
    // and changes nothing.
    switch (m->state) {
      // JOINING is treated like AUTHORIZING, so a decision that overtakes the reply to the join is
      // still honoured.
      case CVL_CMCPMEMBERSHIPSTATE_JOINING:
      case CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING:
        if (kind == CVLCMCPCOMMANDBODY_conferenceLeave) {
          result = 407;
        } else {
          m->state = kind == CVLCMCPCOMMANDBODY_conferenceAccept ? CVL_CMCPMEMBERSHIPSTATE_JOINED
                                                                 : CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
          next = kind == CVLCMCPCOMMANDBODY_conferenceAccept ? kAccepted : kRejected;
        }
        break;
      case CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING:
        result = 405;
        // The parked leave ends with this command: pending goes from 1 to 0 and left is reported
        // without a conferenceLeave being sent. When JoinDone runs later it finds TERMINATED and
        // starts nothing.
        m->state = CVL_CMCPMEMBERSHIPSTATE_LEAVING;
        next = kLeaveStep;
        break;
      case CVL_CMCPMEMBERSHIPSTATE_JOINED:
        if (kind == CVLCMCPCOMMANDBODY_conferenceLeave) {
          m->state = CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
          next = kRemovedByFocus;
        } else {
          result = 407;
        }
        break;
      case CVL_CMCPMEMBERSHIPSTATE_LEAVING:
      case CVL_CMCPMEMBERSHIPSTATE_TERMINATED:
        result = 405;
        break;
      default:
        result = 407;
        break;
    }
  }
  // At 200 the reply is left as it was handed in.
  if (result != 200) CvlCmcpReplySetResult(reply, result);
  switch (next) {
    case kAccepted:
      // Queued before subscribing, so the join result is ahead of any roster event the new
      // subscriptions bring in.
      QueueSimple(m, kJoinResult, CVL_CMCPJOINRESULT_ACCEPTED);
      Subscribe(m);
      break;
    case kRejected:
      // A reject command gives the listener the same result as a join answered with 403.
      QueueSimple(m, kJoinResult, CVL_CMCPJOINRESULT_REFUSED);
      RemoveDialog(m);
      break;
    case kRemovedByFocus:
      QueueSimple(m, kRemoved, 2);
      RemoveDialog(m);
      break;
    case kLeaveStep:
      LeaveStep(m, true);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Notifies of the three subscriptions.

bool ParseUri(CvlCmcpMembership* m, const char* text, CvlUri* out) {
  return CvlUriParse(text, out, AllocatorOf(m));
}

// Optional fields that are absent come back as null and leave the value set by the constructor in
// place. After a failure the remaining steps are skipped, but s is destructed all the same.
bool AddSource(CvlCmcpMembership* m, const CvlPartPkgSource* p, CvlVector_CvlMediaSource* out) {
  CvlAllocator* a = AllocatorOf(m);
  CvlMediaSource s;
  CvlMediaSourceConstruct(&s, CvlMediaTypeFromString(CvlPartPkgSourceGetTypeCStr(p)), p->id, a);
  bool ok = true;
  if (const char* name = CvlPartPkgSourceGetNameCStr(p)) ok = CvlStringAssignCStr(&s.name, name) != nullptr;
  if (const bool* enabled = CvlPartPkgSourceGetEnabled(p)) s.enabled = *enabled;
  if (const uint32_t* secondary = CvlPartPkgSourceGetSecondaryId(p)) {
    s.secondaryId = *secondary;
    s.hasSecondaryId = true;
  }
  if (const CvlVector_CvlScelProperty* props = CvlPartPkgSourceGetProperties(p)) {
    for (const CvlScelProperty* q = props->begin; ok && q != props->end; ++q) {
      CvlProperty property;
      ok = CvlPropertyConstruct(&property, &q->name, &q->value) != nullptr;
      // Destructed only if its constructor succeeded, and after the push whether that worked or
      // not.
      if (ok) {
        ok = CvlVector_CvlPropertyPushBack(&s.properties, &property);
        CvlPropertyDestruct(&property);
      }
    }
  }
  ok = ok && CvlVector_CvlMediaSourcePushBack(out, &s);
  CvlMediaSourceDestruct(&s);
  return ok;
}

// 0 built, 2 when the package or a participant URI does not parse.
int32_t ParticipantEvent(CvlCmcpMembership* m, const char* text, CvlCmcpMembershipEvent** out) {
  CvlPartPkgParticipantPackage* pkg = CvlPartPkgParticipantPackageParseCStr(text, AllocatorOf(m));
  if (pkg == nullptr) return CVL_CMCPNOTIFY_SYNTAX_ERROR;
  // Status 0 makes this a roster event; any other status makes it a change event.
  const bool full = CvlPartPkgParticipantPackageStatusAsReceived(pkg->status) == 0;
  CvlCmcpMembershipEvent* e = NewEvent(m, full ? kRoster : kRosterChanged, 0);
  int32_t result = e ? CVL_CMCPNOTIFY_HANDLED : CVL_CMCPNOTIFY_SERVER_ERROR;
  // The first failure ends the loop through result, and the whole event is then thrown away: the
  // listener gets the complete package or nothing.
  for (const CvlPartPkgParticipant* p = pkg->participant.begin; e && result == 0 && p != pkg->participant.end; ++p) {
    CvlUri uri;
    if (!ParseUri(m, CvlStringCStr(&p->participantUri), &uri)) {
      result = CVL_CMCPNOTIFY_SYNTAX_ERROR;
      // Leaves before CvlUriDestruct, because a URI that did not parse was not built.
      break;
    }
    const uint32_t event = CvlPartPkgParticipantEventAsReceived(p->event);
    bool ok = true;
    // Event 0 is recorded by URI alone. For the others the full entry is built, and 2 files it
    // under joined while any other number files it under updated.
    if (event == 0) {
      ok = CvlVector_CvlUriPushBack(&e->uris, &uri);
    } else {
      CvlCmcpParticipantInfo info;
      CvlCmcpParticipantInfoConstruct(&info, AllocatorOf(m));
      ok = CvlUriAssign(&info.participantUri, &uri) && CvlStringAssign(&info.displayText, &p->displayText);
      if (const CvlVector_CvlPartPkgSource* sources = CvlPartPkgParticipantGetSources(p))
        for (const CvlPartPkgSource* s = sources->begin; ok && s != sources->end; ++s)
          ok = AddSource(m, s, &info.sources);
      ok = ok && CvlVector_CvlCmcpParticipantInfoPushBack(event == 2 ? &e->joined : &e->updated, &info);
      CvlCmcpParticipantInfoDestruct(&info);
    }
    CvlUriDestruct(&uri);
    if (!ok) result = CVL_CMCPNOTIFY_SERVER_ERROR;
  }
  CvlPartPkgParticipantPackageDelete(pkg);
  if (result != 0) {
    // The event may be null here if NewEvent failed, which FreeEvent accepts.
    FreeEvent(m, e);
    return result;
  }
  *out = e;
  return 0;
}

int32_t SelectedEvent(CvlCmcpMembership* m, const char* text, CvlCmcpMembershipEvent** out) {
  CvlSelPartPkgSelectedParticipantPackage* pkg =
      CvlSelPartPkgSelectedParticipantPackageParseCStr(text, AllocatorOf(m));
  if (pkg == nullptr) return CVL_CMCPNOTIFY_SYNTAX_ERROR;
  CvlCmcpMembershipEvent* e = NewEvent(m, kSelected, 0);
  int32_t result = e ? CVL_CMCPNOTIFY_HANDLED : CVL_CMCPNOTIFY_SERVER_ERROR;
  const CvlVector_CvlSelPartPkgSelectedParticipant* list =
      CvlSelPartPkgSelectedParticipantPackageGetSelectedParticipants(pkg);
  // A package without a list still yields an event. Its uris stay empty, so the listener is called
  // with a count of 0 and learns that nobody is selected.
  for (const CvlSelPartPkgSelectedParticipant* p = list ? list->begin : nullptr;
       e && result == 0 && list && p != list->end; ++p) {
    CvlUri uri;
    if (!ParseUri(m, CvlStringCStr(&p->value), &uri)) {
      result = CVL_CMCPNOTIFY_SYNTAX_ERROR;
      break;
    }
    if (!CvlVector_CvlUriPushBack(&e->uris, &uri)) result = CVL_CMCPNOTIFY_SERVER_ERROR;
    CvlUriDestruct(&uri);
  }
  CvlSelPartPkgSelectedParticipantPackageDelete(pkg);
  if (result != 0) {
    FreeEvent(m, e);
    return result;
  }
  *out = e;
  return 0;
}

// Fills an entry that the caller has constructed and destructs itself, also when this returns
// false partway.
bool MeshEntryOf(CvlCmcpMembership* m, const CvlMeshPkgMesh* mesh, CvlCmcpMeshEntry* entry) {
  CvlAllocator* a = AllocatorOf(m);
  if (!CvlStringAssign(&entry->id, &mesh->id)) return false;
  if (const CvlString* gateway = CvlMeshPkgMeshGetGateway(mesh)) {
    if (!CvlStringAssign(&entry->gateway, gateway)) return false;
    entry->hasGateway = true;
  }
  CvlVector_CvlCmcpMeshFocus foci;
  CvlVector_CvlString removed;
  CvlVector_CvlCmcpMeshFocusConstruct(&foci, a);
  CvlVector_CvlStringConstruct(&removed, a);
  bool ok = true;
  if (const CvlVector_CvlMeshPkgFocus* list = CvlMeshPkgMeshGetFoci(mesh)) {
    for (const CvlMeshPkgFocus* f = list->begin; ok && f != list->end; ++f) {
      // Event 1 carries the focus with its contact URI and display text; any other event is
      // recorded as a removal, by id only.
      if (CvlMeshPkgFocusEventAsReceived(f->event) == 1) {
        CvlCmcpMeshFocus focus;
        ok = CvlCmcpMeshFocusConstruct(&focus, &f->id, CvlMeshPkgFocusGetContactUri(f),
                                       CvlMeshPkgFocusGetDisplayText(f), a) != nullptr;
        if (ok) {
          ok = CvlVector_CvlCmcpMeshFocusPushBack(&foci, &focus);
          CvlCmcpMeshFocusDestruct(&focus);
        }
      } else {
        ok = CvlVector_CvlStringPushBack(&removed, &f->id);
      }
    }
  }
  // An empty list is passed as null, so the entry is told of a list only when it has members.
  ok = ok && CvlCmcpMeshEntrySetFoci(entry, CvlVector_CvlCmcpMeshFocusSize(&foci) ? &foci : nullptr,
                                     CvlVector_CvlStringSize(&removed) ? &removed : nullptr);
  CvlVector_CvlCmcpMeshFocusDestruct(&foci);
  CvlVector_CvlStringDestruct(&removed);
  return ok;
}

int32_t MeshEvent(CvlCmcpMembership* m, const char* text, CvlCmcpMembershipEvent** out) {
  CvlMeshPkgMeshPackage* pkg = CvlMeshPkgMeshPackageParseCStr(text, AllocatorOf(m));
  if (pkg == nullptr) return CVL_CMCPNOTIFY_SYNTAX_ERROR;
  const bool full = CvlMeshPkgMeshPackageStatusAsReceived(pkg->status) == 0;
  CvlCmcpMembershipEvent* e = NewEvent(m, full ? kMeshRoster : kMeshChanged, 0);
  bool ok = e != nullptr;
  const CvlVector_CvlMeshPkgMesh* list = CvlMeshPkgMeshPackageGetMeshes(pkg);
  for (const CvlMeshPkgMesh* mesh = list ? list->begin : nullptr; ok && list && mesh != list->end; ++mesh) {
    // Event 0 needs just the id, 1 files the entry under meshAdded and any other number under
    // meshUpdated. The continue does not skip error handling: the loop condition tests ok before
    // the next mesh.
    const uint32_t event = CvlMeshPkgMeshEventAsReceived(mesh->event);
    if (event == 0) {
      ok = CvlVector_CvlStringPushBack(&e->meshRemoved, &mesh->id);
      continue;
    }
    CvlCmcpMeshEntry entry;
    CvlCmcpMeshEntryConstruct(&entry, AllocatorOf(m));
    ok = MeshEntryOf(m, mesh, &entry) &&
         CvlVector_CvlCmcpMeshEntryPushBack(event == 1 ? &e->meshAdded : &e->meshUpdated, &entry);
    CvlCmcpMeshEntryDestruct(&entry);
  }
  CvlMeshPkgMeshPackageDelete(pkg);
  if (!ok) {
    FreeEvent(m, e);
    return CVL_CMCPNOTIFY_SERVER_ERROR;
  }
  *out = e;
  return 0;
}

int32_t OnNotify(CvlCmcpSubscriptionListener* listener, CvlCmcpSubscriptionHandle* from, const char*,
                 const char* text) {
  CvlCmcpMembership* m = Of(listener);
  // The subscription calls without a reference on the membership.
  if (!CvlReferenceCountTryAdd(&m->refs)) return CVL_CMCPNOTIFY_HANDLED;
  CvlCmcpMembershipEvent* e = nullptr;
  int32_t result = CVL_CMCPNOTIFY_UNKNOWN_PACKAGE;
  // The three subscriptions share one listener, so the calling handle tells which parser the text
  // belongs to. A handle that matches none keeps the unknown package result.
  if (from == m->participants)
    result = ParticipantEvent(m, text, &e);
  else if (from == m->selected)
    result = SelectedEvent(m, text, &e);
  else if (m->mesh && from == m->mesh)
    result = MeshEvent(m, text, &e);
  if (e) {
    bool joined;
    {
      CvlCmcpLocked hold(&m->stateLock);
      // The text is parsed before the state is looked at. A malformed package is therefore
      // reported in any state, while a good one outside JOINED is dropped and still answered as
      // handled.
      joined = m->state == CVL_CMCPMEMBERSHIPSTATE_JOINED;
    }
    if (joined)
      Queue(m, e);
    else
      FreeEvent(m, e);
  }
  CvlReferenceCountRelease(&m->refs);
  return result;
}

void OnEnded(CvlCmcpSubscriptionListener* listener, CvlCmcpSubscriptionHandle*, bool ok) {
  CvlCmcpMembership* m = Of(listener);
  if (!CvlReferenceCountTryAdd(&m->refs)) return;
  // The end of a subscription is one of the steps CvlCmcpMembershipLeave counted. Outside a leave
  // the state test in LeaveStep keeps this from terminating the membership.
  LeaveStep(m, ok);
  CvlReferenceCountRelease(&m->refs);
}

// A failed subscription does not disturb the membership: no state changes and no event is queued.
void OnFailed(CvlCmcpSubscriptionListener*, CvlCmcpSubscriptionHandle*, uint32_t) {}

const CvlCmcpSubscriptionListenerOps kSubscriptionListenerOps = {OnNotify, OnEnded, OnFailed};

// ---------------------------------------------------------------------------
// Life.

void DropSubscription(CvlCmcpSubscriptionHandle** h) {
  // The mesh handle is null without a mesh id, and after a failed creation others may be null as
  // well.
  if (*h == nullptr) return;
  CvlCmcpSubscriptionTerminate(*h);
  CvlReferenceCountRelease((*h)->refs);
  *h = nullptr;
}

// Runs when the last reference is released. The subscriptions go first because they were given the
// listener embedded in this block. The locks go after everything that was guarded by them, and the
// block itself last.
void Destroy(CvlReferenceCount* header) {
  auto* m = reinterpret_cast<CvlCmcpMembership*>(header);
  DropSubscription(&m->participants);
  DropSubscription(&m->selected);
  DropSubscription(&m->mesh);
  // The queue stores bare pointers and cannot destruct events, so those not yet delivered are
  // taken out and freed before the queue goes.
  void* left = nullptr;
  while (CvlRingQueueTakeFront(&m->queue, &left)) FreeEvent(m, static_cast<CvlCmcpMembershipEvent*>(left));
  CvlRingQueueDestruct(&m->queue);
  CvlStringDestruct(&m->meshId);
  CvlStringDestruct(&m->conference);
  CvlCmcpDialogDestruct(&m->dialog);
  CvlCriticalSectionDelete(&m->listenerLock);
  CvlCriticalSectionDelete(&m->stateLock);
  CvlFree(AllocatorOf(m), m, sizeof *m);
}

// Fill the two slots of kOps that a membership does not carry out; the caller just gets false.
bool Unsupported1(CvlCmcpMembershipHandle*, int32_t) { return false; }
bool Unsupported2(CvlCmcpMembershipHandle*, const char*) { return false; }

// Filled by position, so the entries must stay in the order in which CvlCmcpMembershipOps declares
// them.
const CvlCmcpMembershipOps kOps = {
    CvlCmcpMembershipJoin,
    CvlCmcpMembershipLeave,
    CvlCmcpMembershipTerminate,
    Unsupported1,
    Unsupported2,
    CvlCmcpMembershipShowSourceOn,
    CvlCmcpMembershipShowSourceAuto,
    CvlCmcpMembershipShowSourceOff,
    CvlCmcpMembershipShowSelected,
    CvlCmcpMembershipSetDynamicView,
    CvlCmcpMembershipSetSelfViewPolicy,
    CvlCmcpMembershipSetDynamicViewPolicy,
    CvlCmcpMembershipSendGenericCommand,
    CvlCmcpMembershipProcessCommand,
};
const CvlCmcpDialogHandler kHandler = {CvlCmcpMembershipProcessCommand};

// The callers pass state 0 for on, 1 for off and 2 for auto. The membership state is not checked
// here.
bool SendShow(CvlCmcpMembership* m, uint32_t sourceId, uint32_t state, const CvlShowParameters* params) {
  CvlAllocator* a = AllocatorOf(m);
  CvlCmcpConferenceShow show;
  if (!CvlCmcpConferenceShowConstruct(&show, sourceId, state, a)) return false;
  bool ok = true;
  // Parameters with no presence bit set are treated like null: the command goes out without any.
  if (params && params->presenceBits) {
    CvlProtocolShowParameters p;
    ok = CvlProtocolShowParametersConstructFromGeneric(&p, params, a) != nullptr;
    if (ok) {
      ok = CvlCmcpConferenceShowSetParams(&show, &p) != nullptr;
      CvlProtocolShowParametersDestruct(&p);
    }
  }
  CvlCmcpCommandBody body;
  bool sent = false;
  if (ok && CvlCmcpCommandBodyConstructConferenceShow(&body, &show, a)) {
    sent = Send(m, &body, nullptr);
    CvlCmcpCommandBodyDestruct(&body);
  }
  CvlCmcpConferenceShowDestruct(&show);
  return sent;
}

// A null part is left out of the command, so a caller that changes only the audio side sends no
// video settings, and the other way round.
bool SendShowSelected(CvlCmcpMembership* m, const CvlCmcpDynamicVideo* video,
                      const CvlCmcpDynamicAudio* audio) {
  CvlAllocator* a = AllocatorOf(m);
  CvlCmcpConferenceShowSelected selected;
  if (!CvlCmcpConferenceShowSelectedConstruct(&selected, a)) return false;
  bool ok = (video == nullptr || CvlCmcpConferenceShowSelectedSetVideo(&selected, video)) &&
            (audio == nullptr || CvlCmcpConferenceShowSelectedSetAudio(&selected, audio));
  CvlCmcpCommandBody body;
  bool sent = false;
  if (ok && CvlCmcpCommandBodyConstructConferenceShowSelected(&body, &selected, a)) {
    sent = Send(m, &body, nullptr);
    CvlCmcpCommandBodyDestruct(&body);
  }
  CvlCmcpConferenceShowSelectedDestruct(&selected);
  return sent;
}

}  // namespace

CvlCmcpMembershipHandle* CvlCmcpMembershipCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                 CvlRemoteEntity* remote, const char* conference,
                                                 CvlCmcpMembershipListener* listener, const char* meshId) {
  CvlAllocator* a = stack->allocator;
  auto* m = CvlCmcpNewWithLocks(a, &CvlCmcpMembership::stateLock, &CvlCmcpMembership::listenerLock);
  if (m == nullptr) return nullptr;
  // Set first, because AllocatorOf and with it Destroy depend on it.
  m->stack = stack;
  CvlReferenceCountConstruct(&m->refs, Destroy);
  m->handle = {&m->refs, &kOps};
  CvlCmcpDialogConstruct(&m->dialog, dialogId, &m->refs, remote, stack, &kHandler);
  m->subscriptionListener.ops = &kSubscriptionListenerOps;
  CvlStringConstruct(&m->conference, a);
  CvlStringConstruct(&m->meshId, a);
  m->hasMesh = meshId != nullptr;
  CvlRingQueueConstruct(&m->queue, 0, a);
  // Cleared before the first step that can fail. Destroy may run on a partly built membership, and
  // DropSubscription then skips what was not created.
  m->participants = m->selected = m->mesh = nullptr;
  m->state = CVL_CMCPMEMBERSHIPSTATE_IDLE;
  m->delivering = false;
  m->pending = 0;
  m->clean = true;
  m->listener = listener;
  bool ok = CvlStringAssignCStr(&m->conference, conference) && (!meshId || CvlStringAssignCStr(&m->meshId, meshId));
  CvlVector_CvlString resources;
  CvlVector_CvlStringConstruct(&resources, a);
  // The conference is the only resource, and all the subscriptions share this list.
  ok = ok && CvlVector_CvlStringPushBack(&resources, &m->conference);
  if (ok)
    ok = (m->participants = CvlCmcpSignalingStackCreateSubscription(stack, remote, "participant", &resources,
                                                                    &m->subscriptionListener)) != nullptr;
  if (ok)
    ok = (m->selected = CvlCmcpSignalingStackCreateSubscription(stack, remote, "selectedparticipant", &resources,
                                                                &m->subscriptionListener)) != nullptr;
  if (ok && m->hasMesh)
    ok = (m->mesh = CvlCmcpSignalingStackCreateSubscription(stack, remote, "mesh", &resources,
                                                            &m->subscriptionListener)) != nullptr;
  CvlVector_CvlStringDestruct(&resources);
  if (!ok) {
    // Gives up the creating reference and leaves the cleanup to Destroy, so no separate undo path
    // has to be kept in step with the fields.
    CvlReferenceCountRelease(&m->refs);
    return nullptr;
  }
  return &m->handle;
}

CvlCmcpDialog* CvlCmcpMembershipGetDialog(CvlCmcpMembershipHandle* handle) { return &Of(handle)->dialog; }

// A snapshot: another thread may change the state as soon as the lock is released.
uint32_t CvlCmcpMembershipGetState(CvlCmcpMembershipHandle* handle) {
  CvlCmcpMembership* m = Of(handle);
  CvlCmcpLocked hold(&m->stateLock);
  return m->state;
}

// The result is borrowed: no reference is added, so it must not be used after the membership is
// gone. Asking for mesh gives null when the membership was created without a mesh id.
CvlCmcpSubscriptionHandle* CvlCmcpMembershipGetSubscription(CvlCmcpMembershipHandle* handle, const char* package) {
  CvlCmcpMembership* m = Of(handle);
  // A std::string must not be built from a null pointer, hence the substitute.
  const std::string name = package ? package : "";
  if (name == "participant") return m->participants;
  if (name == "selectedparticipant") return m->selected;
  if (name == "mesh") return m->mesh;
  return nullptr;
}

bool CvlCmcpMembershipJoin(CvlCmcpMembershipHandle* handle) {
  CvlCmcpMembership* m = Of(handle);
  {
    CvlCmcpLocked hold(&m->stateLock);
    // Test and change share one hold of the lock, so of two threads calling at once only one gets
    // past. Nothing sets the state back to IDLE, which means a membership can be joined once and a
    // new attempt needs a new object.
    if (m->state != CVL_CMCPMEMBERSHIPSTATE_IDLE) return false;
    // Set before sending, since the reply may be handled on another thread before Send returns,
    // and JoinDone has to find JOINING.
    m->state = CVL_CMCPMEMBERSHIPSTATE_JOINING;
  }
  CvlAllocator* a = AllocatorOf(m);
  CvlCmcpConferenceJoin join;
  CvlCmcpCommandBody body;
  bool sent = false;
  if (CvlCmcpConferenceJoinConstruct(&join, &m->conference, a)) {
    if ((!m->hasMesh || CvlCmcpConferenceJoinSetMeshId(&join, &m->meshId)) &&
        CvlCmcpCommandBodyConstructConferenceJoin(&body, &join, a)) {
      sent = Send(m, &body, JoinDone);
      CvlCmcpCommandBodyDestruct(&body);
    }
    CvlCmcpConferenceJoinDestruct(&join);
  }
  if (sent) return true;
  // The caller learns of this from the false result; no joinResult event follows.
  EndIfStill(m, CVL_CMCPMEMBERSHIPSTATE_JOINING);
  return false;
}

bool CvlCmcpMembershipLeave(CvlCmcpMembershipHandle* handle) {
  CvlCmcpMembership* m = Of(handle);
  bool fromJoined = false;
  {
    CvlCmcpLocked hold(&m->stateLock);
    switch (m->state) {
      case CVL_CMCPMEMBERSHIPSTATE_JOINED:
        fromJoined = true;
        // One step for each subscription and one for the conferenceLeave: 3 without a mesh, 4 with
        // one. The count is set before anything is sent, so a subscription that ends at once is
        // already counted.
        m->pending = m->mesh ? 4 : 3;
        break;
      case CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING:
        // Nothing was subscribed yet: the conferenceLeave is the only step.
        m->pending = 1;
        break;
      case CVL_CMCPMEMBERSHIPSTATE_JOINING:
        // The join is still unanswered, so nothing is sent now. JoinDone or a decision from the
        // focus picks the leave up from here.
        m->state = CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING;
        m->pending = 1;
        return true;
      default:
        // Not joined yet, already leaving or already over: a second leave is refused and does not
        // disturb the count of the first.
        return false;
    }
    m->state = CVL_CMCPMEMBERSHIPSTATE_LEAVING;
  }
  if (fromJoined) {
    for (CvlCmcpSubscriptionHandle* s : {m->participants, m->selected, m->mesh}) {
      if (s == nullptr) continue;
      // Read before the call, because afterwards the state may no longer tell whether there was
      // something to end.
      const uint32_t before = CvlCmcpSubscriptionGetState(s);
      if (CvlCmcpSubscriptionUnsubscribe(s)) continue;
      // One that never became active, or has already ended, has nothing
      // left to end: its step is done. Only a failed send is unclean.
      LeaveStep(m, before != CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE);
    }
  }
  if (SendLeave(m)) return true;
  // Without the command the leave is abandoned and no left event is queued. Subscription ends that
  // still come in find TERMINATED and are ignored by LeaveStep.
  EndIfStill(m, CVL_CMCPMEMBERSHIPSTATE_LEAVING);
  return false;
}

// Ends the membership at once: no conferenceLeave is sent and no left event queued. It may be
// called in any state and repeatedly, but only the call that changes the state removes the dialog.
void CvlCmcpMembershipTerminate(CvlCmcpMembershipHandle* handle) {
  CvlCmcpMembership* m = Of(handle);
  bool remove;
  {
    CvlCmcpLocked hold(&m->stateLock);
    remove = m->state != CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
    m->state = CVL_CMCPMEMBERSHIPSTATE_TERMINATED;
  }
  {
    // Taken after stateLock is released, so the two locks are not nested here. A callback running
    // on another thread may itself need stateLock to finish.
    CvlCmcpLocked hold(&m->listenerLock);
    m->listener = nullptr;
  }
  if (remove) RemoveDialog(m);
}

bool CvlCmcpMembershipShowSourceOn(CvlCmcpMembershipHandle* handle, uint32_t sourceId,
                                   const CvlShowParameters* params) {
  return SendShow(Of(handle), sourceId, 0, params);
}

bool CvlCmcpMembershipShowSourceAuto(CvlCmcpMembershipHandle* handle, uint32_t sourceId) {
  return SendShow(Of(handle), sourceId, 2, nullptr);
}

bool CvlCmcpMembershipShowSourceOff(CvlCmcpMembershipHandle* handle, uint32_t sourceId) {
  return SendShow(Of(handle), sourceId, 1, nullptr);
}

bool CvlCmcpMembershipShowSelected(CvlCmcpMembershipHandle* handle, uint32_t count) {
  CvlCmcpMembership* m = Of(handle);
  CvlCmcpDynamicAudio audio;
  if (!CvlCmcpDynamicAudioConstruct(&audio, count, 0, AllocatorOf(m))) return false;
  const bool sent = SendShowSelected(m, nullptr, &audio);
  CvlCmcpDynamicAudioDestruct(&audio);
  return sent;
}

bool CvlCmcpMembershipSetDynamicView(CvlCmcpMembershipHandle* handle, const uint32_t* ids, const bool* on,
                                     bool defaultOn, const CvlShowParameters* params, uint32_t count,
                                     bool sendTheRest) {
  CvlCmcpMembership* m = Of(handle);
  CvlAllocator* a = AllocatorOf(m);
  constexpr uint32_t kGenerations = 16;
  uint32_t entry[kGenerations];
  // entry maps each generation to its index in the caller's arrays, with count meaning not listed,
  // as no valid index reaches it. With ids {3, 1} and count 2, entry[3] is 0, entry[1] is 1 and
  // the other fourteen hold 2.
  for (uint32_t& e : entry) e = count;
  for (uint32_t i = 0; i < count; ++i) {
    // Null ids mean that position i describes generation i. Ids of 16 and above are ignored, and
    // if an id occurs twice the later position wins.
    const uint32_t g = ids ? ids[i] : i;
    if (g < kGenerations) entry[g] = i;
  }
  CvlVector_CvlCmcpGeneration generations;
  CvlVector_CvlCmcpGenerationConstruct(&generations, a);
  bool ok = true;
  for (uint32_t g = 0; ok && g < kGenerations; ++g) {
    const uint32_t p = entry[g];
    // Unlisted generations are skipped, or with sendTheRest sent as off. Sending them switches off
    // whatever an earlier call had turned on.
    if (p == count && !sendTheRest) continue;
    // The test on p comes first because p equal to count lies past the end of on and params. A
    // null on array gives every listed generation defaultOn.
    const bool show = p != count && (on ? on[p] : defaultOn);
    CvlCmcpGeneration generation;
    ok = CvlCmcpGenerationConstruct(&generation, g, show ? 0 : 1, a) != nullptr;
    // Leaves before CvlCmcpGenerationDestruct, as this generation was not constructed.
    if (!ok) break;
    // Parameters accompany only generations that are shown; for one that is off they are not sent
    // even if the caller gave some.
    if (show && params && params[p].presenceBits) {
      CvlProtocolShowParameters converted;
      ok = CvlProtocolShowParametersConstructFromGeneric(&converted, &params[p], a) != nullptr;
      if (ok) {
        ok = CvlCmcpGenerationSetParams(&generation, &converted) != nullptr;
        CvlProtocolShowParametersDestruct(&converted);
      }
    }
    ok = ok && CvlVector_CvlCmcpGenerationPushBack(&generations, &generation);
    CvlCmcpGenerationDestruct(&generation);
  }
  CvlCmcpDynamicVideo video;
  bool sent = false;
  if (ok && CvlCmcpDynamicVideoConstruct(&video, a)) {
    if (CvlCmcpDynamicVideoSetGeneration(&video, &generations)) sent = SendShowSelected(m, &video, nullptr);
    CvlCmcpDynamicVideoDestruct(&video);
  }
  CvlVector_CvlCmcpGenerationDestruct(&generations);
  return sent;
}

bool CvlCmcpMembershipSetSelfViewPolicy(CvlCmcpMembershipHandle* handle, uint32_t policy) {
  CvlCmcpMembership* m = Of(handle);
  CvlCmcpDynamicVideo video;
  if (!CvlCmcpDynamicVideoConstruct(&video, AllocatorOf(m))) return false;
  // Only 1 and 2 pass through; any other policy, such as 7, is sent as 0.
  CvlCmcpDynamicVideoSetPolicy(&video, policy == 1 || policy == 2 ? policy : 0);
  const bool sent = SendShowSelected(m, &video, nullptr);
  CvlCmcpDynamicVideoDestruct(&video);
  return sent;
}

bool CvlCmcpMembershipSetDynamicViewPolicy(CvlCmcpMembershipHandle* handle, bool showEvenIfStaticallyViewed) {
  CvlCmcpMembership* m = Of(handle);
  CvlCmcpDynamicVideo video;
  if (!CvlCmcpDynamicVideoConstruct(&video, AllocatorOf(m))) return false;
  // Goes out in a command of its own, without generations or the self view policy.
  CvlCmcpDynamicVideoSetDynamicViewPolicy(&video, showEvenIfStaticallyViewed ? 1 : 0);
  const bool sent = SendShowSelected(m, &video, nullptr);
  CvlCmcpDynamicVideoDestruct(&video);
  return sent;
}

bool CvlCmcpMembershipSendGenericCommand(CvlCmcpMembershipHandle* handle, const char* source,
                                         const char* destination, const char* protocol, const char* content) {
  CvlCmcpMembership* m = Of(handle);
  {
    CvlCmcpLocked hold(&m->stateLock);
    // The same two states in which incoming generic commands are passed on. The lock is released
    // before sending, so the state may have changed by the time the command goes out.
    if (m->state != CVL_CMCPMEMBERSHIPSTATE_JOINED && m->state != CVL_CMCPMEMBERSHIPSTATE_JOINING) return false;
  }
  CvlAllocator* a = AllocatorOf(m);
  CvlCmcpGenericCommand generic;
  // Content and protocol always get a string, whereas a null source or destination is simply not
  // set on the command.
  if (!CvlCmcpGenericCommandConstructCStr(&generic, content ? content : "", protocol ? protocol : "", a)) return false;
  bool ok = (source == nullptr || CvlCmcpGenericCommandSetSourceCStr(&generic, source)) &&
            (destination == nullptr || CvlCmcpGenericCommandSetDestinationCStr(&generic, destination));
  CvlCmcpCommandBody body;
  bool sent = false;
  if (ok && CvlCmcpCommandBodyConstructGenericCommand(&body, &generic, a)) {
    sent = Send(m, &body, nullptr);
    CvlCmcpCommandBodyDestruct(&body);
  }
  CvlCmcpGenericCommandDestruct(&generic);
  return sent;
}
