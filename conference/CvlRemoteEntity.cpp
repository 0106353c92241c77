/*
 * Packs requests, responses and acknowledgements for one remote URI into packets, and hands the
 * contents of received packets to their transactions. Outgoing content collects behind a start tag
 * in packetText under the remote's lock. The packet leaves when it is full, when its timer fires,
 * or at once without a delay, through the tunnel if there is one and otherwise over a connection.
 * A send moves its transactions to result lists, which CvlRemoteEntityReportSendResults drains
 * without the lock, since callbacks may send again. CvlRemoteEntityStop_ must run before
 * CvlRemoteEntityDestruct, which neither frees connections nor destroys the send timer.
 */
#include "conference/CvlRemoteEntity.h"

#include <cstdio>
#include <cstring>

#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlStackConnection.h"
#include "conference/CvlTransaction.h"
#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTimer.h"
#include "platform/kit/CvlTransport.h"

namespace {

constexpr int64_t kMs = 1000000;

// What became of a content. kSent: it left during this call. kQueued: it sits in the pending
// packet. kQueuedAfterSend: the same, but an earlier packet was flushed first and has results to
// report. kWaiting: the connection is still being made. On kFailed the caller still has its
// reference.
enum AddResult { kFailed = 0, kSent = 1, kQueued = 2, kQueuedAfterSend = 3, kWaiting = 4 };

// --- transaction lists ---

void ListConstruct(CvlTransactionList* list, CvlAllocator* allocator) {
  // No array exists until the first reservation, so a list that never held anything may be
  // abandoned without ListDestruct.
  list->items = nullptr;
  list->count = list->capacity = 0;
  list->allocator = allocator;
}

// Makes room for count entries in total, not count more. A new array has at least 8 slots and
// otherwise twice the request: the ninth push onto 8 slots asks for 9 and gets 18. If the
// allocation fails, the list is unchanged.
bool ListReserve(CvlTransactionList* list, uint32_t count) {
  if (count <= list->capacity) return true;
  const uint32_t capacity = count < 8 ? 8 : count * 2;
  auto* items = static_cast<CvlTransaction**>(CvlAlloc(list->allocator, capacity * sizeof(CvlTransaction*)));
  if (items == nullptr) return false;
  if (list->count) std::memcpy(items, list->items, list->count * sizeof(CvlTransaction*));
  CvlFree(list->allocator, list->items, list->capacity * sizeof(CvlTransaction*));
  list->items = items;
  list->capacity = capacity;
  return true;
}

// The list takes over the caller's reference to t; on false the caller still has it.
bool ListPush(CvlTransactionList* list, CvlTransaction* t) {
  if (!ListReserve(list, list->count + 1)) return false;
  list->items[list->count++] = t;
  return true;
}

// Takes the newest entry together with its reference; NULL on an empty list ends the draining
// loops.
CvlTransaction* ListPopBack(CvlTransactionList* list) {
  return list->count ? list->items[--list->count] : nullptr;
}

// Moves every entry of from to the end of to; what does not fit stays.
void ListMoveAll(CvlTransactionList* from, CvlTransactionList* to) {
  if (from->count == 0) return;
  if (to->count == 0 && from->count <= from->capacity) {
    // An empty target trades arrays with the source, so this path allocates nothing and cannot
    // fail. The source gets the target's array in return, including any room reserved in it.
    CvlTransactionList swap = *to;
    *to = *from;
    *from = swap;
    return;
  }
  if (!ListReserve(to, to->count + from->count)) return;
  std::memcpy(to->items + to->count, from->items, from->count * sizeof(CvlTransaction*));
  to->count += from->count;
  from->count = 0;
}

void ListDestruct(CvlTransactionList* list) {
  while (CvlTransaction* t = ListPopBack(list)) CvlTransactionRemoveReference(t);
  // The size given back is that of the allocated capacity; the count is 0 by now.
  CvlFree(list->allocator, list->items, list->capacity * sizeof(CvlTransaction*));
  list->items = nullptr;
  list->capacity = 0;
}

// Treats the remote's six transaction lists as one array. They must therefore be declared one
// after another in the struct, with waitingForConnection first, and kLists must match their
// number.
CvlTransactionList* Lists(CvlRemoteEntity* r) { return &r->waitingForConnection; }
constexpr int kLists = 6;

// --- the pending packet ---

// The packet's start tag and end tag for this side's URI, written once.
bool WriteFrame(CvlRemoteEntity* r, const char* localUri, CvlString* start, CvlString* end) {
  CvlPacket packet;
  if (CvlPacketConstructCStr(&packet, localUri, CvlStringCStr(&r->uri), CvlPacketGetCurrentVersion(), r->allocator) ==
      nullptr)
    return false;
  CvlString text;
  CvlStringConstruct(&text, r->allocator);
  bool ok = CvlPacketSerializeDocument(&packet, false, true, &text);
  CvlPacketDestruct(&packet);
  const char* s = CvlStringCStr(&text);
  const uint32_t length = CvlStringLength(&text);
  // The packet serialized here has no contents, so its text is just the tags. If it is a single
  // 40-byte element, the first 38 bytes are kept and a closing bracket is added, which gives a
  // 39-byte start tag. Otherwise the text is split at its last opening bracket.
  if (ok && length >= 2 && std::strcmp(s + length - 2, "/>") == 0) {
    // An empty packet is written as one element: open it.
    ok = CvlStringAssignBytes(start, s, length - 2) && CvlStringAppendCStr(start, ">") &&
         CvlStringAssignCStr(end, "</packet>");
  } else if (ok) {
    const char* last = std::strrchr(s, '<');
    ok = last != nullptr && CvlStringAssignBytes(start, s, last - s) && CvlStringAssignCStr(end, last);
  }
  CvlStringDestruct(&text);
  return ok;
}

CvlTimer* NewSendTimer(CvlRemoteEntity* r);

// Under the lock. Sends the pending packet and cuts it back to its start tag.
bool CvlRemoteEntitySendPacket(CvlRemoteEntity* r) {
  bool ok = CvlStringAppendString(&r->packetText, &r->packetTrailer);
  if (ok && r->tunnel != nullptr) {
    // The context carries the transaction references of this packet to the tunnel.
    // CvlRemoteEntityOnTunnelSendComplete gives them back and frees the context once the tunnel
    // knows the outcome.
    auto* context = static_cast<CvlTunnelContext*>(CvlAlloc(r->allocator, sizeof(CvlTunnelContext)));
    ok = context != nullptr;
    if (ok) {
      context->allocator = r->allocator;
      context->count = r->tunnelPending.count;
      context->transactions = nullptr;
      if (context->count) {
        context->transactions =
            static_cast<CvlTransaction**>(CvlAlloc(r->allocator, context->count * sizeof(CvlTransaction*)));
        ok = context->transactions != nullptr;
        if (ok) std::memcpy(context->transactions, r->tunnelPending.items, context->count * sizeof(CvlTransaction*));
      }
      if (ok) {
        r->tunnelPending.count = 0;
        ok = r->tunnel->ops->send(r->tunnel, CvlStringCStr(&r->packetText), CvlStringLength(&r->packetText), context);
        // A tunnel that returns false must not keep or complete the context, because it is freed
        // below. The pushes find room: CvlRemoteEntityAddTransaction reserved it in tunnelFailed
        // as each transaction joined.
        if (!ok) {
          for (uint32_t i = 0; i < context->count; ++i) ListPush(&r->tunnelFailed, context->transactions[i]);
        }
      }
      if (!ok) {
        CvlFree(r->allocator, context->transactions, context->count * sizeof(CvlTransaction*));
        CvlFree(r->allocator, context, sizeof *context);
      }
    }
    // Whatever could not go to the tunnel still holds its references.
    ListMoveAll(&r->tunnelPending, &r->tunnelFailed);
  } else if (ok) {
    // The address decides the route: a remote that has one uses its outbound connection even while
    // an inbound one exists.
    CvlStackConnection* c = r->hasAddress ? r->outboundConnection : r->inboundConnection;
    ok = c != nullptr && CvlStackConnectionSend(c, CvlStringCStr(&r->packetText), CvlStringLength(&r->packetText));
  }
  if (ok) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_SENT, "%s->%s:", r->localName, CvlStringCStr(&r->uri));
    CvlLogRaw(CvlProtocolStackLog(), CVL_LOG_SENT, CvlStringCStr(&r->packetText), CvlStringLength(&r->packetText));
    // Each transaction notes the connection number it was written under, so that a later loss
    // fails the requests of that connection and not those sent on the next.
    const uint32_t connection = CvlTransactionManagerGetConnection(&r->manager);
    for (uint32_t i = 0; i < r->inPacket.count; ++i) CvlTransactionSetSentOn(r->inPacket.items[i], connection);
    ListMoveAll(&r->inPacket, &r->sent);
  } else {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Send to %s failed", CvlStringCStr(&r->uri));
    ListMoveAll(&r->inPacket, &r->sendFailed);
  }
  // Sent or failed, the contents must not go out again with the next packet. Acknowledgements are
  // in no list, so they end here without a result.
  CvlStringResize(&r->packetText, r->headerLength);
  return ok;
}

// Under the lock: the state of the connection packets take, opening the
// outbound one when there is none yet.
int ConnectionState(CvlRemoteEntity* r) {
  CvlStackConnection* c = r->hasAddress ? r->outboundConnection : r->inboundConnection;
  if (c != nullptr) {
    if (c->transport == nullptr) return CVL_CONNECTION_CLOSED;
    // A transport without a state operation has no connecting phase to wait for and counts as
    // connected.
    return c->transport->ops->state != nullptr ? c->transport->ops->state(c->transport) : CVL_CONNECTION_CONNECTED;
  }
  // Without an address there is nowhere to connect to, and without an engine nothing to connect
  // from.
  if (!r->hasAddress || r->engine == nullptr) return CVL_CONNECTION_CLOSED;
  auto* opened = static_cast<CvlStackConnection*>(CvlAlloc(r->allocator, sizeof(CvlStackConnection)));
  if (opened == nullptr) return CVL_CONNECTION_CLOSED;
  int status = CVL_CONNECTION_CLOSED;
  // The new connection reports its own state through status, so the caller can send at once or
  // wait. Failing to build it counts as closed, and the remote keeps no pointer to it.
  if (CvlStackConnectionConstructOutbound(opened, r->stack, r->engine, r, &r->address, &status) == nullptr) {
    CvlFree(r->allocator, opened, sizeof *opened);
    return CVL_CONNECTION_CLOSED;
  }
  r->outboundConnection = opened;
  return status;
}

// Under the lock. t (NULL for an acknowledgement) brings its reference.
AddResult CvlRemoteEntityAddTransaction(CvlRemoteEntity* r, CvlTransaction* t, const CvlString* content,
                                        CvlTimer** handedBack) {
  // Once CvlRemoteEntityStop_ has emptied the remote, a late entry would stay in a list nobody
  // drains, or open a connection nobody frees.
  if (r->stopped) return kFailed;
  if (r->tunnel == nullptr) {
    const int state = ConnectionState(r);
    if (state == CVL_CONNECTION_CONNECTING) {
      // An acknowledgement has no transaction to put on the waiting list, so it is dropped while
      // the connection is being made.
      if (t == nullptr) return kWaiting;
      if (!ListPush(&r->waitingForConnection, t)) return kFailed;
      return kWaiting;
    }
    if (state != CVL_CONNECTION_CONNECTED) return kFailed;
  }
  const uint64_t contentLength = CvlStringLength(content);
  const uint64_t trailer = CvlStringLength(&r->packetTrailer);
  // A content that cannot fit even an otherwise empty packet is refused. With a 200-byte start
  // tag, a 9-byte end tag and a limit of 65536, 65327 bytes still pass and 65328 do not. The
  // 64-bit operands keep the sum from wrapping near the stream limit.
  if (r->headerLength + contentLength + trailer > r->params->maxPacketSize) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Message exceeds maximum packet size");
    return kFailed;
  }
  // Room first, so that nothing below fails half-way.
  if (t != nullptr && (!ListReserve(&r->inPacket, r->inPacket.count + 1) ||
                       !ListReserve(&r->tunnelPending, r->tunnelPending.count + 1) ||
                       !ListReserve(&r->sent, r->sent.count + r->inPacket.count + 1) ||
                       !ListReserve(&r->sendFailed, r->sendFailed.count + r->inPacket.count + 1) ||
                       !ListReserve(&r->tunnelFailed, r->tunnelFailed.count + r->tunnelPending.count + 1)))
    return kFailed;
  // When the pending packet has no room left, it leaves first and this content opens the next one.
  // With 65000 bytes pending, 600 new and 9 for the end tag, the sum 65609 exceeds 65536.
  const bool flushFirst = CvlStringLength(&r->packetText) + contentLength + trailer > r->params->maxPacketSize;
  // The transaction that fills the packet sends it along with itself: at a limit of 16, the
  // sixteenth does so. Acknowledgements are not counted, as they never enter inPacket.
  const bool sendAfter = !flushFirst && t != nullptr && r->inPacket.count + 1 >= r->params->maxContentsPerPacket;
  if (flushFirst || sendAfter) {
    *handedBack = r->sendTimer;
    // The timer belonged to the packet that is leaving. The caller destroys it after leaving the
    // lock; should its callback run meanwhile, it no longer matches sendTimer and sends nothing.
    r->sendTimer = nullptr;
    if (flushFirst) CvlRemoteEntitySendPacket(r);
  }
  if (!CvlStringAppendString(&r->packetText, content)) return kFailed;
  // An acknowledgement starts no timer of its own; it travels with whichever packet leaves next.
  if (t == nullptr) return flushFirst ? kQueuedAfterSend : kQueued;
  // Only a tunnel gives the sent packet's transactions back (and with them
  // this reference); a connection's send ends with the send itself.
  if (r->tunnel != nullptr) {
    CvlTransactionAddReference(t);
    ListPush(&r->tunnelPending, t);
  }
  // Here t is not in inPacket, so the send neither marks it nor lists it for reporting. Its
  // connection number is set below, and CvlRemoteEntitySendTransaction tells it the result, while
  // the packet's earlier transactions go through the result lists.
  if (r->params->sendDelay == 0 || sendAfter) {
    if (!CvlRemoteEntitySendPacket(r)) return kFailed;
    CvlTransactionSetSentOn(t, CvlTransactionManagerGetConnection(&r->manager));
    return kSent;
  }
  // There is room even right after a flush. inPacket may then own the former array of sent or
  // sendFailed, and each of those was reserved for at least one entry.
  ListPush(&r->inPacket, t);
  // The first transaction of a packet starts the timer and later ones share its deadline. With a
  // delay of 20 ms, transactions added at 0 and 15 ms both leave at 20 ms.
  if (r->inPacket.count == 1) r->sendTimer = NewSendTimer(r);
  return flushFirst ? kQueuedAfterSend : kQueued;
}

// Tells finished transactions their result, one at a time. The lock is left before each call,
// because a callback may send and so enter this remote again; the lists are then read afresh,
// which also picks up results that arrived meanwhile. Entries of tunnelFailed only lose their
// extra reference, since their result is reported through the other lists. Must be called without
// the lock.
void CvlRemoteEntityReportSendResults(CvlRemoteEntity* r) {
  for (;;) {
    CvlCriticalSectionEnter(&r->lock);
    bool sent = false;
    CvlTransaction* t = ListPopBack(&r->sent);
    if (t != nullptr) {
      sent = true;
    } else if ((t = ListPopBack(&r->sendFailed)) == nullptr) {
      t = ListPopBack(&r->tunnelFailed);
      CvlCriticalSectionLeave(&r->lock);
      if (t == nullptr) return;
      CvlTransactionRemoveReference(t);
      continue;
    }
    CvlCriticalSectionLeave(&r->lock);
    if (sent) {
      CvlTransactionSent(t);
    } else {
      CvlTransactionSendFailed(t);
    }
    CvlTransactionRemoveReference(t);
  }
}

// Accepts NULL, so a sender can pass on whatever CvlRemoteEntityAddTransaction handed back.
void ReleaseTimer(CvlTimer* timer) {
  if (timer != nullptr) CvlTimerDestroy(timer);
}

// Under the lock, as the pending packet is due while the connection it would
// take is gone: nothing of it was written, so its requests wait for a new
// connection instead of failing. What else it holds fails as an unsent
// packet. False when no new connection is under way (the packet is sent,
// and fails, as ever).
bool WaitForNewConnection(CvlRemoteEntity* r) {
  // There is nothing to wait for with a tunnel, without an address to connect to, or while an
  // outbound connection is still held.
  if (r->tunnel != nullptr || !r->hasAddress || r->outboundConnection != nullptr) return false;
  const int state = ConnectionState(r);
  // If the new connection is usable at once, false makes the caller send the packet over it now.
  if (state != CVL_CONNECTION_CONNECTING) return false;
  CvlTransactionList rest;
  ListConstruct(&rest, r->allocator);
  // Both lists get their room before any entry moves, so a failed allocation leaves the packet
  // whole for the ordinary send.
  if (!ListReserve(&r->waitingForConnection, r->waitingForConnection.count + r->inPacket.count) ||
      !ListReserve(&rest, r->inPacket.count))
    return false;
  for (uint32_t i = 0; i < r->inPacket.count; ++i) {
    CvlTransaction* t = r->inPacket.items[i];
    if (t->isRequest) {
      // Marked while the waiting list is still ours, as a new request is.
      CvlTransactionWaitConnected(t);
      ListPush(&r->waitingForConnection, t);
    } else {
      ListPush(&rest, t);
    }
  }
  r->inPacket.count = 0;
  if (rest.count != 0) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Send to %s failed", CvlStringCStr(&r->uri));
    ListMoveAll(&rest, &r->sendFailed);
  }
  ListDestruct(&rest);
  // The waiting requests keep their text in their own content, so the packet's copy can go;
  // acknowledgements in it go too.
  CvlStringResize(&r->packetText, r->headerLength);
  return true;
}

void CvlRemoteEntityOnSendTimer(CvlTimer* timer, void* user) {
  auto* r = static_cast<CvlRemoteEntity*>(user);
  // Reporting can end the last transaction and with it the remote's last
  // reference: held, it is not freed under the loop. Without a reference it
  // is queued for deletion already, and its stop reports what this sends.
  const bool held = CvlProtocolStackHoldRemote(r->stack, r);
  bool fired = false;
  CvlCriticalSectionEnter(&r->lock);
  // A mismatch means that a flush or CvlRemoteEntityStop_ took the timer while this callback
  // waited for the lock. Whoever clears sendTimer destroys the timer, so it must be left alone
  // here.
  if (timer == r->sendTimer) {
    if (r->stopped || !WaitForNewConnection(r)) CvlRemoteEntitySendPacket(r);
    r->sendTimer = nullptr;
    fired = true;
  }
  CvlCriticalSectionLeave(&r->lock);
  if (fired) CvlTimerDestroy(timer);
  // Without a reference the remote is not touched again after its lock was left.
  if (!held) return;
  if (fired) CvlRemoteEntityReportSendResults(r);
  CvlRemoteEntityRemoveReference(r);
}

CvlTimer* NewSendTimer(CvlRemoteEntity* r) {
  // The timer comes from the stack's pool and runs on its loop. One that cannot be started is
  // destroyed again, so a non-NULL result is a running timer.
  CvlTimer* timer = CvlTimerCreate(r->stack->timerLoop, CvlRemoteEntityOnSendTimer, r,
                                   CvlBlockPoolAllocator(&r->stack->timerPool));
  if (timer != nullptr && !CvlTimerStartAfter(timer, r->params->sendDelay)) {
    CvlTimerDestroy(timer);
    timer = nullptr;
  }
  return timer;
}

// Consumes the caller's reference to t on every path: it is dropped after a failed or completed
// send, and otherwise passes to the pending packet or the waiting list. True means accepted, which
// includes queued and waiting, so it does not prove that anything was written.
bool CvlRemoteEntitySendTransaction(CvlTransaction* t, CvlRemoteEntity* r) {
  // A failed or sent transaction's callback may drop the caller's last
  // reference; the reports below still read the remote.
  const bool held = CvlProtocolStackHoldRemote(r->stack, r);
  CvlTimer* handedBack = nullptr;
  CvlCriticalSectionEnter(&r->lock);
  const AddResult result = CvlRemoteEntityAddTransaction(r, t, &t->content, &handedBack);
  // Marked while the waiting list is still ours: once the lock goes, the
  // connection's result may reach the transaction on the loop thread and end
  // it, and a result that came first would meet one not yet waiting.
  const bool isRequest = t->isRequest;
  const uint32_t id = t->id;
  if (result == kWaiting) CvlTransactionWaitConnected(t);
  // A queued one's reference is the packet's now: once the lock goes, the
  // packet may leave and end it (during the report below as well) before it
  // is told it was queued.
  const bool queued = result == kQueued || result == kQueuedAfterSend;
  if (queued) CvlTransactionAddReference(t);
  CvlCriticalSectionLeave(&r->lock);
  switch (result) {
    // The failure may be that of a whole packet, or may follow a flush, so the other transactions
    // concerned are reported as well.
    case kFailed:
      CvlTransactionSendFailed(t);
      CvlTransactionRemoveReference(t);
      CvlRemoteEntityReportSendResults(r);
      break;
    case kSent:
      CvlTransactionSent(t);
      CvlTransactionRemoveReference(t);
      CvlRemoteEntityReportSendResults(r);
      break;
    // The flushed packet's transactions hear their results before this one is told that it is
    // queued.
    case kQueuedAfterSend:
      CvlRemoteEntityReportSendResults(r);
      // fall through
    case kQueued:
      CvlTransactionQueued(t);
      CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Queued %s %u", t->isRequest ? "request" : "response",
                   t->id);
      CvlTransactionRemoveReference(t);
      break;
    case kWaiting:
      CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_INFO, "%s %u waiting for connection", isRequest ? "Request" : "Response",
                   id);
      break;
  }
  // Done after the lock is left, as the timer's own callback takes that lock.
  ReleaseTimer(handedBack);
  if (held) CvlRemoteEntityRemoveReference(r);
  return result != kFailed;
}

void CvlRemoteEntitySendAck(CvlRemoteEntity* r, uint32_t id) {
  CvlTimer* handedBack = nullptr;
  CvlCriticalSectionEnter(&r->lock);
  AddResult result = kFailed;
  // The text is built in a buffer the whole remote shares, which is why formatting, adding and
  // clearing stay under one hold of the lock. Adding copies the text into the packet, so the
  // buffer can be cleared straight away.
  if (CvlStringAppendFormat(&r->scratch, "<ack>%u</ack>", id))
    result = CvlRemoteEntityAddTransaction(r, nullptr, &r->scratch, &handedBack);
  CvlStringClear(&r->scratch);
  CvlCriticalSectionLeave(&r->lock);
  // The flushed packet's transactions still have to be told; the acknowledgement itself has no
  // result to report.
  if (result == kQueuedAfterSend) CvlRemoteEntityReportSendResults(r);
  ReleaseTimer(handedBack);
}

void CvlRemoteEntityProcessRequest(CvlRemoteEntity* r, const CvlRequest* request) {
  const char* uri = CvlStringCStr(&r->uri);
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_RECEIVED, "Request %u. (%s)", request->transactionId, uri);
  CvlProtocolStack* stack = r->stack;
  // The callback is copied under the stack's lock and called after leaving it, so the owner is
  // free to call back into the stack.
  CvlCriticalSectionEnter(&stack->lock);
  const CvlProtocolStackRequestCallback callback = stack->requestCallback;
  CvlCriticalSectionLeave(&stack->lock);
  // With nobody to answer, the request is dropped before a transaction is created for it.
  if (callback == nullptr) return;
  CvlTransaction* t = CvlTransactionManagerGetTransaction(&r->manager, request->transactionId, false, true);
  if (t == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_INFO, "Ignoring duplicate request %u from %s. Response already acked.",
                 request->transactionId, uri);
    return;
  }
  // True means the owner has to see this request. The callback then receives the reference, which
  // CvlRemoteEntitySendResponse consumes later. Otherwise the reference ends here and the owner is
  // not called.
  if (CvlTransactionOnRcvdRequest(t)) {
    callback(stack, r, t, request, stack->userData);
  } else {
    CvlTransactionRemoveReference(t);
  }
}

// The transaction a received response or acknowledgement is for, logged;
// NULL (logged as unknown) when there is none.
CvlTransaction* FindAnswered(CvlRemoteEntity* r, uint32_t id, bool isRequest, const char* received,
                             const char* unknown) {
  // Looks up without creating. isRequest tells whose exchange the id belongs to: true for a
  // request of this side, false for one the peer sent, whose response is now acknowledged. The
  // caller must drop the returned reference. Both format strings have to take the id first and the
  // URI second.
  CvlTransaction* t = CvlTransactionManagerGetTransaction(&r->manager, id, isRequest, false);
  const char* uri = CvlStringCStr(&r->uri);
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_RECEIVED, received, id, uri);
  if (t == nullptr) CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_INFO, unknown, id, uri);
  return t;
}

void CvlRemoteEntityProcessResponse(CvlRemoteEntity* r, const CvlResponse* response) {
  const uint32_t id = response->transactionId;
  CvlTransaction* t =
      FindAnswered(r, id, true, "Response %u. (%s)", "Received response to unknown request %u from %s");
  if (t == nullptr) return;
  // The transaction decides whether its response needs an acknowledgement; the reference keeps it
  // alive until that is queued.
  if (CvlTransactionOnRcvdResponse(t, response)) CvlRemoteEntitySendAck(r, id);
  CvlTransactionRemoveReference(t);
}

void CvlRemoteEntityProcessResponseAck(CvlRemoteEntity* r, uint32_t id) {
  CvlTransaction* t =
      FindAnswered(r, id, false, "Response ack %u. (%s)", "Received response ack for unknown response %u from %s");
  if (t == nullptr) return;
  CvlTransactionOnRcvdResponseAck(t);
  CvlTransactionRemoveReference(t);
}

// Under the lock: this side's URI becomes uri, in the start tag as well.
bool SetLocalUri(CvlRemoteEntity* r, const char* uri) {
  CvlString start, end, rest;
  CvlStringConstruct(&start, r->allocator);
  CvlStringConstruct(&end, r->allocator);
  // Contents already pending must survive the change of start tag. With a 100-byte tag and 350
  // bytes of text, 250 bytes are saved here; behind a new 112-byte tag the text becomes 362 bytes
  // and headerLength 112.
  CvlStringConstructBytes(&rest, CvlStringCStr(&r->packetText) + r->headerLength,
                          CvlStringLength(&r->packetText) - r->headerLength, r->allocator);
  bool ok = WriteFrame(r, uri, &start, &end) && CvlStringAssignCStr(&r->localUri, uri);
  if (ok) {
    const uint32_t newHeader = CvlStringLength(&start);
    ok = CvlStringAppendString(&start, &rest);
    if (ok) {
      // Text and headerLength change together, because every send cuts the text back to that
      // length.
      CvlStringSwap(&start, &r->packetText);
      r->headerLength = newHeader;
    }
  }
  CvlStringDestruct(&rest);
  CvlStringDestruct(&end);
  CvlStringDestruct(&start);
  return ok;
}

// A peer may only add URI parameters (such as its ";tag=") to this side's URI.
bool ExtendsLocalUri(const CvlString* localUri, const char* dstUri) {
  // With the local URI abc, abc;tag=1 passes while abcd and ab do not. A shorter dstUri already
  // differs at its terminator, so the character at n is never read beyond its end.
  const uint32_t n = CvlStringLength(localUri);
  return std::strncmp(dstUri, CvlStringCStr(localUri), n) == 0 && dstUri[n] == ';';
}

}  // namespace

CvlRemoteEntity* CvlRemoteEntityConstruct(CvlRemoteEntity* r, const char* uri, const char* localUri,
                                          const CvlProtocolStackParams* params, CvlStackEngine* engine,
                                          const CvlTransportAddress* address, CvlProtocolStack* stack) {
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Constructing remote = %p", static_cast<void*>(r));
  CvlAllocator* allocator = stack->allocator;
  r->allocator = allocator;
  r->stack = stack;
  // Only the pointer is kept, so the parameter set must outlive the remote. The address, by
  // contrast, is copied below.
  r->params = params;
  r->localName = nullptr;
  // The first reference belongs to the caller.
  r->refs = 1;
  r->stopped = false;
  r->sendTimer = nullptr;
  r->nextTransactionId = 1;
  r->tunnel = nullptr;
  r->tunnelKey = nullptr;
  r->engine = engine;
  r->hasAddress = false;
  r->outboundConnection = r->inboundConnection = nullptr;
  r->headerLength = 0;
  r->deleteNode.prev = r->deleteNode.next = nullptr;
  for (int i = 0; i < kLists; ++i) ListConstruct(&Lists(r)[i], allocator);
  // Nothing before this point owns memory, so a plain return is enough.
  if (!CvlCriticalSectionInit(&r->lock)) return nullptr;
  CvlStringConstruct(&r->uri, allocator);
  CvlStringConstruct(&r->localUri, allocator);
  CvlStringConstruct(&r->packetText, allocator);
  CvlStringConstruct(&r->packetTrailer, allocator);
  CvlStringConstruct(&r->scratch, allocator);
  // One static table serves every remote. Through it the transaction manager resends and takes or
  // drops references without knowing the remote's type.
  static const CvlTransactionManagerRemote kOps = {
      CvlRemoteEntitySendAgain, [](void* remote) { CvlRemoteEntityAddReference(static_cast<CvlRemoteEntity*>(remote)); },
      [](void* remote) { CvlRemoteEntityRemoveReference(static_cast<CvlRemoteEntity*>(remote)); }};
  bool ok = CvlStringAssignCStr(&r->uri, uri) && CvlStringAssignCStr(&r->localUri, localUri) &&
            WriteFrame(r, localUri, &r->packetText, &r->packetTrailer);
  // packetText holds just the start tag at this moment, so its length is the mark that later sends
  // cut back to.
  r->headerLength = CvlStringLength(&r->packetText);
  if (ok && address != nullptr) {
    ok = CvlTransportAddressConstructCopy(&r->address, address) != nullptr;
    r->hasAddress = ok;
  }
  if (ok) {
    // Built last, so the failure path below never has to take a manager down.
    ok = CvlTransactionManagerConstruct(&r->manager, params, stack->timerLoop, allocator, &stack->transactionPool,
                                        &stack->nodePool, &stack->timerPool, &kOps, r) != nullptr;
  }
  // All strings were constructed before the first step that can fail, so one path undoes every
  // failure. After NULL the caller must not call CvlRemoteEntityDestruct.
  if (!ok) {
    if (r->hasAddress) CvlTransportAddressDestruct(&r->address);
    CvlStringDestruct(&r->scratch);
    CvlStringDestruct(&r->packetTrailer);
    CvlStringDestruct(&r->packetText);
    CvlStringDestruct(&r->localUri);
    CvlStringDestruct(&r->uri);
    CvlCriticalSectionDelete(&r->lock);
    return nullptr;
  }
  // Points into localUri's buffer and has to be set again whenever that string changes.
  r->localName = CvlStringCStr(&r->localUri);
  return r;
}

void CvlRemoteEntityDestruct(CvlRemoteEntity* r) {
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Destructing remote = %p", static_cast<void*>(r));
  // Logged first, since it reads the manager and the URI, both destroyed below.
  CvlRemoteEntityLogStatistics(r);
  // A tunnel accepted by CvlRemoteEntitySetTunnel belongs to the remote and ends with it.
  if (r->tunnel != nullptr) r->tunnel->ops->destroy(r->tunnel);
  if (r->hasAddress) CvlTransportAddressDestruct(&r->address);
  CvlTransactionManagerDestruct(&r->manager);
  for (int i = 0; i < kLists; ++i) ListDestruct(&Lists(r)[i]);
  CvlStringDestruct(&r->scratch);
  CvlStringDestruct(&r->packetTrailer);
  CvlStringDestruct(&r->packetText);
  CvlStringDestruct(&r->localUri);
  CvlStringDestruct(&r->uri);
  CvlCriticalSectionDelete(&r->lock);
}

void CvlRemoteEntityStop_(CvlRemoteEntity* r) {
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Stopping remote = %p", static_cast<void*>(r));
  CvlTransactionList taken[2];
  CvlCriticalSectionEnter(&r->lock);
  CvlTimer* timer = r->sendTimer;
  // A running timer means a packet is pending. It gets its last chance here, while the remote
  // still has its connection or tunnel.
  if (timer != nullptr) {
    r->sendTimer = nullptr;
    CvlRemoteEntitySendPacket(r);
  }
  // From here on CvlRemoteEntityAddTransaction refuses everything, so the lists and connections
  // taken below cannot fill up again.
  r->stopped = true;
  // Taken under the lock and freed outside it. A detach that arrives in between finds neither
  // pointer and returns false.
  CvlStackConnection* connections[2] = {r->outboundConnection, r->inboundConnection};
  r->outboundConnection = r->inboundConnection = nullptr;
  taken[0] = r->inPacket;
  taken[1] = r->waitingForConnection;
  // Copying the struct moved the array to taken; starting afresh keeps both lists from freeing the
  // same array.
  ListConstruct(&r->inPacket, r->allocator);
  ListConstruct(&r->waitingForConnection, r->allocator);
  CvlCriticalSectionLeave(&r->lock);
  if (timer != nullptr) {
    CvlRemoteEntityReportSendResults(r);
    CvlTimerDestroy(timer);
  }
  for (CvlStackConnection* c : connections)
    if (c != nullptr) CvlProtocolStackFreeConnection(r->stack, c);
  for (CvlTransactionList& list : taken) ListDestruct(&list);
  // The taken lists only dropped their references without telling anyone; shutting down the
  // manager deals with the transactions that are still open.
  CvlTransactionManagerShutdown(&r->manager);
  // A tunnel's refused packets may still hold references.
  CvlRemoteEntityReportSendResults(r);
}

CvlTransaction* CvlRemoteEntitySendRequest(CvlRemoteEntity* r, CvlRequest* request, CvlTransactionCallback callback,
                                           void* data) {
  CvlCriticalSectionEnter(&r->lock);
  // Counted under the lock, so that concurrent senders get different ids: 1 for the first request,
  // then 2.
  const uint32_t id = r->nextTransactionId++;
  CvlCriticalSectionLeave(&r->lock);
  CvlTransaction* t = CvlTransactionManagerGetTransaction(&r->manager, id, true, true);
  if (t == nullptr) return nullptr;
  // Set before anything can fail or be sent, so that the transaction knows whom to tell about any
  // result.
  CvlTransactionSetCallback(t, callback, data);
  CvlRequestSetTransactionId(request, id);
  if (!CvlRequestSerialize(request, "request", nullptr, nullptr, r->params->compactNames, &t->content)) {
    CvlTransactionSendFailed(t);
    CvlTransactionRemoveReference(t);
    return nullptr;
  }
  // The send consumes the reference obtained above, so the returned pointer brings none of its
  // own.
  return CvlRemoteEntitySendTransaction(t, r) ? t : nullptr;
}

bool CvlRemoteEntitySendResponse(CvlRemoteEntity* r, CvlResponse* response, CvlTransaction* t) {
  // NULL means that the owner will not answer. As on the other paths, the owner's reference is
  // consumed, and declining counts as success.
  if (response == nullptr) {
    CvlTransactionDecline(t);
    CvlTransactionRemoveReference(t);
    return true;
  }
  CvlResponseSetTransactionId(response, t->id);
  // The content is rebuilt from nothing; text left in it would otherwise precede the response.
  CvlStringClear(&t->content);
  if (!CvlResponseSerialize(response, "response", nullptr, nullptr, r->params->compactNames, &t->content)) {
    CvlTransactionSendFailed(t);
    CvlTransactionRemoveReference(t);
    return false;
  }
  return CvlRemoteEntitySendTransaction(t, r);
}

bool CvlRemoteEntitySendAgain(CvlTransaction* t, void* remote) {
  auto* r = static_cast<CvlRemoteEntity*>(remote);
  // A retransmission timer holds no reference, and the transaction may end
  // on another thread meanwhile. A remote queued for deletion ends it anyway.
  if (!CvlProtocolStackHoldRemote(r->stack, r)) return false;
  // CvlRemoteEntitySendTransaction consumes a reference, and the one the transaction already has
  // must remain. The serialized content is reused, so the same text goes out again.
  CvlTransactionAddReference(t);
  const bool sent = CvlRemoteEntitySendTransaction(t, r);
  CvlRemoteEntityRemoveReference(r);
  return sent;
}

bool CvlRemoteEntityAppendToLocalUri(CvlRemoteEntity* r, const char* text) {
  CvlCriticalSectionEnter(&r->lock);
  CvlString uri;
  // The new URI is put together in a copy, because localUri must keep its old text until the new
  // start tag has been written.
  CvlStringConstructCopy(&uri, &r->localUri);
  const bool ok = CvlStringAppendCStr(&uri, text) && SetLocalUri(r, CvlStringCStr(&uri));
  r->localName = CvlStringCStr(&r->localUri);
  CvlStringDestruct(&uri);
  CvlCriticalSectionLeave(&r->lock);
  return ok;
}

bool CvlRemoteEntitySetTunnel(CvlRemoteEntity* r, CvlRemoteTunnel* tunnel) {
  CvlCriticalSectionEnter(&r->lock);
  // The first tunnel stays. On false the remote has not taken the new one, and it remains the
  // caller's to destroy.
  const bool set = r->tunnel == nullptr;
  if (set) r->tunnel = tunnel;
  CvlCriticalSectionLeave(&r->lock);
  return set;
}

void CvlRemoteEntitySetAddress(CvlRemoteEntity* r, const CvlTransportAddress* address) {
  CvlCriticalSectionEnter(&r->lock);
  // The first address stays as well. From then on packets take an outbound connection, opened by
  // the next send, instead of the inbound one.
  if (!r->hasAddress) r->hasAddress = CvlTransportAddressConstructCopy(&r->address, address) != nullptr;
  CvlCriticalSectionLeave(&r->lock);
}

CvlStackConnection* CvlRemoteEntitySetInboundConnection(CvlRemoteEntity* r, CvlStackConnection* connection) {
  CvlCriticalSectionEnter(&r->lock);
  // The replaced connection is neither closed nor freed here; the remote forgets it, so the caller
  // has to deal with the one returned.
  CvlStackConnection* previous = r->inboundConnection;
  r->inboundConnection = connection;
  CvlCriticalSectionLeave(&r->lock);
  return previous;
}

namespace {
void TellOwner(CvlRemoteEntity* r, bool lost) {
  CvlProtocolStack* stack = r->stack;
  CvlCriticalSectionEnter(&stack->lock);
  const CvlProtocolStackConnectionLostCallback callback = stack->connectionLostCallback;
  CvlCriticalSectionLeave(&stack->lock);
  if (callback != nullptr) callback(stack, r, lost, stack->userData);
}
}  // namespace

bool CvlRemoteEntityDetachConnection(CvlRemoteEntity* r, CvlStackConnection* connection) {
  // The owner counts the loss while the connection is still the remote's:
  // what it tunnels over this remote from then on is written here (and fails
  // with it below) or on the next connection, never counted lost with this
  // one while a later connection carries it.
  CvlCriticalSectionEnter(&r->lock);
  // The result is kept for the second notice, so the owner gets both calls or neither.
  const bool carrying = connection == (r->hasAddress ? r->outboundConnection : r->inboundConnection);
  CvlCriticalSectionLeave(&r->lock);
  if (carrying) TellOwner(r, false);
  bool held = false;
  CvlCriticalSectionEnter(&r->lock);
  // Only the connection packets take carries this side's requests.
  const bool carried = connection == (r->hasAddress ? r->outboundConnection : r->inboundConnection);
  if (r->outboundConnection == connection) {
    r->outboundConnection = nullptr;
    held = true;
  }
  if (r->inboundConnection == connection) {
    r->inboundConnection = nullptr;
    held = true;
  }
  const bool lost = held && carried;
  // Counted under the same lock that sends note their number under. If the lost connection was
  // number 4, later sends note 5, and only requests marked 4 are failed below.
  const uint32_t number = lost ? CvlTransactionManagerCountConnectionLost(&r->manager) : 0;
  CvlCriticalSectionLeave(&r->lock);
  if (lost) CvlTransactionManagerOnConnectionLost(&r->manager, number);
  // Its failures are reported once the connection is gone: what their
  // callbacks send takes the next one.
  if (carrying) TellOwner(r, true);
  // False when the remote held this connection in neither direction.
  return held;
}

// Must be called twice for each loss, first with false and then with true. The first call raises
// the number, say from 4 to 5; the second passes 5 - 1 = 4 and so fails only what was sent before
// the loss.
void CvlRemoteEntityOnCarrierLost(CvlRemoteEntity* r, bool lost) {
  if (!lost) {
    // Counted under the lock the sends note their number under, after
    // their carrier took its connection.
    CvlCriticalSectionEnter(&r->lock);
    CvlTransactionManagerCountConnectionLost(&r->manager);
    CvlCriticalSectionLeave(&r->lock);
    return;
  }
  // The number counted lost in the first step: nothing else counts a
  // tunnel remote's losses, and a remote made since has none to fail.
  CvlTransactionManagerOnConnectionLost(&r->manager, CvlTransactionManagerGetConnection(&r->manager) - 1);
}

void CvlRemoteEntityOnConnectComplete(CvlRemoteEntity* r, bool connected) {
  CvlCriticalSectionEnter(&r->lock);
  // The whole list is taken at once, so a transaction that has to wait again joins a fresh list
  // and not the one being walked. The references are dropped after every transaction has been
  // told.
  CvlTransactionList waiting = r->waitingForConnection;
  ListConstruct(&r->waitingForConnection, r->allocator);
  CvlCriticalSectionLeave(&r->lock);
  for (uint32_t i = 0; i < waiting.count; ++i) CvlTransactionOnConnectComplete(waiting.items[i], connected);
  ListDestruct(&waiting);
}

// Completes a context that CvlRemoteEntitySendPacket gave to the tunnel, which must happen exactly
// once for each accepted send. The remote is not used: the context brings its own allocator and
// its own references.
void CvlRemoteEntityOnTunnelSendComplete(CvlRemoteEntity*, bool delivered, CvlTunnelContext* context) {
  for (uint32_t i = 0; i < context->count; ++i) {
    CvlTransactionSendAcked(context->transactions[i], delivered);
    CvlTransactionRemoveReference(context->transactions[i]);
  }
  CvlFree(context->allocator, context->transactions, context->count * sizeof(CvlTransaction*));
  CvlFree(context->allocator, context, sizeof *context);
}

void CvlRemoteEntityProcessPacket(CvlRemoteEntity* r, const CvlPacket* packet) {
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_RECEIVED, "%s<-%s", r->localName, CvlStringCStr(&r->uri));
  // A packet of another version is dropped whole, before its URI or contents have any effect.
  if (packet->version != CvlPacketGetCurrentVersion()) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Received packet with incompatible version %d from %s",
                 packet->version, CvlStringCStr(&r->uri));
    return;
  }
  const char* dstUri = CvlStringCStr(&packet->dstUri);
  CvlCriticalSectionEnter(&r->lock);
  bool adopted = false, refused = false;
  // The decision is made under the lock, since the URI is part of the pending packet's start tag;
  // the flags carry it out to the logging. A refused URI does not refuse the packet: its contents
  // are still processed.
  if (!CvlStringEqual(&packet->dstUri, &r->localUri)) {
    if (ExtendsLocalUri(&r->localUri, dstUri) && SetLocalUri(r, dstUri)) {
      r->localName = CvlStringCStr(&r->localUri);
      adopted = true;
    } else {
      refused = true;
    }
  }
  CvlCriticalSectionLeave(&r->lock);
  if (adopted) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_INFO, "%s thinks my uri is %s", CvlStringCStr(&r->uri), dstUri);
  } else if (refused) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_WARNING, "%s sent packet for %s. Keeping my uri.",
                 CvlStringCStr(&r->uri), dstUri);
  }
  const CvlVector_CvlContent* contents = &packet->contents;
  // Contents are handled in packet order without the lock, because requests and responses may lead
  // to callbacks that send. Unknown kinds are skipped.
  for (size_t i = 0; i < CvlVector_CvlContentSize(contents); ++i) {
    const CvlContent* c = CvlVector_CvlContentAt(contents, i);
    switch (c->kind) {
      case CVLCONTENT_request:
        CvlRemoteEntityProcessRequest(r, &c->value.request);
        break;
      case CVLCONTENT_response:
        CvlRemoteEntityProcessResponse(r, &c->value.response);
        break;
      case CVLCONTENT_ack:
        CvlRemoteEntityProcessResponseAck(r, c->value.ack);
        break;
      default: break;
    }
  }
}

void CvlRemoteEntityLogStatistics(CvlRemoteEntity* r) {
  CvlTransactionStatistics s;
  // The manager fills a separate struct, so formatting works on values that no longer change.
  // Times are cut to whole milliseconds: 45700000 ns prints as 45.
  CvlTransactionManagerGetStatistics(&r->manager, &s);
  char rest[640];
  std::snprintf(rest, sizeof rest,
                "Connections/Failures        %10u %10u\n"
                "Requests Sent               %10u\n"
                "    Resent/Total Resends    %10u %10u\n"
                "    Send Failures           %10u\n"
                "    Got Response/Timed Out  %10u %10u\n"
                "    Response Time Avg/Dev   %10d %10d ms\n"
                "Requests Received           %10u\n"
                "    Ignored/No App Response %10u %10u\n"
                "Responses Sent              %10u\n"
                "    Resent/Total Resends    %10u %10u\n"
                "    Send Failures           %10u\n"
                "    Acked/Timed Out         %10u %10u\n",
                s.connections, s.connectionFailures, s.requestsSent, s.requestsResent, s.requestResends,
                s.requestSendFailures, s.responsesReceived, s.requestsTimedOut, static_cast<int>(s.rttAverage / kMs),
                static_cast<int>(s.rttDeviation / kMs), s.requestsReceived, s.requestsIgnored,
                s.requestsWithoutAppResponse, s.responsesSent, s.responsesResent, s.responseResends,
                s.responseSendFailures, s.responsesAcked, s.responsesTimedOut);
  // The peer's URI is cut to what the 700 bytes leave.
  char text[700];
  // The 10 are the fixed characters around the URI, line breaks included. The table has at most
  // 639 characters, so at least 699 - 639 - 10 = 50 remain for the URI.
  const int room = static_cast<int>(sizeof text) - 1 - static_cast<int>(std::strlen(rest)) - 10;
  std::snprintf(text, sizeof text, "\nEntity: %.*s\n%s", room > 0 ? room : 0, CvlStringCStr(&r->uri), rest);
  CvlLogFormat(CvlProtocolStackStatsLog(), CVL_LOG_INFO, "%s", text);
}

// The caller must already hold a reference, or be sure that one exists; others use
// CvlProtocolStackHoldRemote. The count is under the stack's lock, not the remote's, so that it
// agrees with the table of remotes.
void CvlRemoteEntityAddReference(CvlRemoteEntity* r) {
  CvlCriticalSectionEnter(&r->stack->lock);
  const int refs = ++r->refs;
  CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_DEBUG, "Remote <%s>: refs = %d. (+)", CvlStringCStr(&r->uri), refs);
  CvlCriticalSectionLeave(&r->stack->lock);
}

// The caller must not use the remote afterwards, as this may have been the last reference.
void CvlRemoteEntityRemoveReference(CvlRemoteEntity* r) { CvlProtocolStackReleaseRemote(r->stack, r); }
