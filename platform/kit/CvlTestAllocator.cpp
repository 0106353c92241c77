/*
 * Wraps malloc and free behind a kit allocator whose context leads back to one record of counters,
 * live blocks and a failure plan. Allocation numbers each request and consults the plan before
 * touching the heap; freeing looks the block up first, which exposes unknown blocks and wrong
 * sizes. One mutex guards this state, but Destroy takes no lock, so all other use must have ended
 * by then.
 */
#include "platform/kit/CvlTestAllocator.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/kit/CvlAllocator.h"

namespace {

struct TestAllocator {
  CvlAllocator face;
  std::mutex mutex;
  std::unordered_map<void*, size_t> live;
  size_t liveBytes = 0;
  long requests = 0;
  long failures = 0;
  long badFrees = 0;
  // The two plans exclude each other: each setter switches the other one off.
  long failAt = 0;     // 0: none
  long failAfter = -1; // -1: none
};

TestAllocator* Self(CvlAllocator* allocator) { return static_cast<TestAllocator*>(allocator->context); }

void* TestAlloc(CvlAllocator* allocator, size_t bytes) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  const long n = ++self->requests;
  // With failAt 3 only request 3 fails; with failAfter 2 requests 3, 4 and onwards fail.
  if (n == self->failAt || (self->failAfter >= 0 && n > self->failAfter)) {
    ++self->failures;
    return nullptr;
  }
  void* block = std::malloc(bytes);
  // A real malloc failure shows in requests but not in failures, which counts the planned ones.
  if (!block) return nullptr;
  self->live.emplace(block, bytes);
  self->liveBytes += bytes;
  return block;
}

void TestFree(CvlAllocator* allocator, void* block, size_t bytes) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  auto it = self->live.find(block);
  if (it == self->live.end()) {
    // Not ours (or freed twice): leave it alone rather than corrupt the heap.
    ++self->badFrees;
    return;
  }
  // A wrong size is counted, yet the block is still released by its recorded size: taken with 16
  // and returned with 8, it adds one bad free and lowers liveBytes by 16.
  if (it->second != bytes) ++self->badFrees;
  self->liveBytes -= it->second;
  self->live.erase(it);
  std::free(block);
}

}  // namespace

CvlAllocator* CvlTestAllocatorCreate() {
  auto* self = new TestAllocator;
  self->face = {TestAlloc, TestFree, self};
  return &self->face;
}

void CvlTestAllocatorDestroy(CvlAllocator* allocator) {
  if (!allocator) return;
  TestAllocator* self = Self(allocator);
  for (auto& entry : self->live) std::free(entry.first);
  delete self;
}

void CvlTestAllocatorFailAt(CvlAllocator* allocator, long n) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  // Bad frees and live blocks carry over; only these two counters restart.
  self->requests = self->failures = 0;
  self->failAt = n > 0 ? n : 0;
  self->failAfter = -1;
}

void CvlTestAllocatorFailAfter(CvlAllocator* allocator, long n) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  self->requests = self->failures = 0;
  self->failAt = 0;
  // A negative n becomes 0, which fails every request, because -1 would mean no plan.
  self->failAfter = n < 0 ? 0 : n;
}

void CvlTestAllocatorNoFailure(CvlAllocator* allocator) { CvlTestAllocatorFailAt(allocator, 0); }

long CvlTestAllocatorLiveBlocks(CvlAllocator* allocator) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  return static_cast<long>(self->live.size());
}

size_t CvlTestAllocatorLiveBytes(CvlAllocator* allocator) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->liveBytes;
}

long CvlTestAllocatorRequests(CvlAllocator* allocator) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->requests;
}

long CvlTestAllocatorFailures(CvlAllocator* allocator) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->failures;
}

long CvlTestAllocatorBadFrees(CvlAllocator* allocator) {
  TestAllocator* self = Self(allocator);
  std::lock_guard<std::mutex> lock(self->mutex);
  return self->badFrees;
}
