#pragma once
// One peer of a protocol stack, by URI: the owner sends requests and
// responses through it, the stack hands it the peer's packets. Contents are
// gathered into one pending packet (its start tag written once) that leaves
// when full, when its coalescing timer fires, or at once with a sendDelay of
// 0. Requests are numbered here; responses are acknowledged when the
// parameter set retransmits.
//
// Threads: owners (sending), the stack's packet path, the timer loop
// (coalescing and transaction timers) and the stack's "DeleteRemotes"
// thread (stop and destruction). The remote's lock guards the pending packet,
// its lists and localUri; it is never held while a transaction event, a
// callback, a timer stop or the stack's lock is requested, except that the
// tunnel's send runs under it. refs is guarded by the stack's lock.

#include <cstddef>
#include <cstdint>

#include "conference/CvlTransaction.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlList.h"
#include "platform/kit/CvlString.h"
#include "platform/kit/CvlTransportAddress.h"

struct CvlAllocator;
struct CvlProtocolStack;
struct CvlProtocolStackParams;
struct CvlPacket;
struct CvlRequest;
struct CvlStackConnection;
struct CvlStackEngine;
struct CvlResponse;
struct CvlTimer;
struct CvlTransaction;

// The transactions of one packet handed to a tunnel; the tunnel gives it
// back through CvlRemoteEntityOnTunnelSendComplete once the send completed.
struct CvlTunnelContext {
  CvlTransaction** transactions;  // one reference each
  uint32_t count;
  CvlAllocator* allocator;
};

struct CvlRemoteTunnel;
struct CvlRemoteTunnelOps {
  // The packet text; false when it cannot be sent (the context stays the
  // remote's). Called under the remote's lock: it must not call back.
  bool (*send)(CvlRemoteTunnel* tunnel, const char* text, size_t length, CvlTunnelContext* context);
  void (*destroy)(CvlRemoteTunnel* tunnel);
};
struct CvlRemoteTunnel {
  const CvlRemoteTunnelOps* ops;
};

// A list of transactions, each entry holding one reference.
struct CvlTransactionList {
  CvlTransaction** items;
  uint32_t count;
  uint32_t capacity;
  CvlAllocator* allocator;
};

struct CvlRemoteEntity {
  CvlCriticalSection lock;
  CvlString uri;
  CvlString localUri;
  const char* localName;
  CvlTransactionList waitingForConnection, inPacket, sent, sendFailed, tunnelPending, tunnelFailed;
  CvlString packetText;
  CvlString packetTrailer;
  uint32_t headerLength;
  CvlString scratch;
  const CvlProtocolStackParams* params;
  CvlTransactionManager manager;
  int refs;
  bool stopped;
  CvlTimer* sendTimer;
  uint32_t nextTransactionId;
  CvlRemoteTunnel* tunnel;
  void* tunnelKey;         // what the tunnel was made for (a session), or NULL
  CvlStackEngine* engine;  // NULL for a tunnel remote
  bool hasAddress;
  CvlTransportAddress address;
  CvlStackConnection* outboundConnection;
  CvlStackConnection* inboundConnection;
  CvlProtocolStack* stack;
  CvlAllocator* allocator;
  CvlListNode deleteNode;  // the stack's delete queue
};

// Owner-facing. The returned transaction belongs to the manager and may
// already have ended on another thread: read nothing through it (the
// request carries the id it was given). NULL when the request could be
// neither sent nor queued (no callback then).
CvlTransaction* CvlRemoteEntitySendRequest(CvlRemoteEntity* remote, CvlRequest* request,
                                           CvlTransactionCallback callback, void* data);
// Answers the request delivered with transaction (its reference is taken);
// NULL response declines it.
bool CvlRemoteEntitySendResponse(CvlRemoteEntity* remote, CvlResponse* response, CvlTransaction* transaction);
void CvlRemoteEntityAddReference(CvlRemoteEntity* remote);
void CvlRemoteEntityRemoveReference(CvlRemoteEntity* remote);
// Appends text (such as ";tag=...") to this side's URI in later packets.
bool CvlRemoteEntityAppendToLocalUri(CvlRemoteEntity* remote, const char* text);
// Only for a remote without one.
bool CvlRemoteEntitySetTunnel(CvlRemoteEntity* remote, CvlRemoteTunnel* tunnel);
void CvlRemoteEntityOnTunnelSendComplete(CvlRemoteEntity* remote, bool delivered, CvlTunnelContext* context);
void CvlRemoteEntityLogStatistics(CvlRemoteEntity* remote);

// Stack-facing.
// engine and address NULL for a tunnel remote; address NULL for a peer
// known by its inbound connection only.
CvlRemoteEntity* CvlRemoteEntityConstruct(CvlRemoteEntity* remote, const char* uri, const char* localUri,
                                          const CvlProtocolStackParams* params, CvlStackEngine* engine,
                                          const CvlTransportAddress* address, CvlProtocolStack* stack);
void CvlRemoteEntityDestruct(CvlRemoteEntity* remote);
// Sends what is pending, refuses new contents and ends every transaction.
void CvlRemoteEntityStop_(CvlRemoteEntity* remote);
void CvlRemoteEntityProcessPacket(CvlRemoteEntity* remote, const CvlPacket* packet);
// Takes the address only when the remote has none.
void CvlRemoteEntitySetAddress(CvlRemoteEntity* remote, const CvlTransportAddress* address);
// The previous inbound connection, now the caller's to close.
CvlStackConnection* CvlRemoteEntitySetInboundConnection(CvlRemoteEntity* remote, CvlStackConnection* connection);
// True when the remote held the connection: whoever takes it from the
// remote (this, or the remote's stop) is the one to free it. When it was the
// one its packets take, the requests written on it and left unanswered fail
// (callbacks run on this thread): none is sent twice. The stack's
// connection-lost callback hears of it before and after.
bool CvlRemoteEntityDetachConnection(CvlRemoteEntity* remote, CvlStackConnection* connection);
// A tunnel remote's carrier is lost, in the two steps of the stack's
// connection-lost callback: counted (lost false), then what was sent through
// it and is not answered fails (lost true).
void CvlRemoteEntityOnCarrierLost(CvlRemoteEntity* remote, bool lost);
void CvlRemoteEntityOnConnectComplete(CvlRemoteEntity* remote, bool connected);
// The manager's send-again operation.
bool CvlRemoteEntitySendAgain(CvlTransaction* transaction, void* remote);
