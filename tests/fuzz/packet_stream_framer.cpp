// The conference stack's stream framing on a peer's bytes, in both modes,
// fed in pieces the first byte chooses, with a receive limit the second
// byte chooses. Checked against a plain reading of the same frames: the
// packets handed on are those the stream holds, whole and in order, up to
// a malformed header or an oversized packet, which the framer must report
// once its header has arrived. A deliver callback that destroys the framer
// (at the delivery the third byte names) ends the reading there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "conference/CvlPacketStreamFramer.h"
#include "platform/kit/CvlAllocator.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;

constexpr std::size_t kHeader = 8;

struct Reading {
  std::vector<std::string> packets;  // whole packets, in order
  std::string pending;               // what has arrived of the payload of an unfinished one
  bool malformed = false;
};

Reading Expected(const std::string& stream, uint64_t maxPacket) {
  Reading out;
  std::string packet;
  std::size_t at = 0;
  while (stream.size() - at >= kHeader) {
    const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + at);
    if (p[0] != 'L' || p[1] != 'M' || p[2] != 0 || p[3] > 1) {
      out.malformed = true;
      break;
    }
    const uint64_t length = uint64_t{p[4]} << 24 | uint64_t{p[5]} << 16 | uint64_t{p[6]} << 8 | p[7];
    if (packet.size() + length > maxPacket) {
      out.malformed = true;
      break;
    }
    at += kHeader;
    if (stream.size() - at < length) {
      out.pending = packet + stream.substr(at);
      return out;
    }
    packet.append(stream, at, length);
    at += length;
    if (p[3] == 0) out.packets.push_back(std::exchange(packet, std::string()));
  }
  if (!out.malformed) out.pending = packet;
  return out;
}

struct Receiver {
  CvlPacketStreamFramer* framer = nullptr;
  std::vector<std::string> packets;
  std::string current;
  std::size_t deliveries = 0;
  std::size_t destroyAt = 0;  // 0: never
};

void Deliver(CvlFramer*, const uint8_t* bytes, size_t count, bool complete, void* user) {
  auto* r = static_cast<Receiver*>(user);
  Check(r->framer != nullptr);
  r->current.append(reinterpret_cast<const char*>(bytes), count);
  if (complete) r->packets.push_back(std::exchange(r->current, std::string()));
  if (++r->deliveries == r->destroyAt) {
    CvlPacketStreamFramerDestruct(r->framer);
    delete r->framer;
    r->framer = nullptr;
  }
}

// Empty packets are not handed on in partial mode: nothing of them is there.
std::vector<std::string> WithoutEmpty(std::vector<std::string> packets) {
  std::vector<std::string> kept;
  for (std::string& p : packets)
    if (!p.empty()) kept.push_back(std::move(p));
  return kept;
}

void Run(const std::string& stream, bool completeOnly, uint64_t maxPacket, std::size_t step, std::size_t destroyAt) {
  Receiver r;
  r.destroyAt = destroyAt;
  r.framer = new CvlPacketStreamFramer;
  Check(CvlPacketStreamFramerConstruct(r.framer, completeOnly, CvlAllocatorDefault()) != nullptr);
  CvlPacketStreamFramerSetMaxPacket(r.framer, maxPacket);
  bool malformed = false;
  for (std::size_t at = 0; at < stream.size() && r.framer != nullptr; at += step) {
    CvlFramer* framer = &r.framer->framer;
    const bool ok = framer->receive(framer, reinterpret_cast<const uint8_t*>(stream.data()) + at,
                                    std::min(step, stream.size() - at), Deliver, &r);
    if (!ok) {
      Check(r.framer != nullptr);
      malformed = true;
      break;
    }
  }
  const bool destroyed = r.framer == nullptr;
  if (!destroyed) {
    CvlPacketStreamFramerDestruct(r.framer);
    delete r.framer;
  }

  const Reading expected = Expected(stream, maxPacket);
  const std::vector<std::string> wanted = completeOnly ? expected.packets : WithoutEmpty(expected.packets);
  if (destroyed) {
    // The packets up to the destroying delivery, and the start of the next.
    Check(r.packets.size() <= wanted.size());
    for (std::size_t i = 0; i < r.packets.size(); ++i) Check(r.packets[i] == wanted[i]);
    return;
  }
  Check(malformed == expected.malformed);
  Check(r.packets == wanted);
  // What arrived of an unfinished packet was handed on as it came.
  if (!completeOnly && !malformed) Check(r.current == expected.pending);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 256 * 1024) return 0;
  const std::size_t step = 1 + data[0] % 61;
  const uint64_t maxPacket = data[1] == 0 ? kCvlPacketStreamDefaultMaxPacket : uint64_t{data[1]} * 16;
  const std::size_t destroyAt = data[2] % 8;
  const std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
  for (const bool completeOnly : {false, true}) {
    Run(stream, completeOnly, maxPacket, step, 0);
    if (destroyAt != 0) Run(stream, completeOnly, maxPacket, step, destroyAt);
  }
  return 0;
}
