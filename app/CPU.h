#pragma once
// Processor load of this process and of the whole machine, for the
// statistics. One process-wide object serves every caller; any thread may
// call GetUsage.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/SystemFacts.h"

class ICPU {
 public:
  virtual ~ICPU() = default;
  // The process's load in percent of one processor, averaged over the last
  // samples; the machine's load (percent of all processors) in system.
  virtual int GetUsage(int& system) = 0;
};

class CPU : public ICPU {
 public:
  // Where the samples come from; tests replace them.
  struct Sources {
    std::function<std::uint32_t()> tick;                // milliseconds
    // 100 ns units of a clock a wall-clock change does not move: the
    // process's share is its processor time over this clock's interval.
    std::function<std::uint64_t()> clock;
    std::function<plat::sys::CpuTimes()> systemTimes;   // 100 ns units, kernel includes idle
    std::function<std::uint64_t()> processTime;         // user + kernel, 100 ns units
  };
  static Sources SystemSources();

  explicit CPU(Sources sources = SystemSources());

  // The first call samples and returns 0/0; calls within 200 ms of the last
  // sample return the last averages without sampling. The averages are over
  // the last five samples at most.
  int GetUsage(int& system) override;

 private:
  static constexpr int kSlots = 5;

  const Sources sources_;
  std::mutex mutex_;
  bool sampled_ = false;
  std::uint32_t lastTick_ = 0;
  std::uint64_t prevClock_ = 0;
  plat::sys::CpuTimes prevSystem_;
  std::uint64_t prevProcess_ = 0;
  int systemRing_[kSlots] = {};
  int processRing_[kSlots] = {};
  int next_ = 0;    // the slot the next sample goes to, in both rings
  int stored_ = 0;  // samples in the rings, at most kSlots
  int systemAverage_ = 0;
  int processAverage_ = 0;
};

// The process-wide sampler, made on first use; every statistics source shares
// it, so its 200 ms window and five-sample average span all callers.
std::shared_ptr<ICPU> ProcessCpu();
