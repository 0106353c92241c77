#pragma once
// NamedCounter: a named 64-bit statistics counter.
//
// Get, Set and Add may be called from any thread (the value has its own
// mutex). ValueAsText renders into the counter's own buffer, so renderings of
// one counter come from one thread at a time.

#include <cstdint>
#include <mutex>
#include <string>

class NamedCounter {
 public:
  explicit NamedCounter(std::string name);
  virtual ~NamedCounter() = default;
  NamedCounter(const NamedCounter&) = delete;
  NamedCounter& operator=(const NamedCounter&) = delete;

  std::string GetName() const { return name_; }
  std::uint64_t Get() const;
  void Set(std::uint64_t value);
  // Returns the new value.
  std::uint64_t Add(std::uint64_t amount);
  // The value in decimal; valid until the next rendering of this counter.
  const char* ValueAsText();

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;  // guarded by mutex_
  char text_[64] = {};
};
