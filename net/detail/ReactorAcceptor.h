#pragma once
// A listening socket registered with the reactor; hands every accepted
// socket (non-blocking) to a function on the I/O thread. Open and Close may
// be called from any thread: Close stops listening before it returns and,
// off the I/O thread, waits for a hand-over in progress, so the function
// (and whatever it calls) is not running and will not run once it returns.

#include <ace/Event_Handler.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "net/detail/AcceptBackoff.h"

class ACE_INET_Addr;

namespace transport::detail {

class ReactorAcceptor : public ACE_Event_Handler {
 public:
  using Accepted = std::function<void(int fd)>;

  explicit ReactorAcceptor(Accepted accepted);
  ~ReactorAcceptor() override;

  // errno set when false.
  bool Open(const ACE_INET_Addr& local);
  void Close();
  unsigned short GetPort();

  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value&, const void*) override;

  // Runs on the closing thread when Close is about to wait for a hand-over.
  static void SetCloseWaitHookForTest(std::function<void()> hook);

 private:
  void Pause(int error);
  void HandOver(int fd);

  Accepted accepted_;
  AcceptBackoff backoff_;  // I/O thread
  std::mutex lock_;  // the descriptor against a concurrent Close
  int fd_ = -1;
  bool closing_ = false;  // under lock_
  bool handingOver_ = false;  // under lock_
  std::condition_variable handedOver_;
  bool registered_ = false;
};

// Closes the acceptor and destroys it on the I/O thread, after any accept
// that is being handled there.
void Retire(std::shared_ptr<ReactorAcceptor> acceptor);

}  // namespace transport::detail
