/*
 * Carries CMCP documents between peers through SCIP sessions and runs the dialogs they speak
 * about. An incoming packet goes through the protocol stack to the request callback, which parses
 * it, hands each command to its dialog or opens a member or subscriber for it, and answers with
 * one document of replies; outgoing commands take SendCommands_ the other way. The dialog table
 * and the participant table, guarded by one mutex, each hold a reference on what they list.
 * Objects are released and handlers called with that mutex free, since such code may come back
 * into the stack.
 */
#include "conference/cmcp/CvlCmcpSignalingStack.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlSignalingSession.h"
#include "conference/CvlSignalingSubscriptionHandler.h"
#include "conference/cmcp/CvlCmcpDialog.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpMembership.h"
#include "conference/cmcp/CvlCmcpResult.h"
#include "conference/cmcp/CvlCmcpServerMember.h"
#include "conference/cmcp/CvlCmcpServerSubscriber.h"
#include "conference/cmcp/CvlCmcpSubscription.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlHashMap.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlModule.h"
#include "platform/kit/CvlRandom.h"
#include "platform/kit/CvlStringVector.h"

// lock guards started, tunnels, the handlers, both tables and nextId, and also the remoteId of the
// dialogs; protocolStack is called without it. A listed member counts two references, one for
// dialogs and one for participants.
struct CvlCmcpStackRecord {
  std::mutex lock;
  bool started = false;
  std::vector<std::string> tunnels;
  void* conferenceHandler = nullptr;
  void* conferenceUser = nullptr;
  void* subscriptionHandler = nullptr;
  void* subscriptionUser = nullptr;
  std::unordered_map<uint32_t, CvlCmcpDialog*> dialogs;
  uint32_t nextId = 1;
  CvlHashMap participants{};  // session remote URI -> ParticipantEntry
  bool participantsBuilt = false;
  CvlProtocolStackParams params{};
  CvlProtocolStack protocolStack;
};

namespace {

constexpr int32_t kOk = 200;
constexpr int32_t kNotFound = 404;
constexpr int32_t kNotImplemented = 501;
constexpr char kKindPrefix[] = "CVLCMCPCOMMANDBODY_";

// The session a packet being processed on this thread arrived in.
thread_local void* t_arrivalSession = nullptr;

bool InitializeModule() {
  if (!CvlProtocolStackInitialize()) return false;
  CvlCmcpSignalingLog();
  CvlLogRegisterCategory("CvlCmcpServerSubscriber", "CMCP Server Subscriber");
  CvlLogRegisterCategory("CvlCmcpServerMember", "Cmcp Server Member");
  return true;
}
void UninitializeModule() { CvlProtocolStackUninitialize(); }

CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_module = {"CmcpSignaling", InitializeModule, UninitializeModule, kDependencies, 0};

// Joins a remote entity of the protocol stack to the SCIP session that carries its packets. It
// owns one session reference, taken in MakeTunnel and given back in TunnelDestroy.
struct CvlCmcpTunnel {
  CvlRemoteTunnel base;  // first: the remote holds a pointer to it
  CvlSignalingSession* session;
  CvlAllocator* allocator;
};

void TunnelSent(CvlSignalingSession*, void* data, bool delivered) {
  CvlRemoteEntityOnTunnelSendComplete(nullptr, delivered, static_cast<CvlTunnelContext*>(data));
}

bool TunnelSend(CvlRemoteTunnel* base, const char* text, size_t length, CvlTunnelContext* context) {
  auto* t = reinterpret_cast<CvlCmcpTunnel*>(base);
  return t->session->ops->SendGenericCommandWithCompletion(t->session, "CMCP", text, length, TunnelSent, context);
}

void TunnelDestroy(CvlRemoteTunnel* base) {
  auto* t = reinterpret_cast<CvlCmcpTunnel*>(base);
  // Saved first because t is freed before the release, and the session may go with this reference.
  CvlReferenceCount* refs = t->session->refs;
  CvlFree(t->allocator, t, sizeof *t);
  CvlReferenceCountRelease(refs);
}

// The address of this table also marks a tunnel as one of ours: GetTunnelSession compares it
// before it casts.
const CvlRemoteTunnelOps kTunnelOps = {TunnelSend, TunnelDestroy};

// Makes the tunnel only when the session can still be referenced; each failure path leaves the
// session's count as it was.
CvlRemoteTunnel* MakeTunnel(CvlRemoteEntity*, void* session, CvlAllocator* allocator) {
  auto* s = static_cast<CvlSignalingSession*>(session);
  if (s == nullptr || !CvlReferenceCountTryAdd(s->refs)) return nullptr;
  auto* t = static_cast<CvlCmcpTunnel*>(CvlAlloc(allocator, sizeof(CvlCmcpTunnel)));
  if (t == nullptr) {
    CvlReferenceCountRelease(s->refs);
    return nullptr;
  }
  t->base.ops = &kTunnelOps;
  t->session = s;
  t->allocator = allocator;
  return &t->base;
}

CvlCmcpStackRecord* Rec(const CvlCmcpSignalingStack* s) { return s->record; }

struct ParticipantEntry {
  CvlCmcpDialog* member;
  CvlString conference;
};

// Leaves the member's reference alone: a failed insert has not taken one, and the other callers
// release it themselves after freeing the entry.
void FreeEntry(CvlAllocator* allocator, ParticipantEntry* e) {
  CvlStringDestruct(&e->conference);
  CvlFree(allocator, e, sizeof *e);
}

// Constructs key as the remote URI of the session the member's remote
// entity is tunnelled through; empty when there is none or it is idle.
// Transient (the map copies it), so not from the stack's allocator.
void ConstructParticipantKey(CvlCmcpSignalingStack* s, const CvlCmcpDialog* member, CvlString* key) {
  CvlStringConstruct(key, CvlAllocatorDefault());
  auto* session = static_cast<CvlSignalingSession*>(CvlCmcpSignalingStackGetTunnelSession(s, member->remote));
  if (session && session->ops->GetRemoteUri) session->ops->GetRemoteUri(session, key);
}

// The kind's name as logs print it; only the generated prefix is dropped,
// so "Unknown enum" stays whole.
const char* KindName(uint32_t kind) { return CvlCmcpSignalingStackKindName(kind); }
}  // namespace
const char* CvlCmcpSignalingStackKindName(uint32_t kind) {
  // The prefix has 19 characters, so CVLCMCPCOMMANDBODY_subscribe becomes subscribe. The result
  // points into this text; nothing is copied.
  const char* text = CvlCmcpCommandBodyTypeToString(kind);
  const size_t n = sizeof kKindPrefix - 1;
  return std::strncmp(text, kKindPrefix, n) == 0 ? text + n : text;
}

namespace {
void CvlCmcpSignalingStackLogCommands_(const CvlCmcpCommands* commands, const char* arrow, uint32_t request) {
  if (!CvlLogIsEnabled(CvlCmcpSignalingLog(), CVL_LOG_INFO)) return;
  for (const CvlCmcpCommand* c = commands->command.begin; c != commands->command.end; ++c)
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_INFO, "%s Request %u <%s>", arrow, request,
                 KindName(CvlCmcpCommandBodyGetType(CvlCmcpCommandGetBody(c))));
}

std::string FirstTunnel(CvlCmcpStackRecord* r) {
  // A copy is returned, because the vector may change once the lock is free; it is empty until a
  // tunnel is added.
  std::lock_guard<std::mutex> hold(r->lock);
  return r->tunnels.empty() ? std::string() : r->tunnels.front();
}
}  // namespace

void CvlCmcpSignalingStackLogReplies_(const CvlCmcpReplies* replies, const char* arrow, uint32_t request,
                                      uint32_t kind) {
  const CvlCmcpRepliesContent* content = &replies->content;
  if (CvlCmcpRepliesContentGetType(content) == CVLCMCPREPLIESCONTENT_versionMismatch) {
    const CvlProtocolVersionMismatch* m = CvlCmcpRepliesContentGetVersionMismatch(content);
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "Version mismatch: Local = %u, %s = %u",
                 static_cast<unsigned>(CvlCmcpRepliesGetSchemaVersion()), CvlCmcpRepliesGetFromCStr(replies),
                 m->currentVersion);
    return;
  }
  const CvlVector_CvlCmcpReply* list = CvlCmcpRepliesContentGetReply(content);
  if (list == nullptr) return;
  for (const CvlCmcpReply* r = list->begin; r != list->end; ++r) {
    // A 2xx result logs as info and the others as errors: 200 / 100 is 2, 404 / 100 is 4.
    const int32_t result = *CvlCmcpReplyGetResult(r);
    CvlLogFormat(CvlCmcpSignalingLog(), result / 100 == 2 ? CVL_LOG_INFO : CVL_LOG_ERROR, "%s Response %u <%s>: %s",
                 arrow, request, CvlCmcpSignalingStackKindName(kind), CvlCmcpResultToString(result));
  }
}

namespace {

// A reference on the dialog with that id, or NULL.
CvlCmcpDialog* CvlCmcpSignalingStackFindDialog(CvlCmcpSignalingStack* s, uint32_t id) {
  CvlCmcpStackRecord* r = Rec(s);
  // The table's own reference lasts while the dialog is listed, and RemoveDialog unlists it under
  // this lock; taking the new reference inside it keeps the dialog from vanishing in between.
  std::lock_guard<std::mutex> hold(r->lock);
  auto it = r->dialogs.find(id);
  if (it == r->dialogs.end() || !CvlReferenceCountTryAdd(it->second->refs)) return nullptr;
  return it->second;
}

// One command's reply into *reply; false when it could not be built.
bool CvlCmcpSignalingStackDispatchCommand(CvlCmcpSignalingStack* s, CvlRemoteEntity* remote, const char* from,
                                          const CvlCmcpCommand* command, CvlCmcpReply* reply) {
  CvlCmcpStackRecord* r = Rec(s);
  const CvlProtocolDialogId* id = CvlProtocolHeaderInfoGetDialogId(CvlCmcpCommandGetHeader(command));
  const uint32_t sender = *CvlProtocolDialogIdGetLocal(id);
  const uint32_t* mine = CvlProtocolDialogIdGetRemote(id);
  const uint32_t kind = CvlCmcpCommandBodyGetType(CvlCmcpCommandGetBody(command));
  int32_t result = kNotFound;
  CvlCmcpDialog* dialog = nullptr;
  if (mine) {
    dialog = CvlCmcpSignalingStackFindDialog(s, *mine);
    // Only the dialog's own session may speak for it: ids are small
    // sequential numbers another peer could guess.
    const bool sameSession =
        dialog && (t_arrivalSession == nullptr ||
                   CvlCmcpSignalingStackGetTunnelSession(s, dialog->remote) == t_arrivalSession);
    bool bound = false;
    if (dialog && sameSession) {
      std::lock_guard<std::mutex> hold(r->lock);
      // A remoteId of 0 means the peer's id is not known yet, so the first command fixes it. After
      // 7 was stored, a command from 9 is not bound and gets the same 404 as an unknown id.
      if (dialog->remoteId == 0) dialog->remoteId = sender;
      bound = dialog->remoteId == sender;
    }
    if (dialog && !bound) {
      CvlReferenceCountRelease(dialog->refs);
      dialog = nullptr;
    }
  } else if (kind == CVLCMCPCOMMANDBODY_conferenceJoin || kind == CVLCMCPCOMMANDBODY_subscribe) {
    const bool join = kind == CVLCMCPCOMMANDBODY_conferenceJoin;
    bool handled;
    {
      std::lock_guard<std::mutex> hold(r->lock);
      // A subscribe needs the application's subscription handler even for the packages that
      // members serve; without it the answer is 501.
      handled = (join ? r->conferenceHandler : r->subscriptionHandler) != nullptr;
    }
    if (!handled) {
      result = kNotImplemented;
    } else if (join) {
      const CvlCmcpConferenceJoin* body = CvlCmcpCommandBodyGetConferenceJoin(CvlCmcpCommandGetBody(command));
      CvlCmcpServerMemberHandle* member =
          CvlCmcpSignalingStackCreateServerMember(s, remote, CvlStringCStr(&body->conference));
      if (member) dialog = CvlCmcpServerMemberGetDialog(member);
    } else if (CvlSignalingIncomingSubscription* subscriber = CvlCmcpSignalingStackCreateServerSubscriber(s, remote)) {
      dialog = CvlCmcpServerSubscriberGetDialog(subscriber);
    }
    // Stored before the command is processed, so a command sent meanwhile can already name the
    // peer's dialog.
    if (dialog) CvlCmcpSignalingStackSetRemoteId(s, dialog, sender);
  }
  if (dialog == nullptr) return CvlCmcpReplyConstruct(reply, id, result, s->allocator) != nullptr;
  // The answer keeps the sender's view. When the peer's dialog 7 opened our dialog 3, it holds
  // local 7 and remote 3, and the peer puts that 3 in its later commands to reach this dialog.
  CvlProtocolDialogId answer;
  CvlProtocolDialogIdConstruct(&answer, sender, s->allocator);
  CvlProtocolDialogIdSetRemote(&answer, dialog->localId);
  // Built as 200 first; processCommand then replaces the result where it has to, and a dialog
  // without a handler answers 200.
  const bool built = CvlCmcpReplyConstruct(reply, &answer, kOk, s->allocator) != nullptr;
  CvlProtocolDialogIdDestruct(&answer);
  if (built && dialog->handler && dialog->handler->processCommand)
    dialog->handler->processCommand(dialog, from, command, reply);
  CvlReferenceCountRelease(dialog->refs);
  return built;
}

void Decline(CvlRemoteEntity* remote, CvlTransaction* transaction) {
  CvlRemoteEntitySendResponse(remote, nullptr, transaction);
}

// Commands run in document order. One that yields no reply makes the whole request declined,
// though the commands before it have already taken effect.
void CvlCmcpSignalingStackProcessRequest(CvlProtocolStack*, CvlRemoteEntity* remote,
                                         CvlTransaction* transaction, const CvlRequest* request, void* user) {
  auto* s = static_cast<CvlCmcpSignalingStack*>(user);
  const uint32_t number = transaction->id;
  const size_t length = CvlStringLength(&request->unparsed);
  CvlCmcpCommands* commands =
      length ? CvlCmcpCommandsParse(CvlStringCStr(&request->unparsed), length, s->allocator) : nullptr;
  if (!commands) {
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "Could not parse request %u", number);
    return Decline(remote, transaction);
  }
  CvlLogRaw(CvlCmcpSignalingLog(), CVL_LOG_RECEIVED, CvlStringCStr(&request->unparsed), length);
  CvlCmcpSignalingStackLogCommands_(commands, "<---", number);
  if (!CvlCmcpCommandsIsVersionSupported(commands)) {
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "Invalid CMCP version used by %s", CvlStringCStr(&remote->uri));
    CvlCmcpCommandsDelete(commands);
    return Decline(remote, transaction);
  }
  const uint32_t* atomic = CvlCmcpCommandsGetAtomic(commands);
  // With atomic 2 or 3 the loop ends after the first result other than 200. If the second of three
  // commands gets 404, the answer holds two replies; without atomic it holds three.
  const bool stopOnFailure = atomic && (*atomic == 2 || *atomic == 3);
  const char* from = CvlCmcpCommandsGetFromCStr(commands);
  CvlVector_CvlCmcpReply replies;
  CvlVector_CvlCmcpReplyConstruct(&replies, s->allocator);
  bool ok = true;
  for (const CvlCmcpCommand* c = commands->command.begin; ok && c != commands->command.end; ++c) {
    CvlCmcpReply reply;
    if (!CvlCmcpSignalingStackDispatchCommand(s, remote, from, c, &reply)) {
      // reply was not constructed in this case, so it must not be destructed.
      ok = false;
      break;
    }
    const bool succeeded = *CvlCmcpReplyGetResult(&reply) == kOk;
    ok = CvlVector_CvlCmcpReplyPushBack(&replies, &reply);
    CvlCmcpReplyDestruct(&reply);
    if (!succeeded && stopOnFailure) break;
  }
  const std::string localUri = FirstTunnel(Rec(s));
  CvlCmcpRepliesContent content;
  CvlCmcpReplies document;
  CvlString text;
  CvlStringConstruct(&text, s->allocator);
  // Each step runs only if the one before succeeded, and built, made and written remember how far
  // it got, so that only what exists is destructed.
  const bool built = ok && CvlCmcpRepliesContentConstructReply(&content, &replies, s->allocator);
  const bool made = built && CvlCmcpRepliesConstructCStr(&document, localUri.c_str(), &content,
                                                         CvlCmcpRepliesGetSchemaVersion(), s->allocator);
  if (built) CvlCmcpRepliesContentDestruct(&content);
  const bool written = made && CvlCmcpRepliesSerializeDocument(&document, false, true, &text);
  CvlResponse response;
  if (written && CvlResponseConstruct(&response, &text, 0, s->allocator)) {
    CvlRemoteEntitySendResponse(remote, &response, transaction);
    CvlResponseDestruct(&response);
    CvlLogRaw(CvlCmcpSignalingLog(), CVL_LOG_SENT, CvlStringCStr(&text), CvlStringLength(&text));
    const CvlCmcpCommand* first = commands->command.begin;
    CvlCmcpSignalingStackLogReplies_(&document, "--->", number,
               first != commands->command.end ? CvlCmcpCommandBodyGetType(CvlCmcpCommandGetBody(first)) : 0);
  } else {
    Decline(remote, transaction);
  }
  if (made) CvlCmcpRepliesDestruct(&document);
  CvlStringDestruct(&text);
  CvlVector_CvlCmcpReplyDestruct(&replies);
  CvlCmcpCommandsDelete(commands);
}

}  // namespace

bool CvlCmcpSignalingStackInitialize() { return CvlModuleInit(&g_module); }
void CvlCmcpSignalingStackUninitialize() { CvlModuleUninit(&g_module); }

CvlLogCategory* CvlCmcpSignalingLog() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlCmcpSignaling", "CMCP Signaling Stack");
  return category;
}

// Builds module, record, participant map and protocol stack in this order, and undoes whatever was
// reached on failure. The fields of stack are written only at the end, so a failed call leaves
// them as they were.
CvlCmcpSignalingStack* CvlCmcpSignalingStackConstruct(CvlCmcpSignalingStack* stack, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator) {
  if (!CvlCmcpSignalingStackInitialize()) return nullptr;
  auto* r = new (std::nothrow) CvlCmcpStackRecord;
  if (r && !CvlHashMapConstruct(&r->participants, CVL_HASH_KEY_STRING, true, 16, allocator, nullptr)) {
    delete r;
    r = nullptr;
  }
  if (r == nullptr || !CvlProtocolStackConstruct(&r->protocolStack, timerLoop, stack, allocator)) {
    if (r) CvlHashMapDestruct(&r->participants);
    delete r;
    CvlCmcpSignalingStackUninitialize();
    return nullptr;
  }
  // Commands must not wait behind the SCIP packets that carry them.
  CvlProtocolStackStreamParamsConstruct(&r->params);
  r->params.sendDelay = 0;
  CvlProtocolStackSetRequestCallback(&r->protocolStack, CvlCmcpSignalingStackProcessRequest);
  stack->record = r;
  stack->timerLoop = timerLoop;
  stack->allocator = allocator;
  return stack;
}

// Order matters: the protocol stack is stopped before the tables are emptied, but destructed after
// the listed dialogs are released, because dialogs point to its remote entities. The memory of
// stack itself stays with the caller.
void CvlCmcpSignalingStackDestruct(CvlCmcpSignalingStack* stack) {
  CvlCmcpStackRecord* r = Rec(stack);
  CvlProtocolStackStop(&r->protocolStack);
  std::unordered_map<uint32_t, CvlCmcpDialog*> left;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    // Taken out whole under the lock and released outside it: a last release runs the object's
    // destroy code, which could call back and lock this mutex again, and std::mutex does not allow
    // that.
    left.swap(r->dialogs);
  }
  for (auto& entry : left) CvlReferenceCountRelease(entry.second->refs);
  std::vector<ParticipantEntry*> members;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    CvlHashMapWalk(
        &r->participants,
        [](CvlHashMap*, CvlHashMapNode* node, void* out) {
          static_cast<std::vector<ParticipantEntry*>*>(out)->push_back(static_cast<ParticipantEntry*>(node->value));
          return true;
        },
        &members);
    CvlHashMapDestruct(&r->participants);
  }
  for (ParticipantEntry* e : members) {
    CvlReferenceCount* refs = e->member->refs;
    FreeEntry(stack->allocator, e);
    CvlReferenceCountRelease(refs);
  }
  CvlProtocolStackDestruct(&r->protocolStack);
  delete r;
  stack->record = nullptr;
  CvlCmcpSignalingStackUninitialize();
}

bool CvlCmcpSignalingStackStart(CvlCmcpSignalingStack* stack) {
  CvlCmcpStackRecord* r = Rec(stack);
  {
    std::lock_guard<std::mutex> hold(r->lock);
    if (r->started) return false;
    // Set before the protocol stack is started, so a second Start meanwhile returns false. If
    // starting fails the flag is cleared and Start can be tried again.
    r->started = true;
  }
  if (CvlProtocolStackStart(&r->protocolStack)) return true;
  std::lock_guard<std::mutex> hold(r->lock);
  r->started = false;
  return false;
}

void CvlCmcpSignalingStackStop(CvlCmcpSignalingStack* stack) {
  CvlCmcpStackRecord* r = Rec(stack);
  // The flag falls only after the protocol stack has stopped; until then Start is refused.
  CvlProtocolStackStop(&r->protocolStack);
  std::lock_guard<std::mutex> hold(r->lock);
  r->started = false;
}

// Takes one listener per stack; its URI then stands as the sender in outgoing documents. The slot
// is claimed under the lock before the protocol stack is asked and freed again if that fails, so
// two callers cannot both register.
bool CvlCmcpSignalingStackAddTunnel(CvlCmcpSignalingStack* stack, const char* listenerUri) {
  CvlCmcpStackRecord* r = Rec(stack);
  {
    std::lock_guard<std::mutex> hold(r->lock);
    if (!r->tunnels.empty()) return false;
    r->tunnels.emplace_back(listenerUri);
  }
  if (CvlProtocolStackAddTunnelHandler(&r->protocolStack, listenerUri, &r->params, MakeTunnel)) return true;
  std::lock_guard<std::mutex> hold(r->lock);
  r->tunnels.clear();
  return false;
}

// Runs the packet with t_arrivalSession set, which is how the dispatcher learns the session. The
// former value is put back for the case that handling one packet brings in another on the same
// thread.
void CvlCmcpSignalingStackProcessTunnelPacket(CvlCmcpSignalingStack* stack, void* session, const char* text,
                                              size_t length) {
  void* outer = t_arrivalSession;
  t_arrivalSession = session;
  CvlProtocolStackProcessPacketFromTunnel(&Rec(stack)->protocolStack, text, length, session);
  t_arrivalSession = outer;
}

void CvlCmcpSignalingStackOnTunnelLost(CvlCmcpSignalingStack* stack, void* session, bool lost) {
  CvlProtocolStackOnTunnelLost(&Rec(stack)->protocolStack, session, lost);
}

// Null for a remote that has no tunnel or one made by other code. The session comes back without a
// reference, so a caller without its own may use it only while the remote's tunnel exists.
void* CvlCmcpSignalingStackGetTunnelSession(const CvlCmcpSignalingStack*, const void* remote) {
  auto* r = static_cast<const CvlRemoteEntity*>(remote);
  if (r == nullptr || r->tunnel == nullptr || r->tunnel->ops != &kTunnelOps) return nullptr;
  return reinterpret_cast<const CvlCmcpTunnel*>(r->tunnel)->session;
}

CvlProtocolStack* CvlCmcpSignalingStackProtocolStack(CvlCmcpSignalingStack* stack) {
  return &Rec(stack)->protocolStack;
}

// Appends ;tag= and 16 hex digits, two for each of 8 random bytes: 0x0A gives 0A. On failure part
// of this may already be in out, so the caller has to drop the string.
bool CvlCmcpSignalingStackMakeTag(CvlString* out) {
  unsigned char bytes[8];
  if (!CvlRandomBytes(bytes, sizeof bytes) || !CvlStringAppendCStr(out, ";tag=")) return false;
  for (unsigned char b : bytes)
    if (!CvlStringAppendFormat(out, "%02X", b)) return false;
  return true;
}

// The remote is looked up by the session's URI plus a fresh tag, so two memberships over one
// session do not ask for the same URI. The result carries the caller's reference, beside the one
// the dialog table took.
CvlCmcpMembershipHandle* CvlCmcpSignalingStackCreateMembership(CvlCmcpSignalingStack* stack, const char* conference,
                                                               CvlSignalingSession* session,
                                                               CvlCmcpMembershipListener* listener,
                                                               const char* meshId) {
  if (session == nullptr || conference == nullptr) return nullptr;
  CvlString uri;
  CvlStringConstruct(&uri, stack->allocator);
  if (session->ops->GetRemoteUri) session->ops->GetRemoteUri(session, &uri);
  CvlRemoteEntity* remote =
      CvlCmcpSignalingStackMakeTag(&uri)
          ? CvlProtocolStackGetRemoteByTunnel(&Rec(stack)->protocolStack, CvlStringCStr(&uri), session)
          : nullptr;
  CvlStringDestruct(&uri);
  if (remote == nullptr) return nullptr;
  CvlCmcpMembershipHandle* handle = CvlCmcpMembershipCreate(stack, CvlCmcpSignalingStackNextDialogId(stack), remote,
                                                            conference, listener, meshId);
  CvlString tag;
  CvlStringConstruct(&tag, stack->allocator);
  // A missing tag is tolerated: the local URI then stays as it is and the membership goes on.
  if (CvlCmcpSignalingStackMakeTag(&tag)) CvlRemoteEntityAppendToLocalUri(remote, CvlStringCStr(&tag));
  CvlStringDestruct(&tag);
  if (handle && !CvlCmcpSignalingStackAddDialog(stack, CvlCmcpMembershipGetDialog(handle))) {
    CvlReferenceCountRelease(handle->refs);
    handle = nullptr;
  }
  CvlRemoteEntityRemoveReference(remote);
  return handle;
}

// The handle is returned only once its dialog is listed, because incoming commands find it by id;
// if listing fails the caller's reference is dropped here.
CvlCmcpSubscriptionHandle* CvlCmcpSignalingStackCreateSubscription(CvlCmcpSignalingStack* stack,
                                                                   CvlRemoteEntity* remote, const char* package,
                                                                   const CvlVector_CvlString* resources,
                                                                   CvlCmcpSubscriptionListener* listener) {
  CvlCmcpSubscriptionHandle* handle = CvlCmcpSubscriptionCreate(stack, CvlCmcpSignalingStackNextDialogId(stack),
                                                                remote, package, resources, listener);
  if (handle && !CvlCmcpSignalingStackAddDialog(stack, CvlCmcpSubscriptionGetDialog(handle))) {
    CvlReferenceCountRelease(handle->refs);
    return nullptr;
  }
  return handle;
}

// Lists the member twice, by dialog id for its commands and by session URI for later subscribes,
// or not at all: if the second fails the first is undone.
CvlCmcpServerMemberHandle* CvlCmcpSignalingStackCreateServerMember(CvlCmcpSignalingStack* stack,
                                                                     CvlRemoteEntity* remote, const char* conference) {
  CvlCmcpServerMemberHandle* handle =
      CvlCmcpServerMemberCreate(stack, CvlCmcpSignalingStackNextDialogId(stack), remote, conference);
  if (handle == nullptr) return nullptr;
  CvlCmcpDialog* dialog = CvlCmcpServerMemberGetDialog(handle);
  bool listed = CvlCmcpSignalingStackAddDialog(stack, dialog);
  if (listed && !CvlCmcpSignalingStackAddParticipant(stack, dialog, conference)) {
    CvlCmcpSignalingStackRemoveDialog(stack, dialog);
    listed = false;
  }
  if (listed) return handle;
  CvlReferenceCountRelease(handle->refs);
  return nullptr;
}

CvlSignalingIncomingSubscription* CvlCmcpSignalingStackCreateServerSubscriber(CvlCmcpSignalingStack* stack,
                                                                              CvlRemoteEntity* remote) {
  CvlSignalingIncomingSubscription* handle =
      CvlCmcpServerSubscriberCreate(stack, CvlCmcpSignalingStackNextDialogId(stack), remote);
  if (handle && !CvlCmcpSignalingStackAddDialog(stack, CvlCmcpServerSubscriberGetDialog(handle))) {
    CvlReferenceCountRelease(handle->refs);
    return nullptr;
  }
  return handle;
}

// Several entries may share a key, one for each join from the same session URI. The entry is made
// before the lock is taken, and the member's reference is added only once the insert has worked.
bool CvlCmcpSignalingStackAddParticipant(CvlCmcpSignalingStack* stack, CvlCmcpDialog* member,
                                         const char* conference) {
  CvlCmcpStackRecord* r = Rec(stack);
  CvlString key;
  ConstructParticipantKey(stack, member, &key);
  auto* entry = static_cast<ParticipantEntry*>(CvlAlloc(stack->allocator, sizeof(ParticipantEntry)));
  bool inserted = false;
  if (entry) {
    entry->member = member;
    CvlStringConstruct(&entry->conference, stack->allocator);
    if (CvlStringAssignCStr(&entry->conference, conference)) {
      std::lock_guard<std::mutex> hold(r->lock);
      inserted = CvlHashMapInsertString(&r->participants, &key, entry, nullptr) != nullptr;
      if (inserted) CvlReferenceCountAdd(member->refs);
    }
  }
  if (!inserted) {
    if (entry) FreeEntry(stack->allocator, entry);
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "Multimap Insert failed when adding %s", CvlStringCStr(&key));
  }
  CvlStringDestruct(&key);
  return inserted;
}

// Looks through the entries under key first for the conference on the caller's own remote, then on
// any. With members on remotes 1 and 2 of one conference, a search for 2 finds the second, and one
// for 3 settles for the first in the list. The result carries a reference that the caller
// releases.
CvlCmcpDialog* CvlCmcpSignalingStackFindParticipant(CvlCmcpSignalingStack* stack, const char* key,
                                                    const char* conference, const CvlRemoteEntity* remote) {
  CvlCmcpStackRecord* r = Rec(stack);
  CvlString k;
  CvlStringConstructCStr(&k, key, stack->allocator);
  CvlCmcpDialog* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    // First the member on remote, then any.
    for (bool anyRemote : {false, true}) {
      if (!anyRemote && remote == nullptr) continue;
      CvlHashMapNode* node = nullptr;
      for (size_t n = CvlHashMapEqualRangeString(&r->participants, &k, &node); n && !found;
           --n, node = node->next) {
        auto* e = static_cast<ParticipantEntry*>(node->value);
        // The reference is tried last, so it is taken only on a full match; a member that no
        // longer gives one is passed over and the search goes on.
        if (CvlStringCompareCStr(&e->conference, conference) == 0 &&
            (anyRemote || e->member->remote == remote) && CvlReferenceCountTryAdd(e->member->refs))
          found = e->member;
      }
      if (found) break;
    }
  }
  CvlStringDestruct(&k);
  return found;
}

// The pointer decides which entry goes, since two joins may share both key and conference. Without
// a matching entry nothing happens, so a second removal does not release the member twice.
void CvlCmcpSignalingStackRemoveParticipant(CvlCmcpSignalingStack* stack, CvlCmcpDialog* member,
                                            const char* conference) {
  CvlCmcpStackRecord* r = Rec(stack);
  CvlString key;
  ConstructParticipantKey(stack, member, &key);
  ParticipantEntry* erased = nullptr;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    CvlHashMapNode* node = nullptr;
    for (size_t n = CvlHashMapEqualRangeString(&r->participants, &key, &node); n; --n, node = node->next) {
      auto* e = static_cast<ParticipantEntry*>(node->value);
      if (e->member == member && CvlStringCompareCStr(&e->conference, conference) == 0) {
        erased = e;
        CvlHashMapErase(&r->participants, node);
        // node is gone after the erase, so the loop must not read its next.
        break;
      }
    }
  }
  CvlStringDestruct(&key);
  if (erased == nullptr) return;
  FreeEntry(stack->allocator, erased);
  CvlReferenceCountRelease(member->refs);
}

void CvlCmcpSignalingStackSetConferenceHandler(CvlCmcpSignalingStack* stack, void* handler, void* user) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  Rec(stack)->conferenceHandler = handler;
  Rec(stack)->conferenceUser = user;
}

// A new handler serves the subscriptions that come after it; older ones keep the one they stored.
void CvlCmcpSignalingStackSetSubscriptionHandler(CvlCmcpSignalingStack* stack, void* handler, void* user) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  Rec(stack)->subscriptionHandler = handler;
  Rec(stack)->subscriptionUser = user;
}

// After 4294967295 the counter wraps to 0, which is skipped, and 1 is handed out. An id still in
// use is not looked for here; AddDialog refuses it.
uint32_t CvlCmcpSignalingStackNextDialogId(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  uint32_t id = Rec(stack)->nextId++;
  if (id == 0) id = Rec(stack)->nextId++;  // 0 means "unknown" on the wire
  return id;
}

// emplace does not overwrite, so a taken id gives false and the listed dialog stays. The table's
// reference is added under the same lock, before another thread can find the dialog and remove it.
bool CvlCmcpSignalingStackAddDialog(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  if (!Rec(stack)->dialogs.emplace(dialog->localId, dialog).second) return false;
  CvlReferenceCountAdd(dialog->refs);
  return true;
}

// Dialog code has to go through this and the getter below, because the dispatcher reads and binds
// remoteId under the stack's lock.
void CvlCmcpSignalingStackSetRemoteId(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog, uint32_t remoteId) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  dialog->remoteId = remoteId;
}

uint32_t CvlCmcpSignalingStackGetRemoteId(CvlCmcpSignalingStack* stack, const CvlCmcpDialog* dialog) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return dialog->remoteId;
}

// Comparing the pointer too keeps a dialog from removing another one with its id. Only the call
// that unlists it releases the table's reference, and that may be the last, so a caller that goes
// on using dialog needs its own.
bool CvlCmcpSignalingStackRemoveDialog(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog) {
  {
    std::lock_guard<std::mutex> hold(Rec(stack)->lock);
    auto it = Rec(stack)->dialogs.find(dialog->localId);
    if (it == Rec(stack)->dialogs.end() || it->second != dialog) return false;
    Rec(stack)->dialogs.erase(it);
  }
  CvlReferenceCountRelease(dialog->refs);
  return true;
}

std::vector<std::string> CvlCmcpSignalingStackTunnels(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return Rec(stack)->tunnels;
}

// Returns the bare pointer for use after the lock is free, so the application must keep a handler
// alive while calls may be under way.
void* CvlCmcpSignalingStackConferenceHandler(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return Rec(stack)->conferenceHandler;
}

void* CvlCmcpSignalingStackSubscriptionHandler(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return Rec(stack)->subscriptionHandler;
}

size_t CvlCmcpSignalingStackDialogCount(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return Rec(stack)->dialogs.size();
}

// Already true while Start is still working, as the flag is set first.
bool CvlCmcpSignalingStackIsStarted(CvlCmcpSignalingStack* stack) {
  std::lock_guard<std::mutex> hold(Rec(stack)->lock);
  return Rec(stack)->started;
}

// Wraps count commands in one document sent as one request. Null means it was not sent: the
// document could not be built or written, or the remote did not take the request.
CvlTransaction* CvlCmcpSignalingStackSendCommands_(CvlCmcpSignalingStack* stack, CvlRemoteEntity* remote,
                                                   const CvlCmcpCommand* commands, size_t count,
                                                   CvlTransactionCallback completion, void* data) {
  const std::string from = FirstTunnel(Rec(stack));
  CvlCmcpCommands document;
  if (!CvlCmcpCommandsConstructCStr(&document, from.c_str(), commands, count, CvlCmcpCommandsGetSchemaVersion(),
                                    stack->allocator))
    return nullptr;
  CvlString text;
  CvlStringConstruct(&text, stack->allocator);
  CvlTransaction* sent = nullptr;
  CvlRequest request;
  if (CvlCmcpCommandsSerializeDocument(&document, false, true, &text) &&
      CvlRequestConstruct(&request, &text, 0, stack->allocator)) {
    sent = CvlRemoteEntitySendRequest(remote, &request, completion, data);
    // The request carries the id it was given; the transaction may be gone.
    const uint32_t number = request.transactionId;
    CvlRequestDestruct(&request);
    if (sent) {
      CvlLogRaw(CvlCmcpSignalingLog(), CVL_LOG_SENT, CvlStringCStr(&text), CvlStringLength(&text));
      CvlCmcpSignalingStackLogCommands_(&document, "--->", number);
    }
  }
  CvlStringDestruct(&text);
  CvlCmcpCommandsDestruct(&document);
  return sent;
}
