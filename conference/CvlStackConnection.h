#pragma once
// One transport connection of a protocol stack: outbound, opened by a remote
// entity toward its peer, or inbound, accepted by a listening engine and
// claimed by the remote its first packet names. Packets go out framed by the
// packet stream framer, or as one message where the transport keeps message
// boundaries; received bytes are parsed piece by piece and each packet goes
// to its remote (and to the log, whole).
//
// Received data runs on the socket loop only; sends come from any thread
// under the remote's lock. state, remote and newNode are the stack's, under
// its lock. A connection in state 2 or 3 is closed by whoever set it.

#include <cstddef>
#include <cstdint>

#include "conference/CvlPacketStreamFramer.h"
#include "platform/kit/CvlList.h"

struct CvlConnection;
struct CvlProtocolStack;
struct CvlRemoteEntity;
struct CvlStackEngine;
struct CvlTransportAddress;
struct CvlXsdStreamParser;

enum {
  CVL_STACK_CONNECTION_NEW = 0,       // inbound, not yet claimed
  CVL_STACK_CONNECTION_ATTACHED = 1,
  CVL_STACK_CONNECTION_DETACHED = 2,  // its remote goes
  CVL_STACK_CONNECTION_CLOSING = 3,   // the stack closes it
};

struct CvlStackConnection {
  CvlXsdStreamParser* parser;
  CvlPacketStreamFramer framer;
  bool syntaxError;
  // While received data is logged, the packet being received from its first
  // piece on: it is logged whole, as the log masks a secret element only
  // when it sees its start tag.
  CvlString receivedText;
  bool keepingText;
  bool atPacketStart;  // the next piece begins a packet
  bool refused;  // its first packet claimed another peer's remote
  int state;
  CvlListNode newNode;
  int64_t created;
  CvlRemoteEntity* remote;
  CvlProtocolStack* stack;
  CvlStackEngine* engine;
  CvlConnection* transport;
};

// *status: 1 connected, 2 connecting. NULL when it cannot be opened.
CvlStackConnection* CvlStackConnectionConstructOutbound(CvlStackConnection* connection, CvlProtocolStack* stack,
                                                        CvlStackEngine* engine, CvlRemoteEntity* remote,
                                                        const CvlTransportAddress* address, int* status);
CvlStackConnection* CvlStackConnectionConstructInbound(CvlStackConnection* connection, CvlProtocolStack* stack,
                                                       CvlStackEngine* engine, CvlConnection* transport);
// Closes the transport connection (no callback of it runs afterwards).
void CvlStackConnectionDestruct(CvlStackConnection* connection);
bool CvlStackConnectionSend(CvlStackConnection* connection, const char* text, size_t length);
// False: the connection must be closed.
bool CvlStackConnectionReceive(CvlStackConnection* connection, const uint8_t* data, size_t length, bool complete);
