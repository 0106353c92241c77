/*
 * Takes signals from a signalfd on the message loop, so the handler runs as ordinary code and not
 * in signal context.
 */
#include "platform/EndSignalWatch.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/MessageQueue.h"
#include "platform/Process.h"

namespace plat::ui {

EndSignalWatch::EndSignalWatch(std::function<void(int signal)> onSignal) {
  const sigset_t signals = proc::EndSignals();
  fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  WatchFd(fd_, [fd = fd_, onSignal = std::move(onSignal)] {
    signalfd_siginfo info;
    // One wake-up may stand for several signals; the non-blocking read fails once none is left,
    // which ends the loop.
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      onSignal(static_cast<int>(info.ssi_signo));
    }
  });
}

EndSignalWatch::~EndSignalWatch() {
  if (fd_ < 0) return;
  // Unwatched before closing, so the loop never holds a descriptor number that may be reused.
  UnwatchFd(fd_);
  ::close(fd_);
}

}  // namespace plat::ui
