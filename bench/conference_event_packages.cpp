// A full participant roster (500 participants, two sources each, about
// 150 KB): written compact into an output reserved as the focus reserves it
// (1024 + 300 characters per participant) against appending the same bytes
// to a std::string, and read into records against expat alone with empty
// handlers, in the same run. Counters: allocations while writing into the
// reserved output (0: it never regrows), bytes held per participant record.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ExpatOnly.h"
#include "WriterPieces.h"
#include "conference/cmcp/CvlParticipantPackageDocument.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Builds one roster package and measures it both ways: serialized into a string reserved up front,
// and parsed back from its text. RosterPackage owns the package, and its Text() supplies the
// append, read and expat benchmarks, so they work on the bytes that the write benchmark produces.
// Throughput is reported by Bytes() once a timed loop has ended. Allocation and memory figures
// come from a counting allocator that has to outlive the string or package built on it.
constexpr size_t kParticipants = 500;

struct RosterPackage {
  RosterPackage() {
    std::vector<CvlPartPkgParticipant> parts(kParticipants);
    for (size_t i = 0; i < kParticipants; ++i) {
      const std::string n = std::to_string(i);
      CvlPartPkgParticipantConstructCStr(&parts[i],
                                         ("scip:participant" + n + "@meeting.example.invalid").c_str(),
                                         ("Participant number " + n).c_str(), "conf", "0", 2, nullptr);
      CvlVector_CvlPartPkgSource sources;
      CvlVector_CvlPartPkgSourceConstruct(&sources, nullptr);
      for (uint32_t k = 0; k < 2; ++k) {
        CvlPartPkgSource s;
        // Source ids run on without gaps across participants: participant 3 gets 6 (video) and 7
        // (audio), and the last one, 499, ends at 999.
        CvlPartPkgSourceConstructCStr(&s, static_cast<uint32_t>(i * 2 + k), k ? "audio" : "video", nullptr);
        CvlPartPkgSourceSetNameCStr(&s, k ? "microphone" : "camera");
        CvlPartPkgSourceSetEnabled(&s, true);
        CvlVector_CvlPartPkgSourcePushBack(&sources, &s);
        CvlPartPkgSourceDestruct(&s);
      }
      CvlPartPkgParticipantSetSources(&parts[i], &sources);
      CvlVector_CvlPartPkgSourceDestruct(&sources);
    }
    CvlPartPkgParticipantPackageConstruct(&p, 0, parts.data(), parts.size(), nullptr);
    CvlPartPkgParticipantPackageSetVersion(&p, CvlPartPkgGetSchemaVersion());
    // The vector would only free the storage, so each of the 500 participants constructed in place
    // above is destructed by hand.
    for (CvlPartPkgParticipant& part : parts) CvlPartPkgParticipantDestruct(&part);
  }
  ~RosterPackage() { CvlPartPkgParticipantPackageDestruct(&p); }
  std::string Text() const {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    CvlPartPkgParticipantPackageSerializeDocument(&p, false, true, &out);
    // The text is copied out by pointer and length, which has to happen before the kit string is
    // destructed.
    std::string s(CvlStringCStr(&out), CvlStringLength(&out));
    CvlStringDestruct(&out);
    return s;
  }
  CvlPartPkgParticipantPackage p;
};

void Bytes(benchmark::State& state, size_t bytes) {
  // Needs the final iteration count, so call it only after the timed loop has finished.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_WriteRosterCompactIntoTheFocusReserve(benchmark::State& state) {
  RosterPackage roster;
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlString out;
  // Constructed before the loop because each pass starts by destructing the previous string. The
  // last one stays alive after the loop so that its length can be reported.
  CvlStringConstruct(&out, counting);
  long grown = 0;
  for (auto _ : state) {
    // The focus makes a fresh reserve for every notify.
    CvlStringDestruct(&out);
    CvlStringConstruct(&out, counting);
    // 1024 + 300 * 500 gives 151024 characters.
    if (!CvlStringReserve(&out, 1024 + 300 * kParticipants)) state.SkipWithError("no reserve");
    CvlTestAllocatorNoFailure(counting);
    if (!CvlPartPkgParticipantPackageSerializeDocument(&roster.p, false, true, &out))
      state.SkipWithError("the roster was not written");
    // The sum covers all iterations and is reported undivided.
    grown += CvlTestAllocatorRequests(counting);
    benchmark::DoNotOptimize(out.data);
  }
  Bytes(state, CvlStringLength(&out));
  state.counters["allocations_while_writing"] = static_cast<double>(grown);
  CvlStringDestruct(&out);
  CvlTestAllocatorDestroy(counting);
}

void BM_AppendSameBytesToStdString(benchmark::State& state) {
  const std::vector<std::string> pieces = WriterPieces(RosterPackage().Text());
  // As an argument, AppendPieces finishes before the body of Bytes starts, so the iteration count
  // read there is complete.
  Bytes(state, AppendPieces(state, pieces));
}

void BM_ReadRoster(benchmark::State& state) {
  const std::string text = RosterPackage().Text();
  for (auto _ : state) {
    CvlPartPkgParticipantPackage* d =
        CvlPartPkgParticipantPackageParse(text.data(), text.size(), CvlAllocatorDefault());
    if (!d) state.SkipWithError("the roster did not read");
    benchmark::DoNotOptimize(d);
    // Deleting inside the loop makes the timing cover releasing the records as well as building
    // them.
    CvlPartPkgParticipantPackageDelete(d);
  }
  Bytes(state, text.size());
  CvlAllocator* counting = CvlTestAllocatorCreate();
  // Memory is measured on one extra parse outside the loop, which leaves the timed passes on the
  // default allocator. Live bytes are read while the package still exists, and the package's own
  // storage is spread over the 500 participants.
  CvlPartPkgParticipantPackage* d = CvlPartPkgParticipantPackageParse(text.data(), text.size(), counting);
  state.counters["bytes_per_participant"] =
      static_cast<double>(CvlTestAllocatorLiveBytes(counting)) / static_cast<double>(kParticipants);
  CvlPartPkgParticipantPackageDelete(d);
  CvlTestAllocatorDestroy(counting);
}

void BM_ExpatOnly(benchmark::State& state) {
  const std::string text = RosterPackage().Text();
  expatonly::Parse(state, text);
  Bytes(state, text.size());
}

BENCHMARK(BM_WriteRosterCompactIntoTheFocusReserve);
BENCHMARK(BM_AppendSameBytesToStdString);
BENCHMARK(BM_ReadRoster);
BENCHMARK(BM_ExpatOnly);

}  // namespace
