#pragma once
// The kit's framer interface: how a stream connection turns received bytes
// into packets and wraps outgoing packets. A framer fills in the record at
// construction (userData is the framer itself); the connection that owns it
// is the only caller.

#include <cstddef>
#include <cstdint>

#include "platform/kit/CvlBuffer.h"

struct CvlFramer;

// Receives a piece of a packet (complete marks its last piece), valid only
// during the call. The callback may destroy the framer.
typedef void (*CvlFramerDeliver)(CvlFramer* framer, const uint8_t* bytes, size_t count, bool complete, void* user);
// Writes the gather list to the transport, in order.
typedef bool (*CvlFramerSender)(CvlFramer* framer, const CvlBuffer* list, size_t entries, void* context);

struct CvlFramer {
  // False when the stream is malformed (the connection must be closed) or
  // memory runs out; the framer must not be fed again then.
  bool (*receive)(CvlFramer* framer, const uint8_t* bytes, size_t count, CvlFramerDeliver deliver, void* user);
  bool (*send)(CvlFramer* framer, const CvlBuffer* buffers, size_t count, bool lastFrame, CvlFramerSender sender,
               void* context);
  void* userData;
};
