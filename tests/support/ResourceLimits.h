#pragma once
// Limits a test lowers for a while, in a child process of its own (a death
// test), to meet what a busy machine runs out of: descriptors, or the
// address space a new thread's stack needs.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

// The address space the process uses now (VmSize), in bytes; 0 when unknown.
inline rlim_t AddressSpaceInUse() {
  long sizeKb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) sizeKb = std::atol(line.c_str() + 7);
  }
  return static_cast<rlim_t>(sizeKb) * 1024;
}

// Room for small allocations, none for a thread's 8 MiB stack.
inline rlim_t AddressSpaceWithoutRoomForAThread() { return AddressSpaceInUse() + (2u << 20); }

// The lowest descriptor number free now: a limit of it leaves none free.
inline int LowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// A resource's soft limit lowered from construction (and again by Lower)
// until Restore or the end of the scope.
class LoweredLimit {
 public:
  LoweredLimit(int resource, rlim_t limit) : resource_(resource) {
    saved_ok_ = ::getrlimit(resource, &saved_) == 0;
    lowered_ = saved_;
    lowered_.rlim_cur = limit;
    Lower();
  }
  ~LoweredLimit() { Restore(); }
  LoweredLimit(const LoweredLimit&) = delete;
  LoweredLimit& operator=(const LoweredLimit&) = delete;

  void Lower() {
    if (saved_ok_) ::setrlimit(resource_, &lowered_);
  }
  void Restore() {
    if (saved_ok_) ::setrlimit(resource_, &saved_);
  }

 private:
  int resource_;
  bool saved_ok_ = false;
  rlimit saved_{};
  rlimit lowered_{};
};

}  // namespace testsupport
