// A CMCP commands document with a join (two sources) and a show selected
// with 16 generations: written compact against appending the same bytes to a
// std::string, and read into records against expat alone with empty
// handlers, in the same run. Counter: bytes the records of one parsed
// document hold in the kit's allocator.

#include <benchmark/benchmark.h>

#include <string>

#include "ExpatOnly.h"
#include "WriterPieces.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Bound of the loop that fills the show command, giving generations 0 to 15. Changing it changes
// document_bytes for the writing and reading benchmarks alike, since they all use the same
// Document.
constexpr int kGenerations = 16;

// Makes a command whose remote dialog id is derived from the local one: local 2 gets remote 4002.
// The id is destructed once the command has been constructed from it; the command itself passes to
// the caller, who must destruct it.
CvlCmcpCommand Command(uint32_t local, const CvlCmcpCommandBody* body) {
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, local, nullptr);
  CvlProtocolDialogIdSetRemote(&id, 4000 + local);
  CvlCmcpCommand command;
  CvlCmcpCommandConstruct(&command, &id, body, nullptr);
  CvlProtocolDialogIdDestruct(&id);
  return command;
}

struct Document {
  // Builds from the inside out. Each part is constructed, handed to its owner through a Set or
  // PushBack call, and only then destructed here, so the order within each block matters. The two
  // bodies stay alive until the commands have been made from them at the end; only d outlives the
  // constructor.
  Document() {
    CvlCmcpCommandBody join;
    CvlCmcpCommandBodyConstructDefault(&join, nullptr);
    CvlCmcpConferenceJoin j;
    CvlCmcpConferenceJoinConstructCStr(&j, "sip:conference-4711@focus.example.invalid", nullptr);
    CvlCmcpConferenceJoinSetMeshIdCStr(&j, "mesh-2");
    CvlVector_CvlProtocolSource sources;
    CvlVector_CvlProtocolSourceConstruct(&sources, nullptr);
    // The first pass gives source 1, "video", named "Integrated camera"; the second gives source
    // 2, "audio", named "Headset microphone".
    for (uint32_t i = 0; i < 2; ++i) {
      CvlProtocolSource s;
      CvlProtocolSourceConstructCStr(&s, i + 1, i ? "audio" : "video", true, nullptr);
      CvlProtocolSourceSetNameCStr(&s, i ? "Headset microphone" : "Integrated camera");
      CvlVector_CvlProtocolSourcePushBack(&sources, &s);
      CvlProtocolSourceDestruct(&s);
    }
    CvlCmcpConferenceJoinSetSources(&j, &sources);
    CvlVector_CvlProtocolSourceDestruct(&sources);
    CvlCmcpCommandBodySetConferenceJoin(&join, &j);
    CvlCmcpConferenceJoinDestruct(&j);

    CvlCmcpCommandBody selected;
    CvlCmcpCommandBodyConstructDefault(&selected, nullptr);
    CvlCmcpConferenceShowSelected sel;
    CvlCmcpConferenceShowSelectedConstruct(&sel, nullptr);
    CvlCmcpDynamicVideo video;
    CvlCmcpDynamicVideoConstruct(&video, nullptr);
    CvlCmcpDynamicVideoSetPolicy(&video, 2);
    CvlVector_CvlCmcpGeneration generations;
    CvlVector_CvlCmcpGenerationConstruct(&generations, nullptr);
    // The third argument alternates between 0 and 1, while the frame rate and bandwidth are the
    // same in every generation.
    for (uint32_t i = 0; i < kGenerations; ++i) {
      CvlCmcpGeneration g;
      CvlCmcpGenerationConstruct(&g, i, i % 2, nullptr);
      CvlProtocolShowParameters p;
      CvlProtocolShowParametersConstruct(&p, nullptr);
      CvlProtocolShowParametersSetFramesPerSec(&p, 30);
      CvlProtocolShowParametersSetBandwidth(&p, 512000);
      CvlCmcpGenerationSetParams(&g, &p);
      CvlProtocolShowParametersDestruct(&p);
      CvlVector_CvlCmcpGenerationPushBack(&generations, &g);
      CvlCmcpGenerationDestruct(&g);
    }
    CvlCmcpDynamicVideoSetGeneration(&video, &generations);
    CvlVector_CvlCmcpGenerationDestruct(&generations);
    CvlCmcpConferenceShowSelectedSetVideo(&sel, &video);
    CvlCmcpDynamicVideoDestruct(&video);
    CvlCmcpCommandBodySetConferenceShowSelected(&selected, &sel);
    CvlCmcpConferenceShowSelectedDestruct(&sel);

    // Dialog ids come out as 1/4001 for the join and 2/4002 for the show.
    CvlCmcpCommand commands[] = {Command(1, &join), Command(2, &selected)};
    CvlCmcpCommandsConstructCStr(&d, "sip:client-42@example.invalid", commands, 2,
                                 CvlCmcpCommandsGetSchemaVersion(), nullptr);
    for (CvlCmcpCommand& c : commands) CvlCmcpCommandDestruct(&c);
    CvlCmcpCommandBodyDestruct(&join);
    CvlCmcpCommandBodyDestruct(&selected);
  }
  ~Document() { CvlCmcpCommandsDestruct(&d); }
  // Passes the same two flags as the timed writer, so the text matches what that benchmark
  // produces. The bytes are copied into the std::string by length before the kit's string is
  // destructed.
  std::string Text() const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    CvlCmcpCommandsSerializeDocument(&d, false, true, &out);
    std::string s(CvlStringCStr(&out), CvlStringLength(&out));
    CvlStringDestruct(&out);
    return s;
  }
  CvlCmcpCommands d;
};

// Call this after the timing loop, because it multiplies the finished iteration count by the size
// of one document.
void Bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_WriteCommandsCompact(benchmark::State& state) {
  Document doc;
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  for (auto _ : state) {
    // Clearing in each pass keeps exactly one document in out, which is why its length after the
    // loop can serve as the document size.
    CvlStringClear(&out);
    if (!CvlCmcpCommandsSerializeDocument(&doc.d, false, true, &out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data);
  }
  Bytes(state, CvlStringLength(&out));
  CvlStringDestruct(&out);
}

// The same bytes in the writer's pieces: before each '<', after each '>'.
void BM_AppendSameBytesToStdString(benchmark::State& state) {
  // Splitting happens before the timed part, so the figure covers appending and not the
  // preparation of the pieces.
  const std::vector<std::string> pieces = WriterPieces(Document().Text());
  Bytes(state, AppendPieces(state, pieces));
}

void BM_ReadCommands(benchmark::State& state) {
  const std::string text = Document().Text();
  for (auto _ : state) {
    // Parsing and deleting are both inside the loop, so the time per document includes giving its
    // records back.
    CvlCmcpCommands* d = CvlCmcpCommandsParse(text.data(), text.size(), CvlAllocatorDefault());
    if (!d) state.SkipWithError("the document did not read");
    benchmark::DoNotOptimize(d);
    CvlCmcpCommandsDelete(d);
  }
  Bytes(state, text.size());
  // What one parsed document holds once the reader is done with it.
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlCmcpCommands* d = CvlCmcpCommandsParse(text.data(), text.size(), counting);
  // The counters have to be read while d is still alive; deleting it first would leave nothing of
  // the document to count. The allocator in turn goes last, after the records it holds.
  state.counters["bytes_held"] = static_cast<double>(CvlTestAllocatorLiveBytes(counting));
  state.counters["blocks_held"] = static_cast<double>(CvlTestAllocatorLiveBlocks(counting));
  CvlCmcpCommandsDelete(d);
  CvlTestAllocatorDestroy(counting);
}

void BM_ExpatOnly(benchmark::State& state) {
  const std::string text = Document().Text();
  // Parses the identical text, so the difference from BM_ReadCommands is the cost of building and
  // freeing the records.
  expatonly::Parse(state, text);
  Bytes(state, text.size());
}

BENCHMARK(BM_WriteCommandsCompact);
BENCHMARK(BM_AppendSameBytesToStdString);
BENCHMARK(BM_ReadCommands);
BENCHMARK(BM_ExpatOnly);

}  // namespace
