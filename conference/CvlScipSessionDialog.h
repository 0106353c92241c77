#pragma once
// One SCIP session with a peer: the initiate/answer/accept handshake of
// media capabilities, later re-initiates and updates, show and hide
// requests, generic commands of other protocols (CMCP to the stack's CMCP
// stack), refreshes and a watchdog, and its end with a reason. Driven
// through CvlSignalingSession from any thread; reports through the
// listener outside the session lock and inside its operation guard.

#include <cstdint>

struct CvlRemoteEntity;
struct CvlScipCommand;
struct CvlScipDialog;
struct CvlScipSignalingStack;
struct CvlSessionCapabilities;
struct CvlSignalingSession;
struct CvlSignalingSessionListener;

enum CvlScipSessionState : uint32_t {
  CVLSCIPSESSION_IDLE = 0,
  CVLSCIPSESSION_INITIATING = 1,
  CVLSCIPSESSION_WAIT_REMOTE_ACCEPT = 2,
  CVLSCIPSESSION_AUTHORIZING = 3,
  CVLSCIPSESSION_WAIT_LOCAL_ANSWER = 4,
  CVLSCIPSESSION_WAIT_LOCAL_ACCEPT = 5,
  CVLSCIPSESSION_DELAY_ACCEPT = 6,
  CVLSCIPSESSION_ACTIVE = 7,
  CVLSCIPSESSION_TERMINATING = 8,
  CVLSCIPSESSION_TERMINATED = 9,
};
enum CvlScipUpdateState : uint32_t {
  CVLSCIPUPDATE_IDLE = 0,
  CVLSCIPUPDATE_INITIATING = 1,
  CVLSCIPUPDATE_WAIT_LOCAL_ANSWER = 2,
  CVLSCIPUPDATE_WAIT_LOCAL_ACCEPT = 3,
  CVLSCIPUPDATE_WAIT_REMOTE_ACCEPT = 4,
};
// The names the logs use.
const char* CvlScipSessionStateName(uint32_t state);
const char* CvlScipUpdateStateName(uint32_t state);

// An outgoing session of remote (which it takes its own reference to),
// in the stack's table, with one reference for the caller; NULL on failure.
CvlSignalingSession* CvlScipSessionDialogCreateOutgoing(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                        const char* remoteUri, CvlSignalingSessionListener* listener);
// The stack's kind for an initiate that opens a session (no listener
// until a session handler takes it).
CvlScipDialog* CvlScipSessionDialogCreateIncoming(CvlScipSignalingStack* stack, CvlRemoteEntity* remote,
                                                  const CvlScipCommand* command, void* user);
CvlScipSessionState CvlScipSessionDialogGetState(CvlSignalingSession* session);
// The local capabilities as last set (out from CvlScipCapabilitiesCreate);
// false when they cannot be copied.
bool CvlScipSessionDialogGetLocalCapabilities(CvlSignalingSession* session, CvlSessionCapabilities* out);
// The session of a session dialog's head, and the other way round.
CvlSignalingSession* CvlScipSessionDialogOf(CvlScipDialog* head);
CvlScipDialog* CvlScipSessionDialogHead(CvlSignalingSession* session);
