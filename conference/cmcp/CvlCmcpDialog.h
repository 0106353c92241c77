#pragma once
// The record every CMCP dialog object embeds: the two dialog ids, the
// object's reference count, the remote entity that reaches the peer (one
// reference held) and the handler the stack routes the dialog's commands
// to. Ids are written under the stack's lock.

#include <cstdint>

struct CvlCmcpCommand;
struct CvlCmcpCommandBody;
struct CvlTransaction;
struct CvlCmcpDialog;
struct CvlCmcpReply;
struct CvlCmcpSignalingStack;
struct CvlReferenceCount;
struct CvlRemoteEntity;

struct CvlCmcpDialogHandler {
  // May change the reply's result (200 on entry).
  void (*processCommand)(CvlCmcpDialog* dialog, const char* from, const CvlCmcpCommand* command,
                         CvlCmcpReply* reply);
};

struct CvlCmcpDialog {
  uint32_t localId;
  uint32_t remoteId;  // 0 while the peer's id is unknown
  CvlReferenceCount* refs;
  CvlRemoteEntity* remote;
  CvlCmcpSignalingStack* stack;
  const CvlCmcpDialogHandler* handler;
};

CvlCmcpDialog* CvlCmcpDialogConstruct(CvlCmcpDialog* dialog, uint32_t localId, CvlReferenceCount* refs,
                                      CvlRemoteEntity* remote, CvlCmcpSignalingStack* stack,
                                      const CvlCmcpDialogHandler* handler);
void CvlCmcpDialogDestruct(CvlCmcpDialog* dialog);

// The first reply of the peer's answer, or NULL: noResponse tells no
// response at all (failed or timed out) from an unusable one.
typedef void (*CvlCmcpDialogCompletion)(CvlCmcpDialog* dialog, const CvlCmcpReply* reply,
                                        CvlTransaction* transaction, bool noResponse, void* data);
// One command per request; only a join or a subscribe may go before the
// peer's id is known. The dialog's object stays referenced until the
// completion ran. NULL when nothing was sent (no completion then).
CvlTransaction* CvlCmcpDialogSendCommand(CvlCmcpDialog* dialog, const CvlCmcpCommandBody* body,
                                         CvlCmcpDialogCompletion completion, void* data);

// How a completion reads its reply: kind 0 success (a 200 carrying the
// peer's dialog id, stored in *peerId), 1 no response, 2 bad response (none
// usable, or a 200 without the peer's id), 3 any other result (in *code).
enum CvlCmcpDialogOutcome : uint32_t {
  CVL_CMCPDIALOGOUTCOME_SUCCESS = 0,
  CVL_CMCPDIALOGOUTCOME_NO_RESPONSE = 1,
  CVL_CMCPDIALOGOUTCOME_BAD_RESPONSE = 2,
  CVL_CMCPDIALOGOUTCOME_RESULT = 3,
};
CvlCmcpDialogOutcome CvlCmcpDialogReadOutcome(const CvlCmcpReply* reply, bool noResponse, uint32_t* peerId,
                                              int32_t* code);
