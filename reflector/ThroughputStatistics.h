#pragma once
// ThroughputStatistics: one viewer's throughput and latency, from a straight
// line fitted through (bytes, milliseconds) samples of its updates, one
// sample per 4 KiB size class.
//
// AddSample runs inside the reflector's locked entries; GetThroughput and
// GetLatency may be read from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class ThroughputStatistics {
 public:
  void AddSample(int bytes, std::uint64_t nanoseconds);
  // Bytes per millisecond ("K/s") and milliseconds; 0 until a fit.
  int GetThroughput() const { return throughput_.load(std::memory_order_relaxed); }
  int GetLatency() const { return latency_.load(std::memory_order_relaxed); }
  int Samples() const { return static_cast<int>(samples_.size()); }

  void Log(const std::string& name, int id, const std::string& session) const;
  void LogForSession(const std::string& name, int id, int session) const;

 private:
  struct Sample {
    int bytes;
    double milliseconds;
  };

  int n_ = 0;
  double sumX_ = 0, sumXX_ = 0, sumY_ = 0, sumXY_ = 0;
  std::atomic<int> throughput_{0};
  std::atomic<int> latency_{0};
  std::map<int, Sample> samples_;
};
