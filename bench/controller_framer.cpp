// Cutting the web UI's byte stream into frames: bytes per second for a read
// full of empty elements, full of requests, and a large request arriving in
// small reads. The time per byte should not grow with the read's size.

#include <algorithm>
#include <string>

#include <benchmark/benchmark.h>

#include "controller/UiMessageFramer.h"

namespace {

const std::string kEmpty = std::string("<norv/>") + '\0';
const std::string kRequest =
    std::string("<norv><req><type>KEEP_ALIVE</type><id>PING</id><param></param></req></norv>\n") + '\0';

std::string Repeat(const std::string& unit, std::size_t bytes) {
  std::string stream;
  while (stream.size() + unit.size() <= bytes) stream += unit;
  return stream;
}

// Feeds the stream in reads of `chunk` bytes (0: one read) and takes every event.
void Frame(benchmark::State& state, const std::string& stream, std::size_t chunk) {
  if (chunk == 0) chunk = stream.size();
  for (auto _ : state) {
    UiMessageFramer framer;
    std::size_t events = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      framer.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      for (UiMessageFramer::Event e = framer.Next(); e.kind != UiMessageFramer::NONE; e = framer.Next()) ++events;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

// One read of range(0) KiB of "<norv/>" frames (the case that was quadratic).
void BM_EmptyElementsInOneRead(benchmark::State& state) {
  Frame(state, Repeat(kEmpty, static_cast<std::size_t>(state.range(0)) * 1024), 0);
}
BENCHMARK(BM_EmptyElementsInOneRead)->RangeMultiplier(4)->Range(4, 1024);

void BM_RequestsInOneRead(benchmark::State& state) {
  Frame(state, Repeat(kRequest, static_cast<std::size_t>(state.range(0)) * 1024), 0);
}
BENCHMARK(BM_RequestsInOneRead)->RangeMultiplier(4)->Range(4, 1024);

// An 8000-byte request in reads of range(0) bytes.
void BM_LargeRequestInSmallReads(benchmark::State& state) {
  const std::string open = "<norv><req><type>KEEP_ALIVE</type><id>PING</id><param>";
  const std::string close = "</param></req></norv>";
  const std::string request = open + std::string(8000 - open.size() - close.size() - 1, 'x') + close + '\0';
  Frame(state, request, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_LargeRequestInSmallReads)->Arg(1)->Arg(16)->Arg(512);

}  // namespace
