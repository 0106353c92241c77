#pragma once
// Whether the machine runs on mains power, from the kernel's power-supply
// class (each supply's "type" and "online" attributes):
//   - any "Mains" supply that is online: on mains;
//   - no "Battery" supply at all: on mains, as a desktop without a battery
//     reports itself (and a CI machine or container without the folder);
//   - otherwise: on battery.
// An override (the environment variable NORV_POWER_SOURCE = "ac" or
// "battery", or SetPowerOverride for tests) takes precedence.
//
// Threads: any; the override is guarded by a lock.

#include <optional>
#include <string>

namespace plat {

struct PowerStatus {
  bool readable = false;  // the status could be determined
  bool acOnline = false;  // on mains power
};

// The status under the given sysfs folder (tests give a tree of their own).
PowerStatus ReadPowerSupplies(const std::string& root);

// The override, else NORV_POWER_SOURCE, else /sys/class/power_supply.
PowerStatus ReadPowerStatus();

// Empty clears it.
void SetPowerOverride(std::optional<PowerStatus> status);

}  // namespace plat
