#pragma once
// Lets a test run out of memory at one chosen allocation: the program's
// operator new fails the next allocation of exactly the given size made on
// the calling thread, once, with std::bad_alloc.

#include <cstddef>

namespace transporttest {

void FailNextAllocationOf(std::size_t size);
// Whether the armed failure has happened on the calling thread.
bool AllocationFailed();

}  // namespace transporttest
