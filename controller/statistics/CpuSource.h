#pragma once
// The statistics source "cpu": the client's processor load per processor
// ("process") and the machine's load ("system"), as decimal integers.
// Collect runs on the statistics worker; the meter must be safe there.

#include <functional>

#include "controller/statistics/Source.h"

namespace statistics {

class cpu_source : public source {
 public:
  // Returns the process's load (percent of one processor) and sets the
  // system's load (percent).
  using Meter = std::function<int(int& system)>;

  // Measures with the process-wide sampler, divided by the processor count
  // that start-up's system information found.
  cpu_source();
  // processors: 0 counts as 1.
  cpu_source(Meter meter, unsigned processors);

  void Collect(const Report& report) override;

 private:
  Meter meter_;
  unsigned processors_;
};

}  // namespace statistics
