// Request transactions of one manager: 10,000 created, sent, answered and
// removed per iteration (all live at once before the answers), against
// inserting, finding and erasing the same ids in a std::unordered_map under a
// std::mutex, same run. Counters: the pools' bytes per live transaction and
// their growth in pages after the first (warm-up) iteration, which must be 0.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "conference/CvlProtocolStackParams.h"
#include "conference/CvlTransaction.h"
#include "conference/CvlTransactionManager.h"
#include "platform/kit/CvlBlockPool.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTimer.h"

namespace {

constexpr uint32_t kTransactions = 10000;

bool SendAgain(CvlTransaction*, void*) { return false; }
void Reference(void*) {}
const CvlTransactionManagerRemote kRemote{SendAgain, Reference, Reference};

// Adds 1 for a transaction that ends without a response and 0 otherwise, so the failed counter
// stays at 0 when all are answered.
void Answered(CvlTransaction*, const CvlResponse* response, void* count) {
  *static_cast<uint64_t*>(count) += response == nullptr;
}

// Counts whole pages, so free blocks in partly used pages are included in the bytes per
// transaction.
size_t PoolBytes(CvlBlockPool* pool) { return CvlBlockPoolPages(pool) * CvlBlockPoolPageBytes(pool); }

void TransactionsCreatedSentAnsweredRemoved(benchmark::State& state) {
  CvlSocketTimerLoop loop;
  CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr);
  CvlBlockPool transactions, nodes, timers;
  CvlBlockPoolConstruct(&transactions, CvlTransactionManagerTransactionSize(), 42, nullptr);
  CvlBlockPoolConstruct(&nodes, CvlTransactionManagerNodeSize(), 256, nullptr);
  CvlBlockPoolConstruct(&timers, CvlTimerSize(), 146, nullptr);
  CvlProtocolStackParams params;
  CvlProtocolStackStreamParamsConstruct(&params);
  CvlTransactionManager manager;
  CvlTransactionManagerConstruct(&manager, &params, &loop, nullptr, &transactions, &nodes, &timers, &kRemote,
                                 nullptr);
  // Static because 10,000 pointers take 80,000 bytes on a 64-bit platform, which is better kept
  // off the thread's stack.
  static CvlTransaction* live[kTransactions];
  uint64_t failures = 0;
  // Ids run on across iterations: 1 to 10,000 in the first, 10,001 to 20,000 in the second.
  uint32_t next = 1;
  size_t warmPages = 0;
  size_t peakBytes = 0;
  bool warm = false;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kTransactions; ++i) {
      CvlTransaction* t = CvlTransactionManagerGetTransaction(&manager, next++, true, true);
      CvlTransactionSetCallback(t, Answered, &failures);
      CvlTransactionSent(t);
      live[i] = t;
    }
    // Read while all transactions of the iteration are alive, which is when the pools are fullest.
    const size_t bytes = PoolBytes(&transactions) + PoolBytes(&nodes) + PoolBytes(&timers);
    if (bytes > peakBytes) peakBytes = bytes;
    // Only a non-null marker for Answered, which compares the pointer with null and reads nothing
    // through it. It does not point to a real response.
    static CvlResponse* const kAnyResponse = reinterpret_cast<CvlResponse*>(&failures);
    for (CvlTransaction* t : live) {
      // The answer is delivered first, while the reference from GetTransaction still holds the
      // transaction; then that reference is dropped.
      CvlTransactionOnRcvdResponse(t, kAnyResponse);
      CvlTransactionRemoveReference(t);
    }
    const size_t pages = CvlBlockPoolPages(&transactions) + CvlBlockPoolPages(&nodes) + CvlBlockPoolPages(&timers);
    if (!warm) {
      warmPages = pages;
      warm = true;
    }
    // If the first iteration leaves 120 pages and a later one 123, this reports 3. The first
    // iteration compares with itself and gives 0.
    state.counters["pages_grown_after_warmup"] = static_cast<double>(pages - warmPages);
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
  state.counters["bytes_per_live_transaction"] = static_cast<double>(peakBytes) / kTransactions;
  state.counters["failed"] = static_cast<double>(failures);
  // The manager is shut down and destructed first because it works on the loop and takes its
  // blocks from the three pools; those go last.
  CvlTransactionManagerShutdown(&manager);
  CvlTransactionManagerDestruct(&manager);
  CvlSocketTimerLoopDestruct(&loop);
  CvlBlockPoolDestruct(&timers);
  CvlBlockPoolDestruct(&nodes);
  CvlBlockPoolDestruct(&transactions);
}

void StdUnorderedMapUnderMutex(benchmark::State& state) {
  std::unordered_map<uint32_t, void*> map;
  std::mutex mutex;
  uint32_t next = 1;
  for (auto _ : state) {
    const uint32_t first = next;
    // Each insert, find and erase takes the lock on its own, so one iteration locks 30,000 times.
    // The stored value is just some valid address.
    for (uint32_t i = 0; i < kTransactions; ++i) {
      std::lock_guard<std::mutex> lock(mutex);
      map.emplace(next, &map);
      ++next;
    }
    for (uint32_t id = first; id < next; ++id) {
      void* found;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The result needs no check against end(), since every id from first up to next was
        // inserted just above and is erased only after its lookup.
        found = map.find(id)->second;
      }
      // Keeps the compiler from dropping the lookup, whose result is not used otherwise.
      benchmark::DoNotOptimize(found);
      std::lock_guard<std::mutex> lock(mutex);
      map.erase(id);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransactions);
}

BENCHMARK(TransactionsCreatedSentAnsweredRemoved)->Unit(benchmark::kMillisecond);
BENCHMARK(StdUnorderedMapUnderMutex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
