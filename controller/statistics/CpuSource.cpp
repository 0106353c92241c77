/*
 * Reports two load figures from a meter that is passed in or taken from the process-wide sampler.
 * The process figure is divided by the processor count, while the system figure is passed on
 * unchanged.
 */
#include "controller/statistics/CpuSource.h"

#include <memory>
#include <string>

#include "app/CPU.h"
#include "app/SystemInformationLog.h"
#include "log/Log.h"

namespace statistics {

namespace {

cpu_source::Meter ProcessMeter() {
  return [cpu = ProcessCpu()](int& system) { return cpu->GetUsage(system); };
}

unsigned CollectedProcessors() {
  const int count = GetNumberOfProcessors();
  LogDebug("Statistics: cpu load from the process-wide sampler over %d processors", count);
  // At least 1, since the count is used as a divisor.
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace

cpu_source::cpu_source() : cpu_source(ProcessMeter(), CollectedProcessors()) {}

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
