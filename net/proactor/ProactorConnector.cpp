/*
 * Makes outbound TCP connects and hands each connected socket to a ProactorConnection, together
 * with a TLS context when TLS is on. The Connect overloads settle the remote address and the name
 * to verify, then meet in Start, which prepares the socket on the calling thread and posts the
 * connect to the loop. There the connect completion and an optional timer share one closure, and
 * the first to run decides the outcome. A shared record of attempts with a cancelled flag ties
 * this work to the connector's lifetime without pointing back to the connector.
 */
#include "net/proactor/ProactorConnector.h"

#include <ace/INET_Addr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/AddressLookup.h"
#include "net/Connection.h"
#include "net/IConnectResultHandler.h"
#include "net/TlsContext.h"
#include "net/detail/ConnectOperation.h"
#include "net/detail/NetLog.h"
#include "net/proactor/AceEndpoint.h"
#include "net/proactor/CompletionLoop.h"
#include "net/proactor/ProactorConnection.h"

using norv::log::DEBUG;

namespace transport::detail {

// One connect in progress. Loop thread only, once started.
struct ProactorConnector::Attempt {
  Attempt() : socket(CompletionLoop::Context()), timer(CompletionLoop::Context()) {}
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer timer;
  std::shared_ptr<ProactorConnection> connection;
  // Set by whichever of connect completion and timer runs first; the other then returns at once,
  // so an attempt has one outcome.
  bool done = false;
};

// Outlives the connector: completions look here whether it still wants them.
struct ProactorConnector::Attempts {
  std::mutex lock;  // the list: added to by callers, read by the loop
  // Weak, as the list serves only cancelling: posted work and pending handlers keep an attempt
  // alive, and its entry expires with them.
  std::vector<std::weak_ptr<Attempt>> list;
  bool cancelled = false;  // loop thread only (set through RunAndWait)
};

ProactorConnector::ProactorConnector(bool tls) : tls_(tls), attempts_(std::make_shared<Attempts>()) {}

// Waits until the loop has run the cancellation. Closing a socket makes its pending connect
// complete with an error later; finish then sees cancelled and stays silent instead of reporting a
// failure.
ProactorConnector::~ProactorConnector() {
  std::shared_ptr<Attempts> attempts = attempts_;
  CompletionLoop::RunAndWait([attempts] {
    attempts->cancelled = true;
    std::vector<std::weak_ptr<Attempt>> list;
    {
      std::lock_guard<std::mutex> guard(attempts->lock);
      list.swap(attempts->list);
    }
    for (const auto& weak : list) {
      if (auto attempt = weak.lock()) {
        boost::system::error_code ignored;
        attempt->timer.cancel();
        attempt->socket.close(ignored);
      }
    }
  });
}

void ProactorConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string& remote,
                                const std::string& local) {
  const char* const owner = tls_ ? "TLSConnector" : "TCPConnector";
  ACE_INET_Addr localAddress;
  if (!local.empty() && !ParseAddress(local, localAddress, nullptr)) {
    LogUnreadableAddress(owner, "local", local);
    if (handler) handler->ConnectFailed();
    return;
  }
  // Copies for the callback below, which may run after the connector is gone and so must not use
  // this.
  const bool tls = tls_;
  std::weak_ptr<Attempts> weak = attempts_;
  net::LookUpAddress(remote, [handler, localAddress, tls, weak, owner, remote](
                                 bool ok, const ACE_INET_Addr& address, const std::string& host, bool later) {
    // An address that came without a host name is verified by its numeric form.
    const std::string verifyHost = host.empty() && ok ? std::string(address.get_host_addr()) : host;
    if (!later) {
      std::shared_ptr<Attempts> attempts = weak.lock();
      if (ok && attempts) {
        Start(tls, attempts, handler, address, localAddress, verifyHost);
      } else if (handler) {
        if (!ok) LogUnreadableAddress(owner, "remote", remote);
        handler->ConnectFailed();
      }
      return;
    }
    // Back on the loop, where a connector destroyed meanwhile is seen.
    if (!ok) LogUnresolvedName(owner, remote);
    CompletionLoop::Post([handler, localAddress, tls, weak, ok, address, verifyHost] {
      std::shared_ptr<Attempts> attempts = weak.lock();
      // Both checks are needed: the record may be gone, or still be held briefly by other work
      // after the destructor set the flag.
      if (!attempts || attempts->cancelled) return;
      if (ok) {
        Start(tls, attempts, handler, address, localAddress, verifyHost);
      } else if (handler) {
        handler->ConnectFailed();
      }
    });
  });
}

void ProactorConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                                const ACE_INET_Addr& local) {
  Start(tls_, attempts_, handler, remote, local, remote.get_host_addr());
}

void ProactorConnector::Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                                const ACE_INET_Addr& local, const std::string& host) {
  Start(tls_, attempts_, handler, remote, local, host.empty() ? std::string(remote.get_host_addr()) : host);
}

// Runs on the caller's thread or, after a look-up, on the loop. The attempt is not shared until it
// is listed and posted, so it is set up without a lock.
void ProactorConnector::Start(bool tls, const std::shared_ptr<Attempts>& owned,
                              const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr& remote,
                              const ACE_INET_Addr& local, const std::string& verifyHost) {
  auto attempt = std::make_shared<Attempt>();
  attempt->connection = std::make_shared<ProactorConnection>(tls, handler);
  attempt->connection->SetVerifyHost(verifyHost);
  boost::system::error_code error;
  // Close-on-exec from the start: children must not inherit connections.
  const boost::asio::ip::tcp::endpoint target = AceEndpoint(remote);
  const int fd = ::socket(target.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error.assign(errno, boost::system::system_category());
  } else {
    // A successful assign gives the descriptor to the socket object, which then closes it; after a
    // failed one it must be closed by hand.
    attempt->socket.assign(target.protocol(), fd, error);
    if (error) ::close(fd);
  }
  // is_any, not get_ip_address: callers' "any local address" is an IPv6 one
  // with this ACE, whose IPv4 reading logs an ERROR line that reaches the
  // web UI on every connect.
  if (!error && (local.get_port_number() != 0 || !local.is_any())) {
    // Any address with port 0 skips the bind and the system picks both; any address with port 5000
    // is bound, and so is a specific address with port 0. The reuse option only affects a bind
    // that follows it.
    attempt->socket.set_option(boost::asio::socket_base::reuse_address(true), error);
    if (!error) attempt->socket.bind(AceEndpoint(local), error);
  }
  // Nothing is listed or posted yet, so the failure is reported here directly, and dropping the
  // attempt closes its socket.
  if (error) {
    NET_LOGF(DEBUG, "ProactorConnector: Failed to schedule async connect. OS Error: %s (%d)",
             error.message().c_str(), error.value());
    NET_LOGF(DEBUG, "%s: connect to %s failed - %d:%s", tls ? "TLSConnector" : "TCPConnector",
             AddressText(remote).c_str(), error.value(), error.message().c_str());
    if (handler) handler->ConnectFailed();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(owned->lock);
    // Finished attempts leave their empty slots behind; sweep them here.
    auto& list = owned->list;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }),
               list.end());
    // Listed before the post, so the destructor's work either runs ahead of the connect, which
    // then sees cancelled, or finds the attempt here and closes its socket.
    list.push_back(attempt);
  }
  std::weak_ptr<Attempts> attempts = owned;
  CompletionLoop::Post([attempt, attempts, target, tls, shown = AddressText(remote)] {
    auto finish = [attempt, attempts, tls, shown](const boost::system::error_code& failed) {
      if (attempt->done) return;
      attempt->done = true;
      attempt->timer.cancel();
      std::shared_ptr<Attempts> owner = attempts.lock();
      // Moved out so that handlers still holding the attempt no longer hold the connection; the
      // local keeps it alive through the calls below.
      std::shared_ptr<ProactorConnection> connection = std::move(attempt->connection);
      if (!owner || owner->cancelled) {
        boost::system::error_code ignored;
        attempt->socket.close(ignored);
        return;
      }
      if (failed) {
        NET_LOGF(DEBUG, "%s: connect to %s failed - %d:%s", tls ? "TLSConnector" : "TCPConnector",
                 shown.c_str(), failed.value(), failed.message().c_str());
        boost::system::error_code ignored;
        // After a time-out the connect is still pending: closing the socket aborts it, and its
        // completion stops at done.
        attempt->socket.close(ignored);
        connection->FailBeforeOpen();
        return;
      }
      connection->Open(std::move(attempt->socket), tls ? net::TlsContext::Instance().native_handle() : nullptr);
    };
    if (auto owner = attempts.lock(); !owner || owner->cancelled) return;
    const int limit = ProactorLimits::connectTimeoutMs.load();
    if (limit > 0) {
      attempt->timer.expires_after(std::chrono::milliseconds(limit));
      attempt->timer.async_wait([finish](const boost::system::error_code& cancelled) {
        // A cancelled wait also lands here, with an error. With a limit of 200, a connect finished
        // after 50 ms cancels the wait, while one still pending at 200 ms ends as timed_out.
        if (!cancelled) finish(boost::asio::error::timed_out);
      });
    }
    attempt->socket.async_connect(target, finish);
  });
}

}  // namespace transport::detail
