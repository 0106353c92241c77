/*
 * Turns the life of one connection into callbacks: HandleOpened obtains a handler from the
 * acceptor or the result handler, HandleReceived feeds it bytes and HandleClosed tells it of the
 * end. acceptor_ and resultHandler_ also serve as state: HandleOpened empties them, so one that is
 * still set tells HandleClosed that the open was never reported. The handler is held weakly, so
 * somebody else must own it, or the next bytes find nobody and the connection has to close.
 */
#include "net/Connection.h"

#include <exception>

#include "net/IConnectResultHandler.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/detail/NetLog.h"

using norv::log::DEBUG;
using norv::log::ERROR;
using norv::log::TRACE1;
using norv::log::WARN;

namespace transport::detail {
// An address that can't be converted gives an empty string.
std::string AddressText(const ACE_INET_Addr& address) {
  char text[64] = {0};
  if (address.addr_to_string(text, sizeof text) != 0) return std::string();
  return text;
}
}  // namespace transport::detail

Connection::Connection(const char* strategy, IConnectionAcceptor* acceptor)
    : direction_(INBOUND), acceptor_(acceptor) {
  NET_LOGF(TRACE1, "%s Connection %lx: created (inbound)", strategy, Id());
}

// The shared_ptr sits in a box of its own so that "connect still pending" differs from "no handler
// given": the box exists even when the pointer in it is null.
Connection::Connection(const char* strategy, const std::shared_ptr<IConnectResultHandler>& resultHandler)
    : direction_(OUTBOUND),
      resultHandler_(std::make_unique<std::shared_ptr<IConnectResultHandler>>(resultHandler)) {
  NET_LOGF(TRACE1, "%s Connection %lx: created (outbound)", strategy, Id());
}

Connection::~Connection() { NET_LOGF(TRACE1, "Connection %lx: destroyed", Id()); }

unsigned long Connection::Id() const { return transport::detail::Id(this); }

bool Connection::Send(const char* data, unsigned length) { return DoSend(data, length); }

void Connection::AsyncSend(const SendPayload& payload, const SendCompletion& completion) {
  DoAsyncSend(payload, completion);
}

void Connection::SuspendReceive() {
  NET_LOGF(TRACE1, "Connection %lx: suspending receive", Id());
  DoSuspendReceive();
}

void Connection::ResumeReceive() {
  NET_LOGF(TRACE1, "Connection %lx: resuming receive", Id());
  DoResumeReceive();
}

void Connection::Close() {
  NET_LOGF(TRACE1, "Connection %lx: close requested", Id());
  DoClose();
}

int Connection::GetAvailableBytes() { return DoGetAvailableBytes(); }

void Connection::SetAddresses(const ACE_INET_Addr& local, const ACE_INET_Addr& remote) {
  local_ = local;
  remote_ = remote;
}

// A user callback that throws must not end the event loop for every other
// connection: it is logged and only this connection closes.
bool Connection::HandleOpened(const std::shared_ptr<IConnection>& self) {
  // Checked first so that the two addresses are turned into text only when the line will be
  // logged.
  if (IsLogEnabled(DEBUG, norv::log::GENERAL)) {
    LogAtLevel(DEBUG, "%s Connection %lx: opened - <%s> / <%s>",
               direction_ == INBOUND ? "Inbound" : "Outbound", Id(),
               transport::detail::AddressText(local_).c_str(),
               transport::detail::AddressText(remote_).c_str());
  }
  // Both members are emptied before any callback runs. If the connection is then refused or a
  // callback throws, the later HandleClosed doesn't report a failed accept or connect on top of
  // it.
  IConnectionAcceptor* acceptor = acceptor_;
  acceptor_ = nullptr;
  std::unique_ptr<std::shared_ptr<IConnectResultHandler>> resultHandler = std::move(resultHandler_);
  try {
    std::shared_ptr<IConnectionHandler> handler;
    if (direction_ == INBOUND) {
      if (acceptor) handler = acceptor->Accept(self);
    } else if (resultHandler && *resultHandler) {
      handler = (*resultHandler)->ConnectComplete(self);
    }
    if (!handler) return false;
    // Set before Activate, so the handler is already in place for whatever Activate sets off. If
    // Activate throws, it stays set, and HandleClosed still calls ConnectionClosed as long as the
    // handler is alive.
    handler_ = handler;
    // The acceptor can't be null here, as an inbound handler comes only from its Accept.
    if (direction_ == INBOUND) {
      acceptor->Activate(handler, self);
    } else {
      (*resultHandler)->Activate(handler, self);
    }
    return true;
  } catch (const std::exception& e) {
    NET_LOGF(ERROR, "Connection %lx: open failed - %s", Id(), e.what());
  } catch (...) {
    NET_LOGF(ERROR, "Connection %lx: open failed - unknown exception", Id());
  }
  return false;
}

bool Connection::HandleReceived(const char* data, unsigned length) {
  NET_LOGF(TRACE1, "Connection %lx: received %d bytes", Id(), static_cast<int>(length));
  // The strong reference keeps the handler alive through HandleInput, even if its owner lets go of
  // it meanwhile.
  std::shared_ptr<IConnectionHandler> handler = handler_.lock();
  if (!handler) {
    NET_LOGF(TRACE1, "Connection %lx: received data - no handler", Id());
    return false;
  }
  try {
    handler->HandleInput(data, length);
    return true;
  } catch (const std::exception& e) {
    NET_LOGF(ERROR, "Connection %lx: input handler failed - %s", Id(), e.what());
  } catch (...) {
    NET_LOGF(ERROR, "Connection %lx: input handler failed - unknown exception", Id());
  }
  return false;
}

bool Connection::HandleClosed() {
  NET_LOGF(DEBUG, "Connection %lx: closed", Id());
  if (std::shared_ptr<IConnectionHandler> handler = handler_.lock()) {
    // Cleared before the call, so a second HandleClosed can't tell the same handler twice.
    handler_.reset();
    try {
      handler->ConnectionClosed();
    } catch (const std::exception& e) {
      NET_LOGF(ERROR, "Connection %lx: close handler failed - %s", Id(), e.what());
    } catch (...) {
      NET_LOGF(ERROR, "Connection %lx: close handler failed - unknown exception", Id());
    }
    return false;
  }
  handler_.reset();
  // Reached only when no live handler was found; an acceptor still set means HandleOpened never
  // ran.
  if (acceptor_ != nullptr) {
    NET_LOGF(WARN, "Connection %lx: closed - accept failed", Id());
    acceptor_ = nullptr;
    return true;
  }
  if (resultHandler_) {
    // Moved to a local first, so the member is already empty if ConnectFailed leads back here.
    std::unique_ptr<std::shared_ptr<IConnectResultHandler>> resultHandler = std::move(resultHandler_);
    if (*resultHandler) {
      try {
        (*resultHandler)->ConnectFailed();
      } catch (const std::exception& e) {
        NET_LOGF(ERROR, "Connection %lx: connect-failed handler failed - %s", Id(), e.what());
      } catch (...) {
        NET_LOGF(ERROR, "Connection %lx: connect-failed handler failed - unknown exception", Id());
      }
    }
    // True even when the box held a null pointer or ConnectFailed threw: the connection still
    // never opened.
    return true;
  }
  NET_LOGF(TRACE1, "Connection %lx: closed - no handler", Id());
  return false;
}
