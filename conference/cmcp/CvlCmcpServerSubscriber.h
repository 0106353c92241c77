#pragma once
// The focus side of one subscription: created by the stack when a
// subscribe arrives. The packages "participant", "selectedParticipant" and
// "mesh" (any letter case) are attached to the focus-side member of the
// same participant and conference; other packages go to the application's
// subscription handler, the table that also serves SCIP subscriptions.
// Its handle is an incoming subscription: Notify and Terminate. Any
// thread; no lock is held while the handler is called.

#include <cstdint>

struct CvlCmcpCommand;
struct CvlCmcpDialog;
struct CvlCmcpReply;
struct CvlCmcpSignalingStack;
struct CvlRemoteEntity;
struct CvlSignalingIncomingSubscription;
struct CvlSignalingSubscriptionHandler;
struct CvlString;
template <typename T>
struct CvlVector;

typedef CvlSignalingSubscriptionHandler CvlCmcpSubscriptionHandler;

enum CvlCmcpServerSubscriberState : uint32_t {
  CVL_CMCPSERVERSUBSCRIBERSTATE_NEW = 0,
  CVL_CMCPSERVERSUBSCRIBERSTATE_ACTIVE = 1,
  CVL_CMCPSERVERSUBSCRIBERSTATE_TERMINATED = 2,
};

// The outcome of a subscribe, and what the handler's subscribe slot
// answers: 200, 403, 470, 472, 500, 400 in that order.
enum CvlCmcpSubscriptionResult : int32_t {
  CVL_CMCPSUBSCRIPTIONRESULT_ACCEPTED = 0,
  CVL_CMCPSUBSCRIPTIONRESULT_PERMISSION_DENIED = 1,
  CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_PACKAGE = 2,
  CVL_CMCPSUBSCRIPTIONRESULT_UNKNOWN_RESOURCE = 3,
  CVL_CMCPSUBSCRIPTIONRESULT_SERVER_ERROR = 4,
  CVL_CMCPSUBSCRIPTIONRESULT_CLIENT_ERROR = 5,
};

// A subscriber in state new with the caller's reference; not yet in the
// dialog table. NULL when out of memory.
CvlSignalingIncomingSubscription* CvlCmcpServerSubscriberCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                                CvlRemoteEntity* remote);
CvlCmcpDialog* CvlCmcpServerSubscriberGetDialog(CvlSignalingIncomingSubscription* handle);
uint32_t CvlCmcpServerSubscriberGetState(CvlSignalingIncomingSubscription* handle);
// The remote URI of the SCIP session the subscribe came through: who the
// session authenticated, where the document's "from" is only a claim.
// False when there is none.
bool CvlCmcpServerSubscriberGetSessionUri(CvlSignalingIncomingSubscription* handle, CvlString* out);

// Sends event to the subscriber unless it repeats the previous one (that
// is logged and counts as sent); false once terminated or when it could
// not be sent.
bool CvlCmcpServerSubscriberNotify(CvlSignalingIncomingSubscription* handle, const char* resource, const char* event);
void CvlCmcpServerSubscriberTerminate(CvlSignalingIncomingSubscription* handle);

// Attaches subscriber to its member when package is one of the three;
// exactly one resource, the conference, is expected.
CvlCmcpSubscriptionResult AddCmcpSubscription(const CvlVector<CvlString>* resources,
                                              CvlSignalingIncomingSubscription* subscriber, const char* package);
