#pragma once
// Cuts the byte stream of a stream connection into the protocol stack's
// packets and frames outgoing ones. A frame is "LM", 0, a continuation flag
// (0: last frame of its packet, 1: more follow), a big-endian 32-bit payload
// length and the payload; a packet is the payloads of its frames.
//
// Partial mode hands payload bytes on as they arrive, in place, marking the
// piece that ends a packet; complete-only mode hands on whole packets,
// joined in place. A packet larger than the receive limit (1 MiB unless set
// otherwise) counts as a malformed stream, so that a peer cannot make us
// buffer gigabytes. Used by one thread at a time; the deliver callback may
// destroy the framer.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlFramer.h"
#include "platform/kit/CvlString.h"
#include "platform/kit/CvlXsdParser.h"

struct CvlAllocator;

// The reader's document limit: a packet the framer passes fits the reader.
constexpr uint64_t kCvlPacketStreamDefaultMaxPacket = kCvlXsdDefaultMaxDocument;

struct CvlPacketStreamFramer {
  CvlFramer framer;       // the interface; userData is this framer
  CvlString buffer;       // received bytes not yet consumed
  uint32_t remaining;     // partial mode: payload bytes of the current frame still to come
  bool lastFrame;         // partial mode: the current frame ends its packet
  bool completeOnly;
  bool* destroyedFlag;    // set while a parse runs
  uint64_t maxPacket;     // receive limit of one packet, in bytes
  uint64_t packetBytes;   // partial mode: payload of the current packet so far
};

CvlPacketStreamFramer* CvlPacketStreamFramerConstruct(CvlPacketStreamFramer* framer, bool completeOnly,
                                                      CvlAllocator* allocator);
// May be called from inside a deliver callback.
void CvlPacketStreamFramerDestruct(CvlPacketStreamFramer* framer);
void CvlPacketStreamFramerSetMaxPacket(CvlPacketStreamFramer* framer, uint64_t bytes);

// The receive operation of the interface.
bool CvlPacketStreamFramerReceive(CvlFramer* framer, const uint8_t* bytes, size_t count, CvlFramerDeliver deliver,
                                  void* user);
// Sends the buffers as one frame: header and buffers as one gather list (an
// array taken from the allocator above 15 buffers). False when the sender
// fails, the list cannot be had, or the payload does not fit the 32-bit
// length.
bool CvlPacketStreamFramerSend(CvlFramer* framer, const CvlBuffer* buffers, size_t count, bool lastFrame,
                               CvlFramerSender sender, void* context);
