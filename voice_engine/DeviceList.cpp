/*
 * Keeps one listing of devices and the choice made from it under a single mutex. The choice is
 * stored as the device's id, not its index, so a later Replace that reorders or drops devices does
 * not change it.
 */
#include "voice_engine/DeviceList.h"

#include <algorithm>

#include "voice_engine/DeviceText.h"

namespace norv::voice {

int16_t DeviceList::Replace(std::vector<Device> devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_ = std::move(devices);
  // A listing above 32767 is still stored whole; the cap keeps the cast from turning the count
  // negative.
  return static_cast<int16_t>(std::min<size_t>(devices_.size(), INT16_MAX));
}

int DeviceList::Name(int index, const std::string& defaultId, char name[128], char guid[128]) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index == -1) {
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const Device& device) { return device.id == defaultId; });
    // This also works on an empty listing, as before the first Replace.
    CopyDeviceText(name, found != devices_.end() ? found->name : defaultId);
    CopyDeviceText(guid, defaultId);
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return -1;
  CopyDeviceText(name, devices_[index].name);
  CopyDeviceText(guid, devices_[index].id);
  return 0;
}

int DeviceList::Select(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index == -1) {
    selected_.clear();
    return 0;
  }
  if (index < 0 || static_cast<size_t>(index) >= devices_.size()) return -1;
  selected_ = devices_[index].id;
  return 0;
}

std::string DeviceList::Selected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return selected_;
}

}  // namespace norv::voice
