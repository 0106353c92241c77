#pragma once
// The main of a benchmark program that ends with a verdict line: the
// benchmarks run as usual, then printVerdict writes the last line.

#include <benchmark/benchmark.h>

namespace bench {

inline int RunThenVerdict(int argc, char** argv, void (*printVerdict)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printVerdict();
  return 0;
}

}  // namespace bench
