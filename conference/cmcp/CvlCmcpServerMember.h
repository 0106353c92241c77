#pragma once
// The focus side of one participant's membership: created by the stack when
// a join arrives, it asks the application's conference handler to admit the
// participant, accepts or refuses, relays the participant's show requests
// and generic commands, sends roster, selected participants and foci to the
// participant's subscriptions, and ends with a leave from either side. Any
// thread; no lock is held while the handler or the stack is called.

#include <cstdint>

#include "conference/cmcp/CvlCmcpMeshEntry.h"
#include "conference/cmcp/CvlCmcpParticipantInfo.h"

struct CvlCmcpCommand;
struct CvlCmcpDialog;
struct CvlCmcpReply;
struct CvlCmcpSignalingStack;
struct CvlReferenceCount;
struct CvlRemoteEntity;
struct CvlSignalingIncomingSubscription;

enum CvlCmcpServerMemberState : uint32_t {
  CVL_CMCPSERVERMEMBERSTATE_IDLE = 0,
  CVL_CMCPSERVERMEMBERSTATE_AUTHORIZING = 1,
  CVL_CMCPSERVERMEMBERSTATE_ACCEPTED = 2,
  CVL_CMCPSERVERMEMBERSTATE_WAITACCEPT = 3,
  CVL_CMCPSERVERMEMBERSTATE_JOINED = 4,
  CVL_CMCPSERVERMEMBERSTATE_LEAVING = 5,
  CVL_CMCPSERVERMEMBERSTATE_TERMINATED = 6,
};

// Why a member ended, as the handler's terminated slot hears it; 4 is not
// used.
enum CvlCmcpServerMemberReason : uint32_t {
  CVL_CMCPSERVERMEMBERREASON_ACCEPT_NOT_SENT = 0,
  CVL_CMCPSERVERMEMBERREASON_NO_RESPONSE = 1,
  CVL_CMCPSERVERMEMBERREASON_BAD_RESPONSE = 2,
  CVL_CMCPSERVERMEMBERREASON_LEFT = 3,
  CVL_CMCPSERVERMEMBERREASON_STOPPED = 5,
  CVL_CMCPSERVERMEMBERREASON_CLIENT_ERROR = 6,
  CVL_CMCPSERVERMEMBERREASON_OTHER = 7,
};

// The three packages a member serves.
enum CvlCmcpServerMemberPackage : uint32_t {
  CVL_CMCPSERVERMEMBERPACKAGE_PARTICIPANT = 0,
  CVL_CMCPSERVERMEMBERPACKAGE_SELECTED = 1,
  CVL_CMCPSERVERMEMBERPACKAGE_MESH = 2,
};

struct CvlCmcpServerMemberHandle;
struct CvlCmcpServerMemberOps {
  bool (*Accept)(CvlCmcpServerMemberHandle*);
  bool (*Reject)(CvlCmcpServerMemberHandle*);
  bool (*Leave)(CvlCmcpServerMemberHandle*);
  bool (*Stop)(CvlCmcpServerMemberHandle*);
  bool (*NotifyRoster)(CvlCmcpServerMemberHandle*, const CvlVector_CvlCmcpParticipantInfo* all);
  bool (*NotifyRosterChange)(CvlCmcpServerMemberHandle*, const CvlVector_CvlCmcpParticipantInfo* joined,
                             const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left);
  bool (*NotifySelectedParticipants)(CvlCmcpServerMemberHandle*, const CvlVector_CvlUri* uris);
  bool (*NotifyConferenceFoci)(CvlCmcpServerMemberHandle*, const CvlVector_CvlCmcpMeshEntry* added,
                               const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removedIds);
  const char* (*GetMeshId)(CvlCmcpServerMemberHandle*);
  bool (*SendGenericData)(CvlCmcpServerMemberHandle*, const char* source, const char* destination,
                          const char* protocol, const char* content);
  void (*ProcessCommand)(CvlCmcpDialog*, const char* from, const CvlCmcpCommand*, CvlCmcpReply*);
};

// Dropping a reference is CvlReferenceCountRelease(handle->refs).
struct CvlCmcpServerMemberHandle {
  CvlReferenceCount* refs;
  const CvlCmcpServerMemberOps* ops;
};

// A member in IDLE of conference with the caller's reference; not yet in
// any table. NULL when out of memory.
CvlCmcpServerMemberHandle* CvlCmcpServerMemberCreate(CvlCmcpSignalingStack* stack, uint32_t dialogId,
                                                     CvlRemoteEntity* remote, const char* conference);
CvlCmcpDialog* CvlCmcpServerMemberGetDialog(CvlCmcpServerMemberHandle* handle);
// The member whose dialog this is; only for dialogs of members.
CvlCmcpServerMemberHandle* CvlCmcpServerMemberFromDialog(CvlCmcpDialog* dialog);
uint32_t CvlCmcpServerMemberGetState(CvlCmcpServerMemberHandle* handle);

bool CvlCmcpServerMemberAccept(CvlCmcpServerMemberHandle* handle);
bool CvlCmcpServerMemberReject(CvlCmcpServerMemberHandle* handle);
bool CvlCmcpServerMemberLeave(CvlCmcpServerMemberHandle* handle);
bool CvlCmcpServerMemberStop(CvlCmcpServerMemberHandle* handle);
// TRUE when the member is joined, has the package's subscription and the
// document went out (or there was nothing to send: an empty roster or
// change). FALSE when the document could not be built or sent.
bool NotifyRoster(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpParticipantInfo* all);
bool NotifyRosterChange(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpParticipantInfo* joined,
                        const CvlVector_CvlCmcpParticipantInfo* updated, const CvlVector_CvlUri* left);
// Always sends, also for an empty list.
bool NotifySelectedParticipants(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlUri* uris);
// A partial mesh package.
bool NotifyConferenceFoci(CvlCmcpServerMemberHandle* handle, const CvlVector_CvlCmcpMeshEntry* added,
                          const CvlVector_CvlCmcpMeshEntry* updated, const CvlVector_CvlString* removedIds);
// "" without one; valid while the handle is.
const char* CvlCmcpServerMemberGetMeshId(CvlCmcpServerMemberHandle* handle);
bool CvlCmcpServerMemberSendGenericData(CvlCmcpServerMemberHandle* handle, const char* source,
                                        const char* destination, const char* protocol, const char* content);

// Makes subscription the member's subscription of package (a reference is
// taken, the previous one dropped), then asks the handler for the initial
// content and sends it when it gets some. False, attaching nothing, when a
// subscription from another remote would take the place of the active one
// that came from the member's own remote.
bool CvlCmcpServerMemberAttach(CvlCmcpServerMemberHandle* handle, uint32_t package,
                               CvlSignalingIncomingSubscription* subscription);
