#pragma once
// The end signals (plat::proc::EndSignals) read on the calling thread's
// message loop. The program blocks them before any thread starts, so that
// only this watch sees them.

#include <functional>

namespace plat::ui {

class EndSignalWatch {
 public:
  // onSignal gets each signal's number on this thread, while the watch lives.
  explicit EndSignalWatch(std::function<void(int signal)> onSignal);
  ~EndSignalWatch();
  EndSignalWatch(const EndSignalWatch&) = delete;
  EndSignalWatch& operator=(const EndSignalWatch&) = delete;

  // False when no signalfd could be made; error() then holds its errno.
  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace plat::ui
