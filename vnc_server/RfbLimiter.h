#pragma once
// The RFB send limiter: slows the sharing session's output when the
// connections send faster than a threshold, so that sharing leaves
// bandwidth for a voice call. The connections' send-rate reports raise or
// clear the sleep; the update cycle sleeps that long before each update it
// hands to the reflector; the audio controller switches the thresholds at
// the start and end of a call.
//
// Switched on and tuned by the RFB_LIMITER settings record (enabled, delay
// step, the threshold during a call), which the ini reader fills at
// start-up.
//
// Threads: OnRate from the connections' sending threads, the hooks from
// the audio controller's thread, the reads from the update cycle; every
// field is atomic and the sleep's read-modify-write is locked.

#include <atomic>
#include <mutex>

struct RfbLimiterSettings;

class RfbLimiter {
 public:
  // Both thresholds outside a call; also where ACCEPTABLE_SEND_KBS starts,
  // so that an enabled limiter clears its sleep before any call.
  static constexpr int kNoCallKbs = 1024;
  static constexpr int kCallAcceptableKbs = 32;
  static constexpr int kMaxSleepMs = 500;

  explicit RfbLimiter(const RfbLimiterSettings& settings);
  RfbLimiter(const RfbLimiter&) = delete;
  RfbLimiter& operator=(const RfbLimiter&) = delete;

  // The process-wide limiter over the process-wide settings record.
  static RfbLimiter& Instance();

  // A connection's send rate in bytes per second.
  void OnRate(int bytesPerSecond);
  void OnAudioStarted();
  void OnAudioStopped();

  bool Enabled() const;
  // Milliseconds the update cycle sleeps per update; 0 while disabled.
  int SleepBeforeSend() const;

  int MaxSendKbs() const { return maxSendKbs_.load(); }
  int AcceptableSendKbs() const { return acceptableSendKbs_.load(); }
  int SendSleepTime() const { return sendSleepTime_.load(); }

 private:
  void LogLimits(int inCall) const;

  const RfbLimiterSettings& settings_;
  std::atomic<int> maxSendKbs_{kNoCallKbs};
  std::atomic<int> acceptableSendKbs_{kNoCallKbs};
  std::atomic<int> sendSleepTime_{0};
  std::mutex sleepLock_;
};
