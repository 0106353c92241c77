#pragma once
// The transport-independent core of the conference protocols: remote
// entities by URI with their references, the packets that reach them, a
// "DeleteRemotes" thread that stops and destroys remotes whose last
// reference went, and the block pools of their transactions and timers.
// Packets travel over the kit's transports (a listening socket per local
// URI; stream connections framed, datagrams one packet each) or, in tunnel
// mode, inside the owner's own sessions through the tunnel its handler's
// factory makes for each remote. Inbound connections belong to the remote
// their first packet names; one that sends nothing for 10 s is closed.
//
// The stack's lock guards the remote table and every remote's refs; a
// transaction table's lock may be held when it is taken, and nothing is
// called back while it is held. Any thread.

#include <cstddef>
#include <cstdint>

#include "conference/CvlProtocolStackParams.h"
#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlCriticalSection.h"
#include "platform/kit/CvlHashMap.h"
#include "platform/kit/CvlList.h"
#include "platform/kit/CvlSemaphore.h"
#include "platform/kit/CvlThread.h"
#include "platform/kit/CvlTransport.h"

struct CvlAllocator;
struct CvlProtocolStack;
struct CvlRemoteEntity;
struct CvlRemoteTunnel;
struct CvlRequest;
struct CvlSocket;
struct CvlSocketTimerLoop;
struct CvlStackConnection;
struct CvlTimer;
struct CvlTransaction;
struct CvlTransport;
struct CvlTransportAddress;

typedef CvlRemoteTunnel* (*CvlTunnelFactory)(CvlRemoteEntity* remote, void* tunnelArgument, CvlAllocator* allocator);
// Each new request, with its server transaction's reference for the owner,
// who answers it once with CvlRemoteEntitySendResponse.
typedef void (*CvlProtocolStackRequestCallback)(CvlProtocolStack* stack, CvlRemoteEntity* remote,
                                                CvlTransaction* transaction, const CvlRequest* request,
                                                void* userData);

// A remote loses the connection its packets take (closed, or never made),
// on the socket-loop thread, no lock held; called twice. First (lost false)
// while the remote still holds it: what the owner carries over the remote
// is counted from then on against the next connection. Then (lost true)
// once the remote has let go of it and failed its own requests written
// there: the owner fails what it carried there, and a request its callbacks
// send then takes the next connection.
typedef void (*CvlProtocolStackConnectionLostCallback)(CvlProtocolStack* stack, CvlRemoteEntity* remote,
                                                       bool lost, void* userData);

// A transport the owner registered, with its parameter set.
struct CvlStackTransport {
  CvlListNode node;
  CvlTransport* transport;
  CvlProtocolStackParams params;
};

// A listening socket of a transport, and this side's URI on it.
struct CvlStackEngine {
  CvlListNode node;
  char* localUri;
  CvlStackTransport* transport;
  CvlSocket* socket;
};

struct CvlTunnelHandler {
  CvlListNode node;
  char* uri;
  CvlProtocolStackParams params;
  CvlTunnelFactory factory;
};

struct CvlProtocolStack {
  CvlCriticalSection lock;
  int state;                 // 2 stopped, 0 started
  CvlList transports;
  CvlList engines;
  CvlList newConnections;    // inbound, unclaimed, newest first
  CvlConnectionHandler connectionCallbacks;
  CvlTimer* expiryTimer;     // idle inbound connections, while started
  CvlList tunnelHandlers;
  CvlHashMap remotes;        // URI -> remote, no reference held
  CvlList deleteQueue;       // remotes to stop and destroy, under lock
  CvlSemaphore deleteCount;  // one count per queued remote, one more to end
  bool deleteStopping;
  CvlThread deleteThread;
  CvlSocketTimerLoop* timerLoop;
  CvlBlockPool transactionPool, nodePool, timerPool;
  CvlAllocator* allocator;
  CvlProtocolStackRequestCallback requestCallback;
  CvlProtocolStackConnectionLostCallback connectionLostCallback;
  void* userData;
};

// Registers the categories "CvlProtocolStack", "CvlProtocolStackStats" and
// "CvlProtocolStackRtt"; counted.
bool CvlProtocolStackInitialize();
void CvlProtocolStackUninitialize();

// timerLoop runs every timer of the stack's remotes and transactions.
CvlProtocolStack* CvlProtocolStackConstruct(CvlProtocolStack* stack, CvlSocketTimerLoop* timerLoop, void* userData,
                                            CvlAllocator* allocator);
void CvlProtocolStackDestruct(CvlProtocolStack* stack);
void CvlProtocolStackSetRequestCallback(CvlProtocolStack* stack, CvlProtocolStackRequestCallback callback);
void CvlProtocolStackSetConnectionLostCallback(CvlProtocolStack* stack,
                                               CvlProtocolStackConnectionLostCallback callback);
// While stopped: the transport's remotes use a copy of params.
bool CvlProtocolStackAddTransport(CvlProtocolStack* stack, CvlTransport* transport,
                                  const CvlProtocolStackParams* params);
// While stopped, for a registered transport: a socket listening on address
// (port 0: any) for localUri; NULL when it cannot be had.
CvlSocket* CvlProtocolStackAddListener(CvlProtocolStack* stack, const char* localUri, CvlTransport* transport,
                                       const CvlTransportAddress* address);
bool CvlProtocolStackAddTunnelHandler(CvlProtocolStack* stack, const char* uri, const CvlProtocolStackParams* params,
                                      CvlTunnelFactory factory);
bool CvlProtocolStackStart(CvlProtocolStack* stack);
void CvlProtocolStackStop(CvlProtocolStack* stack);

// With one reference for the caller, or NULL.
CvlRemoteEntity* CvlProtocolStackFindRemote(CvlProtocolStack* stack, const char* uri);
// Creates it over the listener of the address's transport.
CvlRemoteEntity* CvlProtocolStackGetOrCreateRemote(CvlProtocolStack* stack, const char* uri,
                                                   const CvlTransportAddress* address);
CvlRemoteEntity* CvlProtocolStackGetRemoteByTunnel(CvlProtocolStack* stack, const char* uri, void* tunnelArgument);
// A packet that came through the owner's tunnel.
void CvlProtocolStackProcessPacketFromTunnel(CvlProtocolStack* stack, const char* text, size_t length,
                                             void* tunnelArgument);
// What carried the tunnel made for tunnelArgument is lost (its owner's
// connection), in the two steps of the connection-lost callback: first the
// tunnel's remotes count a lost connection, then the requests they had sent
// through it and that are not answered fail, as on a lost connection, since
// their answers would have come the same way.
void CvlProtocolStackOnTunnelLost(CvlProtocolStack* stack, void* tunnelArgument, bool lost);
void CvlProtocolStackLogStatistics(CvlProtocolStack* stack);

// The remote of an inbound connection's packet from sourceUri (the first
// one claims it), with a reference; NULL to drop the packet.
CvlRemoteEntity* CvlProtocolStackGetRemoteForConnection(CvlProtocolStack* stack, const char* sourceUri,
                                                        CvlStackConnection* connection);
// Closes and frees a connection of the stack.
void CvlProtocolStackFreeConnection(CvlProtocolStack* stack, CvlStackConnection* connection);
// The table side of CvlRemoteEntityRemoveReference.
void CvlProtocolStackReleaseRemote(CvlProtocolStack* stack, CvlRemoteEntity* remote);
// A reference for a thread that holds none (a timer's), taken only while the
// remote is still in the table; false once it is queued for deletion.
bool CvlProtocolStackHoldRemote(CvlProtocolStack* stack, CvlRemoteEntity* remote);
