#include "controller/statistics/CpuSource.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "controller/statistics/ProcCpuMeter.h"

namespace statistics {

namespace {

unsigned OnlineProcessors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace

cpu_source::cpu_source()
    : cpu_source([meter = std::make_shared<ProcCpuMeter>()](int& system) { return meter->GetUsage(system); },
                 OnlineProcessors()) {}

cpu_source::cpu_source(Meter meter, unsigned processors)
    : meter_(std::move(meter)), processors_(processors == 0 ? 1 : processors) {}

void cpu_source::Collect(const Report& report) {
  int system = 0;
  const int process = meter_(system);
  // A negative reading would wrap in the unsigned division; it counts as 0.
  const unsigned processShare = process > 0 ? static_cast<unsigned>(process) / processors_ : 0;
  report("process", std::to_string(processShare));
  report("system", std::to_string(system));
}

}  // namespace statistics
