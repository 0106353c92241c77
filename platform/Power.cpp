#include "platform/Power.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace plat {
namespace {

std::mutex& OverrideLock() {
  static std::mutex lock;
  return lock;
}

std::optional<PowerStatus>& Override() {
  static std::optional<PowerStatus> status;
  return status;
}

// The first line of an attribute file, without its line end; empty when it
// can't be read.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

PowerStatus ReadPowerSupplies(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    // No power-supply class at all is a machine without a battery; a folder
    // we may not read tells nothing.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return PowerStatus{missing, missing};
  }
  bool mainsOnline = false;
  bool battery = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string folder = root + "/" + name;
    const std::string type = Attribute(folder + "/type");
    if (type == "Mains") {
      if (Attribute(folder + "/online") == "1") mainsOnline = true;
    } else if (type == "Battery") {
      battery = true;
    }
  }
  ::closedir(dir);
  return PowerStatus{true, mainsOnline || !battery};
}

PowerStatus ReadPowerStatus() {
  {
    std::lock_guard<std::mutex> lock(OverrideLock());
    if (Override()) return *Override();
  }
  if (const char* source = std::getenv("NORV_POWER_SOURCE")) {
    const std::string value = source;
    if (value == "ac") return PowerStatus{true, true};
    if (value == "battery") return PowerStatus{true, false};
  }
  return ReadPowerSupplies("/sys/class/power_supply");
}

void SetPowerOverride(std::optional<PowerStatus> status) {
  std::lock_guard<std::mutex> lock(OverrideLock());
  Override() = status;
}

}  // namespace plat
