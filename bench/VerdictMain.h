#pragma once
// The main of a benchmark program that ends with a verdict line: the
// benchmarks run as usual, then printVerdict writes the last line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace bench {

// The upper median; 0 without values.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline int RunThenVerdict(int argc, char** argv, void (*printVerdict)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printVerdict();
  return 0;
}

}  // namespace bench
