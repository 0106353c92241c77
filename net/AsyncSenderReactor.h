#pragma once
// Writes a connection's send queue on the reactor strategy: the thread that
// finds the queue idle writes as far as the socket takes it; the I/O thread
// continues on write readiness. Send may be called from any thread;
// ProcessQueue from the thread that was told to wait (the I/O thread).

#include <cstdint>
#include <functional>

#include "net/SendQueue.h"

namespace transport {

class AsyncSenderReactor {
 public:
  // One write of at most length bytes: the count written, or -1 with errno.
  using WriteFunction = std::function<int(const char* data, unsigned length)>;

  enum Result : int {
    WAIT = 0,   // the socket would block: wait for write readiness
    DONE = 1,   // nothing more to do
    ERROR = 2,  // a write failed: the connection must close
  };

  AsyncSenderReactor(WriteFunction write, const void* owner);

  Result Send(const SendPayload& payload, const SendCompletion& completion);
  Result ProcessQueue();
  void HandleConnectionClose();
  // Brackets a direct write: false when queued packets are pending or being
  // written. EndDirect then writes whatever was queued meanwhile.
  bool BeginDirect() { return queue_.BeginDirect(); }
  Result EndDirect();
  bool IsBusy() const { return queue_.IsBusy(); }

 private:
  void OnDrop(const SendQueue::Data& data, std::uint32_t number);

  WriteFunction write_;
  const void* owner_;
  SendQueue queue_;
};

namespace detail {
// Runs a send completion; a completion that throws is logged and contained.
void Complete(const SendCompletion& completion, SendResult result, const void* owner);
}  // namespace detail

}  // namespace transport
