#pragma once
// Facts about the current call, key to text, ordered by key. The engine, the
// SIP session and the media session fill it from their own threads; the SIP
// session pushes it to the audio controller once something was Set. Held by
// shared reference: a finished call's late writers keep their own record.

#include <atomic>
#include <iosfwd>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

namespace norv {

class CallInfo {
 public:
  using Values = std::map<std::string, std::string>;

  CallInfo() = default;
  CallInfo(const CallInfo&) = delete;
  CallInfo& operator=(const CallInfo&) = delete;

  // Inserts or replaces, and marks the record changed.
  void Set(const std::string& key, const std::string& value);
  void Set(const std::string& key, const char* value) { Set(key, std::string(value)); }
  // Numbers in their stream form; a flag as "1" or "0".
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  void Set(const std::string& key, T value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << +value;
    Set(key, text.str());
  }

  // Joins to a non-empty value with ";". Leaves the changed mark alone, so a
  // record that was only appended to is never pushed.
  void Append(const std::string& key, const std::string& value);
  void Append(const std::string& key, const char* value) { Append(key, std::string(value)); }

  // Replaces the content of out by a copy of the record.
  void CopyTo(Values& out) const;

  // Keeps only the base items "CallId", "CallStart", "UserAgent", "Os",
  // "Location" and "Report-rev" (an absent one comes back empty) and clears
  // the changed mark: what a push carried beyond them is sent once.
  void KeepBaseItems();

  // Set by any Set, cleared by KeepBaseItems.
  bool IsChanged() const { return changed_.load(std::memory_order_acquire); }

 private:
  Values values_;
  std::atomic<bool> changed_{false};
  mutable std::mutex mutex_;
};

// "key=value; key=value" in key order.
std::ostream& operator<<(std::ostream& out, const CallInfo& info);

}  // namespace norv
