/*
 * Keeps process-wide settings in function-local statics, each built on the first call, which C++
 * guarantees to happen once even when threads race. Numbers and flags are atomics handed out by
 * reference, so a store through one caller's reference is seen by the others. Texts can't be
 * atomic, so they sit behind a mutex and are only copied in and out.
 */
#include "app/ProcessSettings.h"

#include <mutex>

#include "app/RfbLimiterSettings.h"

namespace process_settings {

namespace {

// A text read and written from different threads.
class SharedText {
 public:
  explicit SharedText(std::string value) : value_(std::move(value)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the lock is released, so a Set on another thread can't change the
    // text halfway through.
    return value_;
  }
  void Set(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }

 private:
  // Mutable so that the const Get can lock it.
  mutable std::mutex mutex_;
  std::string value_;
};

SharedText& UtmCampaignText() {
  static SharedText text("0");
  return text;
}

SharedText& FlashPathText() {
  static SharedText text("");
  return text;
}

}  // namespace

std::atomic<int>& HubDisconnectAction() {
  static std::atomic<int> value{HUB_DISCONNECT_STOP};
  return value;
}

std::atomic<bool>& UseOpenGlCapture() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<bool>& PingPongDisabled() {
  static std::atomic<bool> value{false};
  return value;
}

std::atomic<bool>& SilentBrowser() {
  static std::atomic<bool> value{true};
  return value;
}

std::atomic<int>& DefaultRfbEncoding() {
  static std::atomic<int> value{RFB_ENCODING_TIGHT};
  return value;
}

std::atomic<int>& RemoteExclusionPeriod() {
  static std::atomic<int> value{2};
  return value;
}

RfbLimiterSettings& RfbLimiter() {
  static RfbLimiterSettings settings;
  return settings;
}

std::string UtmCampaign() { return UtmCampaignText().Get(); }
void SetUtmCampaign(const std::string& value) { UtmCampaignText().Set(value); }

std::string GetFlashPath() { return FlashPathText().Get(); }
void SetFlashPath(const std::string& path) { FlashPathText().Set(path); }

}  // namespace process_settings
