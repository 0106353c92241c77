#pragma once
// The part every SCIP dialog shares: its numbers, its reference, the remote
// it talks to, sending its commands and handing their replies back. A dialog
// kind embeds it and a CvlReferenceCount whose destroy frees the whole
// dialog. Commands are sent from any thread; replies and commands arrive on
// the socket-loop thread, missing replies on the timer loop.

#include <cstdint>

#include "platform/kit/CvlString.h"

struct CvlReferenceCount;
struct CvlRemoteEntity;
struct CvlScipCommand;
struct CvlScipCommandBody;
struct CvlScipDialog;
struct CvlScipDialogRefresher;
struct CvlScipReply;
struct CvlScipSignalingStack;
struct CvlTransaction;

// Answers one command addressed to the dialog: the reply comes at 200 with
// the dialog's numbers; the processor may change its result and add a body.
typedef void (*CvlScipDialogProcessCommand)(CvlScipDialog* dialog, const char* from, const CvlScipCommand* command,
                                            CvlScipReply* reply);
struct CvlScipDialogOps {
  CvlScipDialogProcessCommand processCommand;  // NULL: the kind takes no commands (publications)
  // The connection to the dialog's remote is lost (socket-loop thread, no
  // lock held), in the two steps of the protocol stack's connection-lost
  // callback; NULL: the kind carries nothing that must hear of it.
  void (*connectionLost)(CvlScipDialog* dialog, bool lost);
};

// The first reply to a sent command, or NULL with noResponse set when no
// packet came back at all (NULL without it: the answer could not be read).
typedef void (*CvlScipDialogCompletion)(CvlScipDialog* dialog, const CvlScipReply* reply, CvlTransaction* request,
                                        bool noResponse, void* data);

struct CvlScipDialog {
  uint32_t localId;
  uint32_t remoteId;  // the peer's number, 0 until known; read and set atomically
  CvlReferenceCount* refs;
  CvlRemoteEntity* remote;  // one reference for the dialog's life
  CvlScipSignalingStack* stack;
  const CvlScipDialogOps* ops;
  CvlScipDialogRefresher* refresher;  // NULL for kinds that keep nothing alive; replies count as activity
  CvlString from;  // when not empty, the `from` of the dialog's commands
};

// Takes a reference to remote. NULL when out of memory.
CvlScipDialog* CvlScipDialogConstruct(CvlScipDialog* dialog, CvlScipSignalingStack* stack, uint32_t localId,
                                      CvlRemoteEntity* remote, CvlReferenceCount* refs, const CvlScipDialogOps* ops);
void CvlScipDialogDestruct(CvlScipDialog* dialog);
void CvlScipDialogAddReference(CvlScipDialog* dialog);
void CvlScipDialogRelease(CvlScipDialog* dialog);

uint32_t CvlScipDialogGetRemoteId(const CvlScipDialog* dialog);
// Takes the peer's number when none is known; true when the dialog's number
// is now remoteId.
bool CvlScipDialogLearnRemoteId(CvlScipDialog* dialog, uint32_t remoteId);

// Sends one command carrying a copy of body; completion (may be NULL) gets
// its reply. The request, or NULL when it was refused or not sent (the
// completion is then not called).
CvlTransaction* CvlScipDialogSendCommand(CvlScipDialog* dialog, const CvlScipCommandBody* body,
                                         CvlScipDialogCompletion completion, void* data);

// A body kind's name as logged: without the common prefix when it has it.
const char* CvlScipCommandName(uint32_t kind);
