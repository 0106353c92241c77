// Publishing presence: CvlPresenceToPackage plus the compact writing of a
// presence with 20 tuples and its notes, against appending the same bytes,
// in the same pieces, to a std::string, in the same run. Counters: document
// bytes and the bytes the package records hold per tuple.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "WriterPieces.h"
#include "conference/CvlPresencePackage.h"
#include "conference/media/CvlPresence.h"
#include "conference/media/CvlPresenceConversion.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Measures turning a filled presence into a compact document, with plain string appends as the
// yardstick. Presence builds the input once, and its Publish converts that input to package
// records and serializes them. One benchmark times Publish, then repeats the conversion alone
// under a counting allocator to size the records. The other publishes once before timing starts,
// cuts the document into pieces and times appending them.
constexpr int kTuples = 20;

struct Presence {
  Presence() {
    CvlPresenceConstruct(&p, nullptr);
    CvlStringAssignCStr(&p.entity, "scip:alice.example@conference.norv.invalid");
    CvlPresenceAddNoteCStr(&p, "In a meeting until 15:00", CVL_PRESENCE_LANGUAGE_ENGLISH);
    CvlPresenceAddNoteCStr(&p, "Call <mobile> & chat", CVL_PRESENCE_LANGUAGE_UNSPECIFIED);
    CvlVector_CvlString notes;
    CvlVector_CvlStringConstruct(&notes, nullptr);
    CvlVector_CvlStringPushBackCStr(&notes, "desk phone");
    CvlString id, uri;
    CvlStringConstruct(&id, nullptr);
    CvlStringConstruct(&uri, nullptr);
    for (int i = 0; i < kTuples; ++i) {
      CvlStringAssignCStr(&id, ("device-" + std::to_string(i)).c_str());
      CvlStringAssignCStr(&uri, ("scip:alice.example@host" + std::to_string(i) + ".norv.invalid").c_str());
      // i % 3 != 0 is false for 0, 3, 6 and so on up to 18, so 7 tuples pass false and 13 pass
      // true. i % 11 runs from 0 to 10 and then from 0 to 8.
      CvlPresenceAddTuple(&p, &id, i % 3 != 0, &uri, i % 11, &notes, CVL_PRESENCE_LANGUAGE_ENGLISH);
    }
    CvlStringDestruct(&id);
    CvlStringDestruct(&uri);
    CvlVector_CvlStringDestruct(&notes);
  }
  ~Presence() { CvlPresenceDestruct(&p); }
  // The && skips serializing when the conversion fails, and the package is destructed on either
  // path. The allocator reaches only the package records.
  bool Publish(CvlString* out, CvlAllocator* allocator = nullptr) {
    CvlPresencePackagePresence package;
    CvlPresencePackagePresenceConstructDefault(&package, allocator);
    const bool ok = CvlPresenceToPackage(&p, &package) &&
                    CvlPresencePackagePresenceSerializeDocument(&package, false, true, out);
    CvlPresencePackagePresenceDestruct(&package);
    return ok;
  }
  CvlPresence p;
};

void Counters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

void PresenceToPackageAndWriteCompact(benchmark::State& state) {
  Presence presence;
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  for (auto _ : state) {
    // Each iteration starts from an empty string, so the length read after the loop is that of one
    // document.
    CvlStringClear(&out);
    if (!presence.Publish(&out)) state.SkipWithError("publish failed");
    benchmark::DoNotOptimize(out.data);
  }
  Counters(state, CvlStringLength(&out));
  // What the package records hold, measured once outside the timing.
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlPresencePackagePresence package;
  CvlPresencePackagePresenceConstructDefault(&package, counting);
  CvlPresenceToPackage(&presence.p, &package);
  // The live bytes miss the top-level struct, which sits on the stack, so its size is added. The
  // two presence notes are spread over the 20 tuples as well.
  state.counters["bytes_per_tuple"] =
      static_cast<double>(CvlTestAllocatorLiveBytes(counting) + sizeof package) / kTuples;
  // The package must give its memory back before the allocator it came from is destroyed.
  CvlPresencePackagePresenceDestruct(&package);
  CvlTestAllocatorDestroy(counting);
  CvlStringDestruct(&out);
}

void AppendSameBytesToStdString(benchmark::State& state) {
  Presence presence;
  CvlString document;
  CvlStringConstruct(&document, nullptr);
  presence.Publish(&document);
  const std::vector<std::string> pieces =
      WriterPieces(std::string(CvlStringCStr(&document), CvlStringLength(&document)));
  CvlStringDestruct(&document);
  // The argument is evaluated first, so AppendPieces has finished before Counters reads the
  // iteration count.
  Counters(state, AppendPieces(state, pieces));
  state.counters["pieces"] = static_cast<double>(pieces.size());
}

BENCHMARK(PresenceToPackageAndWriteCompact);
BENCHMARK(AppendSameBytesToStdString);

}  // namespace
