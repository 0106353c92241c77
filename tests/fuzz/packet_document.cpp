// A packet document from a peer, read whole and in pieces by the stream
// reader: refused or read, never more; whatever reads is written and reads
// back equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "conference/CvlPacket.h"
#include "platform/kit/CvlXsdParser.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Writes the packet and reads it back.
void RoundTrip(const CvlPacket* p) {
  for (bool withNamespace : {false, true}) {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    Check(CvlPacketSerializeDocument(p, withNamespace, true, &out));
    CvlPacket* again = CvlPacketParse(CvlStringCStr(&out), CvlStringLength(&out), CvlAllocatorDefault());
    Check(again != nullptr && CvlPacketEqual(again, p));
    CvlPacketDelete(again);
    CvlStringDestruct(&out);
  }
}

bool OnDocument(void* user, const CvlSchemaParticle*, void* record) {
  RoundTrip(static_cast<const CvlPacket*>(record));
  ++*static_cast<int*>(user);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  CvlPacket* p = CvlPacketParse(text, size, CvlAllocatorDefault());
  if (p) RoundTrip(p);
  CvlPacketDelete(p);

  // The same bytes in pieces cut where the first byte says, then again as
  // the next document of the same reader.
  int documents = 0;
  CvlXsdStreamParser* parser =
      CvlXsdStreamParserCreate(CvlPacketGetSchema(), CvlAllocatorDefault(), OnDocument, &documents);
  Check(parser != nullptr);
  const size_t step = size > 0 ? 1 + data[0] % 17 : 1;
  for (int round = 0; round < 2; ++round) {
    bool ok = true;
    size_t at = 0;
    while (ok && size - at > step) {
      ok = CvlXsdStreamParserFeed(parser, text + at, step, false, nullptr);
      at += step;
    }
    if (ok) ok = CvlXsdStreamParserFeed(parser, text + at, size - at, true, nullptr);
    Check(ok == (p != nullptr));
  }
  Check(documents == (p ? 2 : 0));
  CvlXsdStreamParserDestroy(parser);
  return 0;
}
