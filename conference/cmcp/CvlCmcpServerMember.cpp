/*
 * Keeps the focus's side of one participant's dialog with a conference. It answers the
 * participant's join, leave, show and generic commands, calls the conference handler for them, and
 * sends rosters, selected participants and meshes through the attached subscriptions. A join takes
 * the state from IDLE to AUTHORIZING while the handler's admit runs, and an accept given inside
 * admit or after it leads to JOINED, which shows, generic commands and notifications need.
 * stateLock guards the state, the handler, the subscriptions and the held texts; handler calls and
 * sends run with it released. Ending the member takes it out of the stack's two tables.
 */
#include "conference/cmcp/CvlCmcpServerMember.h"

#include <cstddef>

#include "conference/CvlCmcp.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpConferenceHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpLocked.h"
#include "conference/cmcp/CvlCmcpServerSubscriber.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "conference/cmcp/CvlMeshPackageDocument.h"
#include "conference/cmcp/CvlParticipantPackageDocument.h"
#include "conference/cmcp/CvlSelectedParticipantPackageDocument.h"
#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlShowParameters.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlStringVector.h"

namespace {

// Starting capacities for the document texts. They spare regrowth while serializing and are no
// limit: a roster change of 10 participants reserves 1024 + 300 * 10 = 4024.
constexpr size_t kReserve = 1024;
constexpr size_t kPerParticipant = 300;
constexpr size_t kPerSelected = 100;
constexpr int32_t kParticipantVersion = 4;
constexpr int32_t kSelectedVersion = 2;

struct CvlCmcpServerMember {
  CvlReferenceCount refs;  // first: the header's address is the object's
  // Guards state, handler, subscriptions, initialPending and held, and the write of meshId during
  // the join.
  CvlCriticalSection stateLock;
  CvlCriticalSection spareLock;
  CvlCmcpServerMemberHandle handle;
  CvlCmcpDialog dialog;
  CvlString conference;  // set at creation, never changed
  // Written once, by the join, and left empty when the join names no mesh.
  CvlString meshId;
  uint32_t state;
  // NULL until a join has fetched it from the stack, so code that can run earlier has to test it.
  CvlCmcpConferenceHandler* handler;
  // Indexed by package. Each entry that is not NULL owns one reference, given back when Attach
  // replaces it or when Destroy runs.
  CvlSignalingIncomingSubscription* subscriptions[3];
  // While a package's first document is being read from the handler and
  // sent, what other threads send through it waits here: written earlier,
  // it would otherwise overtake that full document and be lost under it.
  bool initialPending[3];
  // The texts waiting for each package, oldest first. SendHeld empties them in that order, and
  // Attach drops them when the subscription changes.
  CvlVector_CvlString held[3];
  // Not owned. The allocator of everything in the member comes from here, so the stack has to
  // outlive the member.
  CvlCmcpSignalingStack* stack;
};

// Steps back from the embedded handle to the member around it. This holds just for handles made by
// CvlCmcpServerMemberCreate; the overload below does the same for the embedded dialog.
CvlCmcpServerMember* Of(CvlCmcpServerMemberHandle* h) {
  return reinterpret_cast<CvlCmcpServerMember*>(reinterpret_cast<char*>(h) -
                                                offsetof(CvlCmcpServerMember, handle));
}
CvlCmcpServerMember* Of(CvlCmcpDialog* d) {
  return reinterpret_cast<CvlCmcpServerMember*>(reinterpret_cast<char*>(d) -
                                                offsetof(CvlCmcpServerMember, dialog));
}

CvlAllocator* AllocatorOf(CvlCmcpServerMember* m) { return m->stack->allocator; }

CvlLogCategory* Log() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlCmcpServerMember", "Cmcp Server Member");
  return category;
}
const char* Peer(CvlCmcpServerMember* m) { return CvlStringCStr(&m->dialog.remote->uri); }

// The stack lists the member twice, by dialog and as a participant of its conference, and both
// entries have to go together. Afterwards the caller's own reference may be the last one.
void RemoveFromTables(CvlCmcpServerMember* m) {
  CvlCmcpSignalingStackRemoveDialog(m->stack, &m->dialog);
  CvlCmcpSignalingStackRemoveParticipant(m->stack, &m->dialog, CvlStringCStr(&m->conference));
}

// Ends the member; the handler hears it and the tables let go of it only
// the first time.
void CvlCmcpServerMemberTerminate(CvlCmcpServerMember* m, uint32_t reason) {
  CvlCmcpConferenceHandler* handler;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // The test and the change of state share one hold of the lock, so of two threads ending the
    // member at once, one goes on and the other returns here.
    if (m->state == CVL_CMCPSERVERMEMBERSTATE_TERMINATED) return;
    m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
    // Copied under the lock and called after it is released, so the handler can call back into the
    // member from its terminated slot.
    handler = m->handler;
  }
  // The tables may hold the last references but the caller's.
  CvlReferenceCountAdd(&m->refs);
  // A member ended before any join has no handler to tell. The handler hears of the end while the
  // member is still in the tables.
  if (handler && handler->ops->terminated) handler->ops->terminated(handler, &m->handle, reason);
  RemoveFromTables(m);
  CvlReferenceCountRelease(&m->refs);
}

// ---------------------------------------------------------------------------
// Sending.

template <typename Build>
bool SendBody(CvlCmcpServerMember* m, Build build, CvlCmcpDialogCompletion completion) {
  CvlCmcpCommandBody body;
  // A build that returns false must leave nothing behind in body, since body is not destroyed on
  // this path.
  if (!build(&body)) return false;
  const bool sent = CvlCmcpDialogSendCommand(&m->dialog, &body, completion, nullptr) != nullptr;
  // The body is destroyed whether or not the command went out. The outcome of the send is judged
  // by the pointer alone, and a later reply goes to completion.
  CvlCmcpCommandBodyDestruct(&body);
  return sent;
}

// Turns the answer to an accept into a reason for ending. No reply at all is told apart from an
// unusable one by noResponse. Of the codes, 404 means that the participant no longer knows the
// dialog and counts as having left; 403 / 100 is 4 and gives CLIENT_ERROR; 503 gives OTHER.
uint32_t ReasonOfAck(const CvlCmcpReply* reply, bool noResponse) {
  if (reply == nullptr)
    return noResponse ? CVL_CMCPSERVERMEMBERREASON_NO_RESPONSE : CVL_CMCPSERVERMEMBERREASON_BAD_RESPONSE;
  const int32_t code = *CvlCmcpReplyGetResult(reply);
  if (code == 404) return CVL_CMCPSERVERMEMBERREASON_LEFT;
  if (code / 100 == 4) return CVL_CMCPSERVERMEMBERREASON_CLIENT_ERROR;
  return CVL_CMCPSERVERMEMBERREASON_OTHER;
}

void CvlCmcpServerMemberOnAcceptAck(CvlCmcpDialog* dialog, const CvlCmcpReply* reply, CvlTransaction*,
                                    bool noResponse, void*) {
  CvlCmcpServerMember* m = Of(dialog);
  // A 200 needs no step, because the state was already JOINED before the accept was sent.
  if (reply && *CvlCmcpReplyGetResult(reply) == 200) return;
  const uint32_t reason = ReasonOfAck(reply, noResponse);
  if (reply && *CvlCmcpReplyGetResult(reply) == 404)
    CvlLogFormat(Log(), CVL_LOG_INFO, "Received UnknownDialog %s", Peer(m));
  CvlLogFormat(Log(), CVL_LOG_INFO, "%s: On AcceptAck reason is %d", Peer(m), static_cast<int>(reason));
  CvlCmcpServerMemberTerminate(m, reason);
}

// Callers set JOINED before coming here, since the participant may send a show as soon as it has
// the accept, and in another state ProcessCommand would answer that with 404. If the accept can't
// be sent, the member is ended and the handler learns it through terminated.
void CvlCmcpServerMemberSendAccept(CvlCmcpServerMember* m) {
  CvlAllocator* a = AllocatorOf(m);
  const bool sent = SendBody(
      m,
      [a](CvlCmcpCommandBody* body) {
        CvlCmcpConferenceAccept accept;
        if (!CvlCmcpConferenceAcceptConstruct(&accept, a)) return false;
        const bool built = CvlCmcpCommandBodyConstructConferenceAccept(body, &accept, a) != nullptr;
        // The body has been built from accept by now, or the building has failed; either way
        // accept is destroyed here.
        CvlCmcpConferenceAcceptDestruct(&accept);
        return built;
      },
      CvlCmcpServerMemberOnAcceptAck);
  if (sent) {
    CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sent Accept", Peer(m));
    return;
  }
  CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending terminate because of connection failure", Peer(m));
  CvlCmcpServerMemberTerminate(m, CVL_CMCPSERVERMEMBERREASON_ACCEPT_NOT_SENT);
}

// ---------------------------------------------------------------------------
// The participant's commands.

void CvlCmcpServerMemberProcessJoin(CvlCmcpServerMember* m, const CvlCmcpConferenceJoin* join,
                                    CvlCmcpReply* reply) {
  {
    CvlCmcpLocked hold(&m->stateLock);
    // A dialog carries one join: a second one, or one that comes after the end, gets 407 and
    // leaves the state as it was.
    if (m->state != CVL_CMCPSERVERMEMBERSTATE_IDLE) {
      CvlLogFormat(Log(), CVL_LOG_INFO, "%s: In invalid state in Join %d", Peer(m), static_cast<int>(m->state));
      CvlCmcpReplySetResult(reply, 407);
      return;
    }
    m->state = CVL_CMCPSERVERMEMBERSTATE_AUTHORIZING;
    // The conference is the join's already: the stack lists the member by it.
    const CvlString* meshId = CvlCmcpConferenceJoinGetMeshId(join);
    // Without its mesh id the join can't go on. The state records the failure, which the second
    // locked block reads and the reply reports as 500.
    if (meshId && !CvlStringAssign(&m->meshId, meshId)) m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
  }
  auto* handler = static_cast<CvlCmcpConferenceHandler*>(CvlCmcpSignalingStackConferenceHandler(m->stack));
  bool terminated;
  {
    CvlCmcpLocked hold(&m->stateLock);
    m->handler = handler;
    // Besides a failed mesh id, this catches a member ended by another thread since the first
    // block.
    terminated = m->state == CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
    // Left half-admitted, the member would hold both tables forever.
    if (handler == nullptr) m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
  }
  if (handler == nullptr || terminated) {
    // A missing handler takes precedence: 501 is sent even when the mesh id failed as well.
    CvlCmcpReplySetResult(reply, handler == nullptr ? 501 : 500);
    RemoveFromTables(m);
    return;
  }
  auto* session = static_cast<CvlSignalingSession*>(CvlCmcpSignalingStackGetTunnelSession(m->stack, m->dialog.remote));
  // admit runs without the lock, so the handler may call Accept, Reject or Stop on this member
  // before it returns. A missing admit slot counts as a refusal, and a join without a mesh id
  // passes NULL.
  const bool admitted =
      handler->ops->admit &&
      handler->ops->admit(handler, &m->handle, session, CvlStringCStr(&m->conference),
                          CvlStringLength(&m->meshId) ? CvlStringCStr(&m->meshId) : nullptr);
  // The outcome is chosen under the lock and carried out after it, as sending and the tables are
  // not to be touched while it is held.
  enum { kNothing, kAccept, kRefused, kGone } next = kNothing;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // The state shows what happened during admit. Still AUTHORIZING means that nobody has decided,
    // so an admitted member waits for a later Accept. ACCEPTED means that Accept came first and
    // its command is due now. In both cases a false from admit wins and gives 403.
    switch (m->state) {
      case CVL_CMCPSERVERMEMBERSTATE_AUTHORIZING:
        if (admitted) {
          m->state = CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT;
          CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Moving to WaitAccept on Join", Peer(m));
        } else {
          m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
          next = kRefused;
        }
        break;
      case CVL_CMCPSERVERMEMBERSTATE_ACCEPTED:
        if (admitted) {
          m->state = CVL_CMCPSERVERMEMBERSTATE_JOINED;
          CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending Accept on Join", Peer(m));
          next = kAccept;
        } else {
          m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
          next = kRefused;
        }
        break;
      default:  // rejected or stopped from inside admit
        // Whatever ended the member has also taken it out of the tables, so this case just answers
        // 405.
        next = kGone;
        break;
    }
  }
  if (next == kAccept) CvlCmcpServerMemberSendAccept(m);
  if (next == kRefused) {
    CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending PermissionDenied on Join", Peer(m));
    CvlCmcpReplySetResult(reply, 403);
    RemoveFromTables(m);
  }
  if (next == kGone) {
    CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending DialogTerminated on Join", Peer(m));
    CvlCmcpReplySetResult(reply, 405);
  }
}

// Takes a leave in any state but IDLE and TERMINATED, so a participant may also leave while it
// waits for the accept or while the focus's own leave is under way. On success the reply's result
// is left untouched.
void CvlCmcpServerMemberProcessLeave(CvlCmcpServerMember* m, const CvlCmcpConferenceLeave* leave,
                                     CvlCmcpReply* reply) {
  bool otherConference;
  {
    CvlCmcpLocked hold(&m->stateLock);
    if (m->state == CVL_CMCPSERVERMEMBERSTATE_IDLE || m->state == CVL_CMCPSERVERMEMBERSTATE_TERMINATED) {
      CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending UnknownDialog on Leave [state=%d]", Peer(m),
                   static_cast<int>(m->state));
      CvlCmcpReplySetResult(reply, 404);
      return;
    }
    // A leave that names another conference gets 460 and changes nothing: the member stays in its
    // own.
    otherConference = !CvlStringEqual(&leave->conference, &m->conference);
  }
  if (otherConference) {
    CvlLogFormat(Log(), CVL_LOG_INFO, "%s: Sending UnknownConference on Leave", Peer(m));
    CvlCmcpReplySetResult(reply, 460);
    return;
  }
  CvlLogFormat(Log(), CVL_LOG_INFO, "%s: terminated; removing dialog on Leave", Peer(m));
  CvlCmcpServerMemberTerminate(m, CVL_CMCPSERVERMEMBERREASON_LEFT);
}

CvlShowParameters ParamsOf(const CvlProtocolShowParameters* protocol) {
  CvlShowParameters params{};
  CvlShowParametersConstructFromProtocol(&params, protocol);
  return params;
}

// Passes one show to the handler: state 0 turns the source on, 1 off and 2 to automatic.
// Parameters are read for 0 alone. A missing slot and a slot that returns false both give 500,
// while an unknown state gives 402.
int32_t ProcessShow(CvlCmcpServerMember* m, CvlCmcpConferenceHandler* h, const CvlCmcpConferenceShow* show) {
  bool done = false;
  switch (show->state) {
    case 0:
      if (h->ops->showOn) {
        const CvlShowParameters params = ParamsOf(CvlCmcpConferenceShowGetParams(show));
        done = h->ops->showOn(h, &m->handle, show->sourceId, &params);
      }
      break;
    case 1:
      done = h->ops->showOff && h->ops->showOff(h, &m->handle, show->sourceId);
      break;
    case 2:
      done = h->ops->showAuto && h->ops->showAuto(h, &m->handle, show->sourceId);
      break;
    default:  // a state text outside the list
      return 402;
  }
  return done ? 200 : 500;
}

// Applies the parts of a show-selected in turn: audio count, self-view policy, dynamic-view
// policy, then generations. Absent parts and missing policy slots are passed over, and the 500 for
// failed generations does not undo the parts applied before it.
int32_t ProcessShowSelected(CvlCmcpServerMember* m, CvlCmcpConferenceHandler* h,
                            const CvlCmcpConferenceShowSelected* selected) {
  if (const CvlCmcpDynamicAudio* audio = CvlCmcpConferenceShowSelectedGetAudio(selected))
    if (h->ops->audioCount) h->ops->audioCount(h, &m->handle, audio->count);
  const CvlCmcpDynamicVideo* video = CvlCmcpConferenceShowSelectedGetVideo(selected);
  if (video == nullptr) return 200;
  // Values other than 1 and 2 reach the handler as 0, so a policy of 7 is handled like 0.
  if (const CvlCmcpSelfViewPolicy* policy = CvlCmcpDynamicVideoGetPolicy(video))
    if (h->ops->selfViewPolicy) h->ops->selfViewPolicy(h, &m->handle, *policy == 1 || *policy == 2 ? *policy : 0);
  // Here each value but 0 counts as 1.
  if (const CvlCmcpDynamicViewPolicy* policy = CvlCmcpDynamicVideoGetDynamicViewPolicy(video))
    if (h->ops->dynamicViewPolicy) h->ops->dynamicViewPolicy(h, &m->handle, *policy == 0 ? 0 : 1);
  const CvlVector_CvlCmcpGeneration* generations = CvlCmcpDynamicVideoGetGeneration(video);
  if (generations == nullptr) return 200;
  CvlVector_CvlCmcpGenerationInfo list;
  CvlVector_CvlCmcpGenerationInfoConstruct(&list, AllocatorOf(m));
  bool ok = true;
  // The list is collected whole before the handler sees it. If one push fails, showGenerations is
  // not called, so the handler gets no partial list.
  for (const CvlCmcpGeneration* g = generations->begin; ok && g != generations->end; ++g) {
    const CvlShowParameters params = ParamsOf(CvlCmcpGenerationGetParams(g));
    CvlCmcpGenerationInfo info;
    // A generation is on when its state is 0, the same number that means on for a single show.
    CvlCmcpGenerationInfoConstruct(&info, g->id, g->state == 0, &params, AllocatorOf(m));
    ok = CvlVector_CvlCmcpGenerationInfoPushBack(&list, &info);
    CvlCmcpGenerationInfoDestruct(&info);
  }
  const bool done = ok && h->ops->showGenerations && h->ops->showGenerations(h, &m->handle, &list);
  CvlVector_CvlCmcpGenerationInfoDestruct(&list);
  return done ? 200 : 500;
}

// Keeps an absent optional text as NULL, so that the handler can tell it from an empty one.
const char* OrNull(const CvlString* s) { return s ? CvlStringCStr(s) : nullptr; }

void CvlCmcpServerMemberProcessCommand(CvlCmcpDialog* dialog, const char*, const CvlCmcpCommand* command,
                                       CvlCmcpReply* reply) {
  CvlCmcpServerMember* m = Of(dialog);
  const CvlCmcpCommandBody* body = CvlCmcpCommandGetBody(command);
  const uint32_t kind = CvlCmcpCommandBodyGetType(body);
  // The kind is checked before the state, so an unsupported command gets 402 even from a
  // participant that has not joined. Join and leave check the state themselves because they are
  // valid outside JOINED.
  switch (kind) {
    case CVLCMCPCOMMANDBODY_conferenceJoin:
      return CvlCmcpServerMemberProcessJoin(m, CvlCmcpCommandBodyGetConferenceJoin(body), reply);
    case CVLCMCPCOMMANDBODY_conferenceLeave:
      return CvlCmcpServerMemberProcessLeave(m, CvlCmcpCommandBodyGetConferenceLeave(body), reply);
    case CVLCMCPCOMMANDBODY_conferenceShow:
    case CVLCMCPCOMMANDBODY_conferenceShowSelected:
    case CVLCMCPCOMMANDBODY_genericCommand:
      break;
    default:
      CvlCmcpReplySetResult(reply, 402);
      return;
  }
  CvlCmcpConferenceHandler* h;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // This covers the wait for an accept and the focus's own leave too: a show in WAITACCEPT or
    // LEAVING is answered with 404.
    if (m->state != CVL_CMCPSERVERMEMBERSTATE_JOINED) {
      CvlCmcpReplySetResult(reply, 404);
      return;
    }
    h = m->handler;
  }
  int32_t result = 200;
  if (kind == CVLCMCPCOMMANDBODY_conferenceShow) {
    result = ProcessShow(m, h, CvlCmcpCommandBodyGetConferenceShow(body));
  } else if (kind == CVLCMCPCOMMANDBODY_conferenceShowSelected) {
    result = ProcessShowSelected(m, h, CvlCmcpCommandBodyGetConferenceShowSelected(body));
  } else if (h->ops->genericCommand) {
    const CvlCmcpGenericCommand* g = CvlCmcpCommandBodyGetGenericCommand(body);
    h->ops->genericCommand(h, &m->handle, OrNull(CvlCmcpGenericCommandGetSource(g)),
                           OrNull(CvlCmcpGenericCommandGetDestination(g)), CvlStringCStr(&g->protocol),
                           CvlStringCStr(&g->content));
  }
  // For 200 the reply is left as it came in.
  if (result != 200) CvlCmcpReplySetResult(reply, result);
}

// ---------------------------------------------------------------------------
// Notifications.

// The package's subscription with a reference when the member is joined.
CvlSignalingIncomingSubscription* JoinedSubscription(CvlCmcpServerMember* m, uint32_t package) {
  CvlCmcpLocked hold(&m->stateLock);
  CvlSignalingIncomingSubscription* s = m->subscriptions[package];
  if (m->state != CVL_CMCPSERVERMEMBERSTATE_JOINED || s == nullptr) return nullptr;
  // The reference keeps s alive for the send after the lock is released, when another thread may
  // attach a new subscription and drop the member's reference to this one.
  CvlReferenceCountAdd(s->refs);
  return s;
}

// Keeps text to go after the package's first document when that is being
// written to s; false when it may go now.
bool HoldBehindInitial(CvlCmcpServerMember* m, uint32_t package, CvlSignalingIncomingSubscription* s,
                       const CvlString* text, bool* kept) {
  CvlCmcpLocked hold(&m->stateLock);
  // Texts wait just for the subscription that is getting its first document. If s has been
  // replaced in the meantime, false sends the text through s directly and keeps it out of the
  // newer one's queue.
  if (!m->initialPending[package] || m->subscriptions[package] != s) return false;
  *kept = CvlVector_CvlStringPushBack(&m->held[package], text);
  // True means that the text must not be sent now, even if keeping it failed; kept carries that
  // outcome.
  return true;
}

// Writes the document with build and hands it to the package's
// subscription; empty (built but nothing to send) counts as done. The
// package's first document (initial) never waits.
template <typename Build>
bool Notify(CvlCmcpServerMember* m, uint32_t package, const char* what, Build build, bool initial = false) {
  // NULL covers both a member that is not joined and a package nobody has subscribed to, and
  // either makes the notification fail.
  CvlSignalingIncomingSubscription* s = JoinedSubscription(m, package);
  if (s == nullptr) return false;
  CvlString text;
  CvlStringConstruct(&text, AllocatorOf(m));
  bool ok = CvlStringReserve(&text, kReserve);
  bool empty = false;
  // The document is built without the lock, before it is known whether it may go now, because the
  // waiting list stores finished texts.
  ok = ok && build(&text, &empty);
  bool kept = false;
  // The first document has to skip this test: the pending flag is set on its own account, and it
  // would otherwise wait behind itself. A text that is held counts as done once it has been
  // stored.
  if (ok && !empty && !initial && HoldBehindInitial(m, package, s, &text, &kept)) {
    CvlStringDestruct(&text);
    CvlReferenceCountRelease(s->refs);
    return kept;
  }
  // An empty document skips the send and leaves ok true.
  if (ok && !empty) ok = s->ops->Notify(s, CvlStringCStr(&m->conference), CvlStringCStr(&text));
  if (ok && !empty) {
    // what is itself the format and has to contain exactly one %s, for the peer's URI.
    CvlLogFormat(Log(), CVL_LOG_DEBUG, what, Peer(m));
    CvlLogFormat(Log(), CVL_LOG_DEBUG, "%s", CvlStringCStr(&text));
  }
  CvlStringDestruct(&text);
  CvlReferenceCountRelease(s->refs);
  return ok;
}

// Translates one media source into its document form and appends it to out. Enabled, the secondary
// id and the properties are written when they are set and otherwise left out of the entry. After
// the constructor has succeeded, all paths run down to the one Destruct at the end.
bool AddSource(const CvlMediaSource* source, CvlVector_CvlPartPkgSource* out, CvlAllocator* a) {
  CvlPartPkgSource s;
  if (!CvlPartPkgSourceConstructCStr(&s, source->id, CvlMediaTypeToString(source->mediaType), a)) return false;
  bool ok = CvlPartPkgSourceSetName(&s, &source->name) != nullptr;
  if (ok && source->enabled) ok = CvlPartPkgSourceSetEnabled(&s, true) != nullptr;
  if (ok && source->hasSecondaryId) ok = CvlPartPkgSourceSetSecondaryId(&s, source->secondaryId) != nullptr;
  if (ok && CvlVector_CvlPropertySize(&source->properties)) {
    CvlVector_CvlScelProperty properties;
    CvlVector_CvlScelPropertyConstruct(&properties, a);
    for (const CvlProperty* p = source->properties.begin; ok && p != source->properties.end; ++p) {
      CvlScelProperty q;
      ok = CvlScelPropertyConstruct(&q, &p->name, &p->value, a) != nullptr;
      if (ok) {
        // q exists just when its constructor succeeded, so both the push and the Destruct stay
        // inside this branch.
        ok = CvlVector_CvlScelPropertyPushBack(&properties, &q);
        CvlScelPropertyDestruct(&q);
      }
    }
    ok = ok && CvlPartPkgSourceSetProperties(&s, &properties) != nullptr;
    CvlVector_CvlScelPropertyDestruct(&properties);
  }
  ok = ok && CvlVector_CvlPartPkgSourcePushBack(out, &s);
  CvlPartPkgSourceDestruct(&s);
  return ok;
}

// One participant entry; info NULL for a leaving one named by uri alone.
bool AddParticipant(const CvlCmcpParticipantInfo* info, const CvlUri* uri, uint32_t event,
                    CvlVector_CvlPartPkgParticipant* out, CvlAllocator* a) {
  CvlString uriText;
  CvlStringConstruct(&uriText, a);
  bool ok = CvlUriToText(info ? &info->participantUri : uri, &uriText);
  CvlPartPkgParticipant p;
  // A leaving participant has no display text here, so its URI stands in for it.
  ok = ok && CvlPartPkgParticipantConstructCStr(&p, CvlStringCStr(&uriText),
                                                info ? CvlStringCStr(&info->displayText) : CvlStringCStr(&uriText),
                                                "conf", "0", static_cast<CvlPartPkgParticipantEvent>(event),
                                                a) != nullptr;
  CvlStringDestruct(&uriText);
  // p was not constructed on this path, so it must not reach the Destruct below.
  if (!ok) return false;
  if (info && CvlVector_CvlMediaSourceSize(&info->sources)) {
    CvlVector_CvlPartPkgSource sources;
    CvlVector_CvlPartPkgSourceConstruct(&sources, a);
    for (const CvlMediaSource* s = info->sources.begin; ok && s != info->sources.end; ++s)
      ok = AddSource(s, &sources, a);
    ok = ok && CvlPartPkgParticipantSetSources(&p, &sources) != nullptr;
    CvlVector_CvlPartPkgSourceDestruct(&sources);
  }
  ok = ok && CvlVector_CvlPartPkgParticipantPushBack(out, &p);
  CvlPartPkgParticipantDestruct(&p);
  return ok;
}

size_t SizeOf(const CvlVector_CvlCmcpParticipantInfo* v) { return v ? CvlVector_CvlCmcpParticipantInfoSize(v) : 0; }

bool WriteParticipants(CvlString* text, bool* empty, uint32_t status, const CvlVector_CvlCmcpParticipantInfo* joined,
                       const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left,
                       CvlAllocator* a) {
  // Nothing to report makes no document, and Notify then returns true without sending. That holds
  // for an empty full roster as well as for a change without entries.
  const size_t count = SizeOf(joined) + SizeOf(updated) + (left ? CvlVector_CvlUriSize(left) : 0);
  if (count == 0) {
    *empty = true;
    return true;
  }
  if (!CvlStringReserve(text, kReserve + kPerParticipant * count)) return false;
  CvlVector_CvlPartPkgParticipant list;
  CvlVector_CvlPartPkgParticipantConstruct(&list, a);
  bool ok = true;
  // A NULL list is allowed: begin becomes NULL and the test of joined stops the loop before any
  // access. The event numbers are 2 for joined, 1 for updated and 0 for left, and the entries go
  // out in that order.
  for (const CvlCmcpParticipantInfo* p = joined ? joined->begin : nullptr; ok && joined && p != joined->end; ++p)
    ok = AddParticipant(p, nullptr, 2, &list, a);
  for (const CvlCmcpParticipantInfo* p = updated ? updated->begin : nullptr; ok && updated && p != updated->end; ++p)
    ok = AddParticipant(p, nullptr, 1, &list, a);
  for (const CvlUri* u = left ? left->begin : nullptr; ok && left && u != left->end; ++u)
    ok = AddParticipant(nullptr, u, 0, &list, a);
  CvlPartPkgParticipantPackage package;
  // A status of 0 marks a full roster and 1 a change. The else branch also takes a constructor
  // that failed, where there is no package to destroy.
  if (ok && CvlPartPkgParticipantPackageConstruct(&package, static_cast<CvlPartPkgParticipantPackageStatus>(status),
                                                  list.begin, CvlVector_CvlPartPkgParticipantSize(&list), a)) {
    ok = CvlPartPkgParticipantPackageSetVersion(&package, kParticipantVersion) &&
         CvlPartPkgParticipantPackageSerializeDocument(&package, false, true, text);
    CvlPartPkgParticipantPackageDestruct(&package);
  } else {
    ok = false;
  }
  CvlVector_CvlPartPkgParticipantDestruct(&list);
  return ok;
}

// Writes the current selection as a whole. Unlike the roster, an empty selection still makes a
// document, one without a participant list, so the participant learns that nobody is selected any
// more.
bool WriteSelected(CvlString* text, const CvlString* conference, const CvlVector_CvlUri* uris, CvlAllocator* a) {
  const size_t count = uris ? CvlVector_CvlUriSize(uris) : 0;
  if (!CvlStringReserve(text, kReserve + kPerSelected * count)) return false;
  CvlSelPartPkgSelectedParticipantPackage package;
  if (!CvlSelPartPkgSelectedParticipantPackageConstruct(&package, conference, a)) return false;
  bool ok = CvlSelPartPkgSelectedParticipantPackageSetVersion(&package, kSelectedVersion) != nullptr;
  if (ok && count) {
    CvlVector_CvlSelPartPkgSelectedParticipant list;
    CvlVector_CvlSelPartPkgSelectedParticipantConstruct(&list, a);
    CvlString uriText;
    CvlStringConstruct(&uriText, a);
    // The position in uris becomes the entry's number: of three URIs the first is 0 and the last
    // 2, which keeps the caller's order in the document.
    for (size_t i = 0; ok && i < count; ++i) {
      CvlSelPartPkgSelectedParticipant p;
      // One text buffer serves all rounds, so the previous URI has to be cleared first.
      CvlStringClear(&uriText);
      ok = CvlUriToText(CvlVector_CvlUriAt(uris, i), &uriText) &&
           CvlSelPartPkgSelectedParticipantConstruct(&p, static_cast<uint32_t>(i), a) != nullptr;
      // Leaves before the Destruct below, because p does not exist when the URI or the constructor
      // has failed.
      if (!ok) break;
      ok = CvlSelPartPkgSelectedParticipantSetActive(&p, true) && CvlSelPartPkgSelectedParticipantSetValue(&p, &uriText) &&
           CvlVector_CvlSelPartPkgSelectedParticipantPushBack(&list, &p);
      CvlSelPartPkgSelectedParticipantDestruct(&p);
    }
    CvlStringDestruct(&uriText);
    ok = ok && CvlSelPartPkgSelectedParticipantPackageSetSelectedParticipants(&package, &list) != nullptr;
    CvlVector_CvlSelPartPkgSelectedParticipantDestruct(&list);
  }
  ok = ok && CvlSelPartPkgSelectedParticipantPackageSerializeDocument(&package, false, true, text);
  CvlSelPartPkgSelectedParticipantPackageDestruct(&package);
  return ok;
}

// Appends one focus. With focus given, it is written as present (1) with its display text and any
// contact URIs; with NULL it is a removed one (0) and the id is all it carries.
bool AddFocus(const CvlString* id, const CvlCmcpMeshFocus* focus, CvlVector_CvlMeshPkgFocus* out, CvlAllocator* a) {
  CvlMeshPkgFocus f;
  if (!CvlMeshPkgFocusConstruct(&f, id, focus ? 1 : 0, a)) return false;
  bool ok = true;
  if (focus) {
    ok = CvlMeshPkgFocusSetDisplayText(&f, &focus->displayText) != nullptr;
    if (ok && CvlVector_CvlStringSize(&focus->contactUris))
      ok = CvlMeshPkgFocusSetContactUri(&f, &focus->contactUris) != nullptr;
  }
  ok = ok && CvlVector_CvlMeshPkgFocusPushBack(out, &f);
  CvlMeshPkgFocusDestruct(&f);
  return ok;
}

// Appends one mesh with event 1 for added, 2 for updated or 0 for removed. A removed mesh has no
// entry and is named by removedId alone.
bool AddMesh(const CvlCmcpMeshEntry* entry, const CvlString* removedId, uint32_t event, CvlVector_CvlMeshPkgMesh* out,
             CvlAllocator* a) {
  CvlMeshPkgMesh mesh;
  if (!CvlMeshPkgMeshConstruct(&mesh, entry ? &entry->id : removedId, static_cast<CvlMeshPkgMeshEvent>(event), a))
    return false;
  bool ok = true;
  if (entry) {
    if (entry->hasGateway) ok = CvlMeshPkgMeshSetGateway(&mesh, &entry->gateway) != nullptr;
    CvlVector_CvlMeshPkgFocus foci;
    CvlVector_CvlMeshPkgFocusConstruct(&foci, a);
    for (const CvlCmcpMeshFocus* f = entry->foci.begin; ok && entry->hasFoci && f != entry->foci.end; ++f)
      ok = AddFocus(&f->id, f, &foci, a);
    // Removed foci are listed for an updated mesh (event 2) alone; for an added one
    // removedFocusIds is passed over.
    for (const CvlString* r = entry->removedFocusIds.begin;
         ok && event == 2 && entry->hasRemovedFocusIds && r != entry->removedFocusIds.end; ++r)
      ok = AddFocus(r, nullptr, &foci, a);
    if (ok && CvlVector_CvlMeshPkgFocusSize(&foci)) ok = CvlMeshPkgMeshSetFoci(&mesh, &foci) != nullptr;
    CvlVector_CvlMeshPkgFocusDestruct(&foci);
  }
  ok = ok && CvlVector_CvlMeshPkgMeshPushBack(out, &mesh);
  CvlMeshPkgMeshDestruct(&mesh);
  return ok;
}

bool WriteMeshes(CvlString* text, uint32_t status, const CvlVector_CvlCmcpMeshEntry* added,
                 const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removed, CvlAllocator* a) {
  CvlVector_CvlMeshPkgMesh list;
  CvlVector_CvlMeshPkgMeshConstruct(&list, a);
  bool ok = true;
  for (const CvlCmcpMeshEntry* e = added ? added->begin : nullptr; ok && added && e != added->end; ++e)
    ok = AddMesh(e, nullptr, 1, &list, a);
  for (const CvlCmcpMeshEntry* e = updated ? updated->begin : nullptr; ok && updated && e != updated->end; ++e)
    ok = AddMesh(e, nullptr, 2, &list, a);
  for (const CvlString* r = removed ? removed->begin : nullptr; ok && removed && r != removed->end; ++r)
    ok = AddMesh(nullptr, r, 0, &list, a);
  CvlMeshPkgMeshPackage package;
  if (ok && CvlMeshPkgMeshPackageConstruct(&package, static_cast<CvlMeshPkgMeshPackageStatus>(status), a)) {
    // The mesh list is left out when empty, but the document is still written and sent, so the
    // first mesh document goes out even for a roster without meshes.
    ok = (CvlVector_CvlMeshPkgMeshSize(&list) == 0 || CvlMeshPkgMeshPackageSetMeshes(&package, &list)) &&
         CvlMeshPkgMeshPackageSerializeDocument(&package, false, true, text);
    CvlMeshPkgMeshPackageDestruct(&package);
  } else {
    ok = false;
  }
  CvlVector_CvlMeshPkgMeshDestruct(&list);
  return ok;
}

// A status of 0 marks the full mesh roster that Attach sends first, and 1 the later changes.
bool NotifyFoci(CvlCmcpServerMember* m, uint32_t status, const CvlVector_CvlCmcpMeshEntry* added,
                const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removedIds,
                bool initial = false) {
  return Notify(
      m, CVL_CMCPSERVERMEMBERPACKAGE_MESH, "Sending a Mesh Roster Change to [%s]",
      [&](CvlString* text, bool*) {
        return WriteMeshes(text, status, added, updated, removedIds, AllocatorOf(m));
      },
      initial);
}

// Used both for the first roster of a new subscription, which must not wait, and for a full roster
// the conference sends later, which may have to.
bool SendRoster(CvlCmcpServerMember* m, const CvlVector_CvlCmcpParticipantInfo* all, bool initial) {
  return Notify(
      m, CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT, "Sending a Full Roster to [%s]",
      [&](CvlString* text, bool* empty) {
        return WriteParticipants(text, empty, 0, all, nullptr, nullptr, AllocatorOf(m));
      },
      initial);
}

bool SendSelected(CvlCmcpServerMember* m, const CvlVector_CvlUri* uris, bool initial) {
  return Notify(
      m, CVL_CMCPSERVERMEMBERPACKAGE_SELECTED, "Sending a Selected Participant Change to [%s]",
      [&](CvlString* text, bool*) { return WriteSelected(text, &m->conference, uris, AllocatorOf(m)); },
      initial);
}

// Whether the handler gives a new subscription of package its first
// document.
bool AsksForInitial(const CvlCmcpConferenceHandler* h, uint32_t package) {
  // The tests have to match the branches in Attach that write the first document. If this returned
  // false for one of them, changes could overtake that document.
  if (h == nullptr) return false;
  if (package == CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT) return h->ops->initialRoster != nullptr;
  if (package == CVL_CMCPSERVERMEMBERPACKAGE_SELECTED) return h->ops->initialSelected != nullptr;
  return h->ops->initialMesh != nullptr;
}

// Sends what waited behind the first document of package, in order, while
// subscription is still the package's and the member joined; then lets
// later ones go straight.
void SendHeld(CvlCmcpServerMember* m, uint32_t package, CvlSignalingIncomingSubscription* subscription) {
  CvlVector_CvlString texts;
  CvlVector_CvlStringConstruct(&texts, AllocatorOf(m));
  for (;;) {
    {
      CvlCmcpLocked hold(&m->stateLock);
      // Once replaced, what is held waits for the newer subscription's own
      // first document.
      if (m->subscriptions[package] != subscription) break;
      // The flag is cleared under the same hold of the lock that finds the list empty, so no text
      // can be added in between and left behind.
      if (m->state != CVL_CMCPSERVERMEMBERSTATE_JOINED || CvlVector_CvlStringSize(&m->held[package]) == 0) {
        m->initialPending[package] = false;
        CvlVector_CvlStringClear(&m->held[package]);
        break;
      }
      // Takes the waiting texts in one step and leaves an empty list for new ones. The flag stays
      // set during the sending, so if C arrives while A and B are being sent, it is held and goes
      // out in the next round, after them.
      CvlVector_CvlStringSwap(&texts, &m->held[package]);
    }
    for (const CvlString* t = texts.begin; t != texts.end; ++t)
      subscription->ops->Notify(subscription, CvlStringCStr(&m->conference), CvlStringCStr(t));
    // Emptied before the next swap, or the texts just sent would go back into the held list and be
    // sent again.
    CvlVector_CvlStringClear(&texts);
  }
  CvlVector_CvlStringDestruct(&texts);
}

// ---------------------------------------------------------------------------
// Life.

void Destroy(CvlReferenceCount* header) {
  auto* m = reinterpret_cast<CvlCmcpServerMember*>(header);
  for (CvlSignalingIncomingSubscription*& s : m->subscriptions) {
    if (s == nullptr) continue;
    s->ops->Terminate(s);
    CvlReferenceCountRelease(s->refs);
    s = nullptr;
  }
  for (CvlVector_CvlString& texts : m->held) CvlVector_CvlStringDestruct(&texts);
  CvlStringDestruct(&m->meshId);
  CvlStringDestruct(&m->conference);
  CvlCmcpDialogDestruct(&m->dialog);
  CvlCriticalSectionDelete(&m->spareLock);
  CvlCriticalSectionDelete(&m->stateLock);
  // The allocator is looked up through the member before its memory is freed.
  CvlFree(AllocatorOf(m), m, sizeof *m);
}

// The slots are filled by position, so a change of order in CvlCmcpServerMemberOps has to be made
// here as well.
const CvlCmcpServerMemberOps kOps = {
    CvlCmcpServerMemberAccept,
    CvlCmcpServerMemberReject,
    CvlCmcpServerMemberLeave,
    CvlCmcpServerMemberStop,
    NotifyRoster,
    NotifyRosterChange,
    NotifySelectedParticipants,
    NotifyConferenceFoci,
    CvlCmcpServerMemberGetMeshId,
    CvlCmcpServerMemberSendGenericData,
    CvlCmcpServerMemberProcessCommand,
};
const CvlCmcpDialogHandler kHandler = {CvlCmcpServerMemberProcessCommand};

}  // namespace

// Returns a member in IDLE with the caller's reference, or NULL on failure. It is not yet in the
// stack's tables; that is left to the caller. A NULL conference becomes an empty name.
CvlCmcpServerMemberHandle* CvlCmcpServerMemberCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                     CvlRemoteEntity* remote, const char* conference) {
  CvlAllocator* a = stack->allocator;
  auto* m = CvlCmcpNewWithLocks(a, &CvlCmcpServerMember::stateLock, &CvlCmcpServerMember::spareLock);
  if (m == nullptr) return nullptr;
  m->stack = stack;
  CvlReferenceCountConstruct(&m->refs, Destroy);
  m->handle = {&m->refs, &kOps};
  CvlCmcpDialogConstruct(&m->dialog, dialogId, &m->refs, remote, stack, &kHandler);
  CvlStringConstruct(&m->conference, a);
  CvlStringConstruct(&m->meshId, a);
  m->state = CVL_CMCPSERVERMEMBERSTATE_IDLE;
  m->handler = nullptr;
  for (CvlSignalingIncomingSubscription*& s : m->subscriptions) s = nullptr;
  for (bool& pending : m->initialPending) pending = false;
  for (CvlVector_CvlString& texts : m->held) CvlVector_CvlStringConstruct(&texts, a);
  if (!CvlStringAssignCStr(&m->conference, conference ? conference : "")) {
    // The release runs Destroy, which goes over every field. That is why the subscriptions, flags
    // and held lists are set up before this first step that can fail and need undoing.
    CvlReferenceCountRelease(&m->refs);
    return nullptr;
  }
  return &m->handle;
}

CvlCmcpDialog* CvlCmcpServerMemberGetDialog(CvlCmcpServerMemberHandle* handle) { return &Of(handle)->dialog; }

CvlCmcpServerMemberHandle* CvlCmcpServerMemberFromDialog(CvlCmcpDialog* dialog) { return &Of(dialog)->handle; }

uint32_t CvlCmcpServerMemberGetState(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMember* m = Of(handle);
  CvlCmcpLocked hold(&m->stateLock);
  return m->state;
}

// Called by the handler, either inside admit or later. Inside admit it just records ACCEPTED, and
// ProcessJoin sends the accept once admit has returned true. Later, in WAITACCEPT, it joins and
// sends at once. True means that the acceptance was taken; a failure to send it is reported
// through terminated.
bool CvlCmcpServerMemberAccept(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMember* m = Of(handle);
  {
    CvlCmcpLocked hold(&m->stateLock);
    if (m->state == CVL_CMCPSERVERMEMBERSTATE_AUTHORIZING) {
      CvlLogFormat(Log(), CVL_LOG_INFO, "%s: On accept, in authorizing state", Peer(m));
      m->state = CVL_CMCPSERVERMEMBERSTATE_ACCEPTED;
      return true;
    }
    if (m->state != CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT) {
      CvlLogFormat(Log(), CVL_LOG_INFO, "%s: On accept, in wrong state %d", Peer(m), static_cast<int>(m->state));
      return false;
    }
    CvlLogFormat(Log(), CVL_LOG_INFO, "%s: On accept, in WaitAccept", Peer(m));
    m->state = CVL_CMCPSERVERMEMBERSTATE_JOINED;
  }
  CvlCmcpServerMemberSendAccept(m);
  return true;
}

bool CvlCmcpServerMemberReject(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMember* m = Of(handle);
  bool send;
  {
    CvlCmcpLocked hold(&m->stateLock);
    // Once accepted, a member can't be rejected any more; Leave or Stop is the way to end it then.
    if (m->state != CVL_CMCPSERVERMEMBERSTATE_AUTHORIZING && m->state != CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT)
      return false;
    // From inside admit the join's reply tells the participant.
    send = m->state == CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT;
    m->state = CVL_CMCPSERVERMEMBERSTATE_TERMINATED;
  }
  // The tables may hold the last other references, so this one keeps the member alive until the
  // function is done.
  CvlReferenceCountAdd(&m->refs);
  if (send) {
    CvlAllocator* a = AllocatorOf(m);
    // The result is not looked at: the member is removed whether or not the reject could be sent.
    // The handler's terminated slot is not called here, as the rejection came through the member's
    // own interface.
    SendBody(
        m,
        [a](CvlCmcpCommandBody* body) {
          CvlCmcpConferenceReject reject;
          if (!CvlCmcpConferenceRejectConstruct(&reject, a)) return false;
          const bool built = CvlCmcpCommandBodyConstructConferenceReject(body, &reject, a) != nullptr;
          CvlCmcpConferenceRejectDestruct(&reject);
          return built;
        },
        nullptr);
  }
  RemoveFromTables(m);
  CvlReferenceCountRelease(&m->refs);
  return true;
}

// Asks the participant to leave. The member stays in the tables in LEAVING until something ends
// it, such as the participant's own leave or Stop. As LEAVING is not JOINED, a second call returns
// false and notifications stop.
bool CvlCmcpServerMemberLeave(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMember* m = Of(handle);
  {
    CvlCmcpLocked hold(&m->stateLock);
    if (m->state != CVL_CMCPSERVERMEMBERSTATE_JOINED) return false;
    m->state = CVL_CMCPSERVERMEMBERSTATE_LEAVING;
  }
  CvlAllocator* a = AllocatorOf(m);
  return SendBody(
      m,
      [m, a](CvlCmcpCommandBody* body) {
        CvlCmcpConferenceLeave leave;
        if (!CvlCmcpConferenceLeaveConstruct(&leave, &m->conference, a)) return false;
        const bool built = CvlCmcpCommandBodyConstructConferenceLeave(body, &leave, a) != nullptr;
        CvlCmcpConferenceLeaveDestruct(&leave);
        return built;
      },
      nullptr);
}

// Returns true even for a member that has already ended, where Terminate does nothing.
bool CvlCmcpServerMemberStop(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMemberTerminate(Of(handle), CVL_CMCPSERVERMEMBERREASON_STOPPED);
  return true;
}

bool NotifyRoster(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpParticipantInfo* all) {
  return SendRoster(Of(handle), all, false);
}

// Sends joined, updated and left participants as one change document. Any of the lists may be
// NULL, and when all are empty the call succeeds without sending.
bool NotifyRosterChange(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpParticipantInfo* joined,
                        const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left) {
  CvlCmcpServerMember* m = Of(handle);
  return Notify(m, CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT, "Sending a Roster Change to [%s]",
                [&](CvlString* text, bool* empty) {
                  return WriteParticipants(text, empty, 1, joined, updated, left, AllocatorOf(m));
                });
}

bool NotifySelectedParticipants(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlUri* uris) {
  return SendSelected(Of(handle), uris, false);
}

// Each list may be NULL. Unlike a roster change, a call with nothing in any list still sends a
// document.
bool NotifyConferenceFoci(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpMeshEntry* added,
                          const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removedIds) {
  return NotifyFoci(Of(handle), 1, added, updated, removedIds);
}

const char* CvlCmcpServerMemberGetMeshId(CvlCmcpServerMemberHandle* handle) {
  CvlCmcpServerMember* m = Of(handle);
  CvlCmcpLocked hold(&m->stateLock);
  // The pointer is into the member and is valid for as long as the caller holds a reference.
  return CvlStringCStr(&m->meshId);
}

bool CvlCmcpServerMemberSendGenericData(CvlCmcpServerMemberHandle* handle, const char* source,
                                        const char* destination, const char* protocol, const char* content) {
  CvlCmcpServerMember* m = Of(handle);
  const char* text = content ? content : "";
  {
    CvlCmcpLocked hold(&m->stateLock);
    // Data may go out before the join is complete: AUTHORIZING, WAITACCEPT and ACCEPTED pass this
    // test as well as JOINED.
    if (m->state == CVL_CMCPSERVERMEMBERSTATE_IDLE || m->state == CVL_CMCPSERVERMEMBERSTATE_LEAVING ||
        m->state == CVL_CMCPSERVERMEMBERSTATE_TERMINATED) {
      CvlLogFormat(Log(), CVL_LOG_ERROR, "Could not send data <%s> - server member not in joined state", text);
      return false;
    }
  }
  CvlAllocator* a = AllocatorOf(m);
  const bool sent = SendBody(
      m,
      [&](CvlCmcpCommandBody* body) {
        CvlCmcpGenericCommand g;
        if (!CvlCmcpGenericCommandConstructCStr(&g, text, protocol ? protocol : "", a)) return false;
        // Source and destination are left out when NULL, while a missing protocol or content is
        // sent as an empty text.
        bool built = (source == nullptr || CvlCmcpGenericCommandSetSourceCStr(&g, source)) &&
                     (destination == nullptr || CvlCmcpGenericCommandSetDestinationCStr(&g, destination));
        built = built && CvlCmcpCommandBodyConstructGenericCommand(body, &g, a) != nullptr;
        CvlCmcpGenericCommandDestruct(&g);
        return built;
      },
      nullptr);
  if (!sent) {
    CvlLogFormat(Log(), CVL_LOG_ERROR, "Could not send data <%s> - SendCommand failed", text);
    return false;
  }
  CvlLogFormat(Log(), CVL_LOG_INFO, "Sent generic data <%s>", text);
  return true;
}

// Makes subscription the one used for package, sends its first document and then whatever waited
// behind it. On false nothing has changed and no reference was taken. The caller has to keep its
// own reference until this returns, because another Attach may release the member's while the held
// texts are still being sent.
bool CvlCmcpServerMemberAttach(CvlCmcpServerMemberHandle* handle, uint32_t package,
                               CvlSignalingIncomingSubscription* subscription) {
  CvlCmcpServerMember* m = Of(handle);
  // Also the bounds check for the three arrays that package indexes.
  if (package > CVL_CMCPSERVERMEMBERPACKAGE_MESH) return false;
  CvlSignalingIncomingSubscription* previous;
  CvlCmcpConferenceHandler* h;
  {
    CvlCmcpLocked hold(&m->stateLock);
    previous = m->subscriptions[package];
    // Over one session, a late subscribe of a join whose member has gone
    // would otherwise take this member's own, and its participant would
    // hear no change of the conference again.
    if (previous && previous != subscription &&
        CvlCmcpServerSubscriberGetDialog(subscription)->remote != m->dialog.remote &&
        CvlCmcpServerSubscriberGetDialog(previous)->remote == m->dialog.remote &&
        CvlCmcpServerSubscriberGetState(previous) == CVL_CMCPSERVERSUBSCRIBERSTATE_ACTIVE)
      return false;
    // Taken before the old reference is dropped. When the same subscription is attached again,
    // this adds one and the release below takes one away, so the count ends where it began.
    CvlReferenceCountAdd(subscription->refs);
    m->subscriptions[package] = subscription;
    h = m->handler;
    // Texts held for the subscription this one replaces are not its own.
    CvlVector_CvlStringClear(&m->held[package]);
    // Set in the same hold of the lock that makes the subscription visible, so no change can slip
    // out ahead of the first document.
    m->initialPending[package] = AsksForInitial(h, package);
  }
  if (previous) {
    // One from another remote that gave way is a late one of an earlier
    // join: nothing is sent through it again and its peer no longer
    // unsubscribes it, so it ends here rather than stay listed for ever.
    if (previous != subscription && CvlCmcpServerSubscriberGetDialog(previous)->remote != m->dialog.remote)
      previous->ops->Terminate(previous);
    CvlReferenceCountRelease(previous->refs);
  }
  // Without a handler no first document is due, and the pending flag was left false for this case.
  if (h == nullptr) return true;
  CvlAllocator* a = AllocatorOf(m);
  if (package == CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT && h->ops->initialRoster) {
    CvlVector_CvlCmcpParticipantInfo list;
    CvlVector_CvlCmcpParticipantInfoConstruct(&list, a);
    // When the handler has no list to give, no first document is sent, but SendHeld below still
    // has to run, or later notifications would be held with nothing to send them.
    if (h->ops->initialRoster(h, handle, &list)) SendRoster(m, &list, true);
    CvlVector_CvlCmcpParticipantInfoDestruct(&list);
  } else if (package == CVL_CMCPSERVERMEMBERPACKAGE_SELECTED && h->ops->initialSelected) {
    CvlVector_CvlUri list;
    CvlVector_CvlUriConstruct(&list, a);
    if (h->ops->initialSelected(h, handle, &list)) SendSelected(m, &list, true);
    CvlVector_CvlUriDestruct(&list);
  } else if (package == CVL_CMCPSERVERMEMBERPACKAGE_MESH && h->ops->initialMesh) {
    CvlVector_CvlCmcpMeshEntry list;
    CvlVector_CvlCmcpMeshEntryConstruct(&list, a);
    if (h->ops->initialMesh(h, handle, &list)) NotifyFoci(m, 0, &list, nullptr, nullptr, true);
    CvlVector_CvlCmcpMeshEntryDestruct(&list);
  }
  // Runs after the first document whatever came of it, since this is the step that clears
  // initialPending.
  SendHeld(m, package, subscription);
  return true;
}
