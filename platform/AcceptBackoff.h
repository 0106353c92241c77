#pragma once
// What a listener does after accept failed. A failure of the one pending
// connection (aborted, interrupted, a network error) is retried at once;
// any other (no descriptors or memory left) would fail again at once, so
// the listener stops accepting for a pause of 100 ms, doubling to 1 s, and
// logs once per pause. A successful accept starts the pauses over.

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace plat {

inline bool IsAcceptRetryable(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Accepts that one readiness event may take. Peers that keep connecting
// would otherwise keep everything else the listener's loop serves waiting
// for ever; the listener stays readable, so the rest come on a later turn.
inline constexpr int kAcceptsPerEvent = 16;

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  std::chrono::milliseconds Next() {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    return pause_;
  }
  void Reset() { pause_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace plat
