/*
 * Splits received bytes into frames and hands their payload to a callback, and puts a header
 * before outgoing payload. Receive appends to the buffer, then one of two parsers runs over it
 * from the front, chosen by completeOnly; what cannot be used yet stays for the next call. The
 * callback may destroy the framer, so a parser lends it the address of a local flag and looks at
 * that flag after a delivery, before touching the framer again.
 */
#include "conference/CvlPacketStreamFramer.h"

#include <cstring>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlLog.h"

namespace {

constexpr size_t kHeader = 8;
constexpr size_t kFixedList = 16;

CvlLogCategory* Category() {
  static CvlLogCategory* category = CvlLogRegisterCategory("CvlTransport", "Kit transports");
  return category;
}

struct Header {
  bool last;
  uint32_t length;
};

// False for a header that is not "LM", 0, 0|1.
bool ReadHeader(const uint8_t* p, Header* header) {
  if (p[0] != 0x4C || p[1] != 0x4D || p[2] != 0x00 || (p[3] != 0x00 && p[3] != 0x01)) return false;
  header->last = p[3] == 0x00;
  // Big-endian: 00 00 01 02 gives 1 * 256 + 2 = 258. The casts keep a first byte of 0x80 or more
  // out of the sign bit of int.
  header->length = (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
  return true;
}

bool Malformed(CvlPacketStreamFramer* f) {
  CvlLogFormat(Category(), CVL_LOG_ERROR, "Malformed header on packet stream");
  // The flag is a local of the parser that is about to return; a later destruct would write
  // through a dead pointer.
  f->destroyedFlag = nullptr;
  return false;
}

bool ParsePartial(CvlPacketStreamFramer* f, CvlFramerDeliver deliver, void* user) {
  bool destroyed = false;
  f->destroyedFlag = &destroyed;
  auto* data = reinterpret_cast<const uint8_t*>(f->buffer.data);
  const size_t size = f->buffer.length;
  size_t offset = 0;
  while (offset < size) {
    // With nothing remaining, a header comes next; fewer than 8 bytes of it wait for the next
    // receive.
    if (f->remaining == 0) {
      if (size - offset < kHeader) break;
      Header header;
      if (!ReadHeader(data + offset, &header)) return Malformed(f);
      // Checked before a byte of the frame goes out: with a limit of 1000, 600 bytes delivered and
      // a frame of 500 announced, 1100 is too much.
      if (f->packetBytes + header.length > f->maxPacket) return Malformed(f);
      f->lastFrame = header.last;
      f->remaining = header.length;
      offset += kHeader;
      if (header.length == 0) {
        // An empty last frame still ends a packet whose pieces went out.
        if (header.last && f->packetBytes > 0) {
          f->packetBytes = 0;
          CvlLogFormat(Category(), CVL_LOG_RECEIVED,
                       "Calling callback for partial packet received, %lu bytes, complete=%s", 0UL, "TRUE");
          deliver(&f->framer, data + offset, 0, true, user);
          if (destroyed) return true;
        }
        continue;
      }
    } else {
      // A frame of 10 bytes of which 6 have come: n is 6, remaining becomes 4 and complete is
      // false. The next 4 bytes end the frame, and the packet too if lastFrame is set. The fields
      // are set before the callback, after which the framer may be gone.
      const size_t n = f->remaining < size - offset ? f->remaining : size - offset;
      f->remaining -= static_cast<uint32_t>(n);
      f->packetBytes += n;
      const bool complete = f->lastFrame && f->remaining == 0;
      if (complete) f->packetBytes = 0;
      CvlLogFormat(Category(), CVL_LOG_RECEIVED, "Calling callback for partial packet received, %lu bytes, complete=%s",
                   static_cast<unsigned long>(n), complete ? "TRUE" : "FALSE");
      deliver(&f->framer, data + offset, n, complete, user);
      if (destroyed) return true;
      offset += n;
    }
  }
  CvlStringEraseFront(&f->buffer, offset);
  f->destroyedFlag = nullptr;
  return true;
}

// Drops the empty frames among the whole frames in [from, to) of a packet
// still unfinished: they carry nothing, and the receive limit, which counts
// payload, does not bound how many a peer sends.
void DropEmptyFrames(CvlPacketStreamFramer* f, uint64_t from, uint64_t to) {
  auto* data = reinterpret_cast<uint8_t*>(f->buffer.data);
  // The place where the next frame with payload goes. Frames with 4, 0 and 2 bytes of payload take
  // 12, 8 and 10: the third moves from 20 to 12, kept ends at 22 while to is 30, and whatever
  // follows moves down by 8.
  uint64_t kept = from;
  for (uint64_t at = from; at < to;) {
    Header piece;
    // The caller has already checked these headers, so the result needs no test.
    ReadHeader(data + at, &piece);
    const uint64_t frame = kHeader + piece.length;
    if (piece.length != 0) {
      if (kept != at) std::memmove(data + kept, data + at, frame);
      kept += frame;
    }
    at += frame;
  }
  if (kept == to) return;
  const uint64_t rest = f->buffer.length - to;
  std::memmove(data + kept, data + to, rest);
  CvlStringResize(&f->buffer, static_cast<size_t>(kept + rest));
}

bool ParseCompleteOnly(CvlPacketStreamFramer* f, CvlFramerDeliver deliver, void* user) {
  bool destroyed = false;
  f->destroyedFlag = &destroyed;
  auto* data = reinterpret_cast<uint8_t*>(f->buffer.data);
  const uint64_t size = f->buffer.length;
  uint64_t packetStart = 0;
  while (packetStart + kHeader <= size) {
    uint64_t h = packetStart;
    uint64_t total = 0;
    bool whole = false;
    // Walks the headers of one packet. A turn starts with h + 8 <= size, so a whole header can be
    // read. Adding up announced lengths rejects an oversized packet before its payload has
    // arrived.
    for (;;) {
      Header header;
      if (!ReadHeader(data + h, &header)) return Malformed(f);
      total += header.length;
      if (total > f->maxPacket) return Malformed(f);
      const uint64_t frameEnd = h + kHeader + header.length;
      if (header.last) {
        whole = frameEnd <= size;
        if (whole) {
          // Join the payloads in place, over the headers between them.
          uint8_t* to = data + packetStart + kHeader;
          uint64_t at = packetStart;
          uint64_t joined = 0;
          // With frames of 3 and 2 bytes, the second payload moves from offset 19 to 11 of the
          // packet, and 5 bytes go out from offset 8. The target lies before the source, so a move
          // does not reach the next header, which is still to be read.
          while (at < frameEnd) {
            Header piece;
            ReadHeader(data + at, &piece);
            // Only the first frame's payload is in place already, even when
            // it is empty.
            if (at != packetStart) std::memmove(to + joined, data + at + kHeader, piece.length);
            joined += piece.length;
            at += kHeader + piece.length;
          }
          CvlLogFormat(Category(), CVL_LOG_RECEIVED, "Calling callback for complete packet received, %lu bytes",
                       static_cast<unsigned long>(total));
          deliver(&f->framer, data + packetStart + kHeader, static_cast<size_t>(total), true, user);
          if (destroyed) return true;
          packetStart = frameEnd;
        }
        break;
      }
      if (frameEnd + kHeader > size) {
        if (frameEnd <= size) h = frameEnd;  // the frames up to h are whole
        break;
      }
      h = frameEnd;
    }
    if (!whole) {
      // The offsets count from the buffer's present front, so this comes before the erase below.
      DropEmptyFrames(f, packetStart, h);
      break;
    }
  }
  if (packetStart > 0) CvlStringEraseFront(&f->buffer, static_cast<size_t>(packetStart));
  f->destroyedFlag = nullptr;
  return true;
}

}  // namespace

CvlPacketStreamFramer* CvlPacketStreamFramerConstruct(CvlPacketStreamFramer* framer, bool completeOnly,
                                                      CvlAllocator* allocator) {
  // userData points back at the struct, which therefore must not be copied or moved once
  // constructed.
  framer->framer = {CvlPacketStreamFramerReceive, CvlPacketStreamFramerSend, framer};
  CvlStringConstruct(&framer->buffer, allocator);
  framer->remaining = 0;
  framer->lastFrame = false;
  framer->completeOnly = completeOnly;
  framer->destroyedFlag = nullptr;
  framer->maxPacket = kCvlPacketStreamDefaultMaxPacket;
  framer->packetBytes = 0;
  return framer;
}

void CvlPacketStreamFramerDestruct(CvlPacketStreamFramer* framer) {
  // Tells a parser further up the call stack that its framer is gone.
  if (framer->destroyedFlag) *framer->destroyedFlag = true;
  framer->destroyedFlag = nullptr;
  CvlStringDestruct(&framer->buffer);
}

void CvlPacketStreamFramerSetMaxPacket(CvlPacketStreamFramer* framer, uint64_t bytes) { framer->maxPacket = bytes; }

bool CvlPacketStreamFramerReceive(CvlFramer* framer, const uint8_t* bytes, size_t count, CvlFramerDeliver deliver,
                                  void* user) {
  auto* f = static_cast<CvlPacketStreamFramer*>(framer->userData);
  if (!CvlStringAppendBytes(&f->buffer, bytes, count)) return false;
  return f->completeOnly ? ParseCompleteOnly(f, deliver, user) : ParsePartial(f, deliver, user);
}

bool CvlPacketStreamFramerSend(CvlFramer* framer, const CvlBuffer* buffers, size_t count, bool lastFrame,
                               CvlFramerSender sender, void* context) {
  auto* f = static_cast<CvlPacketStreamFramer*>(framer->userData);
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += buffers[i].length;
  // The length field has 32 bits: a larger payload cannot be framed.
  if (total > UINT32_MAX) return false;
  const uint8_t header[kHeader] = {0x4C,
                                   0x4D,
                                   0x00,
                                   static_cast<uint8_t>(lastFrame ? 0x00 : 0x01),
                                   static_cast<uint8_t>(total >> 24),
                                   static_cast<uint8_t>(total >> 16),
                                   static_cast<uint8_t>(total >> 8),
                                   static_cast<uint8_t>(total)};
  CvlBuffer fixed[kFixedList];
  CvlBuffer* list = fixed;
  const size_t entries = count + 1;
  if (entries > kFixedList) {
    list = static_cast<CvlBuffer*>(CvlAlloc(f->buffer.allocator, entries * sizeof(CvlBuffer)));
    if (!list) return false;
  }
  // The header and the list live only for this call, so the sender must be done with them when it
  // returns.
  list[0] = {header, kHeader};
  for (size_t i = 0; i < count; ++i) list[i + 1] = buffers[i];
  const bool sent = sender(framer, list, entries, context);
  if (list != fixed) CvlFree(f->buffer.allocator, list, entries * sizeof(CvlBuffer));
  return sent;
}
