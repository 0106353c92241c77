#pragma once
// The client's side of one conference: it joins at the focus over a SCIP
// session, waits for the focus to accept, follows the roster, the selected
// participants and (with a meshId) the mesh through three subscriptions,
// asks for sources to be shown, and leaves. Events reach the client's
// listener one at a time, in the order they were queued, delivered by
// whichever thread finds the queue idle. Any thread; the listener may call
// the membership from inside a slot.

#include <cstddef>
#include <cstdint>

#include "conference/cmcp/CvlCmcpMeshEntry.h"
#include "conference/cmcp/CvlCmcpParticipantInfo.h"

struct CvlCmcpCommand;
struct CvlCmcpDialog;
struct CvlCmcpReply;
struct CvlCmcpSignalingStack;
struct CvlReferenceCount;
struct CvlRemoteEntity;
struct CvlShowParameters;
struct CvlCmcpSubscriptionHandle;

enum CvlCmcpMembershipState : uint32_t {
  CVL_CMCPMEMBERSHIPSTATE_IDLE = 0,
  CVL_CMCPMEMBERSHIPSTATE_JOINING = 1,
  CVL_CMCPMEMBERSHIPSTATE_AUTHORIZING = 2,
  CVL_CMCPMEMBERSHIPSTATE_LEAVEPENDING = 3,
  CVL_CMCPMEMBERSHIPSTATE_JOINED = 4,
  CVL_CMCPMEMBERSHIPSTATE_LEAVING = 5,
  CVL_CMCPMEMBERSHIPSTATE_TERMINATED = 6,
};

enum CvlCmcpJoinResult : uint32_t {
  CVL_CMCPJOINRESULT_ACCEPTED = 0,
  CVL_CMCPJOINRESULT_NO_RESPONSE = 1,
  CVL_CMCPJOINRESULT_BAD_RESPONSE = 2,
  CVL_CMCPJOINRESULT_REFUSED = 3,
  CVL_CMCPJOINRESULT_UNKNOWN_CONFERENCE = 4,
  CVL_CMCPJOINRESULT_CONFERENCE_FULL = 5,
  CVL_CMCPJOINRESULT_CLIENT_ERROR = 6,
  CVL_CMCPJOINRESULT_OTHER = 7,
};

struct CvlCmcpMembershipHandle;
struct CvlCmcpMembershipListener;
// Nine slots; the payloads belong to the membership (copy what you keep).
struct CvlCmcpMembershipListenerOps {
  void (*joinResult)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, uint32_t result);
  void (*left)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, bool clean);
  void (*removed)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, uint32_t reason);
  void (*roster)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpParticipantInfo* all);
  void (*rosterChanged)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*,
                        const CvlVector_CvlCmcpParticipantInfo* joined,
                        const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left);
  void (*selected)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlUri* uris, size_t count);
  void (*meshRoster)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpMeshEntry* all);
  void (*meshChanged)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const CvlVector_CvlCmcpMeshEntry* added,
                      const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removedIds);
  // Source and destination NULL when empty; protocol and content never.
  void (*genericCommand)(CvlCmcpMembershipListener*, CvlCmcpMembershipHandle*, const char* source,
                         const char* destination, const char* protocol, const char* content);
};
struct CvlCmcpMembershipListener {
  const CvlCmcpMembershipListenerOps* ops;
};

struct CvlCmcpMembershipOps {
  bool (*Join)(CvlCmcpMembershipHandle*);
  bool (*Leave)(CvlCmcpMembershipHandle*);
  void (*Terminate)(CvlCmcpMembershipHandle*);
  bool (*SendRequest)(CvlCmcpMembershipHandle*, int32_t);      // not supported: FALSE
  bool (*SendSetting)(CvlCmcpMembershipHandle*, const char*);  // not supported: FALSE
  bool (*ShowSourceOn)(CvlCmcpMembershipHandle*, uint32_t sourceId, const CvlShowParameters* params);
  bool (*ShowSourceAuto)(CvlCmcpMembershipHandle*, uint32_t sourceId);
  bool (*ShowSourceOff)(CvlCmcpMembershipHandle*, uint32_t sourceId);
  bool (*ShowSelected)(CvlCmcpMembershipHandle*, uint32_t count);
  bool (*SetDynamicView)(CvlCmcpMembershipHandle*, const uint32_t* ids, const bool* on, bool defaultOn,
                         const CvlShowParameters* params, uint32_t count, bool sendTheRest);
  bool (*SetSelfViewPolicy)(CvlCmcpMembershipHandle*, uint32_t policy);
  bool (*SetDynamicViewPolicy)(CvlCmcpMembershipHandle*, bool showEvenIfStaticallyViewed);
  bool (*SendGenericCommand)(CvlCmcpMembershipHandle*, const char* source, const char* destination,
                             const char* protocol, const char* content);
  void (*ProcessCommand)(CvlCmcpDialog*, const char* from, const CvlCmcpCommand*, CvlCmcpReply*);
};

// Dropping the caller's reference is CvlReferenceCountRelease(handle->refs).
struct CvlCmcpMembershipHandle {
  CvlReferenceCount* refs;
  const CvlCmcpMembershipOps* ops;
};

// A membership in IDLE with the caller's reference and its three (two
// without meshId) subscriptions; not yet in the dialog table. NULL on any
// failure, every step undone.
CvlCmcpMembershipHandle* CvlCmcpMembershipCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                 CvlRemoteEntity* remote, const char* conference,
                                                 CvlCmcpMembershipListener* listener, const char* meshId);
CvlCmcpDialog* CvlCmcpMembershipGetDialog(CvlCmcpMembershipHandle* handle);
uint32_t CvlCmcpMembershipGetState(CvlCmcpMembershipHandle* handle);
// The subscription of package "participant", "selectedparticipant" or
// "mesh" (no reference added), or NULL.
CvlCmcpSubscriptionHandle* CvlCmcpMembershipGetSubscription(CvlCmcpMembershipHandle* handle, const char* package);

bool CvlCmcpMembershipJoin(CvlCmcpMembershipHandle* handle);
bool CvlCmcpMembershipLeave(CvlCmcpMembershipHandle* handle);
void CvlCmcpMembershipTerminate(CvlCmcpMembershipHandle* handle);
bool CvlCmcpMembershipShowSourceOn(CvlCmcpMembershipHandle* handle, uint32_t sourceId,
                                   const CvlShowParameters* params);
bool CvlCmcpMembershipShowSourceAuto(CvlCmcpMembershipHandle* handle, uint32_t sourceId);
bool CvlCmcpMembershipShowSourceOff(CvlCmcpMembershipHandle* handle, uint32_t sourceId);
bool CvlCmcpMembershipShowSelected(CvlCmcpMembershipHandle* handle, uint32_t count);
// Generation ids[i] (or i) shows entry i; ids of 16 and above are dropped.
bool CvlCmcpMembershipSetDynamicView(CvlCmcpMembershipHandle* handle, const uint32_t* ids, const bool* on,
                                     bool defaultOn, const CvlShowParameters* params, uint32_t count,
                                     bool sendTheRest);
bool CvlCmcpMembershipSetSelfViewPolicy(CvlCmcpMembershipHandle* handle, uint32_t policy);
bool CvlCmcpMembershipSetDynamicViewPolicy(CvlCmcpMembershipHandle* handle, bool showEvenIfStaticallyViewed);
bool CvlCmcpMembershipSendGenericCommand(CvlCmcpMembershipHandle* handle, const char* source,
                                         const char* destination, const char* protocol, const char* content);
