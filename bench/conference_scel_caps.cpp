// Copying SCEL capabilities: copy-construct and assign of a full record (4
// connections, 20 candidates, 10 payload formats, keys with an MKI, 2
// sources, extensions) against copying its compact text as one std::string,
// in the same run. Counters: the compact text's bytes and the bytes a record
// holds.

#include <benchmark/benchmark.h>

#include <string>

#include "ScelCapsText.h"
#include "conference/CvlScip.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Compares two ways of duplicating a parsed capabilities record with duplicating its text. Caps
// parses a small commands document, keeps a pointer to the capabilities inside it and serializes
// them once to get the text. Each benchmark builds its own Caps, stops early if the part it needs
// is missing, times its copy and then calls Counters, which makes one more copy under a counting
// allocator.
struct Caps {
  Caps() {
    const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                            "<sInit><dt>A</dt>" + scelbench::FullCapabilities() + "</sInit></command></commands>";
    commands = CvlScipCommandsParse(doc.data(), doc.size(), CvlAllocatorDefault());
    // caps points into the parsed commands and is not owned, so it is valid only until the
    // destructor deletes them. A failed parse leaves it null, which the two record benchmarks test
    // before timing.
    caps = commands ? CvlScipSessionInitiateGetCapabilities(
                          CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&commands->command, 0)))
                    : nullptr;
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    // text stays empty when parsing or serializing fails, and CopyCompactText tests for that.
    if (caps && CvlScelCapabilitiesSerialize(caps, "caps", nullptr, nullptr, true, &out))
      text.assign(CvlStringCStr(&out), CvlStringLength(&out));
    CvlStringDestruct(&out);
  }
  ~Caps() { CvlScipCommandsDelete(commands); }
  CvlScipCommands* commands = nullptr;
  const CvlScelCapabilities* caps = nullptr;
  std::string text;
};

void Counters(benchmark::State& state, const Caps& c) {
  state.counters["text_bytes"] = static_cast<double>(c.text.size());
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlScelCapabilities copy;
  // Assign takes no allocator, so the counting one has to be given here.
  CvlScelCapabilitiesConstructDefault(&copy, counting);
  // The bytes are read while the copy is still alive, and the struct's own size is added because
  // it sits on the stack. A failed copy leaves the counter unset.
  if (CvlScelCapabilitiesAssign(&copy, c.caps))
    state.counters["record_bytes"] =
        static_cast<double>(CvlTestAllocatorLiveBytes(counting) + sizeof(CvlScelCapabilities));
  CvlScelCapabilitiesDestruct(&copy);
  CvlTestAllocatorDestroy(counting);
}

void CopyConstructCapabilities(benchmark::State& state) {
  Caps c;
  if (!c.caps) return state.SkipWithError("the capabilities did not read");
  for (auto _ : state) {
    CvlScelCapabilities copy;
    if (!CvlScelCapabilitiesConstructCopy(&copy, c.caps)) return state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(copy.connections.begin);
    // Destructing inside the loop makes the release part of the measured time, as it is for the
    // std::string below.
    CvlScelCapabilitiesDestruct(&copy);
  }
  Counters(state, c);
}

void AssignCapabilities(benchmark::State& state) {
  Caps c;
  if (!c.caps) return state.SkipWithError("the capabilities did not read");
  CvlScelCapabilities copy;
  CvlScelCapabilitiesConstructDefault(&copy, nullptr);
  for (auto _ : state) {
    CvlScelCapabilitiesDestruct(&copy);
    if (!CvlScelCapabilitiesAssign(&copy, c.caps)) return state.SkipWithError("assign failed");
    benchmark::DoNotOptimize(copy.connections.begin);
  }
  CvlScelCapabilitiesDestruct(&copy);
  Counters(state, c);
}

void CopyCompactText(benchmark::State& state) {
  Caps c;
  if (c.text.empty()) return state.SkipWithError("the capabilities did not write");
  for (auto _ : state) {
    std::string copy(c.text);
    benchmark::DoNotOptimize(copy.data());
  }
  Counters(state, c);
}

BENCHMARK(CopyConstructCapabilities);
BENCHMARK(AssignCapabilities);
BENCHMARK(CopyCompactText);

}  // namespace
