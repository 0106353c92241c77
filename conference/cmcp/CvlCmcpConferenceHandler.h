#pragma once
// The application's table that admits participants at a focus and hears
// what they ask for; every slot may be empty. Slots are called on the
// protocol stack's threads with no lock of the member held, so they may
// call the member (Accept or Reject from inside admit is expected). The
// handle is valid for the call; keep it with a reference of your own.

#include <cstdint>

#include "conference/cmcp/CvlCmcpGenerationInfo.h"
#include "conference/cmcp/CvlCmcpMeshEntry.h"
#include "conference/cmcp/CvlCmcpParticipantInfo.h"

struct CvlCmcpConferenceHandler;
struct CvlCmcpServerMemberHandle;
struct CvlShowParameters;
struct CvlSignalingSession;

struct CvlCmcpConferenceHandlerOps {
  // TRUE admits; an empty slot refuses. meshId NULL without one.
  bool (*admit)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, CvlSignalingSession* session,
                const char* conference, const char* meshId);
  // Once, when the member ends (CvlCmcpServerMemberReason).
  void (*terminated)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t reason);
  bool (*showOn)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t sourceId,
                 const CvlShowParameters* params);
  bool (*showGenerations)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*,
                          const CvlVector_CvlCmcpGenerationInfo* generations);
  void (*audioCount)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t count);
  bool (*showAuto)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t sourceId);
  bool (*showOff)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t sourceId);
  void (*selfViewPolicy)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t policy);
  void (*dynamicViewPolicy)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, uint32_t policy);
  // Fill the empty list and answer TRUE to have it sent to the new
  // subscription.
  bool (*initialRoster)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, CvlVector_CvlCmcpParticipantInfo*);
  bool (*initialSelected)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, CvlVector_CvlUri*);
  bool (*initialMesh)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, CvlVector_CvlCmcpMeshEntry*);
  // Source and destination NULL when absent.
  void (*genericCommand)(CvlCmcpConferenceHandler*, CvlCmcpServerMemberHandle*, const char* source,
                         const char* destination, const char* protocol, const char* content);
};

struct CvlCmcpConferenceHandler {
  const CvlCmcpConferenceHandlerOps* ops;
};
