#pragma once
// The CMCP signalling stack: a private protocol stack whose packets travel
// inside SCIP sessions (a generic command of protocol "CMCP"), the table of
// CMCP dialogs by this side's id, and the answering of received commands
// documents. Any thread: one lock guards the tables, the id counter and the
// handlers, and nothing is called back while it is held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CvlAllocator;
struct CvlCmcpCommand;
struct CvlCmcpDialog;
struct CvlCmcpReplies;
struct CvlRemoteEntity;
struct CvlResponse;
struct CvlTransaction;
typedef void (*CvlTransactionCallback)(CvlTransaction* transaction, const CvlResponse* response, void* data);
struct CvlLogCategory;
struct CvlProtocolStack;
struct CvlSocketTimerLoop;

struct CvlCmcpStackRecord;
struct CvlCmcpMembershipHandle;
struct CvlCmcpMembershipListener;
struct CvlCmcpSubscriptionHandle;
struct CvlCmcpSubscriptionListener;
struct CvlCmcpServerMemberHandle;
struct CvlSignalingIncomingSubscription;
struct CvlSignalingSession;
template <typename T>
struct CvlVector;
struct CvlString;

struct CvlCmcpSignalingStack {
  CvlCmcpStackRecord* record;
  CvlSocketTimerLoop* timerLoop;
  CvlAllocator* allocator;
};

// Registers the categories "CvlCmcpSignaling", "CvlCmcpServerSubscriber"
// and "CvlCmcpServerMember"; counted.
bool CvlCmcpSignalingStackInitialize();
void CvlCmcpSignalingStackUninitialize();
CvlLogCategory* CvlCmcpSignalingLog();

CvlCmcpSignalingStack* CvlCmcpSignalingStackConstruct(CvlCmcpSignalingStack* stack, CvlSocketTimerLoop* timerLoop,
                                                      CvlAllocator* allocator);
void CvlCmcpSignalingStackDestruct(CvlCmcpSignalingStack* stack);
bool CvlCmcpSignalingStackStart(CvlCmcpSignalingStack* stack);
void CvlCmcpSignalingStackStop(CvlCmcpSignalingStack* stack);
// The SCIP listener's URI text: this side's URI in tunnelled CMCP packets.
// Only the first call registers; later ones return false.
bool CvlCmcpSignalingStackAddTunnel(CvlCmcpSignalingStack* stack, const char* listenerUri);
// A CMCP packet that arrived in session (a CvlSignalingSession handle).
void CvlCmcpSignalingStackProcessTunnelPacket(CvlCmcpSignalingStack* stack, void* session, const char* text,
                                              size_t length);
// The connection carrying session is lost, in two steps (the protocol
// stack's connection-lost callback): counted first, then the CMCP requests
// sent through it and not answered fail, as their answers would have come
// that way.
void CvlCmcpSignalingStackOnTunnelLost(CvlCmcpSignalingStack* stack, void* session, bool lost);
// The session whose tunnel a remote entity of this stack uses, or NULL.
void* CvlCmcpSignalingStackGetTunnelSession(const CvlCmcpSignalingStack* stack, const void* remote);
CvlProtocolStack* CvlCmcpSignalingStackProtocolStack(CvlCmcpSignalingStack* stack);

// A client membership of conference over session: its remote entity is the
// session's remote URI with a fresh ";tag=" (only the tag while the session
// is idle). The handle carries the caller's reference; NULL on any failure.
CvlCmcpMembershipHandle* CvlCmcpSignalingStackCreateMembership(CvlCmcpSignalingStack* stack, const char* conference,
                                                               CvlSignalingSession* session,
                                                               CvlCmcpMembershipListener* listener,
                                                               const char* meshId);
// A client subscription to package on remote, listed in the dialog table.
CvlCmcpSubscriptionHandle* CvlCmcpSignalingStackCreateSubscription(CvlCmcpSignalingStack* stack,
                                                                   CvlRemoteEntity* remote, const char* package,
                                                                   const CvlVector<CvlString>* resources,
                                                                   CvlCmcpSubscriptionListener* listener);
// A focus-side member of conference (the join's) on remote, listed in the
// dialog table and the participant multimap; NULL, nothing listed, when
// either fails. The handle carries the caller's reference.
CvlCmcpServerMemberHandle* CvlCmcpSignalingStackCreateServerMember(CvlCmcpSignalingStack* stack,
                                                                     CvlRemoteEntity* remote, const char* conference);
// A focus-side subscription on remote, listed in the dialog table.
CvlSignalingIncomingSubscription* CvlCmcpSignalingStackCreateServerSubscriber(CvlCmcpSignalingStack* stack,
                                                                              CvlRemoteEntity* remote);
// ";tag=" and 16 upper-case hex digits of 8 random bytes; false when the
// random source fails.
bool CvlCmcpSignalingStackMakeTag(CvlString* out);
void CvlCmcpSignalingStackSetConferenceHandler(CvlCmcpSignalingStack* stack, void* handler, void* user);
void CvlCmcpSignalingStackSetSubscriptionHandler(CvlCmcpSignalingStack* stack, void* handler, void* user);

// Dialogs: the next id of this side, and the table (one reference per entry).
uint32_t CvlCmcpSignalingStackNextDialogId(CvlCmcpSignalingStack* stack);
bool CvlCmcpSignalingStackAddDialog(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog);
// The dialog's remote id, read under the lock that dispatch writes it under.
uint32_t CvlCmcpSignalingStackGetRemoteId(CvlCmcpSignalingStack* stack, const CvlCmcpDialog* dialog);
void CvlCmcpSignalingStackSetRemoteId(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog, uint32_t remoteId);
// Drops the table's reference, outside the lock; false when not in it.
bool CvlCmcpSignalingStackRemoveDialog(CvlCmcpSignalingStack* stack, CvlCmcpDialog* dialog);

// Focus-side members by the remote URI of the session their remote entity
// is tunnelled through, told apart by their conference; the multimap holds
// one reference per entry. Insert fails are logged "Multimap Insert failed
// when adding <key>".
bool CvlCmcpSignalingStackAddParticipant(CvlCmcpSignalingStack* stack, CvlCmcpDialog* member,
                                         const char* conference);
// The member of key with that conference, with a reference added: the
// one on remote when there is one (a participant that joins again over the
// same session while its earlier member is still listed has one member per
// join), else the first.
CvlCmcpDialog* CvlCmcpSignalingStackFindParticipant(CvlCmcpSignalingStack* stack, const char* key,
                                                    const char* conference,
                                                    const CvlRemoteEntity* remote = nullptr);
// Erases the member's entry and drops its reference; nothing when absent.
void CvlCmcpSignalingStackRemoveParticipant(CvlCmcpSignalingStack* stack, CvlCmcpDialog* member,
                                            const char* conference);

// One commands document of these commands to remote, the transaction's
// completion called once; NULL when nothing was sent.
CvlTransaction* CvlCmcpSignalingStackSendCommands_(CvlCmcpSignalingStack* stack, CvlRemoteEntity* remote,
                                                   const CvlCmcpCommand* commands, size_t count,
                                                   CvlTransactionCallback completion, void* data);
// The replies of a document at INFO (2xx) or ERROR, as answers to kind.
void CvlCmcpSignalingStackLogReplies_(const CvlCmcpReplies* replies, const char* arrow, uint32_t request,
                                      uint32_t kind);
// The kind's name without its generated prefix.
const char* CvlCmcpSignalingStackKindName(uint32_t kind);

// What the stack was given, for its owner and tests.
std::vector<std::string> CvlCmcpSignalingStackTunnels(CvlCmcpSignalingStack* stack);
void* CvlCmcpSignalingStackConferenceHandler(CvlCmcpSignalingStack* stack);
void* CvlCmcpSignalingStackSubscriptionHandler(CvlCmcpSignalingStack* stack);
bool CvlCmcpSignalingStackIsStarted(CvlCmcpSignalingStack* stack);
size_t CvlCmcpSignalingStackDialogCount(CvlCmcpSignalingStack* stack);
