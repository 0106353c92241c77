#include "reflector/ThroughputStatistics.h"

#include <algorithm>
#include <limits>

#include "log/LogFunctions.h"

void ThroughputStatistics::AddSample(int bytes, std::uint64_t nanoseconds) {
  samples_[bytes / 4096] = Sample{bytes, static_cast<double>(nanoseconds) * 0.000001};
  n_ = static_cast<int>(samples_.size());
  sumX_ = sumXX_ = sumY_ = sumXY_ = 0;
  for (const auto& entry : samples_) {
    const double x = entry.second.bytes;
    const double y = entry.second.milliseconds;
    sumX_ += x;
    sumXX_ += x * x;
    sumY_ += y;
    sumXY_ += x * y;
  }
  const double d = sumX_ * sumX_ - n_ * sumXX_;
  const double e = sumX_ * sumY_ - n_ * sumXY_;
  if (d == 0 || e == 0) return;
  // Bigger updates that took less time give a falling line: no throughput
  // can be read from it, and the last one stands.
  if (d / e <= 0) return;
  // Samples of nearly equal time make a near-vertical fit: its figures are
  // held to what an int can say.
  const auto toInt = [](double v) {
    return static_cast<int>(std::clamp(v + 0.5, double{std::numeric_limits<int>::min()},
                                       double{std::numeric_limits<int>::max()}));
  };
  throughput_.store(toInt(d / e), std::memory_order_relaxed);
  latency_.store(toInt((sumX_ * sumXY_ - sumXX_ * sumY_) / d), std::memory_order_relaxed);
}

void ThroughputStatistics::Log(const std::string& name, int id, const std::string& session) const {
  LogInfo("%s statistics [%d samples] throughput: %d K/s, latency: %d ms for %d (sessId = %s)", name.c_str(),
          Samples(), GetThroughput(), GetLatency(), id, session.c_str());
}

void ThroughputStatistics::LogForSession(const std::string& name, int id, int session) const {
  Log(name, id, std::to_string(session));
}
