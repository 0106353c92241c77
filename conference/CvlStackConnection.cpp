/*
 * Carries packets between one transport connection and the protocol stack. Received bytes pass
 * through the stream framer, or skip it where the transport keeps message boundaries, then reach
 * the log and the streaming parser; each parsed packet goes to the remote entity the stack finds
 * for its source URI. Sending takes the matching path outward, framed or as one message. Parser,
 * framer and log text are built together before the transport is used, and they outlive it on
 * destruction. The syntax error and logging flags last for one packet and start afresh with the
 * next.
 */
#include "conference/CvlStackConnection.h"

#include "conference/CvlPacket.h"
#include "conference/CvlProtocolStack.h"
#include "conference/CvlProtocolStackLog.h"
#include "conference/CvlRemoteEntity.h"
#include "platform/kit/CvlClock.h"
#include "platform/kit/CvlLog.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlXsdParser.h"

namespace {

// The lookup gives a reference that is returned once the packet is processed. A packet for which
// the stack finds no remote is dropped, and the result is still true.
bool CvlStackConnectionOnPacket(void* user, const CvlSchemaParticle*, void* record) {
  auto* c = static_cast<CvlStackConnection*>(user);
  auto* packet = static_cast<CvlPacket*>(record);
  if (CvlRemoteEntity* remote = CvlProtocolStackGetRemoteForConnection(c->stack, CvlStringCStr(&packet->srcUri), c)) {
    CvlRemoteEntityProcessPacket(remote, packet);
    CvlRemoteEntityRemoveReference(remote);
  }
  return true;
}

// A piece logged alone would show the rest of a secret whose start tag an
// earlier piece carried: the packet's text is logged once it is whole. What
// cannot be kept ends the text early, which still masks a secret it cuts.
void LogReceived(CvlStackConnection* c, const uint8_t* data, size_t length, bool complete) {
  // Whether to keep the text is decided on a packet's first piece only. If logging is switched on
  // halfway through, the rest of that packet stays out of the log, since its start was not kept.
  const bool logging = CvlLogIsEnabled(CvlProtocolStackLog(), CVL_LOG_RECEIVED);
  if (c->atPacketStart) c->keepingText = logging;
  c->atPacketStart = complete;
  if (logging) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_RECEIVED, "Received data (Packet %s)",
                 complete ? "complete" : "incomplete");
  }
  if (!c->keepingText) return;
  // The framer's packet limit bounds the kept text too. With a limit of 1000 and 900 bytes kept, a
  // piece of 200 is not added: the 900 are logged now and the packet's later pieces are skipped.
  const bool kept = CvlStringLength(&c->receivedText) + uint64_t{length} <= c->framer.maxPacket &&
                    CvlStringAppendBytes(&c->receivedText, data, length);
  if (kept && !complete) return;
  CvlLogRaw(CvlProtocolStackLog(), CVL_LOG_RECEIVED, CvlStringCStr(&c->receivedText),
            CvlStringLength(&c->receivedText));
  c->keepingText = false;
  CvlStringDestruct(&c->receivedText);
  CvlStringConstruct(&c->receivedText, c->stack->allocator);
}

void CvlStackConnectionParseFramed(CvlStackConnection* c, const uint8_t* data, size_t length, bool complete) {
  LogReceived(c, data, length, complete);
  // After a syntax error the remaining pieces of the same packet are not fed to the parser, so one
  // bad packet logs one error. The flag falls with the packet's last piece.
  if (!c->syntaxError) {
    CvlXsdError error;
    if (!CvlXsdStreamParserFeed(c->parser, reinterpret_cast<const char*>(data), length, complete, &error)) {
      c->syntaxError = true;
      CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Syntax Error: Line %u, Column %u. %s", error.line,
                   error.column, error.message);
    }
  }
  if (complete) c->syntaxError = false;
}

void Deliver(CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* user) {
  CvlStackConnectionParseFramed(static_cast<CvlStackConnection*>(user), bytes, count, complete);
}

bool SendList(CvlFramer*, const CvlBuffer* list, size_t entries, void* context) {
  auto* transport = static_cast<CvlConnection*>(context);
  return transport->ops->sendv(transport, list, entries);
}

// Sets up what both constructors share. On false nothing is left to release, so they may simply
// return NULL.
bool Build(CvlStackConnection* c, CvlProtocolStack* stack, CvlStackEngine* engine) {
  c->stack = stack;
  c->engine = engine;
  c->syntaxError = false;
  c->keepingText = false;
  c->atPacketStart = true;
  c->refused = false;
  c->remote = nullptr;
  c->transport = nullptr;
  c->newNode.prev = c->newNode.next = nullptr;
  c->created = CvlClockMonotonicNs();
  c->parser =
      CvlXsdStreamParserCreate(CvlPacketGetDocumentRoot(), stack->allocator, CvlStackConnectionOnPacket, c);
  if (c->parser == nullptr) return false;
  if (CvlPacketStreamFramerConstruct(&c->framer, false, stack->allocator) == nullptr) {
    CvlXsdStreamParserDestroy(c->parser);
    return false;
  }
  CvlStringConstruct(&c->receivedText, stack->allocator);
  return true;
}

void Unbuild(CvlStackConnection* c) {
  CvlStringDestruct(&c->receivedText);
  CvlPacketStreamFramerDestruct(&c->framer);
  CvlXsdStreamParserDestroy(c->parser);
}

}  // namespace

CvlStackConnection* CvlStackConnectionConstructOutbound(CvlStackConnection* c, CvlProtocolStack* stack,
                                                        CvlStackEngine* engine, CvlRemoteEntity* remote,
                                                        const CvlTransportAddress* address, int* status) {
  if (!Build(c, stack, engine)) return nullptr;
  c->state = CVL_STACK_CONNECTION_ATTACHED;
  c->remote = remote;
  *status = CVL_CONNECTION_CLOSED;
  // The socket is given c itself here, so the parser, framer, state and remote are all in place
  // before this call. On failure there is no transport to close and Unbuild is enough.
  c->transport = engine->socket->ops->createConnection(engine->socket, address, c, status);
  if (c->transport == nullptr) {
    CvlLogFormat(CvlProtocolStackLog(), CVL_LOG_ERROR, "Could not create connection to %s",
                 CvlStringCStr(&remote->uri));
    Unbuild(c);
    return nullptr;
  }
  return c;
}

// On NULL the transport has not been stored or closed; it stays with the caller.
CvlStackConnection* CvlStackConnectionConstructInbound(CvlStackConnection* c, CvlProtocolStack* stack,
                                                       CvlStackEngine* engine, CvlConnection* transport) {
  if (!Build(c, stack, engine)) return nullptr;
  c->state = CVL_STACK_CONNECTION_NEW;
  c->transport = transport;
  return c;
}

void CvlStackConnectionDestruct(CvlStackConnection* c) {
  // The transport goes first: its callbacks feed the parser and framer, which must exist until no
  // callback can run.
  if (c->transport != nullptr) c->engine->socket->ops->destroyConnection(c->engine->socket, c->transport);
  c->transport = nullptr;
  Unbuild(c);
}

bool CvlStackConnectionSend(CvlStackConnection* c, const char* text, size_t length) {
  if (c->engine->transport->transport->ops->preservesBoundaries)
    return c->transport->ops->send(c->transport, text, length);
  const CvlBuffer buffer = {text, length};
  // The text goes to the framer as a list of one buffer; the transport passed last comes back as
  // the context of SendList.
  return CvlPacketStreamFramerSend(&c->framer.framer, &buffer, 1, true, SendList, c->transport);
}

bool CvlStackConnectionReceive(CvlStackConnection* c, const uint8_t* data, size_t length, bool complete) {
  bool ok = true;
  if (c->engine->transport->transport->ops->preservesBoundaries) {
    CvlStackConnectionParseFramed(c, data, length, complete);
  } else {
    // For a byte stream the caller's complete flag is not used: the framer finds the packet ends
    // and tells Deliver.
    ok = CvlPacketStreamFramerReceive(&c->framer.framer, data, length, Deliver, c);
  }
  // refused is read after parsing, because the bytes just handled may hold the packet that sets
  // it. A syntax error alone does not make the result false.
  return ok && !c->refused;
}
