/*
 * Turns an address into a connected non-blocking socket or a failure report. ConnectByText
 * resolves the texts and passes the addresses to a start function; ConnectOperation::Start opens
 * the socket, begins the connect and posts Arm to the I/O thread, which registers for writability
 * and sets the time limit. The reactor's callbacks then lead to Finish, which acts only once.
 * Until then the operation keeps itself alive through self_ and owns the descriptor, which passes
 * to the connected callback on success.
 */
#include "net/detail/ConnectOperation.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/AddressLookup.h"
#include "net/Connection.h"
#include "net/IConnectResultHandler.h"
#include "net/detail/NetLog.h"
#include "net/detail/ReactorConnection.h"
#include "net/detail/ReactorLoop.h"

using norv::log::DEBUG;

namespace transport::detail {

bool ParseAddress(const std::string& text, ACE_INET_Addr& address, std::string* host) {
  // Names are looked up for IPv4 only ("localhost" may come first as ::1,
  // where a local proxy seldom listens); "[address]:port" is that address.
  const bool ipv6 = !text.empty() && text.front() == '[';
  if (text.empty() || address.set(text.c_str(), ipv6 ? AF_INET6 : AF_INET) != 0) return false;
  if (host != nullptr) {
    // The last colon is the one before the port: "[::1]:5222" gives "[::1]", reduced to "::1"
    // below, while "5222" has no colon and gives an empty host.
    const std::string::size_type colon = text.rfind(':');
    *host = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (ipv6 && host->size() > 2 && host->back() == ']') *host = host->substr(1, host->size() - 2);
  }
  return true;
}

void LogUnreadableAddress(const char* owner, const char* which, const std::string& text) {
  NET_LOGF(DEBUG, "%s: the %s address \"%s\" cannot be read", owner, which, text.c_str());
}

void LogUnresolvedName(const char* owner, const std::string& remote) {
  NET_LOGF(DEBUG, "%s: the remote's name did not resolve - %s", owner, remote.c_str());
}

void ConnectByText(const char* owner, const std::shared_ptr<IConnectResultHandler>& handler,
                   const std::string& remote, const std::string& local, StartConnect start) {
  ACE_INET_Addr localAddress;
  if (!local.empty() && !ParseAddress(local, localAddress, nullptr)) {
    LogUnreadableAddress(owner, "local", local);
    if (handler) handler->ConnectFailed();
    return;
  }
  // The callback may run after this function has returned, so it captures by value. owner is
  // copied only as a pointer, so its text must outlive the look-up.
  net::LookUpAddress(remote, [owner, remote, handler, localAddress, start = std::move(start)](
                                 bool ok, const ACE_INET_Addr& address, const std::string& host, bool later) {
    if (ok) {
      start(address, localAddress, host);
      return;
    }
    if (!later) {
      LogUnreadableAddress(owner, "remote", remote);
      if (handler) handler->ConnectFailed();
      return;
    }
    LogUnresolvedName(owner, remote);
    if (!handler) return;
    // If the I/O thread takes no more work, the handler is called right here, so that it still
    // hears of the failure.
    if (!ReactorLoop::Post([handler] { handler->ConnectFailed(); })) handler->ConnectFailed();
  });
}

void ConnectOperation::Start(const char* owner, const ACE_INET_Addr& remote, const ACE_INET_Addr& local,
                             Connected connected, Failed failed) {
  // A name may resolve to an IPv6 address first: the socket follows the address.
  const int fd = ::socket(remote.get_type(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int error = 0;
  if (fd < 0) {
    // An address left at its default is any with port 0; the bind is then skipped and the system
    // picks the local end.
    error = errno;
  } else if (!local.is_any() || local.get_port_number() != 0) {
    if (::bind(fd, static_cast<const sockaddr*>(local.get_addr()),
               static_cast<socklen_t>(local.get_size())) != 0) {
      error = errno;
    }
  }
  // EINPROGRESS is the usual answer of a non-blocking connect, not a failure; the result is read
  // later in Check.
  if (error == 0 &&
      ::connect(fd, static_cast<const sockaddr*>(remote.get_addr()),
                static_cast<socklen_t>(remote.get_size())) != 0 &&
      errno != EINPROGRESS) {
    error = errno;
  }
  if (error == 0) {
    auto operation = std::make_shared<ConnectOperation>(fd, owner, AddressText(remote), std::move(connected),
                                                        std::move(failed));
    // The reactor is given a bare pointer, so this reference to itself is what keeps the operation
    // alive between events. Finish lets go of it.
    operation->self_ = operation;
    // Even a connect that is complete at once is finished on the I/O thread,
    // where the connection's reactor registration and callbacks belong.
    if (ReactorLoop::Post([operation] { operation->Arm(); })) return;
    // Arm will not run, so the cycle is broken by hand. Clearing fd_ leaves the close to the code
    // below; otherwise the destructor would close the same descriptor too. The failed callback had
    // been moved into the operation and is taken back.
    operation->self_.reset();
    operation->fd_ = -1;
    failed = std::move(operation->failed_);
    error = EIO;
  }
  NET_LOGF(DEBUG, "%s Internal error: Failed to schedule async connect. OS Error: %s", owner,
           std::strerror(error));
  // A network that is down fails here, at once: the line above does not say
  // where to.
  NET_LOGF(DEBUG, "%s: connect to %s failed - %d:%s", owner, AddressText(remote).c_str(), error,
           std::strerror(error));
  if (fd >= 0) ::close(fd);
  if (failed) failed();
}

ConnectOperation::ConnectOperation(int fd, const char* owner, std::string remote, Connected connected,
                                   Failed failed)
    : fd_(fd),
      owner_(owner),
      remote_(std::move(remote)),
      connected_(std::move(connected)),
      failed_(std::move(failed)) {}

ConnectOperation::~ConnectOperation() {
  if (fd_ >= 0) ::close(fd_);
}

void ConnectOperation::Arm() {
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (reactor->register_handler(this, ACE_Event_Handler::WRITE_MASK) == -1) {
    // Finish reads 0 as success, so an unset errno must become a real error.
    Finish(errno != 0 ? errno : EIO);
    return;
  }
  registered_ = true;
  const int limit = ReactorLimits::connectTimeoutMs.load();
  // The limit is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timer_ = reactor->schedule_timer(this, nullptr, ACE_Time_Value(limit / 1000, (limit % 1000) * 1000));
}

void ConnectOperation::Check() {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  // Still under way: the registration and the timer stay, and a later event decides.
  if (error == EINPROGRESS || error == EALREADY) return;
  if (error == 0) {
    // No pending error does not yet prove a connection; getpeername fails on a socket that has no
    // peer. The IPv4-sized buffer also does for IPv6, as the address is cut to fit and not used.
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) error = errno;
  }
  Finish(error);
}

int ConnectOperation::handle_output(ACE_HANDLE) {
  Check();
  return 0;
}

int ConnectOperation::handle_input(ACE_HANDLE) {
  Check();
  return 0;
}

int ConnectOperation::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  // The reactor is already dropping this handler, so Finish must not remove it again. If Check
  // finds the connect still pending, EIO ends it, since no more readiness events would come.
  registered_ = false;
  if (!done_) Check();
  if (!done_) Finish(EIO);
  return 0;
}

int ConnectOperation::handle_timeout(const ACE_Time_Value&, const void*) {
  // The timer fires once, so its id is spent and Finish has nothing to cancel.
  timer_ = -1;
  NET_LOGF(DEBUG, "ConnectOperation %lx: connect timed out", Id(this));
  Finish(ETIMEDOUT);
  return 0;
}

void ConnectOperation::Finish(int error) {
  if (done_) return;
  done_ = true;
  const bool ok = error == 0;
  // The connector's user learns only that the connect failed: where to and
  // why are told here, once.
  if (!ok) {
    NET_LOGF(DEBUG, "%s: connect to %s failed - %d:%s", owner_, remote_.c_str(), error, std::strerror(error));
  }
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (registered_) {
    // Must come before the descriptor is closed and fd_ cleared, because the reactor finds the
    // handler by its handle. DONT_CALL keeps it from calling handle_close from here.
    reactor->remove_handler(this, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
    registered_ = false;
  }
  if (timer_ != -1) reactor->cancel_timer(timer_);
  timer_ = -1;
  const int fd = fd_;
  if (!ok) ::close(fd);
  fd_ = -1;
  Connected connected = std::move(connected_);
  Failed failed = std::move(failed_);
  // Finish often runs inside a reactor callback on this object, so its own reference goes to a
  // posted task instead of being dropped here. From this point only locals are used, which is why
  // both callbacks were moved out first.
  ReactorLoop::Post([keep = std::move(self_)] {});
  if (ok) {
    if (connected) connected(fd);
  } else if (failed) {
    failed();
  }
}

}  // namespace transport::detail
