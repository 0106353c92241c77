#pragma once
// A statistics source: something that reports named items to the periodic
// SYSTEM_INFO message. Called on the statistics worker thread only.

#include <functional>
#include <string>

namespace statistics {

class source {
 public:
  using Report = std::function<void(const std::string& item, const std::string& value)>;

  // Calls report once per item, in the source's own order.
  virtual void Collect(const Report& report) = 0;
  virtual ~source() = default;
};

}  // namespace statistics
