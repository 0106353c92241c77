#pragma once
// One request/response exchange of a remote entity as seen from this side:
// a client transaction for a request this side sends, a server transaction
// for one it received. Its manager's table holds one reference; every list
// and running operation that holds it holds one more.
//
// Events arrive from the owners' threads (sending), the socket loop
// (packets, connection results) and the timer loop (its own timer). Each
// event changes the fields under the transaction's lock and only after
// releasing it releases timers, calls the completion callback and calls
// into the manager, so a callback may send new requests on the same remote.
// The statistics lock (a leaf) and the timer loop's own lock may be taken
// while the transaction's lock is held.
//
// The completion callback of a client transaction that reached the send path
// runs exactly once: with the response, or with NULL on a send or connection
// failure, the loss of the connection it was written on, a time-out or
// shutdown; on the thread of the event that ends it, never inside the
// owner's call that hands it to the send path.

#include <cstdint>

#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlList.h"
#include "platform/kit/CvlString.h"

struct CvlBlockPool;
struct CvlResponse;
struct CvlTimer;
struct CvlTransactionManager;

enum CvlTransactionState {
  TRANSACTION_REQUEST_NEW = 0,
  TRANSACTION_REQUEST_WAIT_CONNECTED = 1,
  TRANSACTION_REQUEST_QUEUED = 2,
  TRANSACTION_REQUEST_SENT = 3,
  TRANSACTION_REQUEST_RESEND = 4,
  TRANSACTION_RESPONSE_NEW = 5,
  TRANSACTION_RESPONSE_WAIT_APP = 6,
  TRANSACTION_RESPONSE_WAIT_CONNECTED = 7,
  TRANSACTION_RESPONSE_QUEUED = 8,
  TRANSACTION_RESPONSE_SENT = 9,
  TRANSACTION_RESPONSE_RESEND = 10,
  TRANSACTION_RESPONSE_ACKED = 11,
  TRANSACTION_DONE = 12,
};

struct CvlTransaction;
typedef void (*CvlTransactionCallback)(CvlTransaction* transaction, const CvlResponse* response, void* data);

struct CvlTransaction {
  CvlCriticalSection lock;
  CvlString content;  // the serialised request or response element
  uint32_t id;
  bool isRequest;
  int state;
  int refs;
  CvlTimer* timer;
  CvlTransactionManager* manager;
  CvlBlockPool* pool;  // its memory's; outlives the manager, which may go first
  int64_t created;
  uint32_t sends;
  CvlTransactionCallback callback;
  void* callbackData;
  int64_t firstSent;
  uint32_t sentOn;           // the number of the remote's connection the request last went out on
  bool resendScheduled;      // its timer sends the request again rather than failing it
  CvlListNode shutdownNode;  // the manager's, while it shuts down
};

// state 0 (client) or 5 (server), one reference; NULL when out of memory.
CvlTransaction* CvlTransactionConstruct(CvlTransaction* transaction, uint32_t id, bool isRequest,
                                        CvlTransactionManager* manager);
void CvlTransactionAddReference(CvlTransaction* transaction);
// The last one frees it into its manager's transaction pool.
void CvlTransactionRemoveReference(CvlTransaction* transaction);
void CvlTransactionSetCallback(CvlTransaction* transaction, CvlTransactionCallback callback, void* data);
int CvlTransactionGetState(CvlTransaction* transaction);

// Reports of the remote entity's send path.
void CvlTransactionQueued(CvlTransaction* transaction);
// Also for a queued request whose packet never left: its connection was
// lost before, and it waits for the new one.
void CvlTransactionWaitConnected(CvlTransaction* transaction);
void CvlTransactionSent(CvlTransaction* transaction);
void CvlTransactionSendFailed(CvlTransaction* transaction);
// A tunnel's outcome of a send.
void CvlTransactionSendAcked(CvlTransaction* transaction, bool delivered);
void CvlTransactionOnConnectComplete(CvlTransaction* transaction, bool connected);
// Under the remote's lock, as the packet holding the content is written:
// the number of the connection it is written on.
void CvlTransactionSetSentOn(CvlTransaction* transaction, uint32_t connection);
// The connection of that number is gone. A request written on it and not
// answered fails now when no retransmission will repeat it: nothing would
// answer it there, and sent again it might be carried out twice.
void CvlTransactionOnConnectionLost(CvlTransaction* transaction, uint32_t connection);

// Received packets. True when the request is new and goes to the owner.
bool CvlTransactionOnRcvdRequest(CvlTransaction* transaction);
// True when the response must be acknowledged.
bool CvlTransactionOnRcvdResponse(CvlTransaction* transaction, const CvlResponse* response);
void CvlTransactionOnRcvdResponseAck(CvlTransaction* transaction);

// The owner gives no response to a received request.
void CvlTransactionDecline(CvlTransaction* transaction);
void CvlTransactionOnManagerShutdown(CvlTransaction* transaction);
// The transaction's timer callback.
void CvlTransactionProcessTimer(CvlTimer* timer, void* transaction);
