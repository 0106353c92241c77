#pragma once
// A listening socket registered with the reactor; hands every accepted
// socket (non-blocking) to a function on the I/O thread. Open and Close may
// be called from any thread: Close stops listening before it returns and,
// off the I/O thread, waits for a hand-over in progress, so the function
// (and whatever it calls) is not running and will not run once it returns.
// Work that a hand-over starts and that ends later (a handshake) reaches
// its user through HandOverLater, under the same promise.

#include <ace/Event_Handler.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "net/detail/AcceptBackoff.h"

class ACE_INET_Addr;

namespace transport::detail {

class ReactorAcceptor : public ACE_Event_Handler, public std::enable_shared_from_this<ReactorAcceptor> {
 public:
  // from: the acceptor, for HandOverLater.
  using Accepted = std::function<void(int fd, const std::weak_ptr<ReactorAcceptor>& from)>;

  explicit ReactorAcceptor(Accepted accepted);
  ~ReactorAcceptor() override;

  // errno set when false.
  bool Open(const ACE_INET_Addr& local);
  void Close();
  unsigned short GetPort();

  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value&, const void*) override;

  // On the I/O thread: runs work as a hand-over of its own unless Close has
  // begun (false then, work not run); Close waits for it as for an accept's.
  static bool HandOverLater(const std::weak_ptr<ReactorAcceptor>& from, const std::function<void()>& work);

  // Runs on the closing thread when Close is about to wait for a hand-over.
  static void SetCloseWaitHookForTest(std::function<void()> hook);

 private:
  // Ends a hand-over counted in handOvers_.
  class HandOverScope;

  void Pause(int error);
  void HandOver(int fd);

  Accepted accepted_;
  AcceptBackoff backoff_;  // I/O thread
  std::mutex lock_;        // the descriptor against a concurrent Close
  int fd_ = -1;
  bool closing_ = false;  // under lock_
  int handOvers_ = 0;     // under lock_; more than one when a later one runs inside another
  std::condition_variable handedOver_;
  bool registered_ = false;
};

// Closes the acceptor and destroys it on the I/O thread, after any accept
// that is being handled there.
void Retire(std::shared_ptr<ReactorAcceptor> acceptor);

}  // namespace transport::detail
