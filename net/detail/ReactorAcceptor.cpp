#include "net/detail/ReactorAcceptor.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/detail/NetCompat.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorLoop.h"

namespace transport::detail {

namespace {
std::mutex g_hookMutex;
std::function<void()> g_closeWaitHook;
}  // namespace

void ReactorAcceptor::SetCloseWaitHookForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_closeWaitHook = std::move(hook);
}

ReactorAcceptor::ReactorAcceptor(Accepted accepted) : accepted_(std::move(accepted)) {}

ReactorAcceptor::~ReactorAcceptor() { Close(); }

bool ReactorAcceptor::Open(const ACE_INET_Addr& local) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = false;
  }
  const int fd = ::socket(local.get_type(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, static_cast<const sockaddr*>(local.get_addr()), static_cast<socklen_t>(local.get_size())) !=
          0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    fd_ = fd;
  }
  if (ReactorLoop::Reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK) == -1) {
    const int error = errno;
    std::lock_guard<std::mutex> guard(lock_);
    ::close(fd_);
    fd_ = -1;
    errno = error;
    return false;
  }
  registered_ = true;
  return true;
}

void ReactorAcceptor::Close() {
  {
    // A pause ending meanwhile must not register the handler again.
    std::lock_guard<std::mutex> guard(lock_);
    closing_ = true;
  }
  if (registered_) {
    ReactorLoop::Reactor()->cancel_timer(this);
    ReactorLoop::Reactor()->remove_handler(this,
                                           ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    registered_ = false;
  }
  std::unique_lock<std::mutex> guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The owner may free what the hand-over calls once this returns. On the
  // I/O thread the hand-over in progress is this call's own caller.
  if (handOvers_ == 0 || ReactorLoop::IsLoopThread()) return;
  guard.unlock();
  {
    std::lock_guard<std::mutex> hookGuard(g_hookMutex);
    if (g_closeWaitHook) g_closeWaitHook();
  }
  guard.lock();
  handedOver_.wait(guard, [this] { return handOvers_ == 0; });
}

unsigned short ReactorAcceptor::GetPort() {
  std::lock_guard<std::mutex> guard(lock_);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

int ReactorAcceptor::handle_input(ACE_HANDLE) {
  // Bounded, so that the loop's connections, timers and posted work get
  // their turn; the rest come on a later one.
  for (int round = 0; round < kAcceptsPerEvent; ++round) {
    int fd = -1;
    int error = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closing_ || fd_ < 0) return 0;
      fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) error = errno;
      if (fd >= 0) ++handOvers_;
    }
    if (fd >= 0) {
      backoff_.Reset();
      HandOver(fd);
      continue;
    }
    if (IsWouldBlock(error)) return 0;
    if (IsAcceptRetryable(error)) continue;
    // The connection stays pending, so the level-triggered readiness would
    // call again at once: stop listening for a while.
    Pause(error);
    return 0;
  }
  return 0;
}

class ReactorAcceptor::HandOverScope {
 public:
  explicit HandOverScope(ReactorAcceptor& acceptor) : acceptor_(acceptor) {}
  ~HandOverScope() {
    std::lock_guard<std::mutex> guard(acceptor_.lock_);
    if (--acceptor_.handOvers_ == 0) acceptor_.handedOver_.notify_all();
  }
  HandOverScope(const HandOverScope&) = delete;
  HandOverScope& operator=(const HandOverScope&) = delete;

 private:
  ReactorAcceptor& acceptor_;
};

void ReactorAcceptor::HandOver(int fd) {
  HandOverScope scope(*this);
  accepted_(fd, weak_from_this());
}

bool ReactorAcceptor::HandOverLater(const std::weak_ptr<ReactorAcceptor>& from,
                                    const std::function<void()>& work) {
  // Kept until the scope has ended, however work lets the listener go.
  const std::shared_ptr<ReactorAcceptor> acceptor = from.lock();
  if (!acceptor) return false;
  {
    std::lock_guard<std::mutex> guard(acceptor->lock_);
    if (acceptor->closing_ || acceptor->fd_ < 0) return false;
    ++acceptor->handOvers_;
  }
  HandOverScope scope(*acceptor);
  work();
  return true;
}

void ReactorAcceptor::Pause(int error) {
  const auto pause = backoff_.Next();
  NET_LOGF(norv::log::WARN, "ReactorAcceptor %lx: accept failed - %d:%s; accepting again in %lld ms",
           Id(this), error, SocketErrorText(error).c_str(), static_cast<long long>(pause.count()));
  // Out of the reactor for the pause (a suspension would end with this
  // upcall), back in when the timer fires.
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  ACE_Time_Value delay;
  delay.msec(static_cast<long>(pause.count()));
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_ || fd_ < 0) return;
  if (reactor->schedule_timer(this, nullptr, delay) == -1) return;  // no pause to be had: go on as before
  reactor->remove_handler(this, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
}

int ReactorAcceptor::handle_timeout(const ACE_Time_Value&, const void*) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!closing_ && fd_ >= 0) ReactorLoop::Reactor()->register_handler(this, ACE_Event_Handler::ACCEPT_MASK);
  return 0;
}

void Retire(std::shared_ptr<ReactorAcceptor> acceptor) {
  if (!acceptor) return;
  acceptor->Close();
  if (!ReactorLoop::Post([acceptor] {})) {
    // No loop to wait for: nothing can be handling it.
  }
}

}  // namespace transport::detail
