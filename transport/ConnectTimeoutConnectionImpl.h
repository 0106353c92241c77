#pragma once
// A deadline for connecting: ConnectWithTimeout arms a timer and connects;
// when the timer passes first, the connection is closed, which makes the
// pending connect report false. Subclasses end the guard from their connect
// completion (CancelConnectTimeout). Used on the pipeline thread that runs
// the io_context given at construction; the timer's handler reaches the
// object only through a weak reference.

#include <memory>
#include <string>

#include "transport/ConnectTimeoutConnection.h"

namespace boost::asio {
class io_context;
}

namespace norv::transport::impl {

class ConnectTimeoutConnectionImpl : public virtual NorvTransport::ConnectTimeoutConnection {
 public:
  explicit ConnectTimeoutConnectionImpl(std::shared_ptr<boost::asio::io_context> io);
  ~ConnectTimeoutConnectionImpl() override;

  void ConnectWithTimeout(const std::string& host, unsigned short port, const ConnectCallback& callback,
                          unsigned int timeout) override;
  void AbortConnect() override;

 protected:
  // Ends the guard of a pending connect; the timer runs on and is dropped
  // when it expires.
  void _DoCancelConnectTimeout();
  // What the timer's handler holds.
  virtual std::weak_ptr<ConnectTimeoutConnectionImpl> WeakSelf() = 0;

  std::shared_ptr<boost::asio::io_context> io_service_;

 private:
  struct Timer;
  void _OnConnectionTimer(const Timer* timer, bool cancelled, const std::string& code);

  std::shared_ptr<Timer> connect_timer_;
  ConnectCallback timeout_on_connected_cb_;
};

}  // namespace norv::transport::impl
