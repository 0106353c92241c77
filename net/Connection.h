#pragma once
// Common base of every concrete connection: reports the open, the received
// bytes and the close to the acceptor, the result handler and the handler.
// The concrete connection calls the Handle* operations on its event-loop
// thread only; the public operations may come from any thread and forward to
// the Do* operations.

#include <ace/INET_Addr.h>

#include <memory>
#include <string>

#include "net/IConnection.h"

class IConnectionAcceptor;
class IConnectionHandler;
class IConnectResultHandler;

class Connection : public IConnection {
 public:
  enum Direction : int { INBOUND = 0, OUTBOUND = 1 };

  ~Connection() override;

  bool Send(const char* data, unsigned length) override;
  void AsyncSend(const SendPayload& payload, const SendCompletion& completion) override;
  void SuspendReceive() override;
  void ResumeReceive() override;
  void Close() override;
  int GetAvailableBytes() override;
  const ACE_INET_Addr& GetRemoteAddress() const override { return remote_; }
  const ACE_INET_Addr& GetLocalAddress() const override { return local_; }

  Direction direction() const { return direction_; }

 protected:
  // strategy: the short name printed in the creation line ("Reactor TCP").
  Connection(const char* strategy, IConnectionAcceptor* acceptor);
  Connection(const char* strategy, const std::shared_ptr<IConnectResultHandler>& resultHandler);

  virtual void DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) = 0;
  virtual bool DoSend(const char* data, unsigned length) = 0;
  virtual void DoSuspendReceive() = 0;
  virtual void DoResumeReceive() = 0;
  virtual void DoClose() = 0;
  virtual int DoGetAvailableBytes() = 0;

  // Reports the open; false when nobody took the connection (refused or a
  // callback failed): the concrete connection must then close.
  bool HandleOpened(const std::shared_ptr<IConnection>& self);
  // Delivers bytes; false when nobody took them: the connection must close.
  bool HandleReceived(const char* data, unsigned length);
  // Reports the close; true when the connection never opened.
  bool HandleClosed();

  void SetAddresses(const ACE_INET_Addr& local, const ACE_INET_Addr& remote);
  unsigned long Id() const;

 private:
  Direction direction_;
  IConnectionAcceptor* acceptor_ = nullptr;
  std::unique_ptr<std::shared_ptr<IConnectResultHandler>> resultHandler_;
  std::weak_ptr<IConnectionHandler> handler_;
  ACE_INET_Addr local_;
  ACE_INET_Addr remote_;
};

namespace transport::detail {
// "a.b.c.d:port"
std::string AddressText(const ACE_INET_Addr& address);
}  // namespace transport::detail
