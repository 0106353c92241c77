#pragma once
// Microphone energy probes: the peak of each 10 ms capture block at nine
// stages of the capture path, reported about once a second as one trace
// line at state-info level. Off unless Enabled is set, which nothing in the
// client does; then each hook costs one flag test. Hooks and LogIfDue run on
// the engine's capture thread only; the probes are not locked.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace norv::voice {

class MicStat {
 public:
  static std::atomic<bool> Enabled;

  static constexpr unsigned kStages = 9;
  static constexpr int kMaxSamples = 100;

  // The largest absolute value, -32768 counting as 32767; -1 without samples.
  static int PeakAbs(const int16_t* samples, int count);
  // Appends value to the stage's probe unless it is full; the count held
  // before, the stage itself for a stage of 9 or more, 0 when off.
  static int Record(unsigned stage, int value);
  // The peak of a whole interleaved frame.
  static void RecordFrame(unsigned stage, const int16_t* samples, size_t count);
  // Writes the report when more than 1000 ms passed since the last one.
  static void LogIfDue();
  static void LogIfDue(int64_t nowMs);

  // One probe's mean and deviation, emptying it; 0(0) when it holds nothing.
  struct Statistics {
    int mean = 0;
    int deviation = 0;
  };
  static Statistics Take(unsigned stage);
};

}  // namespace norv::voice
