#pragma once
// A client subscription to one event package of a conference focus: one
// subscribe for 3600 s (never refreshed), the package's notifies handed to
// the listener, an unsubscribe at the end. Any thread; listener calls are
// made under the listener lock and never under the state lock, and a
// failed subscribe is never reported while a notify is being handed over.

#include <cstddef>
#include <cstdint>

struct CvlCmcpCommand;
struct CvlCmcpDialog;
struct CvlCmcpReply;
struct CvlCmcpSignalingStack;
struct CvlCmcpSubscriptionHandle;
struct CvlReferenceCount;
struct CvlRemoteEntity;
struct CvlString;
template <typename T>
struct CvlVector;

enum CvlCmcpSubscriptionState : uint32_t {
  CVL_CMCPSUBSCRIPTIONSTATE_IDLE = 0,
  CVL_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING = 1,
  CVL_CMCPSUBSCRIPTIONSTATE_ACTIVE = 2,
  CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBEPENDING = 3,
  CVL_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING = 4,
  CVL_CMCPSUBSCRIPTIONSTATE_TERMINATED = 5,
};

// Why a subscribe failed; 6 is not used.
enum CvlCmcpSubscriptionFailure : uint32_t {
  CVL_CMCPSUBSCRIPTIONFAILURE_NO_RESPONSE = 1,
  CVL_CMCPSUBSCRIPTIONFAILURE_BAD_RESPONSE = 2,
  CVL_CMCPSUBSCRIPTIONFAILURE_PERMISSION_DENIED = 3,
  CVL_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_PACKAGE = 4,
  CVL_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_RESOURCE = 5,
  CVL_CMCPSUBSCRIPTIONFAILURE_CLIENT_ERROR = 7,
  CVL_CMCPSUBSCRIPTIONFAILURE_OTHER = 8,
};

// What the notify slot answers.
enum CvlCmcpNotifyResult : int32_t {
  CVL_CMCPNOTIFY_HANDLED = 0,
  CVL_CMCPNOTIFY_UNKNOWN_PACKAGE = 1,
  CVL_CMCPNOTIFY_SYNTAX_ERROR = 2,
  CVL_CMCPNOTIFY_SERVER_ERROR = 3,
};

struct CvlCmcpSubscriptionListener;
struct CvlCmcpSubscriptionListenerOps {
  int32_t (*notify)(CvlCmcpSubscriptionListener*, CvlCmcpSubscriptionHandle*, const char* resource,
                    const char* event);
  // ok: the unsubscribe got a reply, whatever its result.
  void (*ended)(CvlCmcpSubscriptionListener*, CvlCmcpSubscriptionHandle*, bool ok);
  void (*failed)(CvlCmcpSubscriptionListener*, CvlCmcpSubscriptionHandle*, uint32_t reason);
};
struct CvlCmcpSubscriptionListener {
  const CvlCmcpSubscriptionListenerOps* ops;
};

struct CvlCmcpSubscriptionOps {
  bool (*Subscribe)(CvlCmcpSubscriptionHandle*);
  bool (*Unsubscribe)(CvlCmcpSubscriptionHandle*);
  void (*Terminate)(CvlCmcpSubscriptionHandle*);
  void (*ProcessCommand)(CvlCmcpDialog*, const char* from, const CvlCmcpCommand*, CvlCmcpReply*);
};

// Callers hold handles; dropping the caller's reference is
// CvlReferenceCountRelease(handle->refs).
struct CvlCmcpSubscriptionHandle {
  CvlReferenceCount* refs;
  const CvlCmcpSubscriptionOps* ops;
};

// A new subscription in IDLE with the caller's reference, not yet in the
// stack's dialog table; NULL when out of memory.
CvlCmcpSubscriptionHandle* CvlCmcpSubscriptionCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                     CvlRemoteEntity* remote, const char* package,
                                                     const CvlVector<CvlString>* resources,
                                                     CvlCmcpSubscriptionListener* listener);
CvlCmcpDialog* CvlCmcpSubscriptionGetDialog(CvlCmcpSubscriptionHandle* handle);
uint32_t CvlCmcpSubscriptionGetState(CvlCmcpSubscriptionHandle* handle);

bool CvlCmcpSubscriptionSubscribe(CvlCmcpSubscriptionHandle* handle);
bool CvlCmcpSubscriptionUnsubscribe(CvlCmcpSubscriptionHandle* handle);
void CvlCmcpSubscriptionTerminate(CvlCmcpSubscriptionHandle* handle);
