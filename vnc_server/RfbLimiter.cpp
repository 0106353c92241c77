/*
 * Each rate report steers one shared sleep time: above the upper threshold it grows by a step,
 * below the lower it drops to zero, in between it stays, while the audio hooks move only the
 * thresholds and leave the sleep to the next report.
 */
#include "vnc_server/RfbLimiter.h"

#include <algorithm>

#include "app/ProcessSettings.h"
#include "app/RfbLimiterSettings.h"
#include "log/Log.h"

RfbLimiter::RfbLimiter(const RfbLimiterSettings& settings) : settings_(settings) {}

RfbLimiter& RfbLimiter::Instance() {
  static RfbLimiter limiter(process_settings::RfbLimiter());
  return limiter;
}

bool RfbLimiter::Enabled() const { return settings_.enabled.load(); }

int RfbLimiter::SleepBeforeSend() const {
  if (!Enabled()) return 0;
  return std::max(sendSleepTime_.load(), 0);
}

void RfbLimiter::OnRate(int bytesPerSecond) {
  const int kbs = bytesPerSecond / 1024;
  // Under 1024 bytes per second kbs is 0, and the report leaves the sleep as it is.
  if (!Enabled() || kbs <= 0) return;
  int sleep;
  {
    std::lock_guard<std::mutex> lock(sleepLock_);
    sleep = sendSleepTime_.load();
    if (kbs > maxSendKbs_.load()) {
      // 64 bits: a step near INT_MAX must not wrap below the cap.
      const long long grown = static_cast<long long>(sleep) + settings_.delay.load();
      // With a step of 200, successive fast reports give 200, 400, 500, 500.
      sleep = static_cast<int>(std::min<long long>(grown, kMaxSleepMs));
    } else if (kbs < acceptableSendKbs_.load()) {
      sleep = 0;
    }
    sendSleepTime_.store(sleep);
  }
  LogDebug(" RFB LIMITER rate is %d send_sleep_time is %d", kbs, sleep);
}

void RfbLimiter::OnAudioStarted() {
  LogInfo("audio_started:");
  const int limit = settings_.send_limit_kbs.load();
  maxSendKbs_.store(limit);
  acceptableSendKbs_.store(kCallAcceptableKbs);
  LogLimits(1);
}

void RfbLimiter::OnAudioStopped() {
  LogInfo("audio_stopped");
  // With both equal, 1025 lengthens the sleep, 1023 clears it and only 1024 leaves it.
  maxSendKbs_.store(kNoCallKbs);
  acceptableSendKbs_.store(kNoCallKbs);
  LogLimits(0);
}

void RfbLimiter::LogLimits(int inCall) const {
  LogInfo("RFB LIMITER set_limit limit (%d) MAX_SEND_KBS (%d)  ACCEPTABLE_SEND_KBS (%d)", inCall,
          maxSendKbs_.load(), acceptableSendKbs_.load());
}
