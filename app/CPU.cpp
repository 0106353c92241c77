/*
 * Turns running counters of processor time into percentages by taking the difference between two
 * samples, then averages the latest results. GetUsage does this under one lock: while the last
 * sample is fresh it returns the stored averages, otherwise it samples, fills the rings and keeps
 * the new readings as the next baseline. The first call has no baseline, so it only stores one.
 */
#include "app/CPU.h"

CPU::Sources CPU::SystemSources() {
  return Sources{&plat::sys::TickCount, &plat::sys::MonotonicClock100ns, &plat::sys::SystemTimes,
                 &plat::sys::ProcessCpuTime};
}

CPU::CPU(Sources sources) : sources_(std::move(sources)) {}

int CPU::GetUsage(int& system) {
  // The reads are a few /proc lines; sampling under the lock keeps two
  // callers from measuring the same interval twice.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t now = sources_.tick();
  // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 gives 32 ms.
  if (sampled_ && ((now - lastTick_) & 0x7FFFFFFFu) < 201) {
    system = systemAverage_;
    return processAverage_;
  }
  const std::uint64_t clock = sources_.clock();
  const plat::sys::CpuTimes times = sources_.systemTimes();
  const std::uint64_t process = sources_.processTime();
  if (!sampled_) {
    sampled_ = true;
    lastTick_ = now;
    prevClock_ = clock;
    prevSystem_ = times;
    prevProcess_ = process;
    systemAverage_ = processAverage_ = 0;
    system = 0;
    return 0;
  }
  const std::uint64_t kernel = times.kernel - prevSystem_.kernel;
  const std::uint64_t user = times.user - prevSystem_.user;
  const std::uint64_t idle = times.idle - prevSystem_.idle;
  const std::uint64_t total = kernel + user;
  // Kernel time includes idle: kernel 800, user 200 and idle 700 give (1000 - 700) * 100 / 1000 =
  // 30.
  const int systemPercent = total == 0 ? 0 : int((total - idle) * 100 / total);
  const std::uint64_t elapsed = clock - prevClock_;
  // Not capped at 100: two threads busy for the whole interval give 200.
  const int processPercent = elapsed == 0 ? 0 : int((process - prevProcess_) * 100 / elapsed);

  systemRing_[next_] = systemPercent;
  processRing_[next_] = processPercent;
  next_ = (next_ + 1) % kSlots;
  if (stored_ < kSlots) ++stored_;
  int systemSum = 0, processSum = 0;
  // Slots fill from 0 up, so until the rings are full only the first stored_ entries count.
  for (int i = 0; i < stored_; ++i) {
    systemSum += systemRing_[i];
    processSum += processRing_[i];
  }
  systemAverage_ = systemSum / stored_;
  processAverage_ = processSum / stored_;

  lastTick_ = now;
  prevClock_ = clock;
  prevSystem_ = times;
  prevProcess_ = process;
  system = systemAverage_;
  return processAverage_;
}

std::shared_ptr<ICPU> ProcessCpu() {
  static const std::shared_ptr<ICPU> cpu = std::make_shared<CPU>();
  return cpu;
}
