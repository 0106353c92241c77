#pragma once
// One direction's devices as the last listing gave them, and the one chosen
// from it: an index names the device the last listing put there. Any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace norv::voice {

class DeviceList {
 public:
  struct Device {
    std::string id, name;
  };

  // The new listing; its size, capped for the engine's count.
  int16_t Replace(std::vector<Device> devices);
  // The device at index, or (-1) the one whose id is defaultId, named by
  // that id when the listing lacks it; -1 for an index out of the list.
  int Name(int index, const std::string& defaultId, char name[128], char guid[128]) const;
  // -1 chooses the default again.
  int Select(int index);
  // The chosen device's id; empty for the default.
  std::string Selected() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  std::string selected_;
};

}  // namespace norv::voice
