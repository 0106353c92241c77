/*
 * Holds what the engines share: the guarded weak reference to the observer, the defaults that
 * throw for operations an engine may lack, and the printing of states and transports.
 */
#include "voip/SsVoip.h"

#include <ostream>

#include "log/Exception.h"

namespace norv {

void SsVoip::SetCallQualityObserver(const std::shared_ptr<CallQualityObserver>& observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  quality_observer_ = observer;
}

std::shared_ptr<SsVoip::CallQualityObserver> SsVoip::GetCallQualityObserver() const {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  // The caller gets a shared reference, so the observer cannot be destroyed while it is being
  // used, even if its owner lets go meanwhile.
  return quality_observer_.lock();
}

void SsVoip::SetActiveDevices(int32_t, int32_t) {
  NORV_THROW(SsVoip, "Choosing devices is not available");
}

void SsVoip::Call(const call_params&) { NORV_THROW(SsVoip, "Placing calls is not available"); }

void SsVoip::SetPlaybackPath(const std::string&, bool, bool, int16_t, float) {
  NORV_THROW(SsVoip, "Playing a file into the call is not available");
}

std::ostream& operator<<(std::ostream& out, SsVoip::CallStates state) {
  static const char* const kNames[] = {"NOT_CONNECTED", "CALLING", "CONNECTING", "CONNECTED", "TERMINATED"};
  const int value = static_cast<int>(state);
  // The range check guards the table lookup: 4 prints TERMINATED, 5 prints "5".
  if (value >= 0 && value <= 4) return out << kNames[value];
  return out << value;
}

std::ostream& operator<<(std::ostream& out, SsVoip::CallQualityObserver::Transport transport) {
  static const char* const kNames[] = {"TCP", "UDP", "SSL", "MUX"};
  const int value = static_cast<int>(transport);
  if (value >= 0 && value <= 3) return out << kNames[value];
  return out << value;
}

}  // namespace norv
