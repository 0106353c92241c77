#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace plat::thread {

namespace {
constexpr std::size_t kMaxNameBytes = 15;  // the kernel keeps 16 bytes with the NUL
}

void SetCurrentName(const std::string& name) {
  std::string cut = name.substr(0, kMaxNameBytes);
  // Don't leave half a UTF-8 sequence at the end.
  if (cut.size() < name.size()) {
    std::size_t end = cut.size();
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string CurrentName() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

pid_t CurrentId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool SetCurrentNiceness(int niceness, int& error) {
  // On Linux a thread id names that thread alone here.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentId()), niceness) == 0) return true;
  error = errno;
  return false;
}

}  // namespace plat::thread
