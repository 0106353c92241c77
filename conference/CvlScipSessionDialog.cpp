/*
 * Runs a SCIP session with a peer from initiate to termination, between the application's
 * CvlSignalingSession calls and the commands of the dialog. Operations and commands change the
 * state under the session's lock, note what to do, release the lock and then send or call the
 * listener; the senders work from a Snapshot. An initiate is followed by an answer and an accept,
 * and an active session repeats that exchange as a re-initiate, tracked by outPending and outSub
 * for this side's and inUpdate and inSub for the peer's. Whatever ends a session sets TERMINATED
 * first and then calls Leave.
 */
#include "conference/CvlScipSessionDialog.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "conference/CvlOperationGuard.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlScipCapabilities.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipDialogRefresher.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSignalingStack.h"
#include "conference/CvlSignalingSession.h"
#include "platform/kit/CvlLog.h"

namespace {

constexpr uint32_t kRefreshInterval = 15;  // seconds; a refresh every half of it

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Session;
// Standard-layout boxes: each handed-out address leads back to its session.
struct RefsBox {
  // Must stay the first member, like iface and head in the boxes below, because OfHead, OfFace and
  // Destroy cast the member's address to the box.
  CvlReferenceCount refs;
  Session* owner;
};
struct FaceBox {
  CvlSignalingSession iface;
  Session* owner;
};
struct HeadBox {
  CvlScipDialog head;
  Session* owner;
};

// Reached through three addresses: refs for its life, face for the application and box for the
// stack. The lock is a plain mutex, so nothing that takes it, such as Uri, Snapshot, Report or
// StartRefresher, may be called while it is held.
struct Session {
  std::mutex lock;  // everything below but the boxes, the guard and the stack
  RefsBox refs;
  CvlOperationGuard guard;
  FaceBox face;
  HeadBox box;
  // Both capability objects are owned: Create makes them, Destroy deletes them, and in between
  // their contents are overwritten in place, so the pointers don't change.
  CvlSessionCapabilities* localCaps = nullptr;
  CvlSessionCapabilities* remoteCaps = nullptr;
  std::string localDisplay, remoteDisplay, remoteUri, toUri, localEndpoint, remoteEndpoint;
  Pairs localIds, remoteIds;
  uint32_t state = CVLSCIPSESSION_IDLE;
  // Progress of a re-initiate the peer started: WAIT_LOCAL_ANSWER until the application sets
  // capabilities, WAIT_LOCAL_ACCEPT until it calls AcceptUpdate, then idle.
  uint32_t inSub = CVLSCIPUPDATE_IDLE;
  // Progress of this side's re-initiate. Idle together with outPending means that a plain update
  // is out, not a re-initiate.
  uint32_t outSub = CVLSCIPUPDATE_IDLE;
  bool inUpdate = false;
  // An update or a re-initiate of this side is unfinished; in an active session new capabilities
  // then wait.
  bool outPending = false;
  // Capabilities were set while outPending was true. Being a flag, it turns several such calls
  // into one later re-initiate, which carries the latest capabilities.
  bool postponed = false;
  // Terminate was called while the first initiate was unanswered. The initiate's ack or the peer's
  // answer, whichever comes first, clears it and finishes the session.
  bool deferred = false;
  // Read for the log tag and nothing else.
  bool outgoing = false;
  // Not owned. Stop and Abandon clear it, and a session opened by the peer has none until a
  // handler is found for it.
  CvlSignalingSessionListener* listener = nullptr;
  CvlScipSignalingStack* stack = nullptr;
  CvlAllocator* allocator = nullptr;
};

Session* OfHead(CvlScipDialog* head) { return reinterpret_cast<HeadBox*>(head)->owner; }
Session* OfFace(CvlSignalingSession* iface) { return reinterpret_cast<FaceBox*>(iface)->owner; }
CvlScipDialog* Head(Session* s) { return &s->box.head; }

using Lock = std::lock_guard<std::mutex>;

// Indexed directly by the state in the log lines, so the order has to follow the enum's values;
// the same holds for the two tables below.
const char* kStateNames[] = {"idle",   "initiating",   "wait remote accept", "authorizing", "wait local answer",
                             "wait local accept", "delay accept", "active", "terminating", "terminated"};
const char* kUpdateNames[] = {"idle", "initiating", "wait local answer", "wait local accept", "wait remote accept"};
const char* kReasonNames[] = {"connection failure", "no response",       "protocol violation", "unauthorized",
                              "remote busy",        "remote rejected",   "remote terminated",  "session expired",
                              "misc local error",   "misc remote error", "terminate completed"};

#define SLOG(level, ...) CvlLogFormat(CvlScipSessionDialogLog(), level, __VA_ARGS__)

// "[local/remote/direction]" of the log lines.
std::string Tag(Session* s) {
  // Takes no lock and may be used while it is held, unlike Uri. An outgoing session with local
  // number 12 and remote number 7 gives "[12/7/outgoing]".
  return "[" + std::to_string(Head(s)->localId) + "/" + std::to_string(CvlScipDialogGetRemoteId(Head(s))) + "/" +
         (s->outgoing ? "outgoing" : "incoming") + "]";
}

std::string Uri(Session* s) {
  // Returns a copy, because a first initiate from the peer replaces the text. Calling this with
  // the lock held would deadlock.
  Lock hold(s->lock);
  return s->remoteUri;
}

uint32_t ReasonOf(const CvlScipReply* reply, bool noResponse) {
  // Without a reply, noResponse tells silence from a reply that could not be used.
  if (!reply) return noResponse ? CVLSIGNALING_NO_RESPONSE : CVLSIGNALING_PROTOCOL_VIOLATION;
  switch (reply->result) {
    case CVLSCIP_PERMISSION_DENIED:
      return CVLSIGNALING_REMOTE_REJECTED;
    case CVLSCIP_SHUTTING_DOWN:
      return CVLSIGNALING_REMOTE_TERMINATED;
    case CVLSCIP_BUSY:
      return CVLSIGNALING_REMOTE_BUSY;
    default:
      // Codes with their own case are taken first, the rest by class: 499 / 100 is 4, a command of
      // this side the peer objected to, so a local error; 500 / 100 is 5, a remote error.
      return reply->result / 100 == 4 ? CVLSIGNALING_MISC_LOCAL_ERROR : CVLSIGNALING_MISC_REMOTE_ERROR;
  }
}

// Called for refusals only, after TAKEN has been ruled out; an unknown verdict becomes a server
// error.
int32_t RefusalCode(int32_t verdict) {
  switch (verdict) {
    case CVLSIGNALING_REFUSE_PERMISSION:
      return CVLSCIP_PERMISSION_DENIED;
    case CVLSIGNALING_REFUSE_BUSY:
      return CVLSCIP_BUSY;
    case CVLSIGNALING_REFUSE_GLARE:
      return CVLSCIP_GLARE;
    case CVLSIGNALING_REFUSE_NO_CRYPTO:
      return CVLSCIP_NO_CRYPTO_SUPPORT;
    default:
      return CVLSCIP_MISC_SERVER_ERROR;
  }
}

Pairs PairsOf(const CvlVector_CvlProtocolIdentity* ids) {
  Pairs out;
  // No identities in the message gives an empty list. The texts are copied and outlive the
  // message.
  if (ids)
    for (const CvlProtocolIdentity* i = ids->begin; i != ids->end; ++i)
      out.emplace_back(CvlStringCStr(&i->name), CvlStringCStr(&i->version));
  return out;
}

bool IdentitiesOf(const Pairs& pairs, CvlVector_CvlProtocolIdentity* out, CvlAllocator* allocator) {
  // Constructed before anything can fail, so callers destruct the vector whether this returns true
  // or false.
  CvlVector_CvlProtocolIdentityConstruct(out, allocator);
  for (const auto& p : pairs) {
    CvlProtocolIdentity id;
    if (!CvlProtocolIdentityConstructCStr(&id, p.first.c_str(), p.second.c_str(), allocator)) return false;
    const bool pushed = CvlVector_CvlProtocolIdentityPushBack(out, &id);
    CvlProtocolIdentityDestruct(&id);
    if (!pushed) return false;
  }
  return true;
}

// Every listener call but Initiated: inside the guard, without the lock.
template <class Call>
void Report(Session* s, Call call) {
  // Stop closes this guard, so a report that comes after it is dropped here instead of reaching a
  // listener that may be gone.
  if (!CvlOperationGuardEnter(&s->guard)) return;
  CvlSignalingSessionListener* listener;
  {
    Lock hold(s->lock);
    // Read under the lock because Stop and Abandon clear it; the lock is released before the call,
    // so the listener may use the session's operations.
    listener = s->listener;
  }
  if (listener && listener->ops) call(listener, &s->face.iface);
  CvlOperationGuardLeave(&s->guard);
}

void ReportTerminated(Session* s, uint32_t reason) {
  Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
    // A listener may leave entries of its table NULL; such an event is skipped.
    if (l->ops->Terminated) l->ops->Terminated(l, iface, reason);
  });
}
void ReportTerminateCompleted(Session* s) {
  Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
    if (l->ops->TerminateCompleted) l->ops->TerminateCompleted(l, iface);
  });
}
void ReportRemoteUpdated(Session* s, bool offer) {
  Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
    if (l->ops->RemoteUpdated) l->ops->RemoteUpdated(l, iface, offer);
  });
}
void ReportUpdateAccepted(Session* s, bool accepted) {
  Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
    if (l->ops->UpdateAccepted) l->ops->UpdateAccepted(l, iface, accepted);
  });
}

// Leaves the table (and the refresher stops); the caller holds a reference.
void Leave(Session* s) {
  // The state must already be TERMINATED here. Otherwise StartRefresher on another thread could
  // start the refresher again right after this stop.
  if (Head(s)->refresher) CvlScipDialogRefresherStop(Head(s)->refresher);
  CvlScipSignalingStackRemoveDialog(s->stack, Head(s));
}

// Under the lock, so that a Stop or an end on another thread either finds
// the refresher running and stops it or keeps it from starting: a refresher
// of an ended session would go on refreshing it towards the peer.
void StartRefresher(Session* s) {
  Lock hold(s->lock);
  if (s->state != CVLSCIPSESSION_TERMINATED) CvlScipDialogRefresherStart(Head(s)->refresher, kRefreshInterval);
}

void CvlScipSessionDoTerminate(Session* s, uint32_t reason, bool report) {
  bool wasTerminating;
  std::string uri;
  {
    Lock hold(s->lock);
    // Several paths can end a session at once, such as a failed refresh and a terminate from the
    // peer. The first one here changes the state; later ones return, so one report and one removal
    // happen.
    if (s->state == CVLSCIPSESSION_TERMINATED) return;
    // Decides which event the listener gets: an end the application asked for is
    // TerminateCompleted, any other is Terminated with the reason.
    wasTerminating = s->state == CVLSCIPSESSION_TERMINATING;
    s->state = CVLSCIPSESSION_TERMINATED;
    uri = s->remoteUri;
  }
  SLOG(CVL_LOG_INFO, "Terminating session %s towards %s for the reason %s, %s to SDK [%s]", Tag(s).c_str(),
       uri.c_str(), kReasonNames[reason], report ? "reporting" : "not reporting",
       wasTerminating ? "terminate completed" : "terminated");
  // False when the caller has reported already or tells the application by returning false.
  if (report) {
    if (wasTerminating)
      ReportTerminateCompleted(s);
    else
      ReportTerminated(s, reason);
  }
  Leave(s);
}

void TerminateOn(Session* s, const char* why, uint32_t reason, bool report) {
  // Uri takes the lock, so callers must have released it.
  SLOG(CVL_LOG_DEBUG, "Terminating session %s towards %s %s", Tag(s).c_str(), Uri(s).c_str(), why);
  CvlScipSessionDoTerminate(s, reason, report);
}

// ---------------------------------------------------------------------------
// Sending.

bool Send(Session* s, CvlScipCommandBody* body, CvlScipDialogCompletion completion, void* data) {
  // A NULL completion is allowed and means the peer's reply is not looked at.
  const bool sent = CvlScipDialogSendCommand(Head(s), body, completion, data) != nullptr;
  // Send uses up the body whether or not it was sent; callers must not destruct it afterwards.
  CvlScipCommandBodyDestruct(body);
  return sent;
}

// What a message needs, copied so that it can be built without the lock. The destructor frees the
// capabilities on every way out of a sender.
struct Outgoing {
  std::string display, endpoint, uri;
  Pairs ids;
  CvlSessionCapabilities* caps = nullptr;
  ~Outgoing() { CvlScipCapabilitiesDelete(caps); }
};

void Snapshot(Session* s, Outgoing* o) {
  Lock hold(s->lock);
  o->display = s->localDisplay;
  o->endpoint = s->localEndpoint;
  o->uri = s->remoteUri;
  o->ids = s->localIds;
  // Stays NULL when memory runs out; the senders test it before building anything.
  o->caps = CvlScipCapabilitiesCreate(0, false, s->allocator);
  if (o->caps) CvlScipCapabilitiesCopy(o->caps, s->localCaps);
}

void CvlScipSessionOnAnswerAck(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*,
                               bool noResponse, void*) {
  Session* s = OfHead(head);
  // The state was moved when the answer was sent, so a good ack needs no action.
  if (reply && reply->result == CVLSCIP_OK) return;
  {
    Lock hold(s->lock);
    // A refused answer to the peer's re-initiate leaves the session as it was.
    if (reply && s->inUpdate) return;
  }
  // Reached by a refused answer to the first initiate, and by a missing reply even during a
  // re-initiate.
  TerminateOn(s, "on answer nack", ReasonOf(reply, noResponse), true);
}

// The session counts as active from the moment the accept was sent, so a refusal or a missing
// reply has to end it here.
void CvlScipSessionOnAcceptAck(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*,
                               bool noResponse, void*) {
  Session* s = OfHead(head);
  if (reply && reply->result == CVLSCIP_OK) {
    SLOG(CVL_LOG_INFO, "Received an accept-ack from %s", Uri(s).c_str());
    return;
  }
  if (reply) SLOG(CVL_LOG_INFO, "Received an accept-nack from %s", Uri(s).c_str());
  TerminateOn(s, "on accept nack", ReasonOf(reply, noResponse), true);
}

// A failed re-initiate is dropped and the session goes on as before; unlike the other acks, it
// neither ends the session nor calls the listener.
void CvlScipSessionOnReinitiateAck(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool,
                                   void*) {
  Session* s = OfHead(head);
  if (reply && reply->result == CVLSCIP_OK) return;  // the peer's answer follows
  bool cleared = false;
  {
    Lock hold(s->lock);
    // Nothing is reset when the exchange has already finished by another way.
    if (s->outPending) {
      s->outPending = false;
      s->outSub = CVLSCIPUPDATE_IDLE;
      cleared = true;
    }
  }
  if (cleared)
    SLOG(CVL_LOG_INFO, reply ? "Received an re-initiate-ack from %s" : "No response received for re-initiate from %s",
         Uri(s).c_str());
}

// Declared early because the two call each other's side: an update's ack may send postponed
// capabilities, and sending capabilities may send an update.
bool CvlScipSessionSendCapabilities_(Session* s);

void CvlScipSessionOnUpdateAck(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool, void*) {
  Session* s = OfHead(head);
  if (reply) SLOG(CVL_LOG_INFO, "Received an update-ack from %s", Uri(s).c_str());
  bool wasPending, postponed;
  {
    Lock hold(s->lock);
    // Two updates can be out when capabilities are set twice during setup. The first ack clears
    // the flag, so the second finds it false and reports nothing.
    wasPending = s->outPending;
    s->outPending = false;
    // Capabilities set while this update was out (the session having become
    // active meanwhile) wait for it; no accept will follow to send them. A
    // crossing re-initiate of the peer's sends them once accepted instead.
    postponed = wasPending && s->postponed && !s->inUpdate;
    if (postponed) s->postponed = false;
  }
  if (reply && wasPending) {
    SLOG(CVL_LOG_INFO, "Calling RemoteUpdated with offer set to FALSE for %s in OnUpdateAck", Uri(s).c_str());
    ReportRemoteUpdated(s, false);
  }
  if (postponed) {
    SLOG(CVL_LOG_DEBUG, "Doing the post-poned re-initiate to %s", Uri(s).c_str());
    // Called with the lock released, as it takes the lock to choose what to send.
    CvlScipSessionSendCapabilities_(s);
  }
}

bool CvlScipSessionSendAnswer(Session* s) {
  Outgoing o;
  Snapshot(s, &o);
  if (!o.caps) return false;
  CvlScipSessionAnswer answer;
  CvlScelCapabilities scel;
  CvlVector_CvlProtocolIdentity ids;
  CvlScipCommandBody body;
  // Each step of the build runs only if the ones before it worked, while the destructs below run
  // for whatever was constructed.
  bool built = CvlScipSessionAnswerConstructCStr(&answer, o.display.c_str(), s->allocator) != nullptr;
  const bool translated = built && CvlScipCapabilitiesToScel(o.caps, &scel, s->allocator);
  // Not tied to built, unlike the line above: ids is constructed in any case and is destructed in
  // any case.
  const bool listed = IdentitiesOf(o.ids, &ids, s->allocator);
  // The focus flag is put in only when it is set, as ProcessAnswer reads an absent flag as false.
  // The body is constructed last, so when built is false there is no body to release.
  built = built && translated && listed && CvlScipSessionAnswerSetCapabilities(&answer, &scel) &&
          (!CvlScipCapabilitiesFocus(o.caps) || CvlScipSessionAnswerSetFocusFlag(&answer, true)) &&
          CvlScipSessionAnswerSetIdentity(&answer, &ids) &&
          CvlScipCommandBodyConstructSessionAnswer(&body, &answer, s->allocator);
  // The translation is destructed only if it succeeded.
  if (translated) CvlScelCapabilitiesDestruct(&scel);
  CvlVector_CvlProtocolIdentityDestruct(&ids);
  CvlScipSessionAnswerDestruct(&answer);
  if (!built || !Send(s, &body, CvlScipSessionOnAnswerAck, nullptr)) return false;
  SLOG(CVL_LOG_INFO, "Sent an answer to %s", o.uri.c_str());
  return true;
}

// Unlike the other senders it ends the session itself when it fails: its callers have already made
// the session active, and without the accept the peer would not follow.
bool CvlScipSessionSendAccept(Session* s) {
  std::string endpoint, uri;
  {
    Lock hold(s->lock);
    endpoint = s->localEndpoint;
    uri = s->remoteUri;
  }
  CvlScipSessionAccept accept;
  CvlScipCommandBody body;
  CvlScipSessionAcceptConstruct(&accept, s->allocator);
  // An empty endpoint is left out; the receiver then keeps the one it has.
  bool built = (endpoint.empty() || CvlScipSessionAcceptSetEndpointIdCStr(&accept, endpoint.c_str())) &&
               CvlScipCommandBodyConstructSessionAccept(&body, &accept, s->allocator);
  CvlScipSessionAcceptDestruct(&accept);
  if (built && Send(s, &body, CvlScipSessionOnAcceptAck, nullptr)) {
    SLOG(CVL_LOG_INFO, "Sent an accept to %s", uri.c_str());
    return true;
  }
  TerminateOn(s, "as SendAccept failed", CVLSIGNALING_CONNECTION_FAILURE, true);
  return false;
}

// The re-initiate of an active session. It carries display text, capabilities and focus, but not
// the address, endpoint, identities or conference list of the first initiate, which
// CvlScipSessionInitiate_ builds.
bool CvlScipSessionSendInitiate(Session* s) {
  Outgoing o;
  Snapshot(s, &o);
  if (!o.caps) return false;
  CvlScipSessionInitiate initiate;
  CvlScelCapabilities scel;
  CvlScipCommandBody body;
  bool built = CvlScipSessionInitiateConstructCStr(&initiate, o.display.c_str(), s->allocator) != nullptr;
  const bool translated = built && CvlScipCapabilitiesToScel(o.caps, &scel, s->allocator);
  built = built && translated && CvlScipSessionInitiateSetCapabilities(&initiate, &scel) &&
          (!CvlScipCapabilitiesFocus(o.caps) || CvlScipSessionInitiateSetFocusFlag(&initiate, true)) &&
          CvlScipCommandBodyConstructSessionInitiate(&body, &initiate, s->allocator);
  if (translated) CvlScelCapabilitiesDestruct(&scel);
  CvlScipSessionInitiateDestruct(&initiate);
  // On false the caller resets outPending and outSub, which were set before this ran.
  if (!built || !Send(s, &body, CvlScipSessionOnReinitiateAck, nullptr)) return false;
  SLOG(CVL_LOG_INFO, "Sent an initiate to %s", o.uri.c_str());
  return true;
}

// Changes capabilities before the session is active. It carries no focus flag, so the receiving
// side keeps the focus it knew.
bool CvlScipSessionSendUpdate(Session* s) {
  Outgoing o;
  Snapshot(s, &o);
  if (!o.caps) return false;
  CvlScipSessionUpdate update;
  CvlScelCapabilities scel;
  CvlScipCommandBody body;
  CvlScipSessionUpdateConstruct(&update, s->allocator);
  const bool translated = CvlScipCapabilitiesToScel(o.caps, &scel, s->allocator);
  const bool built = translated && CvlScipSessionUpdateSetCapabilities(&update, &scel) &&
                     CvlScipCommandBodyConstructSessionUpdate(&body, &update, s->allocator);
  if (translated) CvlScelCapabilitiesDestruct(&scel);
  CvlScipSessionUpdateDestruct(&update);
  if (!built || !Send(s, &body, CvlScipSessionOnUpdateAck, nullptr)) return false;
  SLOG(CVL_LOG_INFO, "Sent an update to %s", o.uri.c_str());
  return true;
}

// Reacts to new local capabilities by state; false where nothing can go.
bool CvlScipSessionSendCapabilities_(Session* s) {
  // The choice is made under the lock and carried out after it, since the senders lock again in
  // Snapshot.
  bool reinitiate = false, answer = false, update = false, accept = false;
  {
    Lock hold(s->lock);
    // Points into remoteUri and is valid only while the lock is held.
    const char* uri = s->remoteUri.c_str();
    switch (s->state) {
      case CVLSCIPSESSION_WAIT_REMOTE_ACCEPT:
      case CVLSCIPSESSION_WAIT_LOCAL_ACCEPT:
        SLOG(CVL_LOG_DEBUG, "SetLocalCapabilities called while session was being setup;Sending an update to %s", uri);
        // Idle marks this as an update: an accept arriving while it is out is then taken for the
        // first initiate, not for a re-initiate.
        s->outSub = CVLSCIPUPDATE_IDLE;
        s->outPending = true;
        update = true;
        break;
      case CVLSCIPSESSION_AUTHORIZING:
      case CVLSCIPSESSION_WAIT_LOCAL_ANSWER:
        // Authorizing means the handler set its capabilities from inside Initiated. Moving on here
        // keeps ProcessNewInitiate from putting the session back to waiting for them.
        s->state = CVLSCIPSESSION_WAIT_LOCAL_ACCEPT;
        answer = true;
        break;
      case CVLSCIPSESSION_DELAY_ACCEPT:
        // The application accepted before it gave capabilities, so both messages go out now, the
        // answer first.
        s->state = CVLSCIPSESSION_ACTIVE;
        answer = accept = true;
        break;
      case CVLSCIPSESSION_ACTIVE:
        // The peer's re-initiate comes before one of our own: these capabilities are its answer,
        // and the exchange ends with AcceptUpdate.
        if (s->inUpdate && s->inSub == CVLSCIPUPDATE_WAIT_LOCAL_ANSWER) {
          SLOG(CVL_LOG_DEBUG, "Incoming re-initiate pending; Sending an answer to %s", uri);
          s->inSub = CVLSCIPUPDATE_WAIT_LOCAL_ACCEPT;
          answer = true;
        } else if (s->outPending) {
          SLOG(CVL_LOG_DEBUG, "SetLocalCapabilities called while outgoing update pending;Postponing re-initiate towards %s",
               uri);
          // Sent when the exchange in progress ends, by the update's ack, the peer's accept or
          // AcceptUpdate.
          s->postponed = true;
        } else {
          SLOG(CVL_LOG_DEBUG,
               "SetLocalCapabilities called while no outgoing update pending;Starting a new re-initiate to %s", uri);
          // Both are set before sending, so that an answer arriving at once on another thread
          // finds the re-initiate under way.
          s->outSub = CVLSCIPUPDATE_INITIATING;
          s->outPending = true;
          reinitiate = true;
        }
        break;
      default:
        SLOG(CVL_LOG_DEBUG, "SetLocalCapabilities called in an invalid state (%s);No action to %s",
             kStateNames[s->state], uri);
        // SetLocalCapabilities has stored the capabilities before this point, so those given to an
        // idle session still go out with its first initiate although the call returns false.
        return false;
    }
  }
  bool ok = true;
  // The order matters for a delayed accept: the answer has to precede the accept, and a failed
  // answer holds the accept back.
  if (reinitiate) ok = CvlScipSessionSendInitiate(s);
  if (ok && answer) ok = CvlScipSessionSendAnswer(s);
  if (ok && update) ok = CvlScipSessionSendUpdate(s);
  if (ok && accept) ok = CvlScipSessionSendAccept(s);
  if (!ok) {
    Lock hold(s->lock);
    // Undone so that later capabilities start a new exchange instead of being postponed behind one
    // that never left.
    if (s->outSub == CVLSCIPUPDATE_INITIATING) s->outSub = CVLSCIPUPDATE_IDLE;
    s->outPending = false;
  }
  // Tells that the state allowed sending, not that the message went out.
  return true;
}

// ---------------------------------------------------------------------------
// Commands from the peer.

// A session the peer opened that no one took leaves the table at once.
void Abandon(Session* s) {
  {
    Lock hold(s->lock);
    s->state = CVLSCIPSESSION_TERMINATED;
    // With no listener left, nobody hears of the end of a session nobody took.
    s->listener = nullptr;
  }
  Leave(s);
}

void ProcessNewInitiate(Session* s, const char* from, const CvlScipSessionInitiate* initiate, CvlScipReply* reply) {
  SLOG(CVL_LOG_INFO, "Received a new initiate for session %s from %s", Tag(s).c_str(), from);
  const bool* focusFlag = CvlScipSessionInitiateGetFocusFlag(initiate);
  const bool focus = focusFlag && *focusFlag;
  const char* to = CvlScipSessionInitiateGetToCStr(initiate);
  {
    Lock hold(s->lock);
    // Fills remoteCaps in place, before any other field is set.
    if (!CvlScipCapabilitiesFromScel(CvlScipSessionInitiateGetCapabilities(initiate), focus, s->remoteCaps)) {
      SLOG(CVL_LOG_ERROR, "Received invalid capabilities in initiate from %s", from);
      CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
      s->state = CVLSCIPSESSION_TERMINATED;
    } else {
      s->remoteDisplay = CvlScipSessionInitiateGetDisplayTextCStr(initiate);
      s->remoteUri = from;
      // An absent address leaves toUri empty, and the handler lookup below gets NULL.
      if (to) s->toUri = to;
      s->remoteIds = PairsOf(CvlScipSessionInitiateGetIdentity(initiate));
      const char* endpoint = CvlScipSessionInitiateGetEndpointIdCStr(initiate);
      // A peer that names no endpoint is known by its sender address.
      s->remoteEndpoint = endpoint ? endpoint : from;
      s->state = CVLSCIPSESSION_AUTHORIZING;
    }
  }
  // The reply's result carries the failure out of the locked block; Leave must not run under the
  // lock.
  if (*CvlScipReplyGetResult(reply) != CVLSCIP_OK) return Leave(s);
  // The address the peer asked for selects the handler, and a session without one is abandoned
  // with a client error.
  CvlSignalingSessionListener* handler = CvlScipSignalingStackFindSessionHandler(s->stack, to);
  if (!handler || !handler->ops || !handler->ops->Initiated) {
    CvlScipReplySetResult(reply, CVLSCIP_MISC_CLIENT_ERROR);
    return Abandon(s);
  }
  {
    Lock hold(s->lock);
    // Set before Initiated, so that events the handler causes from inside it already reach it.
    s->listener = handler;
  }
  // Outside the stack's handler lock: the handler may change the registrations.
  const int32_t verdict =
      handler->ops->Initiated(handler, &s->face.iface, focus, CvlScipSessionInitiateGetConferenceList(initiate));
  if (verdict != CVLSIGNALING_TAKEN) {
    CvlScipReplySetResult(reply, RefusalCode(verdict));
    SLOG(CVL_LOG_DEBUG, "Initiated callback returned failure for %s, terminating session", from);
    bool remove;
    {
      Lock hold(s->lock);
      // A handler may have stopped or terminated the session before refusing it. The state has
      // then moved on and that path removes it, so it is not abandoned a second time.
      remove = s->state == CVLSCIPSESSION_AUTHORIZING || s->state == CVLSCIPSESSION_DELAY_ACCEPT;
    }
    if (remove) Abandon(s);
    return;
  }
  {
    Lock hold(s->lock);
    // An accept given inside Initiated waits for the capabilities: an
    // accept before the answer would be refused by the peer.
    if (s->state == CVLSCIPSESSION_AUTHORIZING) s->state = CVLSCIPSESSION_WAIT_LOCAL_ANSWER;
  }
  // Not when the handler stopped the session from inside Initiated.
  StartRefresher(s);
}

// The caller has checked that the list is there and not empty. Remote capabilities are not touched
// by a show command.
void ProcessShow(Session* s, const CvlScelCapabilities* caps) {
  SLOG(CVL_LOG_DEBUG, "Received a show command from %s", Uri(s).c_str());
  const CvlVector_CvlScelReceiveSource* sources = CvlScelCapabilitiesGetReceiveSources(caps);
  for (const CvlScelReceiveSource* r = sources->begin; r != sources->end; ++r) {
    const bool* enabled = CvlScelReceiveSourceGetEnabled(r);
    // The enabled flag has three meanings here: true asks for nothing, false hides the source,
    // absent shows it. CvlScipSessionShowHideSource writes the same form.
    if (enabled && *enabled) continue;
    const uint32_t id = r->sourceId;
    if (enabled) {
      Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
        if (l->ops->HideSource) l->ops->HideSource(l, iface, id);
      });
      continue;
    }
    CvlProtocolShowParameters empty;
    CvlProtocolShowParametersConstruct(&empty, s->allocator);
    const CvlProtocolShowParameters* given = CvlScelReceiveSourceGetParams(r);
    // Without given parameters the listener gets an empty set, so it is not handed NULL.
    const CvlProtocolShowParameters* params = given ? given : &empty;
    Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
      if (l->ops->ShowSource) l->ops->ShowSource(l, iface, id, params);
    });
    CvlProtocolShowParametersDestruct(&empty);
  }
}

// One command serves four purposes, told apart by state and content: with capabilities it opens an
// idle session; in an active one it shows or hides sources if it lists any, and otherwise is a
// re-initiate; without capabilities it is a refresh.
void CvlScipSessionProcessInitiate(Session* s, const char* from, const CvlScipSessionInitiate* initiate,
                                   CvlScipReply* reply) {
  const CvlScelCapabilities* caps = CvlScipSessionInitiateGetCapabilities(initiate);
  uint32_t state;
  std::string uri;
  {
    Lock hold(s->lock);
    // State and address are read together; the re-initiate branch locks again before it changes
    // anything.
    state = s->state;
    uri = s->remoteUri;
  }
  if (state == CVLSCIPSESSION_IDLE && caps) return ProcessNewInitiate(s, from, initiate, reply);
  if (state == CVLSCIPSESSION_ACTIVE && caps) {
    const CvlVector_CvlScelReceiveSource* sources = CvlScelCapabilitiesGetReceiveSources(caps);
    // A non-empty source list makes it a show command, handled without starting an exchange.
    if (sources && sources->begin != sources->end) return ProcessShow(s, caps);
    {
      Lock hold(s->lock);
      // Checked before the capabilities are taken: a refused re-initiate changes nothing.
      if (s->inUpdate || s->inSub != CVLSCIPUPDATE_IDLE) {
        SLOG(CVL_LOG_ERROR, "Received an re-initiate in an invalid in update state (%s) from %s",
             kUpdateNames[s->inSub], uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_UPDATE_IN_PROGRESS);
        return;
      }
      const bool* focusFlag = CvlScipSessionInitiateGetFocusFlag(initiate);
      if (!CvlScipCapabilitiesFromScel(caps, focusFlag && *focusFlag, s->remoteCaps)) {
        SLOG(CVL_LOG_ERROR, "Received invalid capabilities in update state (%s) from %s", kUpdateNames[s->inSub],
             uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
        return;
      }
      // The exchange now waits for the application: SetLocalCapabilities answers it and
      // AcceptUpdate closes it. Until then a further re-initiate is refused as an update in
      // progress.
      s->inSub = CVLSCIPUPDATE_WAIT_LOCAL_ANSWER;
      s->inUpdate = true;
    }
    SLOG(CVL_LOG_DEBUG, "Received a re-initiate from %s", uri.c_str());
    SLOG(CVL_LOG_INFO, "Calling RemoteUpdated with offer set to TRUE for %s", uri.c_str());
    return ReportRemoteUpdated(s, true);
  }
  // The range test relies on the enum's order from INITIATING up to ACTIVE. The reply stays OK,
  // and ProcessCommand has already recorded the activity.
  if (!caps && state >= CVLSCIPSESSION_INITIATING && state <= CVLSCIPSESSION_ACTIVE &&
      state != CVLSCIPSESSION_IDLE) {
    SLOG(CVL_LOG_INFO, "Received a refresh initiate from %s", uri.c_str());
    return;
  }
  if (state == CVLSCIPSESSION_TERMINATING) {
    SLOG(CVL_LOG_INFO, "Received an initiate from %s while shutting down", uri.c_str());
    // ReasonOf on a peer that runs this code turns the code into "remote terminated".
    CvlScipReplySetResult(reply, CVLSCIP_SHUTTING_DOWN);
    return;
  }
  SLOG(CVL_LOG_INFO, "Received an initiate from %s in invalid state (%s)", (uri.empty() ? from : uri.c_str()),
       kStateNames[state]);
  // Also reached by capabilities sent during setup, for example while waiting for the remote
  // accept; the session itself goes on unchanged.
  CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
  // A first command that opens nothing leaves no session behind.
  if (state == CVLSCIPSESSION_IDLE) Abandon(s);
}

// Takes the capabilities of an answer (or an update) as the remote ones.
bool TakeRemote(Session* s, const CvlScelCapabilities* caps, bool focus, const CvlScipSessionAnswer* answer) {
  // Writes session fields without locking, so the caller has to hold the lock.
  const bool translated = CvlScipCapabilitiesFromScel(caps, focus, s->remoteCaps);
  if (!translated && answer)
    SLOG(CVL_LOG_ERROR, "SessionCapabilities failed to construct: %s from %s", Tag(s).c_str(), s->remoteUri.c_str());
  if (translated) {
    // An update passes NULL here: it has no display text or identities, and the stored ones stay.
    if (answer) {
      s->remoteDisplay = CvlScipSessionAnswerGetDisplayTextCStr(answer);
      s->remoteIds = PairsOf(CvlScipSessionAnswerGetIdentity(answer));
    }
  }
  return translated;
}

// An answer may belong to a re-initiate, to an initiate whose session is being terminated, or to a
// first initiate. They are tested in that order, and after the lock is released the listener hears
// of new capabilities.
void CvlScipSessionProcessAnswer(Session* s, const CvlScipSessionAnswer* answer, CvlScipReply* reply) {
  const bool* focusFlag = CvlScipSessionAnswerGetFocusFlag(answer);
  const bool focus = focusFlag && *focusFlag;
  const CvlScelCapabilities* caps = CvlScipSessionAnswerGetCapabilities(answer);
  std::string uri;
  bool deferred = false;
  {
    Lock hold(s->lock);
    uri = s->remoteUri;
    if (s->outPending) {
      // A second answer, or an answer while only an update is out, does not fit and is refused
      // without changing anything.
      if (s->outSub != CVLSCIPUPDATE_INITIATING) {
        SLOG(CVL_LOG_ERROR, "Received answer for the re-initiate in an invalid out update state (%s) from %s",
             kUpdateNames[s->outSub], uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
        return;
      }
      if (!TakeRemote(s, caps, focus, answer)) {
        SLOG(CVL_LOG_ERROR, "Received invalid capabilities in answer from %s", uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
        return;
      }
      // outPending stays set: the exchange is over only when the peer accepts or rejects.
      s->outSub = CVLSCIPUPDATE_WAIT_REMOTE_ACCEPT;
      SLOG(CVL_LOG_INFO, "Received answer for the re-initiate from %s", uri.c_str());
    } else if (s->deferred && s->state == CVLSCIPSESSION_TERMINATING) {
      // Cleared under the lock, so that the initiate's ack, arriving on another thread, does not
      // finish the session as well.
      s->deferred = false;
      deferred = true;
    } else if (s->state != CVLSCIPSESSION_INITIATING) {
      SLOG(CVL_LOG_ERROR, "Received answer for the initiate in an invalid state (%s) from %s",
           kStateNames[s->state], uri.c_str());
      CvlScipReplySetResult(reply, CVLSCIP_BUSY);
      return;
    } else if (!TakeRemote(s, caps, focus, answer)) {
      SLOG(CVL_LOG_ERROR, "Received invalid capabilities in answer from %s", uri.c_str());
      CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
      return;
    } else {
      // The session is not active yet; it waits for the peer's accept.
      s->state = CVLSCIPSESSION_WAIT_REMOTE_ACCEPT;
      SLOG(CVL_LOG_INFO, "Received answer for the initiate from %s", uri.c_str());
    }
  }
  if (deferred) {
    // This refusal tells the peer of the end: its answer ack handler ends the session on any
    // failing result outside an update.
    CvlScipReplySetResult(reply, CVLSCIP_SHUTTING_DOWN);
    ReportTerminateCompleted(s);
    SLOG(CVL_LOG_INFO, "Processing a deferred Terminate upon receiving an answer from %s", uri.c_str());
    SLOG(CVL_LOG_DEBUG, "Processing a deferred terminate for session %s towards %s on answer", Tag(s).c_str(),
         uri.c_str());
    // Report is false because TerminateCompleted was called just above; true would send it twice,
    // the state still being TERMINATING.
    CvlScipSessionDoTerminate(s, CVLSIGNALING_CONNECTION_FAILURE, false);
    return;
  }
  SLOG(CVL_LOG_INFO, "Calling RemoteUpdated with offer set to FALSE for %s", uri.c_str());
  ReportRemoteUpdated(s, false);
}

void CvlScipSessionProcessAccept(Session* s, const CvlScipSessionAccept* accept, CvlScipReply* reply) {
  bool forUpdate = false, postponed = false;
  std::string uri;
  {
    Lock hold(s->lock);
    uri = s->remoteUri;
    // The test of outSub matters: with an update out it is idle, and the accept then belongs to
    // the first initiate and is handled below.
    if (s->outPending && s->outSub != CVLSCIPUPDATE_IDLE) {
      if (s->outSub != CVLSCIPUPDATE_WAIT_REMOTE_ACCEPT) {
        SLOG(CVL_LOG_ERROR, "Received accept for the re-initiate in an invalid out update state (%s) from %s",
             kUpdateNames[s->outSub], uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
        return;
      }
      s->outSub = CVLSCIPUPDATE_IDLE;
      s->outPending = false;
      // Taken and cleared in one step under the lock, so that one path sends the postponed
      // capabilities.
      postponed = s->postponed;
      s->postponed = false;
      forUpdate = true;
      SLOG(CVL_LOG_INFO, "Received accept for the re-initiate from %s", uri.c_str());
    } else if (s->state != CVLSCIPSESSION_WAIT_REMOTE_ACCEPT) {
      SLOG(CVL_LOG_ERROR, "Received accept for the initiate in an invalid state (%s) from %s",
           kStateNames[s->state], uri.c_str());
      CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
      return;
    } else {
      s->state = CVLSCIPSESSION_ACTIVE;
      SLOG(CVL_LOG_INFO, "Received accept for the initiate from %s", uri.c_str());
      // Without an endpoint in the accept the stored one stays, and GetRemoteEndpointId falls back
      // to the address if that is empty.
      if (const char* endpoint = CvlScipSessionAcceptGetEndpointIdCStr(accept)) s->remoteEndpoint = endpoint;
    }
  }
  if (!forUpdate) {
    return Report(s, [](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
      if (l->ops->Accepted) l->ops->Accepted(l, iface);
    });
  }
  // The listener hears the result of the finished exchange before the next one starts.
  ReportUpdateAccepted(s, true);
  if (postponed) {
    SLOG(CVL_LOG_DEBUG, "Doing the post-poned re-initiate to %s", uri.c_str());
    CvlScipSessionSendCapabilities_(s);
  }
}

void CvlScipSessionProcessReject(Session* s, CvlScipReply* reply) {
  std::string uri;
  bool forUpdate = false;
  {
    Lock hold(s->lock);
    uri = s->remoteUri;
    if (s->outPending) {
      if (s->outSub != CVLSCIPUPDATE_WAIT_REMOTE_ACCEPT) {
        SLOG(CVL_LOG_ERROR, "Received reject for the re-initiate in an invalid out update state (%s) from %s",
             kUpdateNames[s->outSub], uri.c_str());
        CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
        return;
      }
      // A rejected re-initiate closes the exchange and leaves the session active.
      s->outSub = CVLSCIPUPDATE_IDLE;
      s->outPending = false;
      forUpdate = true;
      SLOG(CVL_LOG_INFO, "Received reject for the re-initiate from %s", uri.c_str());
    } else if (s->state != CVLSCIPSESSION_WAIT_REMOTE_ACCEPT) {
      SLOG(CVL_LOG_ERROR, "Received reject for the initiate in an invalid state (%s) from %s",
           kStateNames[s->state], uri.c_str());
      CvlScipReplySetResult(reply, CVLSCIP_INVALID_STATE);
      return;
    }
  }
  if (forUpdate) return ReportUpdateAccepted(s, false);
  SLOG(CVL_LOG_INFO, "Received reject for the initiate from %s, Terminating the session", uri.c_str());
  // A rejected first initiate leaves nothing to go on with, so the session ends.
  TerminateOn(s, "on session reject", CVLSIGNALING_REMOTE_REJECTED, true);
}

void CvlScipSessionProcessTerminate(Session* s, CvlScipReply* reply) {
  uint32_t state;
  {
    Lock hold(s->lock);
    state = s->state;
  }
  if (state == CVLSCIPSESSION_TERMINATED) {
    CvlScipReplySetResult(reply, CVLSCIP_UNKNOWN_DIALOG);
    return;
  }
  // Both sides are terminating at once. The peer gets OK, and this side finishes when its own
  // terminate is answered.
  if (state == CVLSCIPSESSION_TERMINATING) return;
  SLOG(CVL_LOG_INFO, "Received terminate for session %s from %s, Terminating the session", Tag(s).c_str(),
       Uri(s).c_str());
  // The state may have changed since it was read; this call checks it again under the lock.
  CvlScipSessionDoTerminate(s, CVLSIGNALING_REMOTE_TERMINATED, true);
}

void CvlScipSessionProcessUpdate(Session* s, const CvlScipSessionUpdate* update, CvlScipReply* reply) {
  std::string uri;
  {
    Lock hold(s->lock);
    uri = s->remoteUri;
    // Updates belong to setup. In an active session the peer has to use a re-initiate instead.
    if (s->state != CVLSCIPSESSION_WAIT_REMOTE_ACCEPT && s->state != CVLSCIPSESSION_AUTHORIZING &&
        s->state != CVLSCIPSESSION_WAIT_LOCAL_ACCEPT) {
      SLOG(CVL_LOG_ERROR, "Received update in an invalid state (%s) from %s", kStateNames[s->state], uri.c_str());
      CvlScipReplySetResult(reply, CVLSCIP_DIALOG_TERMINATING);
      return;
    }
    // The focus comes from the stored capabilities, as an update carries none.
    if (!TakeRemote(s, CvlScipSessionUpdateGetCapabilities(update), CvlScipCapabilitiesFocus(s->remoteCaps), nullptr)) {
      CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
      return;
    }
  }
  SLOG(CVL_LOG_INFO, "Calling RemoteUpdated with offer set to FALSE for %s", uri.c_str());
  ReportRemoteUpdated(s, false);
}

void ProcessGeneric(Session* s, const CvlScipGenericCommand* command) {
  const char* protocol = CvlStringCStr(&command->protocol);
  const char* content = CvlStringCStr(&command->content);
  const size_t length = CvlStringLength(&command->content);
  // This protocol is tunnelled through the session and goes to the stack's CMCP part; the listener
  // sees the others.
  if (CvlStringCompareCStr(&command->protocol, "CMCP") == 0) {
    CvlCmcpSignalingStackProcessTunnelPacket(&s->stack->cmcp, &s->face.iface, content, length);
    return;
  }
  Report(s, [&](CvlSignalingSessionListener* l, CvlSignalingSession* iface) {
    if (l->ops->GenericCommandReceived) l->ops->GenericCommandReceived(l, iface, protocol, content, length);
  });
}

void ProcessCommand(CvlScipDialog* head, const char* from, const CvlScipCommand* command, CvlScipReply* reply) {
  Session* s = OfHead(head);
  // Done before the command is looked at, so a refused one also counts as a sign of life.
  CvlScipDialogRefresherRecordActivity(head->refresher);
  const CvlScipCommandBody* body = CvlScipCommandGetBody(command);
  switch (CvlScipCommandBodyGetType(body)) {
    case CVLSCIPCOMMANDBODY_sessionInitiate:
      return CvlScipSessionProcessInitiate(s, from, CvlScipCommandBodyGetSessionInitiate(body), reply);
    case CVLSCIPCOMMANDBODY_sessionAnswer:
      return CvlScipSessionProcessAnswer(s, CvlScipCommandBodyGetSessionAnswer(body), reply);
    case CVLSCIPCOMMANDBODY_sessionAccept:
      return CvlScipSessionProcessAccept(s, CvlScipCommandBodyGetSessionAccept(body), reply);
    case CVLSCIPCOMMANDBODY_sessionReject:
      return CvlScipSessionProcessReject(s, reply);
    case CVLSCIPCOMMANDBODY_sessionTerminate:
      return CvlScipSessionProcessTerminate(s, reply);
    case CVLSCIPCOMMANDBODY_sessionUpdate:
      return CvlScipSessionProcessUpdate(s, CvlScipCommandBodyGetSessionUpdate(body), reply);
    case CVLSCIPCOMMANDBODY_genericCommand:
      return ProcessGeneric(s, CvlScipCommandBodyGetGenericCommand(body));
    default:
      CvlScipReplySetResult(reply, CVLSCIP_MISC_CLIENT_ERROR);
  }
}

// CMCP through this session waits for answers the lost connection carried.
void ConnectionLost(CvlScipDialog* head, bool lost) {
  Session* s = OfHead(head);
  CvlCmcpSignalingStackOnTunnelLost(&s->stack->cmcp, &s->face.iface, lost);
}

const CvlScipDialogOps kSessionOps = {ProcessCommand, ConnectionLost};

// ---------------------------------------------------------------------------
// The application's operations.

void CvlScipSessionOnInitiateAck(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*,
                                 bool noResponse, void*) {
  Session* s = OfHead(head);
  bool deferred = false;
  {
    Lock hold(s->lock);
    // The session's end has been handled elsewhere, so a late ack must not report it again.
    if (s->state == CVLSCIPSESSION_TERMINATED) return;  // ended while the initiate was out
    if (s->deferred && s->state == CVLSCIPSESSION_TERMINATING) {
      // Whichever of this ack and the peer's answer comes first takes the flag and finishes the
      // session.
      s->deferred = false;
      deferred = true;
    }
  }
  const std::string uri = Uri(s);
  if (deferred) {
    SLOG(CVL_LOG_INFO, "Processing a deferred Terminate upon receiving initiate-ack for session %s from %s",
         Tag(s).c_str(), uri.c_str());
    SLOG(CVL_LOG_DEBUG, "Terminating session %s towards %s on initiate nack", Tag(s).c_str(), uri.c_str());
    ReportTerminateCompleted(s);
    CvlScipSessionDoTerminate(s, CVLSIGNALING_CONNECTION_FAILURE, false);
    return;
  }
  if (reply && reply->result == CVLSCIP_OK) {
    const uint32_t* remote = CvlProtocolDialogIdGetRemote(CvlScipReplyGetDialogId(reply));
    // An OK without a remote number, or with 0, is useless: the dialog could not be addressed
    // later, so it ends as a protocol violation.
    if (remote && *remote && CvlScipDialogLearnRemoteId(head, *remote)) {
      // Refreshing starts only now that the peer's number is known.
      StartRefresher(s);
      SLOG(CVL_LOG_INFO, "Received an initiate-ack for session %s from %s", Tag(s).c_str(), uri.c_str());
      return;
    }
    TerminateOn(s, "on initiate nack", CVLSIGNALING_PROTOCOL_VIOLATION, true);
    return;
  }
  if (reply) SLOG(CVL_LOG_INFO, "Received an initiate-nack for session %s from %s", Tag(s).c_str(), uri.c_str());
  TerminateOn(s, "on initiate nack", ReasonOf(reply, noResponse), true);
}

// Starts an outgoing session once. Any failure after the state check terminates it, so it can't be
// tried again on the same object.
bool CvlScipSessionInitiate_(CvlSignalingSession* iface, const CvlVector_CvlString* conferences) {
  Session* s = OfFace(iface);
  Outgoing o;
  {
    Lock hold(s->lock);
    if (s->state != CVLSCIPSESSION_IDLE) {
      SLOG(CVL_LOG_DEBUG, "Initiate() called in an invalid state (%s);No action for session %s towards %s",
           kStateNames[s->state], Tag(s).c_str(), s->remoteUri.c_str());
      return false;
    }
    // Set before sending, because the ack or answer may arrive on another thread before Send
    // returns.
    s->state = CVLSCIPSESSION_INITIATING;
    s->outgoing = true;
  }
  Snapshot(s, &o);
  if (!o.caps) {
    // Not reported to the listener: the caller learns of it from the false result.
    TerminateOn(s, "on SendInitiate failed", CVLSIGNALING_NO_RESPONSE, false);
    return false;
  }
  CvlScipSessionInitiate initiate;
  CvlScelCapabilities scel;
  CvlVector_CvlProtocolIdentity ids;
  CvlScipCommandBody body;
  bool built = CvlScipSessionInitiateConstructCStr(&initiate, o.display.c_str(), s->allocator) != nullptr;
  const bool translated = built && CvlScipCapabilitiesToScel(o.caps, &scel, s->allocator);
  const bool listed = IdentitiesOf(o.ids, &ids, s->allocator);
  // The first initiate also names the endpoint, the address, the identities and the wanted
  // conferences, and states the focus flag even when it is false.
  built = built && translated && listed && CvlScipSessionInitiateSetEndpointIdCStr(&initiate, o.endpoint.c_str()) &&
          CvlScipSessionInitiateSetToCStr(&initiate, o.uri.c_str()) &&
          CvlScipSessionInitiateSetCapabilities(&initiate, &scel) &&
          (!conferences || CvlScipSessionInitiateSetConferenceList(&initiate, conferences)) &&
          CvlScipSessionInitiateSetFocusFlag(&initiate, CvlScipCapabilitiesFocus(o.caps)) &&
          CvlScipSessionInitiateSetIdentity(&initiate, &ids) &&
          CvlScipCommandBodyConstructSessionInitiate(&body, &initiate, s->allocator);
  if (translated) CvlScelCapabilitiesDestruct(&scel);
  CvlVector_CvlProtocolIdentityDestruct(&ids);
  CvlScipSessionInitiateDestruct(&initiate);
  if (built && Send(s, &body, CvlScipSessionOnInitiateAck, nullptr)) {
    SLOG(CVL_LOG_INFO, "Sending a new initiate for session %s to %s", Tag(s).c_str(), o.uri.c_str());
    return true;
  }
  TerminateOn(s, "on SendInitiate failed", CVLSIGNALING_NO_RESPONSE, false);
  return false;
}

bool SetLocalCapabilities(CvlSignalingSession* iface, const CvlSessionCapabilities* caps) {
  Session* s = OfFace(iface);
  {
    Lock hold(s->lock);
    if (!CvlScipCapabilitiesCopy(s->localCaps, caps)) return false;
  }
  // The lock is released first, since this call takes it again. The new capabilities stay stored
  // whatever it returns.
  return CvlScipSessionSendCapabilities_(s);
}

bool SetDisplayText(CvlSignalingSession* iface, const char* text) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  // NULL clears the text. Nothing is sent now; the next message built from a Snapshot picks it up.
  s->localDisplay = text ? text : "";
  return true;
}

bool SetFromUri(CvlSignalingSession* iface, const CvlUri* uri) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  // The sender text lives in the dialog head, not among the session's own fields.
  CvlStringClear(&Head(s)->from);
  return CvlUriToText(uri, &Head(s)->from);
}

bool SetIdentities(CvlSignalingSession* iface, const CvlVector_CvlStringPair* pairs) {
  Session* s = OfFace(iface);
  Pairs copy;
  for (const CvlStringPair* p = pairs->begin; p != pairs->end; ++p)
    copy.emplace_back(CvlStringCStr(&p->name), CvlStringCStr(&p->value));
  Lock hold(s->lock);
  // The list is built before locking and swapped in, so a large one doesn't hold the lock; the old
  // one is freed after the lock is released.
  s->localIds.swap(copy);
  return true;
}

bool SetEndpointId(CvlSignalingSession* iface, const char* text) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  s->localEndpoint = text ? text : "";
  return true;
}

bool GetRemoteCapabilities(CvlSignalingSession* iface, CvlSessionCapabilities* out) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  // Nothing has arrived while idle, and a terminated session no longer answers; one that is
  // terminating still does.
  if (s->state == CVLSCIPSESSION_IDLE || s->state == CVLSCIPSESSION_TERMINATED) return false;
  return CvlScipCapabilitiesCopy(out, s->remoteCaps);
}

// One body for three text getters, the field being chosen by a member pointer. Only the idle state
// is refused, so the texts can still be read after the session has ended.
bool GetText(CvlSignalingSession* iface, std::string Session::*field, CvlString* out) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  if (s->state == CVLSCIPSESSION_IDLE) return false;
  return CvlStringAssignCStr(out, (s->*field).c_str()) != nullptr;
}

bool GetRemoteDisplayText(CvlSignalingSession* iface, CvlString* out) {
  return GetText(iface, &Session::remoteDisplay, out);
}
bool GetRemoteUri(CvlSignalingSession* iface, CvlString* out) { return GetText(iface, &Session::remoteUri, out); }
bool GetToUri(CvlSignalingSession* iface, CvlString* out) { return GetText(iface, &Session::toUri, out); }

bool GetRemoteIdentities(CvlSignalingSession* iface, CvlVector_CvlStringPair* out) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  if (s->state == CVLSCIPSESSION_IDLE) return false;
  // Earlier contents are dropped first. On a false result the list may hold the identities added
  // so far.
  CvlVector_CvlStringPairClear(out);
  for (const auto& p : s->remoteIds) {
    CvlStringPair pair;
    if (!CvlStringPairConstruct(&pair, p.first.c_str(), p.second.c_str(), s->allocator)) return false;
    const bool pushed = CvlVector_CvlStringPairPushBack(out, &pair);
    CvlStringPairDestruct(&pair);
    if (!pushed) return false;
  }
  return true;
}

bool GetRemoteEndpointId(CvlSignalingSession* iface, CvlString* out) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  if (s->state == CVLSCIPSESSION_IDLE) return false;
  // An outgoing session has no endpoint until the peer's accept names one; the address stands in
  // for it.
  const std::string& id = s->remoteEndpoint.empty() ? s->remoteUri : s->remoteEndpoint;
  return CvlStringAssignCStr(out, id.c_str()) != nullptr;
}

bool Accept(CvlSignalingSession* iface) {
  Session* s = OfFace(iface);
  {
    Lock hold(s->lock);
    if (s->state == CVLSCIPSESSION_AUTHORIZING) {
      s->state = CVLSCIPSESSION_DELAY_ACCEPT;  // the accept follows the capabilities
      return true;
    }
    // Accepting is valid only after the answer went out, that is, once local capabilities were
    // set.
    if (s->state != CVLSCIPSESSION_WAIT_LOCAL_ACCEPT) return false;
    s->state = CVLSCIPSESSION_ACTIVE;
  }
  // False here also means that the session was terminated and the listener told.
  return CvlScipSessionSendAccept(s);
}

// The reply isn't examined: a refusal or no response completes the termination just as an OK does.
void CvlScipSessionOnTerminateAck(CvlScipDialog* head, const CvlScipReply*, CvlTransaction*, bool, void*) {
  Session* s = OfHead(head);
  bool wasTerminating;
  {
    Lock hold(s->lock);
    wasTerminating = s->state == CVLSCIPSESSION_TERMINATING;
    s->state = CVLSCIPSESSION_TERMINATED;
  }
  // Another path, such as Stop, ended the session while the terminate was out and has already
  // removed it.
  if (!wasTerminating) return;
  ReportTerminateCompleted(s);
  Leave(s);
  SLOG(CVL_LOG_INFO, "Received an terminate-ack for session %s from %s", Tag(s).c_str(), Uri(s).c_str());
}

bool CvlScipSessionTerminate_(CvlSignalingSession* iface) {
  Session* s = OfFace(iface);
  std::string uri;
  {
    Lock hold(s->lock);
    uri = s->remoteUri;
    // The old state decides between deferring and sending, so it is kept before being overwritten.
    const uint32_t state = s->state;
    if (state == CVLSCIPSESSION_IDLE || state == CVLSCIPSESSION_TERMINATING || state == CVLSCIPSESSION_TERMINATED) {
      SLOG(CVL_LOG_DEBUG, "Terminate() called for session %s towards %s in invalid state (%s)", Tag(s).c_str(),
           uri.c_str(), kStateNames[state]);
      return false;
    }
    s->state = CVLSCIPSESSION_TERMINATING;
    if (state == CVLSCIPSESSION_INITIATING) {
      // The peer's number isn't known before the initiate's ack, so nothing is sent now. True
      // promises a later TerminateCompleted.
      s->deferred = true;
      SLOG(CVL_LOG_INFO, "Terminate() deferred for session %s towards %s", Tag(s).c_str(), uri.c_str());
      return true;
    }
  }
  CvlScipSessionTerminate terminate;
  CvlScipCommandBody body;
  CvlScipSessionTerminateConstruct(&terminate, s->allocator);
  const bool built = CvlScipCommandBodyConstructSessionTerminate(&body, &terminate, s->allocator);
  CvlScipSessionTerminateDestruct(&terminate);
  if (built && Send(s, &body, CvlScipSessionOnTerminateAck, nullptr)) {
    SLOG(CVL_LOG_INFO, "Sent an terminate for session %s to %s", Tag(s).c_str(), uri.c_str());
    return true;
  }
  SLOG(CVL_LOG_ERROR, "Failed to send terminate to %s in invalid state (%s)", uri.c_str(),
       kStateNames[CVLSCIPSESSION_TERMINATING]);
  // The session is over although this returns false; the listener isn't called, as the caller has
  // the result.
  CvlScipSessionDoTerminate(s, CVLSIGNALING_TERMINATE_COMPLETED, false);
  return false;
}

// Ends the session locally: unlike Terminate it sends the peer nothing and calls no listener.
// After it returns, no new report starts.
void CvlScipSessionStop(CvlSignalingSession* iface) {
  Session* s = OfFace(iface);
  // Waits for listener calls on other threads; one of this thread's own may be under way.
  CvlOperationGuardClose(&s->guard);
  bool wasTerminated;
  {
    Lock hold(s->lock);
    wasTerminated = s->state == CVLSCIPSESSION_TERMINATED;
    s->state = CVLSCIPSESSION_TERMINATED;
    // Cleared even if the session had ended before, so that the application may drop its listener.
    s->listener = nullptr;
  }
  // The path that ended the session also removed it from the table.
  if (wasTerminated) return;
  Leave(s);
  SLOG(CVL_LOG_INFO, "Stopped the session towards %s", Uri(s).c_str());
}

bool CvlScipSessionAcceptUpdate(CvlSignalingSession* iface, bool accept) {
  Session* s = OfFace(iface);
  bool postponed;
  std::string endpoint, uri;
  {
    Lock hold(s->lock);
    // The answer has to go out first: calling this straight after RemoteUpdated with an offer,
    // without setting capabilities, returns false.
    if (!s->inUpdate || s->inSub != CVLSCIPUPDATE_WAIT_LOCAL_ACCEPT) return false;
    // The exchange is closed before the message is sent, so the peer may start its next one as
    // soon as it gets this.
    s->inSub = CVLSCIPUPDATE_IDLE;
    s->inUpdate = false;
    postponed = s->postponed;
    s->postponed = false;
    endpoint = s->localEndpoint;
    uri = s->remoteUri;
  }
  CvlScipCommandBody body;
  bool built;
  if (accept) {
    CvlScipSessionAccept x;
    CvlScipSessionAcceptConstruct(&x, s->allocator);
    built = (endpoint.empty() || CvlScipSessionAcceptSetEndpointIdCStr(&x, endpoint.c_str())) &&
            CvlScipCommandBodyConstructSessionAccept(&body, &x, s->allocator);
    CvlScipSessionAcceptDestruct(&x);
  } else {
    CvlScipSessionReject x;
    CvlScipSessionRejectConstruct(&x, s->allocator);
    built = CvlScipCommandBodyConstructSessionReject(&body, &x, s->allocator);
    CvlScipSessionRejectDestruct(&x);
  }
  // The reply isn't followed, so the result only says whether the message was handed over.
  const bool sent = built && Send(s, &body, nullptr, nullptr);
  if (sent)
    SLOG(CVL_LOG_INFO, accept ? "Accepting the re-initiate towards %s" : "Rejecting the re-initiate towards %s",
         uri.c_str());
  // Runs after an accept and after a reject. If this side's own re-initiate is still out, the call
  // finds outPending set and postpones once more.
  if (postponed) {
    SLOG(CVL_LOG_INFO, "Doing the post-poned re-initiate towards %s", uri.c_str());
    CvlScipSessionSendCapabilities_(s);
  }
  return sent;
}

// Sends an initiate whose capabilities hold nothing but one receive source; ProcessInitiate takes
// that form for a show command. It starts no exchange, so outPending isn't touched.
bool CvlScipSessionShowHideSource(CvlSignalingSession* iface, uint32_t sourceId,
                                  const CvlProtocolShowParameters* params, bool hide) {
  Session* s = OfFace(iface);
  std::string display, uri;
  {
    Lock hold(s->lock);
    if (s->state != CVLSCIPSESSION_ACTIVE) return false;
    display = s->localDisplay;
    uri = s->remoteUri;
  }
  CvlScelReceiveSource source;
  CvlVector_CvlScelReceiveSource sources;
  CvlScelCapabilities caps;
  CvlScipSessionInitiate initiate;
  CvlScipCommandBody body;
  // All four parts are constructed before the chain that may fail, so the destructs below can run
  // unconditionally.
  CvlScelReceiveSourceConstruct(&source, sourceId, s->allocator);
  CvlVector_CvlScelReceiveSourceConstruct(&sources, s->allocator);
  CvlScelCapabilitiesConstruct(&caps, s->allocator);
  CvlScipSessionInitiateConstructCStr(&initiate, display.c_str(), s->allocator);
  // Hiding writes enabled as false; showing leaves it out and adds the parameters if there are
  // any.
  const bool built = (hide ? CvlScelReceiveSourceSetEnabled(&source, false) != nullptr
                           : (!params || CvlScelReceiveSourceSetParams(&source, params))) &&
                     CvlVector_CvlScelReceiveSourcePushBack(&sources, &source) &&
                     CvlScelCapabilitiesSetReceiveSources(&caps, &sources) &&
                     CvlScipSessionInitiateSetCapabilities(&initiate, &caps) &&
                     CvlScipCommandBodyConstructSessionInitiate(&body, &initiate, s->allocator);
  CvlScipSessionInitiateDestruct(&initiate);
  CvlScelCapabilitiesDestruct(&caps);
  CvlVector_CvlScelReceiveSourceDestruct(&sources);
  CvlScelReceiveSourceDestruct(&source);
  if (!built || !Send(s, &body, nullptr, nullptr)) return false;
  SLOG(CVL_LOG_INFO, "Sent a show command to %s", uri.c_str());
  return true;
}

bool ShowSource(CvlSignalingSession* iface, uint32_t id, const CvlProtocolShowParameters* params) {
  return CvlScipSessionShowHideSource(iface, id, params, false);
}
bool HideSource(CvlSignalingSession* iface, uint32_t id) {
  return CvlScipSessionShowHideSource(iface, id, nullptr, true);
}

// Carries the caller's completion and data across the send. It is allocated per command and
// belongs to GenericAnswered once the command was sent.
struct GenericContext {
  CvlSignalingGenericCompletion completion;
  void* data;
};

void GenericAnswered(CvlScipDialog* head, const CvlScipReply* reply, CvlTransaction*, bool, void* data) {
  auto* context = static_cast<GenericContext*>(data);
  // Success needs a reply with an OK result; a refusal and a missing reply both give false.
  context->completion(&OfHead(head)->face.iface, context->data, reply && reply->result == CVLSCIP_OK);
  delete context;
}

bool SendGeneric(CvlSignalingSession* iface, const char* protocol, const char* content,
                 CvlSignalingGenericCompletion completion, void* data) {
  Session* s = OfFace(iface);
  {
    Lock hold(s->lock);
    // Allowed during setup as well, not just in an active session.
    if (s->state == CVLSCIPSESSION_IDLE || s->state == CVLSCIPSESSION_TERMINATING ||
        s->state == CVLSCIPSESSION_TERMINATED)
      return false;
  }
  CvlScipGenericCommand command;
  CvlScipCommandBody body;
  if (!CvlScipGenericCommandConstructCStr(&command, content ? content : "", protocol ? protocol : "", s->allocator))
    return false;
  const bool built = CvlScipCommandBodyConstructGenericCommand(&body, &command, s->allocator);
  CvlScipGenericCommandDestruct(&command);
  if (!built) return false;
  // No completion means no context, and a failed allocation is told apart from that on the next
  // line.
  GenericContext* context = completion ? new (std::nothrow) GenericContext{completion, data} : nullptr;
  if (completion && !context) {
    CvlScipCommandBodyDestruct(&body);
    return false;
  }
  const bool sent = Send(s, &body, context ? GenericAnswered : nullptr, context);
  // GenericAnswered frees the context of a sent command, so this covers only the one that wasn't.
  if (!sent) delete context;
  return sent;
}

bool SendGenericCommand(CvlSignalingSession* iface, const char* protocol, const char* content) {
  return SendGeneric(iface, protocol, content, nullptr, nullptr);
}
bool SendGenericCommandWithCompletion(CvlSignalingSession* iface, const char* protocol, const char* content,
                                      size_t, CvlSignalingGenericCompletion completion, void* data) {
  // The given size isn't used; the content is handled as a zero-terminated text.
  return SendGeneric(iface, protocol, content, completion, data);
}

// Filled by position: the order has to match the fields of CvlSignalingSessionOps.
const CvlSignalingSessionOps kSessionTable = {
    SetLocalCapabilities,
    SetDisplayText,
    SetFromUri,
    SetIdentities,
    SetEndpointId,
    GetRemoteCapabilities,
    GetRemoteDisplayText,
    GetRemoteUri,
    GetToUri,
    GetRemoteIdentities,
    GetRemoteEndpointId,
    CvlScipSessionInitiate_,
    Accept,
    CvlScipSessionTerminate_,
    CvlScipSessionStop,
    CvlScipSessionAcceptUpdate,
    ShowSource,
    HideSource,
    SendGenericCommand,
    SendGenericCommandWithCompletion,
};

// ---------------------------------------------------------------------------
// Life.

void RefreshFailed(CvlScipDialog* head) {
  Session* s = OfHead(head);
  SLOG(CVL_LOG_WARNING, "Session refresh failed for session %s towards %s, Terminating the session", Tag(s).c_str(),
       Uri(s).c_str());
  // The peer stopped answering, so no terminate is sent; the listener gets the reason "session
  // expired".
  CvlScipSessionDoTerminate(s, CVLSIGNALING_SESSION_EXPIRED, true);
}

void Destroy(CvlReferenceCount* refs) {
  Session* s = reinterpret_cast<RefsBox*>(refs)->owner;
  // Goes before the dialog head, which it was created with and refers to.
  if (Head(s)->refresher) CvlScipDialogRefresherDestroy(Head(s)->refresher);
  CvlScipDialogDestruct(Head(s));
  CvlScipCapabilitiesDelete(s->remoteCaps);
  CvlScipCapabilitiesDelete(s->localCaps);
  CvlOperationGuardDestruct(&s->guard);
  delete s;
}

// In the table, with one reference for the caller; NULL on failure.
Session* Create(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char* remoteUri,
                CvlSignalingSessionListener* listener) {
  auto* s = new (std::nothrow) Session;
  if (!s) return nullptr;
  s->stack = stack;
  s->allocator = stack->allocator;
  s->listener = listener;
  // remoteUri must not be NULL, since a std::string is built from it.
  s->remoteUri = remoteUri;
  if (!CvlOperationGuardConstruct(&s->guard, true, s->allocator)) {
    // Up to the reference count's construction, failures undo by hand what exists so far; after
    // it, releasing the count runs Destroy for everything.
    delete s;
    return nullptr;
  }
  s->localCaps = CvlScipCapabilitiesCreate(0, false, s->allocator);
  s->remoteCaps = CvlScipCapabilitiesCreate(0, false, s->allocator);
  if (!s->localCaps || !s->remoteCaps) {
    CvlScipCapabilitiesDelete(s->localCaps);
    CvlScipCapabilitiesDelete(s->remoteCaps);
    CvlOperationGuardDestruct(&s->guard);
    delete s;
    return nullptr;
  }
  // Set before any of the three addresses is given out, because the way back to the session goes
  // through them.
  s->refs.owner = s->face.owner = s->box.owner = s;
  CvlReferenceCountConstruct(&s->refs.refs, Destroy);
  s->face.iface = CvlSignalingSession{&s->refs.refs, &kSessionTable, 0};
  CvlScipDialogConstruct(Head(s), stack, CvlScipSignalingStackNextDialogNumber(stack), remote, &s->refs.refs,
                         &kSessionOps);
  // The refresh: an initiate without capabilities, empty text, expires 0.
  CvlScipSessionInitiate refresh;
  CvlScipCommandBody body;
  CvlScipSessionInitiateConstructCStr(&refresh, "", s->allocator);
  CvlScipSessionInitiateSetExpires(&refresh, 0);
  if (CvlScipCommandBodyConstructSessionInitiate(&body, &refresh, s->allocator)) {
    Head(s)->refresher = CvlScipDialogRefresherCreate(Head(s), &body, RefreshFailed);
    CvlScipCommandBodyDestruct(&body);
  }
  CvlScipSessionInitiateDestruct(&refresh);
  // A session without a refresher could not notice a vanished peer, so it counts as failed, as
  // does one the table won't take.
  if (!Head(s)->refresher || !CvlScipSignalingStackInsertDialog(stack, Head(s))) {
    CvlReferenceCountRelease(&s->refs.refs);
    return nullptr;
  }
  return s;
}

}  // namespace

const char* CvlSignalingTerminationReasonName(uint32_t reason) {
  // There are 11 names, so reasons 0 to 10 have one and 11 or more gives "unknown". The log lines
  // index the tables without this check.
  return reason < sizeof kReasonNames / sizeof *kReasonNames ? kReasonNames[reason] : "unknown";
}
const char* CvlScipSessionStateName(uint32_t state) {
  return state < sizeof kStateNames / sizeof *kStateNames ? kStateNames[state] : "unknown";
}
const char* CvlScipUpdateStateName(uint32_t state) {
  return state < sizeof kUpdateNames / sizeof *kUpdateNames ? kUpdateNames[state] : "unknown";
}

CvlSignalingSession* CvlScipSessionDialogCreateOutgoing(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                        const char* remoteUri,
                                                        CvlSignalingSessionListener* listener) {
  // The session is idle: the application sets its texts and capabilities and then calls Initiate.
  Session* s = Create(stack, remote, remoteUri, listener);
  return s ? &s->face.iface : nullptr;
}

CvlScipDialog* CvlScipSessionDialogCreateIncoming(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                  const CvlScipCommand*, void*) {
  // The remote's address serves until the first initiate brings the sender's, and there is no
  // listener until ProcessNewInitiate finds one. The command isn't read here.
  Session* s = Create(stack, remote, CvlStringCStr(&remote->uri), nullptr);
  return s ? Head(s) : nullptr;
}

CvlScipSessionState CvlScipSessionDialogGetState(CvlSignalingSession* iface) {
  Session* s = OfFace(iface);
  // A snapshot: another thread may change the state as soon as this returns.
  Lock hold(s->lock);
  return static_cast<CvlScipSessionState>(s->state);
}

bool CvlScipSessionDialogGetLocalCapabilities(CvlSignalingSession* iface, CvlSessionCapabilities* out) {
  Session* s = OfFace(iface);
  Lock hold(s->lock);
  return CvlScipCapabilitiesCopy(out, s->localCaps);
}

// Both directions only convert addresses within the same session; no reference is taken.
CvlSignalingSession* CvlScipSessionDialogOf(CvlScipDialog* head) { return &OfHead(head)->face.iface; }
CvlScipDialog* CvlScipSessionDialogHead(CvlSignalingSession* iface) { return Head(OfFace(iface)); }
