#pragma once
// A folder that has run out of room, for the code under test to meet a real
// ENOSPC: a forked child gets a mount namespace of its own (through a user
// namespace when not root), mounts a small tmpfs over the folder, fills it
// and then runs the body. Nothing of it is seen outside the child.

#include <functional>
#include <string>

namespace testsupport {

struct SmallDiskOutcome {
  // False when this machine gives no mount namespace (the reason in why).
  bool ran = false;
  // The body's verdict; false as well when the child died or hung.
  bool passed = false;
  // What the body wrote to its report, or why it did not run.
  std::string why;
};

// body runs in the child with the folder mounted and full; it returns true
// for a pass and writes what it found to report. The folder must exist.
// spareFiles >= 0 also limits the files and folders: that many more can be
// made in it (empty ones, as no byte fits), then making one fails with ENOSPC.
// The caller's other threads are not in the child, and a lock one of them
// held at the fork stays held there: call it while they are quiet.
SmallDiskOutcome RunOnFullDisk(const std::string& folder,
                               const std::function<bool(std::string& report)>& body, int spareFiles = -1);

}  // namespace testsupport
