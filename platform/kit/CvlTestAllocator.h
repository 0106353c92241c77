#pragma once
// An allocator for tests: counts live blocks and bytes, checks that every
// block comes back once with the size it was taken with, and fails chosen
// allocations so that the out-of-memory paths can be driven. Thread-safe.

#include <cstddef>

struct CvlAllocator;

CvlAllocator* CvlTestAllocatorCreate();
// Blocks still live at this point are released and count as leaks no more.
void CvlTestAllocatorDestroy(CvlAllocator* allocator);

// Counting restarts now: the n-th allocation from here (1 = the next one)
// fails, the others succeed. n <= 0 fails none.
void CvlTestAllocatorFailAt(CvlAllocator* allocator, long n);
// The first n allocations from here succeed, every later one fails.
void CvlTestAllocatorFailAfter(CvlAllocator* allocator, long n);
// No allocation fails.
void CvlTestAllocatorNoFailure(CvlAllocator* allocator);

long CvlTestAllocatorLiveBlocks(CvlAllocator* allocator);
size_t CvlTestAllocatorLiveBytes(CvlAllocator* allocator);
// Allocations asked for since the last FailAt/FailAfter/NoFailure (or
// creation), failed ones included.
long CvlTestAllocatorRequests(CvlAllocator* allocator);
long CvlTestAllocatorFailures(CvlAllocator* allocator);
// Frees of an unknown block or with another size than allocated.
long CvlTestAllocatorBadFrees(CvlAllocator* allocator);
