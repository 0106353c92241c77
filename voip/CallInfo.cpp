/*
 * Guards one map with a mutex for writers and readers alike; the changed mark is a separate
 * atomic, so asking for it takes no lock.
 */
#include "voip/CallInfo.h"

#include <ostream>

namespace norv {

void CallInfo::Set(const std::string& key, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  changed_.store(true, std::memory_order_release);
}

void CallInfo::Append(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup creates a missing key with empty text, so the first part gets no separator: "a"
  // then "b" gives "a;b".
  std::string& text = values_[key];
  if (!text.empty()) text += ';';
  text += value;
}

void CallInfo::CopyTo(Values& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (&out == &values_) return;
  out = values_;
}

void CallInfo::KeepBaseItems() {
  static const char* const kBase[] = {"CallId", "CallStart", "UserAgent", "Os", "Location", "Report-rev"};
  std::lock_guard<std::mutex> lock(mutex_);
  Values kept;
  for (const char* key : kBase) {
    const auto found = values_.find(key);
    kept[key] = found == values_.end() ? std::string() : found->second;
  }
  values_.swap(kept);
  changed_.store(false, std::memory_order_release);
}

std::ostream& operator<<(std::ostream& out, const CallInfo& info) {
  // Prints from a copy, so a slow stream does not hold the mutex against the writers; an empty
  // record prints nothing.
  CallInfo::Values values;
  info.CopyTo(values);
  const char* separator = "";
  for (const auto& [key, value] : values) {
    out << separator << key << '=' << value;
    separator = "; ";
  }
  return out;
}

}  // namespace norv
