// Reading packet documents of 2, 4 and 8 KB into records (document mode, and
// stream mode with one reader kept), against expat alone tokenising the same
// bytes with empty handlers, in the same run. Counters: documents per
// second, bytes per second, and the allocations one document makes through
// the kit's allocator (expat's own are not counted).

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdlib>
#include <string>

#include "conference/CvlPacket.h"
#include "platform/kit/CvlXsdParser.h"

namespace {

struct Counting {
  CvlAllocator allocator{Allocate, Release, this};
  long blocks = 0;
  static void* Allocate(CvlAllocator* self, size_t bytes) {
    ++static_cast<Counting*>(self->context)->blocks;
    return std::malloc(bytes);
  }
  static void Release(CvlAllocator*, void* block, size_t) { std::free(block); }
};

// A packet of about `bytes`: requests carrying signalling bodies, acks,
// responses, and an element of a newer peer kept as raw text.
std::string Packet(size_t bytes) {
  std::string p = "<packet srcUri=\"sip:alice@conference.example.invalid;transport=tls\" "
                  "dstUri=\"sip:focus@conference.example.invalid\" version=\"2\">";
  for (int id = 1; p.size() < bytes; ++id) {
    p += "<request transactionId=\"" + std::to_string(id) + "\"><commands version=\"1\" from=\"sip:a@b\">"
         "<command isFocus=\"false\"><dialogId><local>" + std::to_string(id) + "</local><remote>77</remote>"
         "</dialogId><auth algorithm=\"digest\">c2VjcmV0IHRva2Vu</auth><sessionInitiate><identity><n>client</n>"
         "<v>10.4.2</v></identity><candidate foundation=\"1\" priority=\"2130706431\" address=\"192.0.2.10\" "
         "port=\"50000\"/></sessionInitiate></command></commands></request>";
    p += "<ack>" + std::to_string(id) + "</ack>";
    p += "<response transactionId=\"" + std::to_string(id) + "\"><replies version=\"1\"><reply result=\"200\"/>"
         "</replies></response>";
    p += "<trace hop=\"" + std::to_string(id) + "\" at=\"edge &amp; core\">relay<via/></trace>";
  }
  return p + "</packet>";
}

void Report(benchmark::State& state, const std::string& text) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ReadPacket(benchmark::State& state) {
  const std::string text = Packet(static_cast<size_t>(state.range(0)));
  Counting counting;
  for (auto _ : state) {
    CvlPacket* p = CvlPacketParse(text.data(), text.size(), &counting.allocator);
    if (!p) state.SkipWithError("the packet did not read");
    CvlPacketDelete(p);
  }
  Report(state, text);
  state.counters["allocs/doc"] = static_cast<double>(counting.blocks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadPacket)->Arg(2048)->Arg(4096)->Arg(8192);

void BM_StreamReadPacket(benchmark::State& state) {
  const std::string text = Packet(static_cast<size_t>(state.range(0)));
  Counting counting;
  CvlXsdStreamParser* parser = CvlXsdStreamParserCreate(
      CvlPacketGetSchema(), &counting.allocator, [](void*, const CvlSchemaParticle*, void*) { return true; },
      nullptr);
  const long before = counting.blocks;
  for (auto _ : state) {
    if (!CvlXsdStreamParserFeed(parser, text.data(), text.size(), true, nullptr))
      state.SkipWithError("the packet did not read");
  }
  Report(state, text);
  state.counters["allocs/doc"] =
      static_cast<double>(counting.blocks - before) / static_cast<double>(state.iterations());
  CvlXsdStreamParserDestroy(parser);
}
BENCHMARK(BM_StreamReadPacket)->Arg(2048)->Arg(4096)->Arg(8192);

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

// The upper bound: expat with a parser made per document, as document mode does.
void BM_ExpatOnly(benchmark::State& state) {
  const std::string text = Packet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, NoStart, NoEnd);
    XML_SetCharacterDataHandler(parser, NoText);
    if (XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("expat refused the packet");
    XML_ParserFree(parser);
  }
  Report(state, text);
}
BENCHMARK(BM_ExpatOnly)->Arg(2048)->Arg(4096)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
