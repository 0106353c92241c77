// Sorting 10^4 media sources by id (CvlMediaSourceListSortById) and
// comparing two such lists (CvlMediaSourceListCompare) in random, sorted,
// reverse, organ-pipe, hostile and duplicate-heavy orders, against
// std::sort and std::set_difference on the same ids, in the same run.
// Counters: recursion depth of the sort, bytes held per source.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "conference/media/CvlMediaSource.h"
#include "conference/media/SourceOrders.h"
#include "platform/kit/CvlTestAllocator.h"

namespace {

// Compares the kit's sort and list comparison with standard algorithms on the same ids, once for
// each input order. EveryOrder registers a benchmark run per order, and the run's argument is the
// index into Orders(), not a size. Fill turns a list of ids into media sources for the kit, while
// the standard versions work on bare integers. NewIds derives the second list, which both
// comparison benchmarks share.
constexpr size_t kSources = 10000;

const std::vector<media_test::SourceIds>& Orders() {
  // Built on the first call and kept for the whole run, so the references the benchmarks take stay
  // valid. Each benchmark makes its call before its loop, which keeps the building out of the
  // timing.
  static const std::vector<media_test::SourceIds> orders = media_test::SourceOrders(kSources);
  return orders;
}

void Fill(CvlVector_CvlMediaSource* list, const std::vector<uint32_t>& ids, CvlAllocator* allocator) {
  // Fill constructs the list itself, so the caller passes an unconstructed one and destructs it
  // afterwards.
  CvlVector_CvlMediaSourceConstruct(list, allocator);
  CvlVector_CvlMediaSourceReserve(list, ids.size());
  for (uint32_t id : ids) {
    CvlMediaSource s;
    CvlMediaSourceConstruct(&s, CVL_MEDIA_TYPE_VIDEO, id, allocator);
    // All sources share one name and one media type, so within a list they are set up to differ
    // only by id.
    CvlStringAssignCStr(&s.name, "Integrated camera");
    CvlVector_CvlMediaSourcePushBack(list, &s);
    CvlMediaSourceDestruct(&s);
  }
}

void BM_SortById(benchmark::State& state) {
  const auto& order = Orders()[static_cast<size_t>(state.range(0))];
  state.SetLabel(order.name);
  CvlVector_CvlMediaSource source;
  Fill(&source, order.ids, nullptr);
  size_t depth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CvlVector_CvlMediaSource list;
    // The sort works in place, so each pass needs a fresh copy; a second pass over the same list
    // would measure sorted input. Copying and destructing happen while the timer is paused.
    CvlVector_CvlMediaSourceConstructCopy(&list, &source);
    state.ResumeTiming();
    // This variant of the sort returns its recursion depth. Every pass starts from the same order,
    // so keeping the last value is enough.
    depth = CvlMediaSourceListSortByIdDepth(list.begin, list.end);
    state.PauseTiming();
    CvlVector_CvlMediaSourceDestruct(&list);
    state.ResumeTiming();
  }
  state.counters["depth"] = static_cast<double>(depth);
  CvlAllocator* counting = CvlTestAllocatorCreate();
  CvlVector_CvlMediaSource counted;
  Fill(&counted, order.ids, counting);
  state.counters["bytes_per_source"] =
      static_cast<double>(CvlTestAllocatorLiveBytes(counting)) / static_cast<double>(kSources);
  CvlVector_CvlMediaSourceDestruct(&counted);
  CvlTestAllocatorDestroy(counting);
  CvlVector_CvlMediaSourceDestruct(&source);
}

void BM_StdSortIds(benchmark::State& state) {
  const auto& order = Orders()[static_cast<size_t>(state.range(0))];
  state.SetLabel(order.name);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint32_t> ids = order.ids;
    state.ResumeTiming();
    std::sort(ids.begin(), ids.end());
    benchmark::DoNotOptimize(ids.data());
  }
}

// Old list: the order's ids; new list: every other one of them plus as
// many fresh ids.
std::vector<uint32_t> NewIds(const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> fresh;
  // Skips by position, not by value: in a list with duplicates, an id skipped at one place can
  // survive from another.
  for (size_t i = 0; i < ids.size(); i += 2) fresh.push_back(ids[i]);
  // Fresh ids count up from 10000, so a list of 10000 ids gains 10000 to 14999.
  for (size_t i = 0; i < ids.size() / 2; ++i) fresh.push_back(static_cast<uint32_t>(kSources + i));
  return fresh;
}

void BM_ListCompare(benchmark::State& state) {
  const auto& order = Orders()[static_cast<size_t>(state.range(0))];
  state.SetLabel(order.name);
  CvlVector_CvlMediaSource oldList, newList;
  Fill(&oldList, order.ids, nullptr);
  Fill(&newList, NewIds(order.ids), nullptr);
  for (auto _ : state) {
    CvlVector_CvlMediaSource removed, changed, added;
    // The three result lists are made and released inside the loop, so their cost belongs to the
    // measured comparison.
    for (auto* l : {&removed, &changed, &added}) CvlVector_CvlMediaSourceConstruct(l, nullptr);
    benchmark::DoNotOptimize(CvlMediaSourceListCompare(&oldList, &newList, &removed, &changed, &added));
    for (auto* l : {&removed, &changed, &added}) CvlVector_CvlMediaSourceDestruct(l);
  }
  CvlVector_CvlMediaSourceDestruct(&oldList);
  CvlVector_CvlMediaSourceDestruct(&newList);
}

void BM_StdSetDifference(benchmark::State& state) {
  const auto& order = Orders()[static_cast<size_t>(state.range(0))];
  state.SetLabel(order.name);
  const std::vector<uint32_t> newIds = NewIds(order.ids);
  for (auto _ : state) {
    // The copies and both sorts are timed on purpose, as std::set_difference requires sorted input
    // and the ids arrive in the given order.
    std::vector<uint32_t> a = order.ids, b = newIds, removed, added;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // Old minus new gives the removed ids, and the swapped call gives the added ones. Duplicates
    // are matched one for one: an id held twice in the old list and once in the new one is
    // reported removed once.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(removed));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    benchmark::DoNotOptimize(removed.data());
    benchmark::DoNotOptimize(added.data());
  }
}

void EveryOrder(benchmark::internal::Benchmark* b) {
  // The orders are built for 4 ids just to learn how many there are, which keeps registration
  // cheap. This relies on SourceOrders giving the same number of orders for every size, since the
  // index is later used on the list built for 10000.
  for (size_t i = 0; i < media_test::SourceOrders(4).size(); ++i) b->Arg(static_cast<int64_t>(i));
}

BENCHMARK(BM_SortById)->Apply(EveryOrder);
BENCHMARK(BM_StdSortIds)->Apply(EveryOrder);
BENCHMARK(BM_ListCompare)->Apply(EveryOrder);
BENCHMARK(BM_StdSetDifference)->Apply(EveryOrder);

}  // namespace
