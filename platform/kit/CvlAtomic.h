#pragma once
// Atomic 32-bit counters (reference counts): each returns the new value.
#include <cstdint>

inline int32_t CvlAtomicIncrement(volatile int32_t* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline int32_t CvlAtomicDecrement(volatile int32_t* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline int32_t CvlAtomicRead(const volatile int32_t* value) { return __atomic_load_n(value, __ATOMIC_SEQ_CST); }
