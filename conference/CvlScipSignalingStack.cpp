/*
 * Receives SCIP command documents, runs each command against the dialog it names or a new one made
 * by a factory, and answers with one document holding the replies; outgoing commands leave through
 * CvlScipSignalingStackSendCommands_. The dialog table holds a reference per entry under
 * dialogLock, while handlers and factories sit under handlerLock. Factories and dialog callbacks
 * run with neither lock held, so they may call back into the stack. An embedded CMCP stack is
 * started, stopped and given subscription handlers alongside. Generic CvlSignalingStack calls find
 * the same object through its iface member.
 */
#include "conference/CvlScipSignalingStack.h"

#include <cstddef>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "conference/CvlPacket.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialog.h"
#include "conference/CvlScipIncomingPublication.h"
#include "conference/CvlScipIncomingSubscription.h"
#include "conference/CvlScipPublication.h"
#include "conference/CvlScipSubscription.h"
#include "conference/CvlScipModule.h"
#include "conference/CvlScipReplyCode.h"
#include "conference/CvlScipSessionDialog.h"
#include "conference/CvlSignalingSession.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlModule.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"

// Keyed by each dialog's localId. An entry owns one reference to its dialog, added by InsertDialog
// and dropped by RemoveDialog or the stack's destruct. Guarded by dialogLock.
struct CvlScipDialogTable {
  std::unordered_map<uint32_t, CvlScipDialog*> byNumber;
};

// Listeners for incoming sessions, keyed by the text form of a local URI. The pointers are
// borrowed: no reference is taken or dropped here, so a listener has to outlive its registration.
// Guarded by handlerLock.
struct CvlScipSessionHandlers {
  std::unordered_map<std::string, CvlSignalingSessionListener*> byUri;
  CvlSignalingSessionListener* fallback = nullptr;
};

namespace {

void CvlScipSignalingStackOnConnectionLost(CvlProtocolStack*, CvlRemoteEntity* remote, bool lost, void* user);
void CvlScipSignalingStackProcessRequest(CvlProtocolStack*, CvlRemoteEntity* remote,
                                         CvlTransaction* transaction, const CvlRequest* request, void* user);

// A failure leaves nothing initialized: SCIP is undone when the protocol stack cannot start. The
// two log getters are called for their side effect, so both categories are registered now and not
// at the first line logged.
bool InitializeModule() {
  if (!CvlScipInitialize()) return false;
  if (!CvlProtocolStackInitialize()) {
    CvlScipUninitialize();
    return false;
  }
  CvlScipSignalingLog();
  CvlScipSessionDialogLog();
  return true;
}

// Reverse of the order in InitializeModule.
void UninitializeModule() {
  CvlProtocolStackUninitialize();
  CvlScipUninitialize();
}

CvlModule* const kDependencies[] = {CvlModuleOs(), nullptr};
CvlModule g_module = {"ScipSignaling", InitializeModule, UninitializeModule, kDependencies, 0};

// The temporary string uses the URI's own allocator and is gone before the return; the caller gets
// an independent copy.
std::string Text(const CvlUri* uri) {
  CvlString out;
  CvlStringConstruct(&out, uri->allocator);
  CvlUriToText(uri, &out);
  std::string text(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return text;
}

// Construct takes the table's address long before the table is defined. The extern is required,
// since a const object declared without it would need its initializer here.
extern const CvlSignalingStackOps kSignalingStackOps;

}  // namespace

bool CvlScipSignalingStackInitialize() { return CvlModuleInit(&g_module); }
void CvlScipSignalingStackUninitialize() { CvlModuleUninit(&g_module); }

// The static local registers the category once, on the first call, even when several threads
// arrive together.
CvlLogCategory* CvlScipSignalingLog() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlScipSignaling", "SCIP Signaling Stack");
  return category;
}

CvlLogCategory* CvlScipSessionDialogLog() {
  static CvlLogCategory* const category = CvlLogRegisterCategory("CvlScipSessionDialog", "SCIP Session Dialog");
  return category;
}

// Builds the stack in memory the caller supplies and returns s, or NULL on failure. Each failure
// branch tears down what was built before it in reverse order, so after NULL there is nothing to
// destruct. A step added here needs its undo in every later branch and in Destruct.
CvlScipSignalingStack* CvlScipSignalingStackConstruct(CvlScipSignalingStack* s, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator) {
  allocator = allocator ? allocator : CvlAllocatorDefault();
  s->timerLoop = timerLoop;
  s->allocator = allocator;
  if (!CvlCriticalSectionInit(&s->dialogLock)) return nullptr;
  if (!CvlCriticalSectionInit(&s->handlerLock)) {
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  // The third argument is this stack; the request and connection callbacks cast their user pointer
  // back to it.
  if (!CvlProtocolStackConstruct(&s->protocolStack, timerLoop, s, allocator)) {
    CvlCriticalSectionDelete(&s->handlerLock);
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  CvlProtocolStackStreamParamsConstruct(&s->streamParams);
  CvlProtocolStackDatagramParamsConstruct(&s->datagramParams);
  CvlVector_CvlUriConstruct(&s->listenerUris, allocator);
  if (!CvlCmcpSignalingStackConstruct(&s->cmcp, timerLoop, allocator)) {
    CvlVector_CvlUriDestruct(&s->listenerUris);
    CvlProtocolStackDestruct(&s->protocolStack);
    CvlCriticalSectionDelete(&s->handlerLock);
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  // When the first allocation fails the second is not tried and stays NULL, so the single test
  // below covers both; deleting a NULL table does nothing.
  s->dialogs = new (std::nothrow) CvlScipDialogTable;
  s->sessionHandlers = s->dialogs ? new (std::nothrow) CvlScipSessionHandlers : nullptr;
  if (!s->sessionHandlers) {
    delete s->dialogs;
    CvlCmcpSignalingStackDestruct(&s->cmcp);
    CvlVector_CvlUriDestruct(&s->listenerUris);
    CvlProtocolStackDestruct(&s->protocolStack);
    CvlCriticalSectionDelete(&s->handlerLock);
    CvlCriticalSectionDelete(&s->dialogLock);
    return nullptr;
  }
  s->iface.ops = &kSignalingStackOps;
  // Cleared first so that members not set below, user among them, start as NULL. These are the
  // built-in kinds until SetDialogFactories replaces the whole set.
  s->factories = CvlScipDialogFactories{};
  s->factories.session = CvlScipSessionDialogCreateIncoming;
  s->factories.subscription = CvlScipIncomingSubscriptionCreate;
  s->factories.publication = CvlScipIncomingPublicationCreate;
  s->factories.createPublication = CvlScipPublicationCreate;
  s->factories.createSubscription = CvlScipSubscriptionCreate;
  // With no handler, incoming subscribes and publishes are answered CVLSCIP_NOT_IMPLEMENTED even
  // though their factories are set.
  s->subscriptionHandler = s->subscriptionHandlerUser = s->publicationHandler = nullptr;
  s->streamParams.sendDelay = 0;
  s->datagramParams.sendDelay = 0;
  CvlProtocolStackSetRequestCallback(&s->protocolStack, CvlScipSignalingStackProcessRequest);
  CvlProtocolStackSetConnectionLostCallback(&s->protocolStack, CvlScipSignalingStackOnConnectionLost);
  // Starting at 1 keeps 0 from being handed out until the 32-bit counter wraps.
  s->nextDialog = 1;
  // Dialogs of one kind that one remote may hold, applied to subscriptions and publications but
  // not to sessions.
  s->incomingLimit = 64;
  return s;
}

// Both protocol stacks are stopped before the tables go, because the request and connection
// callbacks use them. The embedded objects are then destructed in the reverse of their
// construction order.
void CvlScipSignalingStackDestruct(CvlScipSignalingStack* s) {
  CvlProtocolStackStop(&s->protocolStack);
  CvlCmcpSignalingStackStop(&s->cmcp);
  // Dialogs still in the table lose the table's reference.
  std::unordered_map<uint32_t, CvlScipDialog*> left;
  CvlCriticalSectionEnter(&s->dialogLock);
  // Emptied under the lock but released after it. A dialog that calls RemoveDialog while being
  // released then finds no entry, so its table reference is not dropped twice and the loop's map
  // does not change under it. The table object itself is deleted only after this loop.
  left.swap(s->dialogs->byNumber);
  CvlCriticalSectionLeave(&s->dialogLock);
  for (auto& entry : left) CvlScipDialogRelease(entry.second);
  delete s->sessionHandlers;
  s->sessionHandlers = nullptr;
  delete s->dialogs;
  s->dialogs = nullptr;
  CvlCmcpSignalingStackDestruct(&s->cmcp);
  CvlVector_CvlUriDestruct(&s->listenerUris);
  CvlProtocolStackDestruct(&s->protocolStack);
  CvlCriticalSectionDelete(&s->handlerLock);
  CvlCriticalSectionDelete(&s->dialogLock);
}

// Binds one address, choosing stream or datagram parameters by whether the transport is connection
// oriented, and records the URI for GetListenerUris.
bool CvlScipSignalingStackAddListener(CvlScipSignalingStack* s, const CvlUri* uri,
                                      const CvlTransportAddress* address) {
  CvlTransport* transport = address->transport;
  const CvlProtocolStackParams* params =
      transport->ops->connectionOriented ? &s->streamParams : &s->datagramParams;
  const std::string text = Text(uri);
  if (!CvlProtocolStackAddTransport(&s->protocolStack, transport, params) ||
      !CvlProtocolStackAddListener(&s->protocolStack, text.c_str(), transport, address)) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Could not bind to SCIP signaling address %s:%u. (Port in use?)",
                 CvlStringCStr(&uri->host), uri->port);
    return false;
  }
  CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_INFO, "Added listener: %s", text.c_str());
  // Tested before the URI is appended, so only the first listener recorded becomes the CMCP
  // tunnel; later ones find the list non-empty.
  if (CvlVector_CvlUriSize(&s->listenerUris) == 0) CvlCmcpSignalingStackAddTunnel(&s->cmcp, text.c_str());
  return CvlVector_CvlUriPushBack(&s->listenerUris, uri);
}

// All or nothing: if the SCIP side fails to start, the CMCP stack already running is stopped
// again.
bool CvlScipSignalingStackStart(CvlScipSignalingStack* s) {
  if (!CvlCmcpSignalingStackStart(&s->cmcp)) return false;
  if (!CvlProtocolStackStart(&s->protocolStack)) {
    CvlCmcpSignalingStackStop(&s->cmcp);
    return false;
  }
  return true;
}

// The reverse of Start: SCIP goes down first, then the CMCP stack.
void CvlScipSignalingStackStop(CvlScipSignalingStack* s) {
  CvlProtocolStackStop(&s->protocolStack);
  CvlCmcpSignalingStackStop(&s->cmcp);
}

// Finds or creates the peer a scip URI points to. The URI must carry a transport parameter naming
// a registered transport; otherwise the reason is logged and NULL returned. The caller owns a
// reference to the result and drops it with CvlRemoteEntityRemoveReference, as the Create
// functions below do.
CvlRemoteEntity* CvlScipSignalingStackGetRemoteByUri(CvlScipSignalingStack* s, const CvlUri* uri) {
  if (CvlStringCompareCStr(&uri->scheme, "scip") != 0) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Invalid URI. Not SCIP");
    return nullptr;
  }
  const CvlUriParameter* transportName = CvlUriFindParameter(uri, "transport");
  if (!transportName) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "URI does not specify a transport");
    return nullptr;
  }
  const char* name = CvlStringCStr(&transportName->value);
  CvlTransport* transport = CvlTransportManagerFind(CvlTransportManagerGetDefault(), name);
  if (!transport) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "No transport registered for %s", name);
    return nullptr;
  }
  // The key is the URI without its user part, cleared on a copy because the argument is const. Two
  // URIs that differ only in the user therefore ask for the same remote and can share its
  // connection.
  CvlUri key;
  if (!CvlUriConstructCopy(&key, uri)) return nullptr;
  CvlUriClearUser(&key);
  const std::string keyText = Text(&key);
  CvlUriDestruct(&key);
  // Host and port are joined for the address parser: host "conf" with port 5060 gives "conf:5060".
  const std::string hostPort = std::string(CvlStringCStr(&uri->host)) + ":" + std::to_string(uri->port);
  CvlTransportAddress address;
  CvlRemoteEntity* remote = nullptr;
  if (CvlTransportAddressConstructFromText(&address, transport, hostPort.c_str(), s->allocator))
    remote = CvlProtocolStackGetOrCreateRemote(&s->protocolStack, keyText.c_str(), &address);
  CvlTransportAddressDestruct(&address);
  return remote;
}

// ---------------------------------------------------------------------------
// Dialogs and handlers.

namespace {

// Holds a critical section for the enclosing scope, so early returns and thrown exceptions leave
// it too.
struct Locked {
  explicit Locked(CvlCriticalSection* s) : section(s) { CvlCriticalSectionEnter(section); }
  ~Locked() { CvlCriticalSectionLeave(section); }
  CvlCriticalSection* section;
};

std::string TextOf(const CvlString* s) { return std::string(CvlStringCStr(s), CvlStringLength(s)); }

// The commands document, the reply of each of its commands and their
// names, for the log lines.
void LogCommands(const CvlScipCommands* commands, const char* arrow, uint32_t request) {
  // Asked once up front, so a disabled level costs neither the walk nor the name lookups.
  if (!CvlLogIsEnabled(CvlScipSignalingLog(), CVL_LOG_INFO)) return;
  for (const CvlScipCommand* c = commands->command.begin; c != commands->command.end; ++c)
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_INFO, "%s Request %u <%s>", arrow, request,
                 CvlScipCommandName(CvlScipCommandBodyGetType(CvlScipCommandGetBody(c))));
}

// The reply is returned by value and not destructed here, so it becomes the caller's to destruct.
// It may be used only when *ok is true.
CvlScipReply NewReply(const CvlProtocolDialogId* id, int32_t result, CvlAllocator* allocator, bool* ok) {
  CvlScipReply reply;
  *ok = CvlScipReplyConstruct(&reply, id, result, allocator) != nullptr;
  return reply;
}

// Whether the new dialog takes its remote past the number of its kind one
// remote may hold (a kind is known by its operations).
bool OverLimit(CvlScipSignalingStack* s, const CvlScipDialog* made) {
  // The count includes the new dialog once its factory has put it in the table, which is why the
  // test is "greater than". With a limit of 64, the 64th dialog gives 64 > 64 and stays; the 65th
  // gives 65 > 64 and is refused.
  Locked hold(&s->dialogLock);
  uint32_t held = 0;
  for (const auto& entry : s->dialogs->byNumber)
    if (entry.second->remote == made->remote && entry.second->ops == made->ops) ++held;
  return held > s->incomingLimit;
}

// One command of a received document: its reply, built into *reply.
bool ProcessCommand(CvlScipSignalingStack* s, CvlRemoteEntity* remote, const char* from,
                    const CvlScipCommand* command, CvlScipReply* reply) {
  const CvlProtocolDialogId* id = CvlScipCommandGetDialogId(command);
  // The peer's own number for the dialog. It is what this side learns as the remote number and
  // what the reply has to carry back.
  const uint32_t sender = id->local;
  CvlScipDialog* dialog = nullptr;
  bool created = false;
  // Stands for a number not in the table, a dialog of another peer, and a command that cannot open
  // a dialog; the switch below changes it for the kinds that can.
  int32_t refusal = CVLSCIP_UNKNOWN_DIALOG;
  // A command that carries a remote number addresses an existing dialog by our number for it; one
  // without is asking to open a new dialog.
  if (const uint32_t* mine = CvlProtocolDialogIdGetRemote(id)) {
    dialog = CvlScipSignalingStackFindDialog(s, *mine);
    // A dialog answers only its own peer, under the number it learnt first.
    if (dialog && (dialog->remote != remote || !CvlScipDialogLearnRemoteId(dialog, sender))) {
      CvlScipDialogRelease(dialog);
      dialog = nullptr;
    }
  } else {
    // Copied under the lock and used after it, so a factory runs unlocked. It may then look up a
    // session handler, which takes the same lock, and a handler change meanwhile does not disturb
    // this command.
    CvlScipDialogFactories factories;
    void* subscriptionHandler;
    void* publicationHandler;
    {
      Locked hold(&s->handlerLock);
      factories = s->factories;
      subscriptionHandler = s->subscriptionHandler;
      publicationHandler = s->publicationHandler;
    }
    CvlScipIncomingDialogFactory factory = nullptr;
    switch (CvlScipCommandBodyGetType(CvlScipCommandGetBody(command))) {
      case CVLSCIPCOMMANDBODY_sessionInitiate:
        // No handler is tested for sessions, unlike the two kinds below. The refusal is sent only
        // if the factory is NULL or makes no dialog.
        factory = factories.session;
        refusal = CVLSCIP_MISC_SERVER_ERROR;
        break;
      case CVLSCIPCOMMANDBODY_subscribe:
        // Two different refusals: without a handler the kind is not implemented here, while with
        // one the refusal means the factory was NULL or produced nothing.
        factory = subscriptionHandler ? factories.subscription : nullptr;
        refusal = subscriptionHandler ? CVLSCIP_UNKNOWN_DIALOG : CVLSCIP_NOT_IMPLEMENTED;
        break;
      case CVLSCIPCOMMANDBODY_publish:
        factory = publicationHandler ? factories.publication : nullptr;
        refusal = publicationHandler ? CVLSCIP_UNKNOWN_DIALOG : CVLSCIP_NOT_IMPLEMENTED;
        break;
      default:
        break;
    }
    if (factory && (dialog = factory(s, remote, command, factories.user)) != nullptr) {
      if (factory != factories.session && OverLimit(s, dialog)) {
        CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Refusing a new dialog of %s: too many open",
                     CvlStringCStr(&remote->uri));
        // Two references have to go: RemoveDialog drops the table's, the release drops the one the
        // factory returned.
        CvlScipSignalingStackRemoveDialog(s, dialog);
        CvlScipDialogRelease(dialog);
        dialog = nullptr;
        refusal = CVLSCIP_OUT_OF_RESOURCES;
      } else {
        // Binds the new dialog to the peer's number, which later commands are checked against in
        // the branch above.
        CvlScipDialogLearnRemoteId(dialog, sender);
        created = true;
      }
    }
  }
  // Nothing took the command, so the reply repeats the id exactly as it was received.
  if (!dialog) {
    bool ok;
    *reply = NewReply(id, refusal, s->allocator, &ok);
    return ok;
  }
  // The reply names the dialog from the peer's side. If the peer opens with local 7 and the new
  // dialog is numbered 12, the reply carries local 7 and remote 12. The peer's next command can
  // then carry remote 12, which FindDialog looks up, and local 7, which LearnRemoteId checks.
  CvlProtocolDialogId ours;
  CvlProtocolDialogIdConstruct(&ours, sender, s->allocator);
  CvlProtocolDialogIdSetRemote(&ours, dialog->localId);
  // Starts as OK; a dialog with something else to say changes the result in processCommand.
  bool ok;
  *reply = NewReply(&ours, CVLSCIP_OK, s->allocator, &ok);
  CvlProtocolDialogIdDestruct(&ours);
  if (ok) {
    // A kind that takes no commands (its factory took the one that made
    // it) has nothing to say to a later one.
    if (dialog->ops && dialog->ops->processCommand)
      dialog->ops->processCommand(dialog, from, command, reply);
    else if (!created)
      CvlScipReplySetResult(reply, CVLSCIP_PROTOCOL_VIOLATION);
  }
  // Drops the reference from FindDialog or from the factory; a dialog that stays open is kept by
  // the table and its other holders.
  CvlScipDialogRelease(dialog);
  return ok;
}

// Ends the transaction with no response document: used when the request cannot be parsed, has
// another version, or its replies cannot be built.
void Decline(CvlRemoteEntity* remote, CvlTransaction* transaction) {
  CvlRemoteEntitySendResponse(remote, nullptr, transaction);
}

// The dialogs over remote that carry something are told, each held.
void CvlScipSignalingStackOnConnectionLost(CvlProtocolStack*, CvlRemoteEntity* remote, bool lost, void* user) {
  auto* s = static_cast<CvlScipSignalingStack*>(user);
  // Collected under the lock and called after it. A callback may remove its own dialog, which
  // would change the map during the walk; the added reference keeps the dialog alive until its
  // call has returned.
  std::vector<CvlScipDialog*> told;
  {
    Locked hold(&s->dialogLock);
    for (const auto& entry : s->dialogs->byNumber) {
      CvlScipDialog* d = entry.second;
      if (d->remote != remote || d->ops == nullptr || d->ops->connectionLost == nullptr) continue;
      CvlScipDialogAddReference(d);
      told.push_back(d);
    }
  }
  for (CvlScipDialog* d : told) {
    d->ops->connectionLost(d, lost);
    CvlScipDialogRelease(d);
  }
}

// Turns one request into one response. The commands run in document order and their replies are
// gathered in the same order. If any reply cannot be built or stored, the whole request is
// declined, though commands already run keep their effect.
void CvlScipSignalingStackProcessRequest(CvlProtocolStack*, CvlRemoteEntity* remote,
                                         CvlTransaction* transaction, const CvlRequest* request, void* user) {
  auto* s = static_cast<CvlScipSignalingStack*>(user);
  const uint32_t number = transaction->id;
  // An empty body is treated like one that fails to parse.
  CvlScipCommands* commands =
      CvlStringLength(&request->unparsed) ? CvlScipCommandsParse(CvlStringCStr(&request->unparsed),
                                                                 CvlStringLength(&request->unparsed), s->allocator)
                                          : nullptr;
  if (!commands) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Could not parse request %u", number);
    return Decline(remote, transaction);
  }
  CvlLogRaw(CvlScipSignalingLog(), CVL_LOG_RECEIVED, CvlStringCStr(&request->unparsed),
            CvlStringLength(&request->unparsed));
  LogCommands(commands, "<---", number);
  if (!CvlScipCommandsIsCurrentVersion(commands)) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Invalid SCIP version used by %s", CvlStringCStr(&remote->uri));
    CvlScipCommandsDelete(commands);
    return Decline(remote, transaction);
  }
  // With an atomic value of 2 or 3 the first result other than OK ends the run; its reply is
  // stored before the break and still sent. If the second of three commands fails, the response
  // has two replies. With another value or none it has three.
  const uint32_t* atomic = CvlScipCommandsGetAtomic(commands);
  const bool stopOnFailure = atomic && (*atomic == 2 || *atomic == 3);
  CvlVector_CvlScipReply replies;
  CvlVector_CvlScipReplyConstruct(&replies, s->allocator);
  bool ok = true;
  for (const CvlScipCommand* c = commands->command.begin; ok && c != commands->command.end; ++c) {
    CvlScipReply reply;
    if (!ProcessCommand(s, remote, CvlStringCStr(&commands->from), c, &reply)) {
      ok = false;
      break;
    }
    // Read now because the reply is destructed before the result is tested.
    const bool succeeded = reply.result == CVLSCIP_OK;
    ok = CvlVector_CvlScipReplyPushBack(&replies, &reply);
    CvlScipReplyDestruct(&reply);
    if (!succeeded && stopOnFailure) break;
  }
  // Copied under the remote's lock, which also guards the read in SendCommands_; the serialization
  // below then runs without it.
  std::string localUri;
  {
    Locked hold(&remote->lock);
    localUri = TextOf(&remote->localUri);
  }
  CvlScipRepliesContent content;
  CvlScipReplies document;
  CvlString text;
  CvlStringConstruct(&text, s->allocator);
  // built, made and written form a chain in which each step runs only if the one before succeeded.
  // The first two also decide which objects exist and need destructing, so a failure at any point
  // reaches the same cleanup.
  const bool built = ok && CvlScipRepliesContentConstructReply(&content, &replies, s->allocator);
  const bool made = built && CvlScipRepliesConstructCStr(&document, localUri.c_str(), &content,
                                                         CvlScipRepliesGetCurrentVersion(), s->allocator);
  if (built) CvlScipRepliesContentDestruct(&content);
  const bool written = made && CvlScipRepliesSerializeDocument(&document, false, true, &text);
  CvlResponse response;
  if (written && CvlResponseConstruct(&response, &text, 0, s->allocator)) {
    CvlRemoteEntitySendResponse(remote, &response, transaction);
    CvlResponseDestruct(&response);
    CvlLogRaw(CvlScipSignalingLog(), CVL_LOG_SENT, CvlStringCStr(&text), CvlStringLength(&text));
    const CvlScipCommand* first = commands->command.begin;
    CvlScipSignalingStackLogReplies_(&document, "--->", number,
                                     CvlScipCommandName(CvlScipCommandBodyGetType(CvlScipCommandGetBody(first))));
  } else {
    Decline(remote, transaction);
  }
  if (made) CvlScipRepliesDestruct(&document);
  CvlStringDestruct(&text);
  CvlVector_CvlScipReplyDestruct(&replies);
  CvlScipCommandsDelete(commands);
}

}  // namespace

// Replaces the whole set, sessions included, so a caller has to fill in every kind it wants. A
// NULL incoming factory makes that kind refused; a NULL create function makes the matching Create
// call return NULL.
void CvlScipSignalingStackSetDialogFactories(CvlScipSignalingStack* s, const CvlScipDialogFactories* factories) {
  Locked hold(&s->handlerLock);
  s->factories = *factories;
}

// NULL turns incoming subscribes off again. Dialogs already open are not touched.
void CvlScipSignalingStackSetSubscriptionHandler(CvlScipSignalingStack* s, void* handler, void* user) {
  Locked hold(&s->handlerLock);
  s->subscriptionHandler = handler;
  s->subscriptionHandlerUser = user;
}

void CvlScipSignalingStackSetPublicationHandler(CvlScipSignalingStack* s, void* handler) {
  Locked hold(&s->handlerLock);
  s->publicationHandler = handler;
}

// Under dialogLock because OverLimit reads it there. A lower limit closes nothing already open; it
// counts from the next new dialog.
void CvlScipSignalingStackSetIncomingLimit(CvlScipSignalingStack* s, uint32_t limit) {
  Locked hold(&s->dialogLock);
  s->incomingLimit = limit;
}

// Numbers repeat only after the 32-bit counter wraps; a repeat that is still in use is then
// refused by InsertDialog.
uint32_t CvlScipSignalingStackNextDialogNumber(CvlScipSignalingStack* s) {
  Locked hold(&s->dialogLock);
  return s->nextDialog++;
}

// False when the number is taken or memory runs out; in both cases the table is unchanged and no
// reference was added.
bool CvlScipSignalingStackInsertDialog(CvlScipSignalingStack* s, CvlScipDialog* dialog) {
  Locked hold(&s->dialogLock);
  try {
    if (!s->dialogs->byNumber.emplace(dialog->localId, dialog).second) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Added before the lock is left, so no other thread can remove the entry and drop a reference
  // that was not yet counted.
  CvlScipDialogAddReference(dialog);
  return true;
}

// May be called more than once: only the call that finds the entry releases it.
void CvlScipSignalingStackRemoveDialog(CvlScipSignalingStack* s, CvlScipDialog* dialog) {
  bool removed = false;
  {
    Locked hold(&s->dialogLock);
    auto at = s->dialogs->byNumber.find(dialog->localId);
    // The pointer is compared as well as the number, so a dialog whose insert was refused as a
    // duplicate cannot evict the one holding that number.
    if (at != s->dialogs->byNumber.end() && at->second == dialog) {
      s->dialogs->byNumber.erase(at);
      removed = true;
    }
  }
  // After the lock is left, since this may be the last reference and end the dialog.
  if (removed) CvlScipDialogRelease(dialog);
}

// The reference is taken under the lock, so the dialog cannot be removed and freed between the
// lookup and the return. The caller releases it; NULL when no dialog has the number.
CvlScipDialog* CvlScipSignalingStackFindDialog(CvlScipSignalingStack* s, uint32_t number) {
  Locked hold(&s->dialogLock);
  auto at = s->dialogs->byNumber.find(number);
  if (at == s->dialogs->byNumber.end()) return nullptr;
  CvlScipDialogAddReference(at->second);
  return at->second;
}

size_t CvlScipSignalingStackDialogCount(CvlScipSignalingStack* s) {
  Locked hold(&s->dialogLock);
  return s->dialogs->byNumber.size();
}

// Sends one command as a document of its own and returns its transaction, or NULL if it could not
// be built or sent. A NULL or empty from means the remote's local URI is used as the sender.
CvlTransaction* CvlScipSignalingStackSendCommands_(CvlScipSignalingStack* s, CvlRemoteEntity* remote,
                                                   const char* from, const CvlScipCommand* command,
                                                   void (*callback)(CvlTransaction*, const CvlResponse*, void*),
                                                   void* data) {
  std::string sender = from && *from ? from : "";
  if (sender.empty()) {
    Locked hold(&remote->lock);
    sender = TextOf(&remote->localUri);
  }
  CvlScipCommands document;
  if (!CvlScipCommandsConstructCStr(&document, sender.c_str(), command, 1, CvlScipCommandsGetCurrentVersion(),
                                    s->allocator))
    return nullptr;
  CvlString text;
  CvlStringConstruct(&text, s->allocator);
  CvlRequest request;
  CvlTransaction* sent = nullptr;
  if (CvlScipCommandsSerializeDocument(&document, false, true, &text) &&
      CvlRequestConstruct(&request, &text, 0, s->allocator)) {
    // Logged before it leaves: the reply may be handled before the send returns.
    CvlLogRaw(CvlScipSignalingLog(), CVL_LOG_SENT, CvlStringCStr(&text), CvlStringLength(&text));
    sent = CvlRemoteEntitySendRequest(remote, &request, callback, data);
    // Not sent->id: a refused connection may already have ended the transaction.
    if (sent) LogCommands(&document, "--->", request.transactionId);
    CvlRequestDestruct(&request);
  }
  CvlStringDestruct(&text);
  CvlScipCommandsDestruct(&document);
  return sent;
}

// The one name given is printed beside every reply in the list.
void CvlScipSignalingStackLogReplies_(const CvlScipReplies* replies, const char* arrow, uint32_t request,
                                      const char* name) {
  const CvlScipRepliesContent* content = &replies->content;
  // The content is read as a list of replies or, failing that, a version mismatch; with neither,
  // nothing is logged.
  if (const CvlVector_CvlScipReply* list = CvlScipRepliesContentGetReply(content)) {
    for (const CvlScipReply* r = list->begin; r != list->end; ++r) {
      // Integer division keeps the hundreds digit: 200 to 299 give 2 and log as information, while
      // 404 gives 4 and logs as an error.
      const CvlLogLevel level = r->result / 100 == 2 ? CVL_LOG_INFO : CVL_LOG_ERROR;
      CvlLogFormat(CvlScipSignalingLog(), level, "%s Response %u <%s>: %s", arrow, request, name,
                   CvlScipReplyCodeToString(r->result));
    }
  } else if (const CvlProtocolVersionMismatch* m = CvlScipRepliesContentGetVersionMismatch(content)) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Version mismatch: Local = %u, %s = %u",
                 static_cast<uint32_t>(CvlScipRepliesGetCurrentVersion()), CvlStringCStr(&replies->from),
                 m->currentVersion);
  }
}

// ---------------------------------------------------------------------------
// The generic face.

CvlSignalingStack* CvlScipSignalingStackGetSignalingStack(CvlScipSignalingStack* s) { return &s->iface; }

// Steps back from the member to the object around it: with iface 16 bytes in, a pointer to byte
// 1016 yields 1000. Valid only for an iface that is part of a CvlScipSignalingStack.
CvlScipSignalingStack* CvlScipSignalingStackFromSignalingStack(CvlSignalingStack* iface) {
  return reinterpret_cast<CvlScipSignalingStack*>(reinterpret_cast<char*>(iface) -
                                                  offsetof(CvlScipSignalingStack, iface));
}

// The match is on exact text, so to must be spelled as Text writes the registered URI. A NULL or
// unmatched to gets the fallback, which may itself be NULL. The listener comes back without a
// reference.
CvlSignalingSessionListener* CvlScipSignalingStackFindSessionHandler(CvlScipSignalingStack* s, const char* to) {
  Locked hold(&s->handlerLock);
  if (to) {
    auto at = s->sessionHandlers->byUri.find(to);
    if (at != s->sessionHandlers->byUri.end()) return at->second;
  }
  return s->sessionHandlers->fallback;
}

namespace {

CvlScipSignalingStack* Of(CvlSignalingStack* iface) { return CvlScipSignalingStackFromSignalingStack(iface); }

// Appends to out without clearing it; on false, out may already hold some of the URIs.
bool CvlSignalingStackGetListenerUris(CvlSignalingStack* iface, CvlVector_CvlUri* out) {
  CvlScipSignalingStack* s = Of(iface);
  for (size_t i = 0; i < CvlVector_CvlUriSize(&s->listenerUris); ++i)
    if (!CvlVector_CvlUriPushBack(out, CvlVector_CvlUriAt(&s->listenerUris, i))) return false;
  return true;
}

CvlSignalingSession* CvlSignalingStackCreateSession(CvlSignalingStack* iface, const CvlUri* target,
                                                    CvlSignalingSessionListener* listener) {
  CvlScipSignalingStack* s = Of(iface);
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(s, target);
  if (!remote) return nullptr;
  CvlSignalingSession* session = CvlScipSessionDialogCreateOutgoing(s, remote, Text(target).c_str(), listener);
  // The session holds its own reference to the remote, so the one from GetRemoteByUri is dropped
  // whether or not a session was made.
  CvlRemoteEntityRemoveReference(remote);
  return session;
}

CvlCmcpMembershipHandle* CvlSignalingStackCreateMembership(CvlSignalingStack* iface, const char* conference,
                                                           CvlSignalingSession* session,
                                                           CvlCmcpMembershipListener* listener,
                                                           const char* meshId) {
  return CvlCmcpSignalingStackCreateMembership(&Of(iface)->cmcp, conference, session, listener, meshId);
}

// A copy, so the create functions are called with handlerLock free.
CvlScipDialogFactories Factories(CvlScipSignalingStack* s) {
  Locked hold(&s->handlerLock);
  return s->factories;
}

// NULL when no factory is set, the target gives no remote, or the factory fails. The factory is
// checked first, so an unsupported kind creates no remote.
void* CvlSignalingStackCreateSubscription(CvlSignalingStack* iface, const CvlUri* target, const char* package,
                                          const CvlVector_CvlString* resources, void* listener) {
  CvlScipSignalingStack* s = Of(iface);
  const CvlScipDialogFactories factories = Factories(s);
  if (!factories.createSubscription) return nullptr;
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(s, target);
  if (!remote) return nullptr;
  // The target's text is a temporary that lasts only for this call, so the factory has to copy it
  // to keep it.
  void* made = factories.createSubscription(s, remote, Text(target).c_str(), package, resources, listener,
                                            factories.user);
  CvlRemoteEntityRemoveReference(remote);
  return made;
}

void* CvlSignalingStackCreatePublication(CvlSignalingStack* iface, const CvlUri* target, void* listener) {
  CvlScipSignalingStack* s = Of(iface);
  const CvlScipDialogFactories factories = Factories(s);
  if (!factories.createPublication) return nullptr;
  CvlRemoteEntity* remote = CvlScipSignalingStackGetRemoteByUri(s, target);
  if (!remote) return nullptr;
  // As with subscriptions, the target text ends with the call and the remote's reference is
  // dropped afterwards on success and failure alike.
  void* made = factories.createPublication(s, remote, Text(target).c_str(), listener, factories.user);
  CvlRemoteEntityRemoveReference(remote);
  return made;
}

// With a URI, a handler is registered or replaced and NULL removes it. Without one, the call sets
// or clears the fallback.
void CvlSignalingStackSetSessionHandler(CvlSignalingStack* iface, CvlSignalingSessionListener* handler,
                                        const CvlUri* localUri) {
  CvlScipSignalingStack* s = Of(iface);
  // Built before the lock is taken, so the conversion to text does not hold up lookups.
  const std::string key = localUri ? Text(localUri) : std::string();
  Locked hold(&s->handlerLock);
  if (!localUri) {
    s->sessionHandlers->fallback = handler;
    return;
  }
  try {
    if (handler)
      s->sessionHandlers->byUri[key] = handler;
    else
      s->sessionHandlers->byUri.erase(key);
  } catch (const std::bad_alloc&) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "Could not register a session handler for %s", key.c_str());
  }
}

void CvlSignalingStackSetConferenceHandler(CvlSignalingStack* iface, void* handler, void* user) {
  CvlCmcpSignalingStackSetConferenceHandler(&Of(iface)->cmcp, handler, user);
}

// Given to both stacks, so subscriptions arriving over CMCP reach the same handler as SCIP ones;
// publications below go to the SCIP side alone.
void CvlSignalingStackSetSubscriptionHandler(CvlSignalingStack* iface, void* handler, void* user) {
  CvlScipSignalingStack* s = Of(iface);
  CvlScipSignalingStackSetSubscriptionHandler(s, handler, user);
  CvlCmcpSignalingStackSetSubscriptionHandler(&s->cmcp, handler, user);
}

void CvlSignalingStackSetPublicationHandler(CvlSignalingStack* iface, void* handler) {
  CvlScipSignalingStackSetPublicationHandler(Of(iface), handler);
}

// Filled by position, so the entries have to keep the member order of CvlSignalingStackOps.
const CvlSignalingStackOps kSignalingStackOps = {
    CvlSignalingStackGetListenerUris,       CvlSignalingStackCreateSession,
    CvlSignalingStackCreateMembership,      CvlSignalingStackCreateSubscription,
    CvlSignalingStackCreatePublication,     CvlSignalingStackSetSessionHandler,
    CvlSignalingStackSetConferenceHandler,  CvlSignalingStackSetSubscriptionHandler,
    CvlSignalingStackSetPublicationHandler,
};

}  // namespace
