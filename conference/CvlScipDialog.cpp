/*
 * Sends a dialog's commands and routes each reply back to the completion given with it. A send
 * wraps the body in a command carrying the dialog's numbers, allocates a context that holds a
 * dialog reference, and passes both to the signaling stack. The response handler parses what came
 * back, calls the completion and then drops context and reference, so the dialog outlives its
 * outstanding requests. The peer's number starts at 0 and is set once, atomically, because sending
 * and learning may happen on different threads.
 */
#include "conference/CvlScipDialog.h"

#include <cstring>

#include "conference/CvlPacket.h"
#include "conference/CvlReferenceCount.h"
#include "conference/CvlRemoteEntity.h"
#include "conference/CvlScip.h"
#include "conference/CvlScipDialogRefresher.h"
#include "conference/CvlScipSignalingStack.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"

namespace {

const char kPrefix[] = "CVLSCIPCOMMANDBODY_";

// One sent command until its reply has been handled.
struct RequestContext {
  CvlScipDialog* dialog;  // with a reference
  uint32_t kind;
  CvlScipDialogCompletion completion;
  void* data;
};

// Runs once for a sent command and owns its context. There are three outcomes: a readable reply
// passes its first entry, an unreadable or empty one passes NULL with noResponse false, and a
// missing response passes NULL with noResponse true.
void CvlScipDialogProcessResponse(CvlTransaction* transaction, const CvlResponse* response, void* data) {
  auto* context = static_cast<RequestContext*>(data);
  CvlScipDialog* dialog = context->dialog;
  CvlScipSignalingStack* stack = dialog->stack;
  const char* name = CvlScipCommandName(context->kind);
  CvlScipReplies* replies = nullptr;
  if (response) {
    CvlLogRaw(CvlScipSignalingLog(), CVL_LOG_RECEIVED, CvlStringCStr(&response->unparsed),
              CvlStringLength(&response->unparsed));
    replies = CvlScipRepliesParse(CvlStringCStr(&response->unparsed), CvlStringLength(&response->unparsed),
                                  stack->allocator);
  }
  const CvlVector_CvlScipReply* list = replies ? CvlScipRepliesContentGetReply(&replies->content) : nullptr;
  if (list && list->begin != list->end) {
    // Only a reply that could be read counts as a sign of life; a bogus one leaves the watchdog to
    // run on.
    if (dialog->refresher) CvlScipDialogRefresherRecordActivity(dialog->refresher);
    CvlScipSignalingStackLogReplies_(replies, "<---", transaction->id, name);
    if (context->completion) context->completion(dialog, list->begin, transaction, false, context->data);
  } else {
    if (replies) CvlScipSignalingStackLogReplies_(replies, "<---", transaction->id, name);
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "%s response received for %s. (Request %u)",
                 response ? "Bogus" : "No", name, transaction->id);
    if (context->completion) context->completion(dialog, nullptr, transaction, response == nullptr, context->data);
  }
  // The completion's reply pointer points into this list, so it is valid only until the completion
  // returns.
  CvlScipRepliesDelete(replies);
  // Whatever the reply, the context and its dialog reference go.
  CvlAllocator* allocator = stack->allocator;
  CvlFree(allocator, context, sizeof *context);
  // Last, because this may be the final reference and destroy the dialog; the allocator was
  // fetched through the stack for the same reason.
  CvlScipDialogRelease(dialog);
}

}  // namespace

const char* CvlScipCommandName(uint32_t kind) {
  const char* name = CvlScipCommandBodyTypeToString(kind);
  // The array's size includes its terminating zero, hence the minus one:
  // CVLSCIPCOMMANDBODY_publish is logged as publish.
  return std::strncmp(name, kPrefix, sizeof kPrefix - 1) == 0 ? name + sizeof kPrefix - 1 : name;
}

CvlScipDialog* CvlScipDialogConstruct(CvlScipDialog* d, CvlScipSignalingStack* stack, uint32_t localId,
                                      CvlRemoteEntity* remote, CvlReferenceCount* refs, const CvlScipDialogOps* ops) {
  d->localId = localId;
  d->remoteId = 0;
  // Stored without adding to the count: the dialog lives inside the object that this count
  // governs.
  d->refs = refs;
  d->remote = remote;
  d->stack = stack;
  d->ops = ops;
  d->refresher = nullptr;
  CvlStringConstruct(&d->from, stack->allocator);
  CvlRemoteEntityAddReference(remote);
  return d;
}

void CvlScipDialogDestruct(CvlScipDialog* d) {
  CvlStringDestruct(&d->from);
  if (d->remote) CvlRemoteEntityRemoveReference(d->remote);
  d->remote = nullptr;
}

void CvlScipDialogAddReference(CvlScipDialog* d) { CvlReferenceCountAdd(d->refs); }
void CvlScipDialogRelease(CvlScipDialog* d) { CvlReferenceCountRelease(d->refs); }

uint32_t CvlScipDialogGetRemoteId(const CvlScipDialog* d) { return __atomic_load_n(&d->remoteId, __ATOMIC_SEQ_CST); }

bool CvlScipDialogLearnRemoteId(CvlScipDialog* d, uint32_t remoteId) {
  uint32_t expected = 0;
  // A failed exchange writes the number already held into expected. With none known, learning 7
  // succeeds; learning 7 again is still true, while 9 returns false and leaves 7 in place.
  if (__atomic_compare_exchange_n(&d->remoteId, &expected, remoteId, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return true;
  return expected == remoteId;
}

CvlTransaction* CvlScipDialogSendCommand(CvlScipDialog* d, const CvlScipCommandBody* body,
                                         CvlScipDialogCompletion completion, void* data) {
  const uint32_t kind = CvlScipCommandBodyGetType(body);
  // Read once, so that the check below and the id built from it agree even if the number is
  // learned meanwhile.
  const uint32_t remoteId = CvlScipDialogGetRemoteId(d);
  // These three kinds open a dialog, so they may go out before the peer has given its number.
  if (remoteId == 0 && kind != CVLSCIPCOMMANDBODY_sessionInitiate && kind != CVLSCIPCOMMANDBODY_subscribe &&
      kind != CVLSCIPCOMMANDBODY_publish) {
    CvlLogFormat(CvlScipSignalingLog(), CVL_LOG_ERROR, "%s missing remote dialog ID", CvlScipCommandName(kind));
    return nullptr;
  }
  CvlAllocator* allocator = d->stack->allocator;
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, d->localId, allocator);
  if (remoteId) CvlProtocolDialogIdSetRemote(&id, remoteId);
  CvlScipCommand command;
  const bool made = CvlScipCommandConstruct(&command, &id, body, allocator) != nullptr;
  CvlProtocolDialogIdDestruct(&id);
  if (!made) return nullptr;
  auto* context = static_cast<RequestContext*>(CvlAlloc(allocator, sizeof(RequestContext)));
  CvlTransaction* sent = nullptr;
  if (context) {
    *context = RequestContext{d, kind, completion, data};
    // Taken before sending, since the reply may be handled on another thread, and the context
    // freed, before the send returns. After a successful send the context must not be touched
    // here.
    CvlScipDialogAddReference(d);
    sent = CvlScipSignalingStackSendCommands_(d->stack, d->remote, CvlStringCStr(&d->from), &command,
                                              CvlScipDialogProcessResponse, context);
    // A refused send never reaches the response handler, so what that handler would have released
    // is released here.
    if (!sent) {
      CvlFree(allocator, context, sizeof *context);
      CvlScipDialogRelease(d);
    }
  }
  CvlScipCommandDestruct(&command);
  return sent;
}
