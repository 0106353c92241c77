/*
 * Keeps a count under a mutex and renders it as text.
 */
#include "utilities/NamedCounter.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

NamedCounter::NamedCounter(std::string name) : name_(std::move(name)) {}

std::uint64_t NamedCounter::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

void NamedCounter::Set(std::uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  value_ = value;
}

std::uint64_t NamedCounter::Add(std::uint64_t amount) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unsigned addition wraps to 0 past the largest 64-bit value.
  value_ += amount;
  return value_;
}

const char* NamedCounter::ValueAsText() {
  // Get locks only for the read; text_ is written outside the lock.
  std::snprintf(text_, sizeof(text_), "%" PRIu64, Get());
  return text_;
}
