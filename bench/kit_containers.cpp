// The conference kit's containers against the standard ones, in the same
// run: CvlVector_ push-back of 10^5 entries against std::vector, and block
// pool alloc/free pairs against glibc malloc/free (batches of 1000 live
// blocks, so that neither side only recycles one block). The pool's cost in
// bytes per block (page header and rounding) is reported as a counter.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUInt32.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kBatch = 1000;

void CvlVectorPushBackNumbers(benchmark::State& state) {
  for (auto _ : state) {
    CvlVector_CvlUInt32 v;
    CvlVector_CvlUInt32Construct(&v, nullptr);
    for (CvlUInt32 i = 0; i < kEntries; ++i) CvlVector_CvlUInt32PushBack(&v, &i);
    benchmark::DoNotOptimize(v.begin);
    CvlVector_CvlUInt32Destruct(&v);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void StdVectorPushBackNumbers(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < kEntries; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Strings own storage: growth relocates them without copying their bytes.
void CvlVectorPushBackStrings(benchmark::State& state) {
  CvlString value;
  CvlStringConstructCStr(&value, "scip:participant@conference.example:5061", nullptr);
  for (auto _ : state) {
    CvlVector_CvlString v;
    CvlVector_CvlStringConstruct(&v, nullptr);
    for (int i = 0; i < kEntries; ++i) CvlVector_CvlStringPushBack(&v, &value);
    benchmark::DoNotOptimize(v.begin);
    CvlVector_CvlStringDestruct(&v);
  }
  CvlStringDestruct(&value);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void StdVectorPushBackStrings(benchmark::State& state) {
  const std::string value = "scip:participant@conference.example:5061";
  for (auto _ : state) {
    std::vector<std::string> v;
    for (int i = 0; i < kEntries; ++i) v.push_back(value);
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// range(0): block size, range(1): blocks per page.
void BlockPoolAllocFree(benchmark::State& state) {
  const auto blockSize = static_cast<size_t>(state.range(0));
  const auto perPage = static_cast<size_t>(state.range(1));
  CvlBlockPool pool;
  CvlBlockPoolConstruct(&pool, blockSize, perPage, nullptr);
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    for (auto& b : blocks) b = CvlBlockPoolAlloc(&pool);
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) CvlBlockPoolFree(&pool, b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["overhead_bytes_per_block"] =
      static_cast<double>(CvlBlockPoolPageBytes(&pool) - blockSize * perPage) / static_cast<double>(perPage);
  CvlBlockPoolDestruct(&pool);
}

void MallocFree(benchmark::State& state) {
  const auto blockSize = static_cast<size_t>(state.range(0));
  std::vector<void*> blocks(kBatch);
  for (auto _ : state) {
    for (auto& b : blocks) b = std::malloc(blockSize);
    benchmark::DoNotOptimize(blocks.data());
    for (void* b : blocks) std::free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(CvlVectorPushBackNumbers);
BENCHMARK(StdVectorPushBackNumbers);
BENCHMARK(CvlVectorPushBackStrings);
BENCHMARK(StdVectorPushBackStrings);
// The protocol stack's pools: map nodes, timers, transactions.
BENCHMARK(BlockPoolAllocFree)->Args({16, 42})->Args({72, 146})->Args({200, 256});
BENCHMARK(MallocFree)->Arg(16)->Arg(72)->Arg(200);
