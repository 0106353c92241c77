#pragma once
// The conference client's SCIP signalling entity: its own protocol stack
// carrying SCIP documents (requests and responses sent at once), the CMCP
// stack whose packets travel inside SCIP sessions, the listeners and the
// remotes of SCIP URIs. Constructed, given its listeners, started, stopped
// and destructed, in that order, by one owner thread; the remotes it
// resolves may be asked for from any thread.

#include <cstddef>
#include <cstdint>

#include "conference/CvlProtocolStack.h"
#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlSignalingStack.h"
#include "platform/kit/CvlStringVector.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlUri.h"

struct CvlAllocator;
struct CvlLogCategory;
struct CvlRemoteEntity;
struct CvlResponse;
struct CvlScipCommand;
struct CvlScipDialog;
struct CvlScipReplies;
struct CvlTransaction;
struct CvlScipDialogTable;
struct CvlScipSignalingStack;
struct CvlSocketTimerLoop;
struct CvlTransportAddress;

// Makes the dialog that a command without a remote number opens (a session
// initiate, a subscribe, a publish), in the table and with one reference
// for the caller; NULL when it cannot. On the socket-loop thread.
typedef CvlScipDialog* (*CvlScipIncomingDialogFactory)(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                       const CvlScipCommand* command, void* user);
// Makes the outgoing subscription or publication of a remote (which it
// takes its own reference to), returning its interface or NULL.
typedef void* (*CvlScipSubscriptionFactory)(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                            const char* target, const char* package,
                                            const CvlVector_CvlString* resources, void* listener, void* user);
typedef void* (*CvlScipPublicationFactory)(CvlScipSignalingStack* stack, CvlRemoteEntity* remote, const char* target,
                                           void* listener, void* user);
// Every kind is the stack's own unless replaced; without a kind, such a
// command is refused and such a creation answers NULL.
struct CvlScipDialogFactories {
  CvlScipIncomingDialogFactory session;
  CvlScipIncomingDialogFactory subscription;
  CvlScipIncomingDialogFactory publication;
  void* user;
  CvlScipSubscriptionFactory createSubscription;
  CvlScipPublicationFactory createPublication;
};
struct CvlScipSessionHandlers;

struct CvlScipSignalingStack {
  CvlCriticalSection dialogLock;   // the dialog table and the dialog counter
  CvlCriticalSection handlerLock;  // the handler registrations
  CvlSignalingStack iface;         // its address is the stack's generic face
  CvlProtocolStack protocolStack;
  CvlProtocolStackParams streamParams;    // requests and responses leave at once
  CvlProtocolStackParams datagramParams;  // likewise
  CvlVector_CvlUri listenerUris;          // in the order they were added
  CvlScipDialogTable* dialogs;            // number -> dialog, one reference each
  uint32_t nextDialog;                    // 1 at first; only grows
  // Under handlerLock; copied out before a call, so that a handler may
  // register handlers itself.
  CvlScipDialogFactories factories;
  void* subscriptionHandler;
  void* subscriptionHandlerUser;
  void* publicationHandler;
  CvlScipSessionHandlers* sessionHandlers;  // local URI text -> handler, and the default
  CvlCmcpSignalingStack cmcp;
  // Incoming subscriptions, and publications, one remote may hold at once.
  uint32_t incomingLimit;  // under dialogLock
  CvlSocketTimerLoop* timerLoop;
  CvlAllocator* allocator;
};

// The log categories "CvlScipSignaling" and "CvlScipSessionDialog", and the
// modules the stack needs (the SCIP records, the protocol stack); counted.
bool CvlScipSignalingStackInitialize();
void CvlScipSignalingStackUninitialize();
CvlLogCategory* CvlScipSignalingLog();
CvlLogCategory* CvlScipSessionDialogLog();

// NULL, with nothing left built, when a part cannot be made.
CvlScipSignalingStack* CvlScipSignalingStackConstruct(CvlScipSignalingStack* stack, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator);
// Stops it if needed and frees everything.
void CvlScipSignalingStackDestruct(CvlScipSignalingStack* stack);
// While stopped: listens for uri on address (its transport decides the
// parameter set); the first listener is also the CMCP tunnel. False, with
// "Could not bind to SCIP signaling address host:port. (Port in use?)",
// when the address cannot be had.
bool CvlScipSignalingStackAddListener(CvlScipSignalingStack* stack, const CvlUri* uri,
                                      const CvlTransportAddress* address);
// The CMCP stack, then the protocol stack; false when either does not start.
bool CvlScipSignalingStackStart(CvlScipSignalingStack* stack);
void CvlScipSignalingStackStop(CvlScipSignalingStack* stack);
// The remote of a SCIP URI ("scip" scheme, a "transport" parameter naming a
// registered transport), keyed by the URI without its user part, with one
// reference for the caller; NULL, with the reason logged, otherwise.
CvlRemoteEntity* CvlScipSignalingStackGetRemoteByUri(CvlScipSignalingStack* stack, const CvlUri* uri);

// The kinds of incoming dialogs, and the handlers of incoming subscriptions
// and publications (without one, such a command is answered "Not
// implemented"). Any thread.
void CvlScipSignalingStackSetDialogFactories(CvlScipSignalingStack* stack, const CvlScipDialogFactories* factories);
void CvlScipSignalingStackSetSubscriptionHandler(CvlScipSignalingStack* stack, void* handler, void* user);
void CvlScipSignalingStackSetPublicationHandler(CvlScipSignalingStack* stack, void* handler);
// How many incoming subscriptions, and how many publications, one remote may
// hold; past it a new one is answered "Out of resources". 64 unless set.
void CvlScipSignalingStackSetIncomingLimit(CvlScipSignalingStack* stack, uint32_t limit);

// The generic face; operations on it may come from any thread.
CvlSignalingStack* CvlScipSignalingStackGetSignalingStack(CvlScipSignalingStack* stack);
CvlScipSignalingStack* CvlScipSignalingStackFromSignalingStack(CvlSignalingStack* iface);
// The handler of sessions addressed to `to` (NULL or no entry: the
// default). Read under the handler lock and called outside it, so that a
// handler may change the registrations from inside.
CvlSignalingSessionListener* CvlScipSignalingStackFindSessionHandler(CvlScipSignalingStack* stack, const char* to);

// The dialog table, for the dialog kinds. A new dialog draws its number,
// then goes into the table, which keeps a reference until it is removed.
uint32_t CvlScipSignalingStackNextDialogNumber(CvlScipSignalingStack* stack);
bool CvlScipSignalingStackInsertDialog(CvlScipSignalingStack* stack, CvlScipDialog* dialog);
void CvlScipSignalingStackRemoveDialog(CvlScipSignalingStack* stack, CvlScipDialog* dialog);
// With a reference for the caller, or NULL.
CvlScipDialog* CvlScipSignalingStackFindDialog(CvlScipSignalingStack* stack, uint32_t number);
size_t CvlScipSignalingStackDialogCount(CvlScipSignalingStack* stack);

// The send path of the dialogs: a commands document of version 1 from
// `from` holding command, written compact and sent as a request to remote
// with callback; logged at SENT and, at INFO, as "---> Request n <name>".
// The request, or NULL when it could not be built or sent.
CvlTransaction* CvlScipSignalingStackSendCommands_(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                   const char* from, const CvlScipCommand* command,
                                                   void (*callback)(CvlTransaction*, const CvlResponse*, void*),
                                                   void* data);
// Each reply as "<arrow> Response n <name>: <code text>" (INFO for 2xx,
// ERROR otherwise), or the version mismatch.
void CvlScipSignalingStackLogReplies_(const CvlScipReplies* replies, const char* arrow, uint32_t request,
                                      const char* name);
