/*
 * Opens, closes and describes a TCP socket, and holds the completion handlers for connecting,
 * reading and writing. Connect takes a literal address straight to the socket, while a name goes
 * through a lookup to Connect2; both ask DoIpAuth first and meet in OnConnected, which stops the
 * connect timeout and answers the callback. Close sets closed_, and the later connect steps check
 * it, so that a closed socket is not opened anew. WriteHandler and ReadHandler turn asio's results
 * into IoStatus and call the user even when the socket was closed meanwhile.
 */
#include "transport/SocketConnectionImpl.h"

#include <boost/asio/connect.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <sstream>

#include "log/Log.h"
#include "net/DetachedResolve.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

namespace {
constexpr char kClass[] = "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::";

// Gives the stream form of a value; for an endpoint that is its address and port.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
}  // namespace

// The category goes along because an error number is unique only within its category: value 2 of
// category "system" reads "system:2".
std::string ErrorCodeText(const boost::system::error_code& error) {
  return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

// io is copied to the base and not moved, because the initializer of io_, which runs after the
// base's, still dereferences it.
SocketConnectionImpl::SocketConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name)
    : ConnectTimeoutConnectionImpl(io), io_(std::make_unique<Io>(*io)), name_(std::move(name)) {}

SocketConnectionImpl::~SocketConnectionImpl() {
  // Close throws when the socket reports an error, and an exception leaving a destructor would end
  // the process.
  try {
    Close();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "~SocketConnectionImpl: " << e.what();
  } catch (...) {
  }
}

// Weak, so that whoever holds it does not keep the connection alive.
std::weak_ptr<ConnectTimeoutConnectionImpl> SocketConnectionImpl::WeakSelf() {
  return std::static_pointer_cast<ConnectTimeoutConnectionImpl>(shared_from_this());
}

// May be called repeatedly: a later call finds the socket closed and returns. Operations still
// pending on the socket are completed by asio with an error, so their handlers run after this.
void SocketConnectionImpl::Close() {
  // Set before the early return: during a lookup the socket is not open yet, and this flag is then
  // the only sign to Connect2 that it must not connect.
  closed_ = true;
  if (!io_->socket.is_open()) return;
  NORV_LOG(norv::log::TRACE2, norv::log::NETWORK) << kClass << "Close: Closing connection " << *this;
  boost::system::error_code error;
  io_->socket.close(error);
  // closed_ stays true even when this throws, so no later connect step goes on.
  if (error) throw boost::system::system_error(error, "close");
}

// An empty string means that the socket is not open; a failed query on an open one throws, unlike
// in GetRemoteEndpoint.
std::string SocketConnectionImpl::GetLocalEndpoint() {
  if (!io_->socket.is_open()) return "";
  boost::system::error_code error;
  const auto endpoint = io_->socket.local_endpoint(error);
  if (error) throw boost::system::system_error(error, "local_endpoint");
  return Text(endpoint);
}

// An open socket has no remote endpoint before it is connected or after its peer is gone. That is
// an ordinary state here, so it gives an empty string and no exception.
std::string SocketConnectionImpl::GetRemoteEndpoint() {
  if (!io_->socket.is_open()) return "";
  boost::system::error_code error;
  const auto endpoint = io_->socket.remote_endpoint(error);
  return error ? "" : Text(endpoint);
}

// A socket that is not open shows as "socket=-1".
std::string SocketConnectionImpl::ToString() {
  return name_ + " socket=" + std::to_string(io_->socket.is_open() ? io_->socket.native_handle() : -1);
}

bool SocketConnectionImpl::IsOpen() { return io_->socket.is_open(); }

void SocketConnectionImpl::SetClearToSend(bool clear) {
  NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
      << kClass << "SetClearToSend: Setting CTS to " << (clear ? "true" : "false") << " on " << *this;
  clear_to_send_ = clear;
}

// DoIpAuth reads the callback just before the socket connects, for a name only after its lookup.
// One registered later has no effect on that attempt.
void SocketConnectionImpl::RegisterIpAuthCallback(const IpAuth::Callback& callback) {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << kClass << "RegisterIpAuthCallback: Registering IpAuth callback on " << *this;
  ip_auth_cb_ = callback;
}

// Tells the user the outcome, if there is a callback at all, and logs a std::exception it throws
// so that the exception does not leave through the io_context. function and text serve only that
// log line.
void SocketConnectionImpl::CallConnectCallback(const ConnectCallback& callback, bool ok, const char* function,
                                               const char* text) {
  try {
    if (callback) callback(ok);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << function << ": " << text << e.what();
  }
}

// A refusal by the IP check of a literal address reaches the callback from within this call,
// before Connect returns; the outcome of the socket's connect comes later from the io_context.
// Callers must be ready for both.
void SocketConnectionImpl::Connect(const std::string& host, unsigned short port,
                                   const ConnectCallback& callback) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << kClass << "Connect: Connecing to " << host << " on port " << port;
  // Kept for the log lines of Connect2 and OnConnected, which are not given the host.
  address_text_ = host + ":" + std::to_string(port);
  port_ = port;
  boost::system::error_code error;
  // A parse error is no failure, it only means that host is a name: "::1" parses and is connected
  // directly, "localhost" goes to the lookup.
  const auto address = boost::asio::ip::make_address(host, error);
  auto self = shared_from_this();
  if (error) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kClass << "Connect: I need to do a host-lookup for address " << host;
    // Off the context's one resolver thread, which a held name would block.
    ::net::DetachedResolve<boost::asio::ip::tcp>(*io_service_, host, std::to_string(port),
                                          boost::asio::ip::tcp::resolver::flags(),
                                          [self, callback](const boost::system::error_code& e,
                                                           const boost::asio::ip::tcp::resolver::results_type& r) {
                                            Handlers::Connect2(self, e, r, callback);
                                          });
    return;
  }
  const boost::asio::ip::tcp::endpoint endpoint(address, port);
  // Asked before the socket is used, so nothing is sent to a denied address.
  if (!Handlers::DoIpAuth(*this, address, port)) {
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::Connect",
                        "Caught exception from failed connect callback: ");
    return;
  }
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL) << kClass << "Connect: Connecting to address " << endpoint;
  io_->socket.async_connect(endpoint, [self, callback](const boost::system::error_code& e) {
    Handlers::OnConnected(self, e, callback);
  });
}

// Second half of Connect for a host name. closed_ is checked first because async_connect opens a
// socket that is not open, and would thus revive a closed connection.
void SocketConnectionImpl::Handlers::Connect2(const std::shared_ptr<SocketConnectionImpl>& self,
                                              const boost::system::error_code& error,
                                              const boost::asio::ip::tcp::resolver::results_type& results,
                                              const ConnectCallback& callback) {
  if (self->closed_) {
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::Connect2",
                        "Caught exception from closed connect callback: ");
    return;
  }
  if (error || results.empty()) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kClass << "Connect2: Failed to resolve address " << self->address_text_;
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::Connect2",
                        "Caught exception from failed connect callback: ");
    return;
  }
  // Only the first address is ever tried.
  const boost::asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << kClass << "Connect2: Successfully resolved host " << self->address_text_ << " to " << endpoint;
  // The check is given the looked-up address and not the name, so a rule about addresses holds for
  // names as well.
  if (!DoIpAuth(*self, endpoint.address(), endpoint.port())) {
    CallConnectCallback(callback, false,
                        "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::Connect2",
                        "Caught exception from failed connect callback: ");
    return;
  }
  // The local address in this line is empty as long as the socket is not open, which is usual
  // before the connect.
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Connect2: Preparing to connect socket " << *self << " from local address "
      << self->GetLocalEndpoint();
  // Opens the socket itself in the endpoint's protocol, so IPv4 and IPv6 results need no separate
  // handling.
  self->io_->socket.async_connect(
      endpoint, [self, callback](const boost::system::error_code& e) { OnConnected(self, e, callback); });
}

// Common end of both connect paths; self, held by the pending operation, has kept the connection
// alive until here.
void SocketConnectionImpl::Handlers::OnConnected(const std::shared_ptr<SocketConnectionImpl>& self,
                                                 const boost::system::error_code& error,
                                                 const ConnectCallback& callback) {
  // Done whatever the outcome, since the attempt is over: a timeout still armed could close a
  // connection already in use.
  self->CancelConnectTimeout();
  // Checked apart from the error, because a connect that completed just before Close arrives here
  // as a success.
  if (self->closed_) {
    CallConnectCallback(
        callback, false,
        "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::OnConnected",
        "Caught exception from closed connect callback: ");
    return;
  }
  if (!error) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kClass << "OnConnected: Successfully connected to host " << self->address_text_ << " from socket "
        << *self << " from local address " << self->GetLocalEndpoint();
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kClass << "OnConnected: Failed to connected to host " << self->address_text_ << " with error code "
        << ErrorCodeText(error) << " - " << error.message();
  }
  // Runs after a failed connect too, so it must cope with a socket that is not connected. It comes
  // before the callback, which may start using the connection at once.
  self->OnSetOptionsAfterrConnect();
  CallConnectCallback(callback, !error,
                      "norv::transport::impl::SocketConnectionImpl<class boost::asio::ip::tcp>::OnConnected",
                      "Caught exception from failed OnConnect callback: ");
}

// Decides whether a connect may go on. With no callback registered each address passes; a callback
// that throws a std::exception counts as a refusal, so a failing check does not let the connect
// through.
bool SocketConnectionImpl::Handlers::DoIpAuth(SocketConnectionImpl& self,
                                              const boost::asio::ip::address& address, unsigned short port) {
  if (!self.ip_auth_cb_) return true;
  const TransportType type = self.GetType();
  if (type != TRANSPORT_UDP && type != TRANSPORT_TCP) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "DoIpAuth: Unsuppoted transport type " << type << " when using IP Authentication";
    return true;
  }
  try {
    // The first argument tells the protocol: true for TCP, false for UDP.
    const bool allowed = self.ip_auth_cb_(type != TRANSPORT_UDP, address.to_string(), port);
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << kClass << "DoIpAuth: IP authentication of " << address.to_string() << ":" << port
        << " on protocol: " << type << " " << (allowed ? "ALLOWED" : "DENIED");
    return allowed;
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "DoIpAuth: Caught exception from callback: " << e.what();
    return false;
  }
}

// The status follows asio's error alone. A write that completed before a close is thus reported as
// IO_OK, although the socket is no longer open.
void SocketConnectionImpl::Handlers::WriteHandler(const std::shared_ptr<SocketConnectionImpl>& self,
                                                  const boost::system::error_code& error, std::size_t written,
                                                  const WriteCallback& callback, const ConstBuffer& buffer) {
  if (error) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kClass << "WriteHandler: Error " << ErrorCodeText(error) << " on write to connection " << *self
        << ". Sent " << written << " bytes.";
  } else if (!self->io_->socket.is_open()) {
    // Written before the close: its user still hears so, or it would wait
    // for good (the writes queued behind it, the engine's next write).
    NORV_LOG(norv::log::WARN, norv::log::NETWORK)
        << kClass << "WriteHandler: The socket is closed. Sent " << written << " bytes.";
  } else {
    NORV_LOG(norv::log::TRACE4, norv::log::NETWORK)
        << kClass << "WriteHandler: Successfully sent " << written << " on connection " << *self;
  }
  try {
    if (callback) callback(buffer, error ? IO_ERROR : IO_OK);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kClass << "WriteHandler: Error. Caught exception "
                                                  << e.what() << " from callback handler on " << *self;
  }
}

void SocketConnectionImpl::Handlers::ReadHandler(const std::shared_ptr<SocketConnectionImpl>& self,
                                                 const boost::system::error_code& rawError, std::size_t read,
                                                 const ReadCallback& callback, const Buffer& buffer) {
  // asio reports an orderly close by the peer as end-of-file; the transport
  // calls that a read without error and without data.
  const boost::system::error_code error =
      rawError == boost::asio::error::eof && read == 0 ? boost::system::error_code() : rawError;
  // Picks only the log line and its level; it has no part in the status the user gets.
  const bool open = self->io_->socket.is_open();
  if (!error && !open) {
    // Received before the close: the bytes are its reader's, who may hold
    // the only claim to them (a channel read taken off its queue).
    NORV_LOG(norv::log::WARN, norv::log::NETWORK)
        << kClass << "ReadHandler: The socket is closed. Received " << read << " bytes.";
  } else if (!error) {
    NORV_LOG(norv::log::TRACE4, norv::log::NETWORK)
        << kClass << "ReadHandler: Successfully received " << read << " on connection " << *self;
  } else if (!open) {
    // An error on a closed socket is what Close causes for a pending read, so it is worth a trace
    // line and no warning.
    NORV_LOG(norv::log::TRACE3, norv::log::GENERAL)
        << kClass << "ReadHandler: Error " << ErrorCodeText(error) << " on read from NON-OPEN connection "
        << *self << ". Received " << read << " bytes.";
  } else {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << kClass << "ReadHandler: Error " << ErrorCodeText(error) << " on read from connection " << *self
        << ". Received " << read << " bytes.";
  }
  // End-of-file with 0 bytes had its error cleared above and gives IO_CLOSED; 20 bytes without
  // error give IO_OK. End-of-file after 5 bytes keeps its error and gives IO_ERROR, and the user
  // still learns the count of 5.
  const IoStatus status = error ? IO_ERROR : (read == 0 ? IO_CLOSED : IO_OK);
  try {
    if (callback) callback(buffer, static_cast<unsigned int>(read), status);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL) << kClass << "ReadHandler: Error. Caught exception "
                                                  << e.what() << " from callback handler on " << *self;
  }
}

}  // namespace norv::transport::impl
