#pragma once
// The conference client's SCIP signalling entity: its own protocol stack
// carrying SCIP documents (requests and responses sent at once), the CMCP
// stack whose packets travel inside SCIP sessions, the listeners and the
// remotes of SCIP URIs. Constructed, given its listeners, started, stopped
// and destructed, in that order, by one owner thread; the remotes it
// resolves may be asked for from any thread.

#include <cstdint>

#include "conference/CvlProtocolStack.h"
#include "conference/CvlProtocolStackParams.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlUri.h"

struct CvlAllocator;
struct CvlLogCategory;
struct CvlRemoteEntity;
struct CvlSocketTimerLoop;
struct CvlTransportAddress;

struct CvlScipSignalingStack {
  CvlCriticalSection dialogLock;   // the dialog table and the dialog counter
  CvlCriticalSection handlerLock;  // the handler registrations
  CvlProtocolStack protocolStack;
  CvlProtocolStackParams streamParams;    // requests and responses leave at once
  CvlProtocolStackParams datagramParams;  // likewise
  CvlVector_CvlUri listenerUris;          // in the order they were added
  uint32_t nextDialog;                    // 1 at first; only grows
  CvlCmcpSignalingStack cmcp;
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
