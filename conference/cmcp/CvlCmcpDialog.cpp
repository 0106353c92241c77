/*
 * Sends a dialog's commands to its peer and turns each answer into one completion call. A send
 * wraps the body in a command carrying both dialog ids and gives it to the signaling stack along
 * with a small heap record. The response callback gets that record back, parses the answer, runs
 * the completion and drops the reference that kept the dialog's object alive meanwhile.
 * Completions can then sort what they were given into an outcome.
 */
#include "conference/cmcp/CvlCmcpDialog.h"

#include <new>

#include "conference/CvlCmcp.h"
#include "conference/CvlPacket.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "conference/cmcp/CvlCmcpSignalingStack.h"
#include "platform/kit/CvlLog.h"

namespace {

// Context of one sent command. The response callback deletes it; when the send fails, the sender
// does.
struct CvlCmcpDialogRequest {
  CvlCmcpDialog* dialog;
  uint32_t kind;
  CvlCmcpDialogCompletion completion;
  void* data;
};

void CvlCmcpDialogProcessResponse(CvlTransaction* transaction, const CvlResponse* response, void* context) {
  auto* request = static_cast<CvlCmcpDialogRequest*>(context);
  CvlCmcpDialog* dialog = request->dialog;
  const uint32_t number = transaction ? transaction->id : 0;
  CvlCmcpReplies* replies = nullptr;
  // An empty body is not parsed and leaves replies NULL, so it is reported as an unusable
  // response, not as a missing one.
  if (response && CvlStringLength(&response->unparsed)) {
    replies = CvlCmcpRepliesParse(CvlStringCStr(&response->unparsed), CvlStringLength(&response->unparsed),
                                  dialog->stack->allocator);
    CvlLogRaw(CvlCmcpSignalingLog(), CVL_LOG_RECEIVED, CvlStringCStr(&response->unparsed),
              CvlStringLength(&response->unparsed));
  }
  const CvlVector_CvlCmcpReply* list = replies ? CvlCmcpRepliesContentGetReply(&replies->content) : nullptr;
  if (list && list->begin != list->end) {
    CvlCmcpSignalingStackLogReplies_(replies, "<---", number, request->kind);
    // Only the first reply is passed on. It lives inside replies, which is deleted below, so a
    // completion must copy what it wants to keep.
    if (request->completion) request->completion(dialog, list->begin, transaction, false, request->data);
  } else {
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "%s response received for %s. (Request %u)",
                 response ? "Bogus" : "No", CvlCmcpSignalingStackKindName(request->kind), number);
    if (request->completion) request->completion(dialog, nullptr, transaction, response == nullptr, request->data);
  }
  if (replies) CvlCmcpRepliesDelete(replies);
  // The release comes last because it may drop the final reference and end the object that holds
  // the dialog.
  CvlReferenceCount* refs = dialog->refs;
  delete request;
  CvlReferenceCountRelease(refs);
}

}  // namespace

CvlCmcpDialog* CvlCmcpDialogConstruct(CvlCmcpDialog* dialog, uint32_t localId, CvlReferenceCount* refs,
                                      CvlRemoteEntity* remote, CvlCmcpSignalingStack* stack,
                                      const CvlCmcpDialogHandler* handler) {
  dialog->localId = localId;
  dialog->remoteId = 0;
  dialog->refs = refs;
  dialog->remote = remote;
  dialog->stack = stack;
  dialog->handler = handler;
  // Matched by the removal in the destructor. No reference is taken on refs here; each command
  // sent takes its own.
  CvlRemoteEntityAddReference(remote);
  return dialog;
}

void CvlCmcpDialogDestruct(CvlCmcpDialog* dialog) {
  if (dialog->remote) CvlRemoteEntityRemoveReference(dialog->remote);
  dialog->remote = nullptr;
}

CvlTransaction* CvlCmcpDialogSendCommand(CvlCmcpDialog* dialog, const CvlCmcpCommandBody* body,
                                         CvlCmcpDialogCompletion completion, void* data) {
  const uint32_t kind = CvlCmcpCommandBodyGetType(body);
  // Read once, so the check below and the id written into the command agree.
  const uint32_t remoteId = CvlCmcpSignalingStackGetRemoteId(dialog->stack, dialog);
  if (remoteId == 0 && kind != CVLCMCPCOMMANDBODY_conferenceJoin && kind != CVLCMCPCOMMANDBODY_subscribe) {
    CvlLogFormat(CvlCmcpSignalingLog(), CVL_LOG_ERROR, "%s missing remote dialog ID",
                 CvlCmcpSignalingStackKindName(kind));
    return nullptr;
  }
  CvlAllocator* allocator = dialog->stack->allocator;
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, dialog->localId, allocator);
  if (remoteId != 0) CvlProtocolDialogIdSetRemote(&id, remoteId);
  CvlCmcpCommand command;
  const bool built = CvlCmcpCommandConstruct(&command, &id, body, allocator) != nullptr;
  CvlProtocolDialogIdDestruct(&id);
  if (!built) return nullptr;
  auto* request = new (std::nothrow) CvlCmcpDialogRequest{dialog, kind, completion, data};
  CvlTransaction* sent = nullptr;
  if (request) {
    // Taken before the send: should the callback run before the send returns, the reference it
    // releases already exists.
    CvlReferenceCountAdd(dialog->refs);
    sent = CvlCmcpSignalingStackSendCommands_(dialog->stack, dialog->remote, &command, 1,
                                              CvlCmcpDialogProcessResponse, request);
    // No transaction means the callback will not run, so the record and the reference are given
    // back here.
    if (!sent) {
      delete request;
      CvlReferenceCountRelease(dialog->refs);
    }
  }
  CvlCmcpCommandDestruct(&command);
  return sent;
}

// *peerId is written on success only. A 200 with peer id 7 stores 7; a 200 with peer id 0 is a bad
// response although *code is 200; a 404 gives RESULT with 404 in *code.
CvlCmcpDialogOutcome CvlCmcpDialogReadOutcome(const CvlCmcpReply* reply, bool noResponse, uint32_t* peerId,
                                              int32_t* code) {
  *code = 0;
  if (reply == nullptr) return noResponse ? CVL_CMCPDIALOGOUTCOME_NO_RESPONSE : CVL_CMCPDIALOGOUTCOME_BAD_RESPONSE;
  *code = *CvlCmcpReplyGetResult(reply);
  if (*code != 200) return CVL_CMCPDIALOGOUTCOME_RESULT;
  const uint32_t* peer = CvlProtocolDialogIdGetRemote(CvlProtocolHeaderInfoGetDialogId(CvlCmcpReplyGetHeader(reply)));
  if (peer == nullptr || *peer == 0) return CVL_CMCPDIALOGOUTCOME_BAD_RESPONSE;
  *peerId = *peer;
  return CVL_CMCPDIALOGOUTCOME_SUCCESS;
}
