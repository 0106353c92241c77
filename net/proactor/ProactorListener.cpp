#include "net/proactor/ProactorListener.h"

#include <ace/INET_Addr.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "net/ListenerTlsContext.h"
#include "net/detail/AcceptBackoff.h"
#include "net/detail/NetCompat.h"
#include "net/detail/NetLog.h"
#include "net/proactor/AceEndpoint.h"
#include "net/proactor/CompletionLoop.h"
#include "net/proactor/ProactorConnection.h"

using norv::log::WARN;

namespace transport::detail {

namespace {
constexpr int kBacklog = 5;
}

// The listening socket and what each accepted connection gets; accepts run
// on the loop thread and close it only there.
struct ProactorListener::State : std::enable_shared_from_this<State> {
  State(bool isTls, IConnectionAcceptor* connectionAcceptor)
      : acceptor(CompletionLoop::Context()), tls(isTls), connectionAcceptor(connectionAcceptor) {}

  // Accepts by readiness with accept4, so every accepted socket is
  // close-on-exec from its first moment (children started meanwhile must not
  // keep connections open).
  void Accept() {
    if (closed) return;
    auto self = shared_from_this();
    acceptor.async_wait(boost::asio::ip::tcp::acceptor::wait_read, [self](const boost::system::error_code& error) {
      if (self->closed || error == boost::asio::error::operation_aborted) return;
      if (error) {
        self->Pause(error.value(), error.message());
        return;
      }
      self->AcceptSome();
    });
  }

  // A bounded number at a time: peers that keep connecting would otherwise
  // keep every other connection, timer and posted work of the loop waiting
  // for ever. The rest are taken after what the loop has to do meanwhile
  // (a wait would not see them: their readiness was reported already).
  void AcceptSome() {
    for (int round = 0; round < kAcceptsPerEvent; ++round) {
      if (closed) return;
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int failure = errno;
        if (IsAcceptRetryable(failure)) continue;
        if (IsWouldBlock(failure)) {
          Accept();
          return;
        }
        // The connection stays pending and readiness would report it again
        // at once: stop accepting for a while.
        Pause(failure, std::strerror(failure));
        return;
      }
      backoff.Reset();
      boost::asio::ip::tcp::socket socket(CompletionLoop::Context());
      boost::system::error_code assigned;
      socket.assign(boost::asio::ip::tcp::v4(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_shared<ProactorConnection>(tls, connectionAcceptor);
      const std::shared_ptr<ssl_ctx_st> context = tls ? ListenerTlsContext::Get() : nullptr;
      connection->Open(std::move(socket), context.get());
    }
    if (closed) return;
    auto self = shared_from_this();
    boost::asio::post(CompletionLoop::Context(), [self] { self->AcceptSome(); });
  }

  void Pause(int error, const std::string& text) {
    const auto pause = backoff.Next();
    NET_LOGF(WARN, "ProactorListener %lx: accept failed - %d:%s; accepting again in %lld ms", Id(this), error,
             text.c_str(), static_cast<long long>(pause.count()));
    auto self = shared_from_this();
    pauseTimer.expires_after(pause);
    pauseTimer.async_wait([self](const boost::system::error_code& waited) {
      if (!waited) self->Accept();
    });
  }

  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer pauseTimer{CompletionLoop::Context()};
  AcceptBackoff backoff;  // loop thread
  const bool tls;
  IConnectionAcceptor* const connectionAcceptor;
  bool closed = false;  // loop thread
};

ProactorListener::ProactorListener(bool tls) : tls_(tls) {}

ProactorListener::~ProactorListener() { Close(); }

bool ProactorListener::Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) {
  Close();
  auto state = std::make_shared<State>(tls_, acceptor);
  const boost::asio::ip::tcp::endpoint endpoint = AceEndpoint(local);
  boost::system::error_code error;
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error.assign(errno, boost::system::system_category());
  } else {
    state->acceptor.assign(endpoint.protocol(), fd, error);
    if (error) ::close(fd);
  }
  if (!error) state->acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(kBacklog, error);
  if (error) {
    LogError("Failed to open acceptor at port %s", AddressText(local).c_str());
    LogError("Failed to open acceptor - %d:%s", error.value(), error.message().c_str());
    return false;
  }
  port_ = state->acceptor.local_endpoint(error).port();
  state_ = state;
  CompletionLoop::Post([state] { state->Accept(); });
  return true;
}

// Closed on the loop thread, so no accept completes against a closed
// socket; Close returns once the port is shut.
void ProactorListener::Close() {
  std::shared_ptr<State> state = std::move(state_);
  port_ = 0;
  if (!state) return;
  CompletionLoop::RunAndWait([state] {
    state->closed = true;
    state->pauseTimer.cancel();
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
}

unsigned short ProactorListener::GetPort() { return port_; }

}  // namespace transport::detail
