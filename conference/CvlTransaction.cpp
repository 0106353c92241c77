/*
 * Runs the state machine of one transaction: a request this side sends and waits on, or the
 * response it owes for a request it received. Event functions take the transaction's lock, change
 * the state and note the follow-up work in an After record; Finish then does that work unlocked,
 * as callbacks, resends and removal may come back into the transaction. One timer serves in turn
 * as connect, resend, answer, application and keep timer. DONE is final, and the event that enters
 * it also asks the manager to remove the transaction. Times are monotonic nanoseconds.
 */
#include "conference/CvlTransaction.h"

#include <cstdarg>
#include <cstdio>

#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTimer.h"

namespace {

constexpr int64_t kMs = 1000000;

// What an event does once the transaction's lock is released, in this order.
struct After {
  // Two slots are enough because an event replaces the timer at most once: one for the old timer
  // and one for a new timer that could not be started. A third would overwrite the second.
  CvlTimer* released[2] = {nullptr, nullptr};
  bool hasLog = false;
  CvlLogLevel logLevel = CVL_LOG_DEBUG;
  char log[160];
  bool callback = false;
  CvlTransactionCallback callbackFn = nullptr;
  void* callbackData = nullptr;
  const CvlResponse* response = nullptr;
  bool clearResponse = false;
  int64_t expiry = 0;
  bool resend = false;
  bool remove = false;
  bool dropReference = false;  // the timer callback's own
};

// Formats at once, while the lock keeps the fields steady, and leaves the writing to Finish. There
// is room for one message: a second in the same event replaces the first, and text beyond 159
// characters is cut.
void Log(CvlTransaction* t, After* after, CvlLogLevel level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Log(CvlTransaction*, After* after, CvlLogLevel level, const char* format, ...) {
  if (!CvlLogIsEnabled(CvlProtocolStackLog(), level)) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(after->log, sizeof after->log, format, args);
  va_end(args);
  after->hasLog = true;
  after->logLevel = level;
}

// Only notes a warning; it does not touch the state, so an event that arrives late or twice leaves
// the transaction as it was unless the caller goes on to change it.
void Unexpected(CvlTransaction* t, After* after, const char* operation) {
  Log(t, after, CVL_LOG_WARNING, "Unexpected state %d in %s. ID=%u. Mgr=%p", t->state, operation, t->id,
      static_cast<void*>(t->manager));
}

void Release(After* after, CvlTimer* timer) {
  if (timer == nullptr) return;
  after->released[after->released[0] == nullptr ? 0 : 1] = timer;
}

void DropTimer(CvlTransaction* t, After* after) {
  // Clearing the field under the lock is what disarms the timer: a callback already on its way
  // finds another value there and returns. The timer itself is destroyed in Finish, outside the
  // lock that its callback takes.
  Release(after, t->timer);
  t->timer = nullptr;
}

// Replaces the current timer by one firing at the monotonic time at. Without
// memory the transaction goes on without one.
void StartTimerAt(CvlTransaction* t, After* after, int64_t at) {
  DropTimer(t, after);
  CvlTransactionManager* m = t->manager;
  // The timer holds t without a reference of its own, so it must be dropped before the transaction
  // is freed.
  CvlTimer* timer =
      CvlTimerCreate(m->timerLoop, CvlTransactionProcessTimer, t, CvlBlockPoolAllocator(m->timerPool));
  if (timer == nullptr) return;
  if (!CvlTimerStartAt(timer, at)) {
    Release(after, timer);
    return;
  }
  t->timer = timer;
}

// The callback runs once: it is taken from the transaction.
void Complete(CvlTransaction* t, After* after, const CvlResponse* response) {
  // The function and its data are copied out because the field is cleared before Finish makes the
  // call. A null response tells the owner that no answer will come.
  after->callback = t->callback != nullptr;
  after->callbackFn = t->callback;
  after->callbackData = t->callbackData;
  after->response = response;
  t->callback = nullptr;
}

void Finish(CvlTransaction* t, After* after) {
  // The order matters. The callback and the manager calls still use t, so removal, which may give
  // up the table's reference, follows them, and the timer callback's own reference goes last.
  for (CvlTimer* timer : after->released)
    if (timer != nullptr) CvlTimerDestroy(timer);
  if (after->hasLog) CvlLogFormat(CvlProtocolStackLog(), after->logLevel, "%s", after->log);
  if (after->callback) after->callbackFn(t, after->response, after->callbackData);
  if (after->clearResponse) CvlTransactionManagerClearResponse(t->manager, t, after->expiry);
  if (after->resend) CvlTransactionManagerSendAgain(t->manager, t);
  if (after->remove) CvlTransactionManagerRemoveTransaction(t->manager, t);
  if (after->dropReference) CvlTransactionRemoveReference(t);
}

void Lock(CvlTransaction* t) { CvlCriticalSectionEnter(&t->lock); }
void Unlock(CvlTransaction* t) { CvlCriticalSectionLeave(&t->lock); }

const CvlProtocolStackParams* Params(CvlTransaction* t) { return t->manager->params; }

// Starts the keep timer of a response leaving the owner's hands.
void KeepResponse(CvlTransaction* t, After* after) {
  DropTimer(t, after);
  // The keep time counts from the creation of the transaction, not from the answer. Created at 100
  // s with a keep time of 30 s and answered at 110 s, it ends at 130 s. With a keep time of 0 no
  // timer runs.
  if (Params(t)->keepResponseTime > 0) StartTimerAt(t, after, t->created + Params(t)->keepResponseTime);
}

// The request went out on a connection that is gone, and nothing sends it
// again: no answer can come, and the caller learns it now.
void LostWithConnection(CvlTransaction* t, After* after) {
  Log(t, after, CVL_LOG_INFO, "Connection lost for request %u", t->id);
  DropTimer(t, after);
  // This is counted as a send failure, not as a time-out, since the wait is cut short.
  CvlTransactionManagerCountRequestSendFailure(t->manager);
  t->state = TRANSACTION_DONE;
  Complete(t, after, nullptr);
  after->remove = true;
}

void Acked(CvlTransaction* t, After* after) {
  CvlTransactionManagerCountResponseAcked(t->manager);
  DropTimer(t, after);
  // The transaction is not removed here. A repeated request reported to it in this state is
  // neither answered again nor handed to the application. Its own timer is gone, so the manager is
  // given the time at which the keep time ends.
  t->state = TRANSACTION_RESPONSE_ACKED;
  after->clearResponse = true;
  after->expiry = t->created + Params(t)->keepResponseTime;
}

}  // namespace

// Starts with one reference, for the caller. On NULL everything acquired so far has been released,
// and the memory of t itself stays with the caller.
CvlTransaction* CvlTransactionConstruct(CvlTransaction* t, uint32_t id, bool isRequest,
                                        CvlTransactionManager* manager) {
  if (!CvlCriticalSectionInit(&t->lock)) return nullptr;
  if (CvlStringConstruct(&t->content, manager->allocator) == nullptr || !CvlStringReserve(&t->content, 255)) {
    CvlStringDestruct(&t->content);
    CvlCriticalSectionDelete(&t->lock);
    return nullptr;
  }
  t->id = id;
  t->isRequest = isRequest;
  t->state = isRequest ? TRANSACTION_REQUEST_NEW : TRANSACTION_RESPONSE_NEW;
  t->refs = 1;
  t->timer = nullptr;
  t->manager = manager;
  t->pool = manager->transactionPool;
  t->created = CvlClockMonotonicNs();
  t->sends = 0;
  t->callback = nullptr;
  t->callbackData = nullptr;
  t->firstSent = 0;
  t->sentOn = 0;
  t->resendScheduled = false;
  t->shutdownNode.prev = t->shutdownNode.next = nullptr;
  return t;
}

void CvlTransactionAddReference(CvlTransaction* t) {
  Lock(t);
  const int refs = ++t->refs;
  const uint32_t id = t->id;
  Unlock(t);
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Transaction %u: refs = %d", id, refs);
}

void CvlTransactionRemoveReference(CvlTransaction* t) {
  Lock(t);
  // The count is read in the same locked step as the decrement, so of two holders letting go
  // together one sees 1 and the other 0, and only the second frees. The caller must not hold the
  // lock.
  const int refs = --t->refs;
  CvlTimer* timer = refs == 0 ? t->timer : nullptr;
  if (refs == 0) t->timer = nullptr;
  const uint32_t id = t->id;
  Unlock(t);
  // Once unlocked, another holder may free it: only copies are read.
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Transaction %u: refs = %d", id, refs);
  if (refs != 0) return;
  // Ended transactions have none; a timer left here must not fire on freed memory.
  if (timer != nullptr) CvlTimerDestroy(timer);
  // Owners and tunnels may hold the last reference after the remote and its
  // manager are gone: only the stack's pool is reached.
  CvlBlockPool* pool = t->pool;
  CvlStringDestruct(&t->content);
  CvlCriticalSectionDelete(&t->lock);
  CvlBlockPoolFree(pool, t);
}

void CvlTransactionSetCallback(CvlTransaction* t, CvlTransactionCallback callback, void* data) {
  // Set the callback before the transaction can end: no event calls one that is set in state DONE.
  Lock(t);
  t->callback = callback;
  t->callbackData = data;
  Unlock(t);
}

int CvlTransactionGetState(CvlTransaction* t) {
  Lock(t);
  const int state = t->state;
  Unlock(t);
  return state;
}

// True only for the first arrival, which the caller is to hand to the application. A repeat that
// comes while the application is still working is just logged, so the application does not get the
// request twice.
bool CvlTransactionOnRcvdRequest(CvlTransaction* t) {
  After after;
  bool handOver = false;
  Lock(t);
  switch (t->state) {
    case TRANSACTION_RESPONSE_NEW:
      t->state = TRANSACTION_RESPONSE_WAIT_APP;
      StartTimerAt(t, &after, CvlClockMonotonicNs() + Params(t)->appResponseTime);
      CvlTransactionManagerCountRequestReceived(t->manager);
      handOver = true;
      break;
    case TRANSACTION_RESPONSE_SENT:
      // The state changes before Finish resends, so another repeat arriving in between does not
      // start a second resend.
      t->state = TRANSACTION_RESPONSE_RESEND;
      after.resend = true;
      break;
    default:
      Unexpected(t, &after, "CvlTransactionOnRcvdRequest");
  }
  Unlock(t);
  Finish(t, &after);
  return handOver;
}

namespace {

// The send path put the content into the pending packet, or made it wait for
// its connection: a request waiting for one gets the request time-out.
void Placed(CvlTransaction* t, int requestState, int responseState, const char* operation) {
  After after;
  Lock(t);
  switch (t->state) {
    // A queued request accepts only the step back to waiting for a connection; being queued twice
    // is reported as unexpected.
    case TRANSACTION_REQUEST_QUEUED:
      // Only a packet that never left waits again, for the new connection.
      if (requestState != TRANSACTION_REQUEST_WAIT_CONNECTED) {
        Unexpected(t, &after, operation);
        break;
      }
      // fall through
    case TRANSACTION_REQUEST_NEW:
    case TRANSACTION_REQUEST_RESEND:
      t->state = requestState;
      // A merely queued request runs without a timer until CvlTransactionSent starts one. The
      // connect wait counts from creation, so waiting again does not extend the request's total
      // time.
      if (requestState == TRANSACTION_REQUEST_WAIT_CONNECTED)
        StartTimerAt(t, &after, t->created + Params(t)->requestTimeout);
      break;
    case TRANSACTION_RESPONSE_WAIT_APP:
      // The answer has come, so the application timer gives way to the keep timer. A resent
      // response, below, leaves its running keep timer alone.
      KeepResponse(t, &after);
      t->state = responseState;
      break;
    case TRANSACTION_RESPONSE_RESEND:
      t->state = responseState;
      break;
    default:
      Unexpected(t, &after, operation);
  }
  Unlock(t);
  Finish(t, &after);
}

}  // namespace

void CvlTransactionQueued(CvlTransaction* t) {
  Placed(t, TRANSACTION_REQUEST_QUEUED, TRANSACTION_RESPONSE_QUEUED, "CvlTransactionQueued");
}

void CvlTransactionWaitConnected(CvlTransaction* t) {
  Placed(t, TRANSACTION_REQUEST_WAIT_CONNECTED, TRANSACTION_RESPONSE_WAIT_CONNECTED, "CvlTransactionWaitConnected");
}

void CvlTransactionSent(CvlTransaction* t) {
  After after;
  Lock(t);
  const CvlProtocolStackParams* params = Params(t);
  const int64_t now = CvlClockMonotonicNs();
  switch (t->state) {
    case TRANSACTION_REQUEST_NEW:
    case TRANSACTION_REQUEST_QUEUED:
    case TRANSACTION_REQUEST_RESEND: {
      if (++t->sends == 1) t->firstSent = now;
      CvlTransactionManagerCountRequestSend(t->manager, t->sends);
      const int64_t deadline = t->created + params->requestTimeout;
      int64_t next = deadline;
      // With maxResends 3, sends 1 to 3 each plan a further one and the fourth only waits for the
      // deadline, so a request goes out at most four times.
      if (static_cast<uint64_t>(t->sends) < static_cast<uint64_t>(params->maxResends) + 1) {
        next = now + CvlTransactionManagerGetRetransTimeout(t->manager, t->sends == 1);
        // A resend planned past the window is given up for the final deadline. Say creation and
        // first send are at 0, the window is 10 s and the time-out 30 s: sent at 4 s with a 3 s
        // wait the timer is set to 7 s, but sent at 9 s it would be 12 s, so it is set to 30 s.
        next = next > t->firstSent + params->resendWindow ? deadline : (next < deadline ? next : deadline);
      }
      t->resendScheduled = next < deadline;
      // Its connection may have gone since it was written, before this
      // report, and the loss did not find it sent: its timer ends it at once,
      // as the sender's own call must not complete it.
      if (!t->resendScheduled && t->sentOn != CvlTransactionManagerGetConnection(t->manager)) next = now;
      Log(t, &after, CVL_LOG_DEBUG, "Send %u of request %u. Next timeout at %d ms", t->sends, t->id,
          static_cast<int>((next - t->created) / kMs));
      StartTimerAt(t, &after, next);
      t->state = TRANSACTION_REQUEST_SENT;
      break;
    }
    case TRANSACTION_RESPONSE_WAIT_APP:
    case TRANSACTION_RESPONSE_QUEUED:
    case TRANSACTION_RESPONSE_RESEND: {
      CvlTransactionManagerCountResponseSend(t->manager, ++t->sends);
      const int64_t keepUntil = t->created + params->keepResponseTime;
      // While the keep time lasts, the response stays so that a repeated request can be answered
      // from it. Otherwise, as with a keep time of 0, it ends with this send.
      if (params->keepResponseTime > 0 && keepUntil > now) {
        // Queued and resent responses already had their keep timer set when they left the
        // application's hands.
        if (t->state == TRANSACTION_RESPONSE_WAIT_APP) StartTimerAt(t, &after, keepUntil);
        t->state = TRANSACTION_RESPONSE_SENT;
      } else {
        DropTimer(t, &after);
        t->state = TRANSACTION_DONE;
        after.remove = true;
      }
      break;
    }
    default:
      Unexpected(t, &after, "CvlTransactionSent");
  }
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionSendFailed(CvlTransaction* t) {
  After after;
  Lock(t);
  switch (t->state) {
    case TRANSACTION_REQUEST_NEW:
      // The caller learns this failure from its own call.
      t->callback = nullptr;
      CvlTransactionManagerCountRequestSendFailure(t->manager);
      t->state = TRANSACTION_DONE;
      after.remove = true;
      break;
    case TRANSACTION_REQUEST_QUEUED:
    case TRANSACTION_REQUEST_RESEND:
      // By now the sender's call may have returned, so unlike a new request this one reports the
      // failure through its callback.
      DropTimer(t, &after);
      CvlTransactionManagerCountRequestSendFailure(t->manager);
      t->state = TRANSACTION_DONE;
      Complete(t, &after, nullptr);
      after.remove = true;
      break;
    case TRANSACTION_RESPONSE_WAIT_APP:
    case TRANSACTION_RESPONSE_QUEUED:
    case TRANSACTION_RESPONSE_RESEND:
      DropTimer(t, &after);
      CvlTransactionManagerCountResponseSendFailure(t->manager);
      t->state = TRANSACTION_DONE;
      after.remove = true;
      break;
    default:
      Unexpected(t, &after, "CvlTransactionSendFailed");
  }
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionSendAcked(CvlTransaction* t, bool delivered) {
  After after;
  Lock(t);
  switch (t->state) {
    case TRANSACTION_REQUEST_NEW:
      // The tunnel's failure overtook the report of the send: the caller was
      // told it was sent, and no answer will come.
      if (delivered) {
        Unexpected(t, &after, "CvlTransactionSendAcked");
        break;
      }
      t->state = TRANSACTION_DONE;
      CvlTransactionManagerCountRequestSendFailure(t->manager);
      Complete(t, &after, nullptr);
      after.remove = true;
      break;
    case TRANSACTION_REQUEST_QUEUED:
    case TRANSACTION_REQUEST_SENT:
    case TRANSACTION_REQUEST_RESEND:
      // Delivery is not an answer: the request keeps its state and timer and goes on waiting for
      // the response.
      if (delivered) break;
      DropTimer(t, &after);
      t->state = TRANSACTION_DONE;
      CvlTransactionManagerCountRequestSendFailure(t->manager);
      Complete(t, &after, nullptr);
      after.remove = true;
      break;
    case TRANSACTION_RESPONSE_QUEUED:
    case TRANSACTION_RESPONSE_SENT:
    case TRANSACTION_RESPONSE_RESEND:
      Acked(t, &after);
      break;
    case TRANSACTION_DONE:
      // The transaction may have ended before this report arrives, so it is ignored without a
      // warning.
      break;
    default:
      Unexpected(t, &after, "CvlTransactionSendAcked");
  }
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionOnConnectComplete(CvlTransaction* t, bool connected) {
  After after;
  Lock(t);
  switch (t->state) {
    case TRANSACTION_REQUEST_NEW:
    case TRANSACTION_REQUEST_WAIT_CONNECTED:
      // The connect timer has done its work; CvlTransactionSent sets the next one after the
      // resend.
      DropTimer(t, &after);
      if (connected) {
        t->state = TRANSACTION_REQUEST_RESEND;
        after.resend = true;
      } else {
        t->state = TRANSACTION_DONE;
        Complete(t, &after, nullptr);
        after.remove = true;
      }
      break;
    case TRANSACTION_RESPONSE_WAIT_CONNECTED:
      if (connected) {
        t->state = TRANSACTION_RESPONSE_RESEND;
        after.resend = true;
      } else if (Params(t)->keepResponseTime == 0) {
        // Without a keep time no timer would ever end this response, so it ends here. One with a
        // keep time stays in its waiting state until the keep timer fires.
        DropTimer(t, &after);
        t->state = TRANSACTION_DONE;
        after.remove = true;
      }
      break;
    default:
      Unexpected(t, &after, "CvlTransactionOnConnectComplete");
  }
  Unlock(t);
  Finish(t, &after);
}

// Must be called before CvlTransactionSent, which compares this number with the manager's current
// connection to notice a loss it was not told of.
void CvlTransactionSetSentOn(CvlTransaction* t, uint32_t connection) {
  Lock(t);
  t->sentOn = connection;
  Unlock(t);
}

// Only a request in its final wait on this very connection ends. One sent on connection 3 and
// resent on 4 is untouched by the loss of 3.
void CvlTransactionOnConnectionLost(CvlTransaction* t, uint32_t connection) {
  After after;
  Lock(t);
  // A retransmission goes out on a new connection, as it would after a loss
  // on the way; every other state ends through its own events.
  if (t->state == TRANSACTION_REQUEST_SENT && t->sentOn == connection && !t->resendScheduled)
    LostWithConnection(t, &after);
  Unlock(t);
  Finish(t, &after);
}

// True when the caller should acknowledge the response, which is so only where resends are
// configured. A response to a transaction already ended gives false and runs no callback.
bool CvlTransactionOnRcvdResponse(CvlTransaction* t, const CvlResponse* response) {
  After after;
  bool acknowledge = false;
  Lock(t);
  switch (t->state) {
    case TRANSACTION_REQUEST_NEW:
      // The response overtook the report of its own send: the send counts,
      // but a round trip measured from nothing would drag the estimate to 0.
      CvlTransactionManagerCountRequestSend(t->manager, 1);
      CvlTransactionManagerCountResponseReceived(t->manager, false, 0);
      t->state = TRANSACTION_DONE;
      break;
    case TRANSACTION_REQUEST_WAIT_CONNECTED:
    case TRANSACTION_REQUEST_QUEUED:
    case TRANSACTION_REQUEST_SENT:
    case TRANSACTION_REQUEST_RESEND:
      // The round trip is offered as a measurement only after exactly one send: after two it is
      // unclear which of them was answered, and with none firstSent is still 0.
      CvlTransactionManagerCountResponseReceived(t->manager, t->sends == 1, CvlClockMonotonicNs() - t->firstSent);
      DropTimer(t, &after);
      t->state = TRANSACTION_DONE;
      break;
    default:
      Unexpected(t, &after, "CvlTransactionOnRcvdResponse");
      Unlock(t);
      Finish(t, &after);
      return false;
  }
  // The callback runs in Finish before this function returns, so the response has to live only for
  // the length of this call.
  Complete(t, &after, response);
  after.remove = true;
  acknowledge = Params(t)->maxResends > 0;
  Unlock(t);
  Finish(t, &after);
  return acknowledge;
}

void CvlTransactionOnRcvdResponseAck(CvlTransaction* t) {
  After after;
  Lock(t);
  switch (t->state) {
    // A response sent once may be waiting, queued or resending again when its acknowledgement
    // arrives, so these states accept it as well.
    case TRANSACTION_RESPONSE_WAIT_CONNECTED:
    case TRANSACTION_RESPONSE_QUEUED:
    case TRANSACTION_RESPONSE_SENT:
    case TRANSACTION_RESPONSE_RESEND:
      Acked(t, &after);
      break;
    default:
      Unexpected(t, &after, "CvlTransactionOnRcvdResponseAck");
  }
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionDecline(CvlTransaction* t) {
  After after;
  Lock(t);
  // Does nothing in any other state, without a warning, since the application timer may have ended
  // the transaction first. No response goes to the peer.
  if (t->state == TRANSACTION_RESPONSE_WAIT_APP) {
    t->state = TRANSACTION_DONE;
    CvlTransactionManagerCountRequestIgnored(t->manager);
    DropTimer(t, &after);
    after.remove = true;
  }
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionOnManagerShutdown(CvlTransaction* t) {
  After after;
  Lock(t);
  // The test relies on the order of the state values: the request states from waiting for a
  // connection to resending must stay adjacent. Only these get their callback, with no response.
  if (t->state >= TRANSACTION_REQUEST_WAIT_CONNECTED && t->state <= TRANSACTION_REQUEST_RESEND) {
    Complete(t, &after, nullptr);
  } else {
    Unexpected(t, &after, "CvlTransactionOnManagerShutdown");
  }
  DropTimer(t, &after);
  // Must be worked out before the state is overwritten: a transaction already DONE had its removal
  // requested by the event that ended it.
  after.remove = t->state != TRANSACTION_DONE;
  t->state = TRANSACTION_DONE;
  Unlock(t);
  Finish(t, &after);
}

void CvlTransactionProcessTimer(CvlTimer* timer, void* user) {
  auto* t = static_cast<CvlTransaction*>(user);
  After after;
  Lock(t);
  // Checked under the lock, so a timer that was dropped while its callback waited for the lock
  // changes nothing.
  if (timer != t->timer) {
    // Replaced: whoever replaced it releases it.
    Unlock(t);
    return;
  }
  // The table's reference may go while this runs.
  ++t->refs;
  // The count is raised directly because the lock is already held; Finish gives this reference
  // back as its last step.
  after.dropReference = true;
  DropTimer(t, &after);
  switch (t->state) {
    case TRANSACTION_REQUEST_WAIT_CONNECTED:
      Log(t, &after, CVL_LOG_INFO, "Connect failed for request %u", t->id);
      t->state = TRANSACTION_DONE;
      Complete(t, &after, nullptr);
      after.remove = true;
      break;
    case TRANSACTION_REQUEST_SENT:
      // In the final wait a lost connection ends the request at once. This is also where the
      // immediate timer set by CvlTransactionSent leads.
      if (!t->resendScheduled && t->sentOn != CvlTransactionManagerGetConnection(t->manager)) {
        LostWithConnection(t, &after);
      } else if (CvlClockMonotonicNs() < t->created + Params(t)->requestTimeout) {
        // Firing before the deadline means a resend is due. Created at 0 with a 30 s time-out, a
        // timer at 7 s resends, and CvlTransactionSent then sets the next; one at 30 s ends the
        // request as unanswered.
        t->state = TRANSACTION_REQUEST_RESEND;
        after.resend = true;
      } else {
        Log(t, &after, CVL_LOG_INFO, "No response received for request %u", t->id);
        CvlTransactionManagerCountRequestTimedOut(t->manager);
        t->state = TRANSACTION_DONE;
        Complete(t, &after, nullptr);
        after.remove = true;
      }
      break;
    case TRANSACTION_RESPONSE_WAIT_APP:
      // The peer is sent nothing; the failure shows only in the counter and the log.
      CvlTransactionManagerCountNoAppResponse(t->manager);
      Log(t, &after, CVL_LOG_ERROR, "Application did not respond to request %u", t->id);
      t->state = TRANSACTION_DONE;
      after.remove = true;
      break;
    case TRANSACTION_RESPONSE_WAIT_CONNECTED:
    case TRANSACTION_RESPONSE_QUEUED:
    case TRANSACTION_RESPONSE_SENT:
    case TRANSACTION_RESPONSE_RESEND:
      // A response that never went out cannot have missed its acknowledgement, so it is not
      // counted. No callback is run for responses.
      if (t->sends > 0) CvlTransactionManagerCountResponseTimedOut(t->manager);
      t->state = TRANSACTION_DONE;
      after.remove = true;
      break;
    default:
      Unexpected(t, &after, "CvlTransactionProcessTimer");
  }
  Unlock(t);
  Finish(t, &after);
}
