#pragma once
// The generic face of a signalling session, whatever protocol carries it,
// and the listener through which the session reports to its owner. A
// session handle is the address of a CvlSignalingSession; the reference
// count it points to keeps the session alive (release it when done).

#include <cstddef>
#include <cstdint>

#include "conference/media/CvlStringPair.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUri.h"

struct CvlProtocolShowParameters;
struct CvlReferenceCount;
struct CvlSessionCapabilities;
struct CvlSignalingSession;
struct CvlSignalingSessionListener;


enum CvlSignalingTerminationReason : uint32_t {
  CVLSIGNALING_CONNECTION_FAILURE = 0,
  CVLSIGNALING_NO_RESPONSE = 1,
  CVLSIGNALING_PROTOCOL_VIOLATION = 2,
  CVLSIGNALING_UNAUTHORIZED = 3,
  CVLSIGNALING_REMOTE_BUSY = 4,
  CVLSIGNALING_REMOTE_REJECTED = 5,
  CVLSIGNALING_REMOTE_TERMINATED = 6,
  CVLSIGNALING_SESSION_EXPIRED = 7,
  CVLSIGNALING_MISC_LOCAL_ERROR = 8,
  CVLSIGNALING_MISC_REMOTE_ERROR = 9,
  CVLSIGNALING_TERMINATE_COMPLETED = 10,
};
// The name the logs use.
const char* CvlSignalingTerminationReasonName(uint32_t reason);

// What Initiated may answer besides 0 (taking the session).
enum CvlSignalingRefusal : int32_t {
  CVLSIGNALING_TAKEN = 0,
  CVLSIGNALING_REFUSE_PERMISSION = 1,
  CVLSIGNALING_REFUSE_BUSY = 2,
  CVLSIGNALING_REFUSE_GLARE = 5,
  CVLSIGNALING_REFUSE_NO_CRYPTO = 6,
};

typedef void (*CvlSignalingGenericCompletion)(CvlSignalingSession* session, void* data, bool ok);

struct CvlSignalingSessionOps {
  bool (*SetLocalCapabilities)(CvlSignalingSession*, const CvlSessionCapabilities*);
  bool (*SetDisplayText)(CvlSignalingSession*, const char*);
  bool (*SetFromUri)(CvlSignalingSession*, const CvlUri*);
  bool (*SetIdentities)(CvlSignalingSession*, const CvlVector_CvlStringPair*);
  bool (*SetEndpointId)(CvlSignalingSession*, const char*);
  bool (*GetRemoteCapabilities)(CvlSignalingSession*, CvlSessionCapabilities* out);
  bool (*GetRemoteDisplayText)(CvlSignalingSession*, CvlString* out);
  bool (*GetRemoteUri)(CvlSignalingSession*, CvlString* out);
  bool (*GetToUri)(CvlSignalingSession*, CvlString* out);
  bool (*GetRemoteIdentities)(CvlSignalingSession*, CvlVector_CvlStringPair* out);
  bool (*GetRemoteEndpointId)(CvlSignalingSession*, CvlString* out);
  bool (*Initiate)(CvlSignalingSession*, const CvlVector_CvlString* conferences);  // NULL: none
  bool (*Accept)(CvlSignalingSession*);
  bool (*Terminate)(CvlSignalingSession*);
  void (*Stop)(CvlSignalingSession*);
  bool (*AcceptUpdate)(CvlSignalingSession*, bool accept);
  bool (*ShowSource)(CvlSignalingSession*, uint32_t sourceId, const CvlProtocolShowParameters*);
  bool (*HideSource)(CvlSignalingSession*, uint32_t sourceId);
  bool (*SendGenericCommand)(CvlSignalingSession*, const char* protocol, const char* content);
  bool (*SendGenericCommandWithCompletion)(CvlSignalingSession*, const char* protocol, const char* content,
                                           size_t length, CvlSignalingGenericCompletion completion, void* data);
};

struct CvlSignalingSession {
  CvlReferenceCount* refs;
  const CvlSignalingSessionOps* ops;
  uintptr_t reserved;  // always 0
};

// Called without any lock of the session held; every slot but Initiated
// inside the session's operation guard. Slots may be NULL.
struct CvlSignalingSessionListenerOps {
  // On a session handler only: 0 takes the session, else a refusal.
  int32_t (*Initiated)(CvlSignalingSessionListener*, CvlSignalingSession*, bool focus,
                       const CvlVector_CvlString* conferences);
  void (*Accepted)(CvlSignalingSessionListener*, CvlSignalingSession*);
  void (*Terminated)(CvlSignalingSessionListener*, CvlSignalingSession*, uint32_t reason);
  void (*TerminateCompleted)(CvlSignalingSessionListener*, CvlSignalingSession*);
  void (*RemoteUpdated)(CvlSignalingSessionListener*, CvlSignalingSession*, bool offer);
  void (*UpdateAccepted)(CvlSignalingSessionListener*, CvlSignalingSession*, bool accepted);
  void (*ShowSource)(CvlSignalingSessionListener*, CvlSignalingSession*, uint32_t sourceId,
                     const CvlProtocolShowParameters*);
  void (*HideSource)(CvlSignalingSessionListener*, CvlSignalingSession*, uint32_t sourceId);
  void (*GenericCommandReceived)(CvlSignalingSessionListener*, CvlSignalingSession*, const char* protocol,
                                 const char* content, size_t length);
};

struct CvlSignalingSessionListener {
  const CvlSignalingSessionListenerOps* ops;
};
