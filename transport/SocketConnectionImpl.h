#pragma once
// One TCP socket to a transport server: host lookup, connect (first looked-up
// address only), the IP authentication hook, close, clear-to-send flag and
// endpoint texts. Subclasses add reads and writes (TcpConnectionImpl) or a
// TLS session (SSLConnectionImpl).
//
// Threads: every operation and every completion runs on the pipeline thread
// that runs the io_context given at construction. Must be owned by a
// std::shared_ptr before Connect: pending handlers hold shared references,
// so the object outlives them. Callbacks are never called inside Close.

#include <atomic>
#include <memory>
#include <string>

#include "transport/ConnectTimeoutConnectionImpl.h"
#include "transport/IpAuth.h"

namespace norv::transport::impl {

class SocketConnectionImpl : public ConnectTimeoutConnectionImpl,
                             public virtual IpAuth,
                             public std::enable_shared_from_this<SocketConnectionImpl> {
 public:
  SocketConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name);
  // Closes the socket; never throws.
  ~SocketConnectionImpl() override;

  // Throws boost::system::system_error ("close") when the system refuses the close.
  void Close() override;
  // Throws boost::system::system_error ("local_endpoint") when an open socket has none.
  std::string GetLocalEndpoint() override;
  std::string GetRemoteEndpoint() override;
  std::string GetName() override { return name_; }
  // name_ + " socket=" + the socket's descriptor (-1 when closed).
  std::string ToString() override;
  QosClass GetQos() override { return QOS_NORMAL; }
  bool IsOpen() override;
  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  bool IsClearToSend() override { return clear_to_send_; }
  void SetClearToSend(bool clear) override;
  void CancelConnectTimeout() override { _DoCancelConnectTimeout(); }
  void RegisterIpAuthCallback(const IpAuth::Callback& callback) override;

  // Runs after every direct socket connect, failed or not.
  virtual void OnSetOptionsAfterrConnect() {}

  // Asio objects and completion handlers, defined in
  // transport/detail/SocketIo.h for the connection classes' sources.
  struct Io;
  struct Handlers;

 protected:
  std::weak_ptr<ConnectTimeoutConnectionImpl> WeakSelf() override;
  bool IsClosed() const { return closed_.load(); }
  // Calls callback(ok); an exception from it is logged as function (the
  // qualified name), ": ", text and its message.
  static void CallConnectCallback(const ConnectCallback& callback, bool ok, const char* function,
                                  const char* text);

  std::unique_ptr<Io> io_;

 private:
  std::string address_text_;
  std::string name_;
  unsigned short port_ = 0;
  std::atomic<bool> clear_to_send_{true};
  IpAuth::Callback ip_auth_cb_;
  std::atomic<bool> closed_{false};
};

}  // namespace norv::transport::impl
