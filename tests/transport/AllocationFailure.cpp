#include "transport/AllocationFailure.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_failSize = 0;
thread_local bool t_failed = false;

}  // namespace

namespace transporttest {

void FailNextAllocationOf(std::size_t size) {
  t_failSize = size;
  t_failed = false;
}

bool AllocationFailed() { return t_failed; }

}  // namespace transporttest

// Replaced together with operator delete, so that memory from malloc is
// always returned with free.
void* operator new(std::size_t size) {
  if (size != 0 && size == t_failSize) {
    t_failSize = 0;
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
