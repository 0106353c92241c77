// Translating full session capabilities (4 connections, 20 candidates, 10
// payload formats, keys, 2 sources) to SCEL and back, against copy-
// constructing the same record on each side, in the same run. Counter:
// allocations per operation.

#include <benchmark/benchmark.h>

#include <string>

#include "ScelCapsText.h"
#include "conference/CvlScip.h"
#include "conference/media/CvlScelTranslation.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTestAllocator.h"
#include "platform/kit/CvlTransportManager.h"
#include "platform/kit/CvlUdpTransport.h"

namespace {

// Both sides of the same capabilities, with "UDP" registered for reading.
struct Sides {
  // Builds each part after those it needs: the loop, the transport on it, the manager that knows
  // the transport, then the parsed SCEL record and the generic record translated from it. ready
  // turns true only if the last step succeeds.
  Sides() {
    CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
    udp = CvlUdpTransportCreate(&loop, nullptr);
    CvlTransportManagerConstruct(&manager);
    // Has to come before the translation that ends this constructor, since that is handed this
    // manager.
    CvlTransportManagerRegisterTransport(&manager, udp);
    const std::string doc = "<commands version=\"1\"><from>f:1</from><command><dialogId><local>1</local></dialogId>"
                            "<sInit><dt>A</dt>" + scelbench::FullCapabilities() + "</sInit></command></commands>";
    commands = CvlScipCommandsParse(doc.data(), doc.size(), CvlAllocatorDefault());
    // Points into commands, so it lives only as long as they do and is never released by itself.
    scel = commands ? CvlScipSessionInitiateGetCapabilities(
                          CvlScipCommandGetSessionInitiate(CvlVector_CvlScipCommandAt(&commands->command, 0)))
                    : nullptr;
    ready = scel && CvlSessionCapabilitiesConstructFromScel(&generic, scel, &manager, nullptr);
  }
  ~Sides() {
    // generic is constructed only when ready is true, so it may be destructed only then. The rest
    // goes in reverse order of construction, with the loop last because the transport was created
    // on it.
    if (ready) CvlSessionCapabilitiesDestruct(&generic);
    CvlScipCommandsDelete(commands);
    CvlTransportManagerDestruct(&manager);
    CvlUdpTransportDestroy(udp);
    CvlSocketTimerLoopDestruct(&loop);
  }
  CvlSocketTimerLoop loop;
  CvlTransport* udp = nullptr;
  CvlTransportManager manager;
  CvlScipCommands* commands = nullptr;
  const CvlScelCapabilities* scel = nullptr;
  // Unconstructed storage until the translation has succeeded; read it only when ready is true.
  CvlSessionCapabilities generic;
  bool ready = false;
};

// Runs one operation once more under a counting allocator.
template <typename Operation>
void Allocations(benchmark::State& state, Operation operation) {
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlTestAllocatorNoFailure(counting);
  operation(counting);
  // The operation has destructed its result by now, so the figure has to come from the requests
  // made and not from memory still held.
  state.counters["allocations"] = static_cast<double>(CvlTestAllocatorRequests(counting));
  CvlTestAllocatorDestroy(counting);
}

void GenericToScel(benchmark::State& state) {
  Sides s;
  if (!s.ready) return state.SkipWithError("the capabilities did not read");
  // The timed loop and the allocation count share this lambda, so both run the same steps and
  // differ only in the allocator. On failure it returns without destructing x.
  auto once = [&](CvlAllocator* a) {
    CvlScelCapabilities x;
    if (!CvlScelCapabilitiesConstructFromGeneric(&x, &s.generic, a)) return false;
    benchmark::DoNotOptimize(x.connections.begin);
    CvlScelCapabilitiesDestruct(&x);
    return true;
  };
  for (auto _ : state)
    if (!once(nullptr)) return state.SkipWithError("translation failed");
  Allocations(state, once);
}

void ScelToGeneric(benchmark::State& state) {
  Sides s;
  if (!s.ready) return state.SkipWithError("the capabilities did not read");
  auto once = [&](CvlAllocator* a) {
    CvlSessionCapabilities c;
    // Uses the manager that has the UDP transport registered, the same one that built s.generic.
    if (!CvlSessionCapabilitiesConstructFromScel(&c, s.scel, &s.manager, a)) return false;
    benchmark::DoNotOptimize(c.connections.begin);
    CvlSessionCapabilitiesDestruct(&c);
    return true;
  };
  for (auto _ : state)
    if (!once(nullptr)) return state.SkipWithError("translation failed");
  // Runs after the loop, so the counting allocator adds nothing to the measured time.
  Allocations(state, once);
}

void CopyGeneric(benchmark::State& state) {
  Sides s;
  if (!s.ready) return state.SkipWithError("the capabilities did not read");
  for (auto _ : state) {
    CvlSessionCapabilities c;
    // The yardstick for ScelToGeneric: it yields the same type of record without translating.
    if (!CvlSessionCapabilitiesConstructCopy(&c, &s.generic)) return state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(c.connections.begin);
    CvlSessionCapabilitiesDestruct(&c);
  }
}

void CopyScel(benchmark::State& state) {
  Sides s;
  if (!s.ready) return state.SkipWithError("the capabilities did not read");
  for (auto _ : state) {
    CvlScelCapabilities x;
    // The yardstick for GenericToScel, copying the record that Sides parsed.
    if (!CvlScelCapabilitiesConstructCopy(&x, s.scel)) return state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(x.connections.begin);
    CvlScelCapabilitiesDestruct(&x);
  }
}

BENCHMARK(GenericToScel);
BENCHMARK(ScelToGeneric);
BENCHMARK(CopyGeneric);
BENCHMARK(CopyScel);

}  // namespace
