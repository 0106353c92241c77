/*
 * Drives SSL_do_handshake one step at a time: each step either ends the handshake or registers for
 * the one socket event OpenSSL asks for, whose callback takes the next step. A timer started
 * beside it bounds the whole exchange. Success, failure and timeout all end in Finish, which
 * unregisters, settles who owns the socket and session, and calls the completion once.
 */
#include "net/detail/TLS_HandshakeHandler.h"

#include <ace/Reactor.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include "net/detail/NetLog.h"
#include "net/detail/ReactorConnection.h"
#include "net/detail/ReactorLoop.h"
#include "net/detail/TlsEndpoint.h"

using norv::log::DEBUG;
using norv::log::WARN;

namespace transport::detail {

TLS_HandshakeHandler::TLS_HandshakeHandler(int fd, Completion completion)
    : fd_(fd), completion_(std::move(completion)) {}

TLS_HandshakeHandler::~TLS_HandshakeHandler() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TLS_HandshakeHandler::Start(int fd, ssl_ctx_st* context, bool client, const std::string& verifyHost,
                                 Completion completion) {
  auto handler = std::make_shared<TLS_HandshakeHandler>(fd, std::move(completion));
  // The reactor is given only a raw pointer, so the handler owns itself through self_ until Finish
  // lets go. Without this it would be destroyed when Start returns.
  handler->self_ = handler;
  if (!handler->Init(context, client, verifyHost)) {
    // The completion runs before Start returns here, and the same can happen in the first Step, so
    // callers must be ready for it inside the call.
    handler->Finish(false);
    return;
  }
  const int bound = ReactorLimits::handshakeTimeoutMs.load();
  // Milliseconds are split into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  handler->timer_ = ReactorLoop::Reactor()->schedule_timer(
      handler.get(), nullptr, ACE_Time_Value(bound / 1000, (bound % 1000) * 1000));
  // Nothing is registered with the reactor yet, so this first step is what starts the exchange and
  // the waiting.
  handler->Step();
}

bool TLS_HandshakeHandler::Init(ssl_ctx_st* context, bool client, const std::string& verifyHost) {
  client_ = client;
  verifyHost_ = verifyHost;
  if (context == nullptr) {
    NET_LOGF(DEBUG, "TLS_HandshakeHandler %lx: no TLS context", Id(this));
    return false;
  }
  ssl_ = SSL_new(context);
  // SSL_set_fd does not give the session ownership of the descriptor: SSL_free leaves it open, and
  // Finish closes it separately.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  return ConfigureTlsEndpoint(ssl_, client, verifyHost);
}

void TLS_HandshakeHandler::Step() {
  if (done_) return;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    Finish(true);
    return;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      if (!Want(ACE_Event_Handler::READ_MASK)) Finish(false);
      return;
    case SSL_ERROR_WANT_WRITE:
      if (!Want(ACE_Event_Handler::WRITE_MASK)) Finish(false);
      return;
    default: {
      const long verify = SSL_get_verify_result(ssl_);
      const std::string errors = OpenSslErrors();
      NET_LOGF(DEBUG, "TLS_HandshakeHandler %lx: handshake failed - %s%s%s", Id(this), errors.c_str(),
               verify != X509_V_OK ? " / " : "",
               verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
      // Why a server was refused is for the user's log too, whatever its level.
      if (verify != X509_V_OK && client_)
        NET_LOGF(WARN, "TLS to %s refused: its certificate did not verify - %s", verifyHost_.c_str(),
                 X509_verify_cert_error_string(verify));
      Finish(false);
    }
  }
}

bool TLS_HandshakeHandler::Want(ACE_Reactor_Mask mask) {
  // One direction is registered at a time. A socket is writable nearly all the time, so keeping
  // WRITE_MASK while waiting for input would wake the loop over and over.
  if (registered_ == mask) return true;
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (registered_ != 0) {
    // DONT_CALL stops ACE from calling handle_close for a removal that is only a change of
    // direction.
    reactor->remove_handler(this, registered_ | ACE_Event_Handler::DONT_CALL);
    registered_ = 0;
  }
  if (reactor->register_handler(this, mask) == -1) return false;
  registered_ = mask;
  return true;
}

void TLS_HandshakeHandler::Finish(bool ok) {
  if (done_) return;
  // Set first so that a late event or a nested call does nothing. The registration goes before the
  // descriptor is closed or handed on, as the reactor would otherwise still watch a socket that is
  // no longer this handler's.
  done_ = true;
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  if (registered_ != 0) {
    reactor->remove_handler(this, registered_ | ACE_Event_Handler::DONT_CALL);
    registered_ = 0;
  }
  if (timer_ != -1) reactor->cancel_timer(timer_);
  timer_ = -1;
  int fd = fd_;
  ssl_st* ssl = nullptr;
  if (ok) {
    ssl = ssl_;
  } else {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd);
    fd = -1;
  }
  // Cleared on both paths: the destructor would otherwise free a session that the completion now
  // owns or that is already freed.
  ssl_ = nullptr;
  fd_ = -1;
  Completion completion = std::move(completion_);
  // Released after the current upcall has returned.
  ReactorLoop::Post([keep = std::move(self_)] {});
  if (completion) completion(fd, ssl);
}

int TLS_HandshakeHandler::handle_input(ACE_HANDLE) {
  Step();
  return 0;
}

int TLS_HandshakeHandler::handle_output(ACE_HANDLE) {
  Step();
  return 0;
}

int TLS_HandshakeHandler::handle_timeout(const ACE_Time_Value&, const void*) {
  // The expired timer has left the queue, so its id is dropped before Finish, which would
  // otherwise cancel an id that may already belong to another timer.
  timer_ = -1;
  NET_LOGF(DEBUG, "TLS_HandshakeHandler %lx: handshake timed out", Id(this));
  Finish(false);
  return 0;
}

}  // namespace transport::detail
