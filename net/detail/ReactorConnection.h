#pragma once
// A connection on the reactor strategy, over a plain or a TLS stream.
//
// Threads: open, reads, write readiness and every change of the reactor
// registration happen on the I/O thread (user requests are posted there);
// AsyncSend and Send write on the caller's thread under the stream's lock.
// The connection keeps itself alive from its open until its close has been
// handled, so the reactor never holds a pointer to a destroyed object.

#include <ace/Event_Handler.h>

#include <atomic>
#include <memory>
#include <vector>

#include "net/AsyncSenderReactor.h"
#include "net/Connection.h"
#include "net/detail/SockStreams.h"

namespace transport::detail {

template <typename Stream>
class ReactorConnection : public ACE_Event_Handler,
                          public Connection,
                          public std::enable_shared_from_this<ReactorConnection<Stream>> {
 public:
  ReactorConnection(IConnectionAcceptor* acceptor);
  ReactorConnection(const std::shared_ptr<IConnectResultHandler>& resultHandler);
  ~ReactorConnection() override;

  Stream& stream() { return stream_; }

  // I/O thread, once the stream is attached: registers for input and
  // reports the open.
  void Open();
  // I/O thread: the stream could not be established; reports ConnectFailed
  // (outbound) or a warning (inbound).
  void FailBeforeOpen();

  ACE_HANDLE get_handle() const override { return handle_; }
  int handle_input(ACE_HANDLE) override;
  int handle_output(ACE_HANDLE) override;
  int handle_close(ACE_HANDLE, ACE_Reactor_Mask mask) override;

 protected:
  void DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) override;
  bool DoSend(const char* data, unsigned length) override;
  void DoSuspendReceive() override;
  void DoResumeReceive() override;
  void DoClose() override;
  int DoGetAvailableBytes() override;

 private:
  void AfterSend(AsyncSenderReactor::Result result);
  void WantWrite();
  // I/O thread. report: tell the handler (a close not asked for locally).
  void CloseOnLoop(bool report);
  // I/O thread: a write failed, as on a connection the peer has reset.
  void CloseAfterWriteError();
  void SetMask(ACE_Reactor_Mask mask, bool on);

  Stream stream_;
  AsyncSenderReactor sender_;
  ACE_HANDLE handle_ = ACE_INVALID_HANDLE;
  std::vector<char> buffer_;
  // I/O thread only:
  std::shared_ptr<ReactorConnection> self_;
  bool opened_ = false;
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  // Set by user threads:
  std::atomic<bool> closeRequested_{false};
};

using TCPConnection = ReactorConnection<TCP_SockStream>;
using TLSConnection = ReactorConnection<TLS_SockStream>;

extern template class ReactorConnection<TCP_SockStream>;
extern template class ReactorConnection<TLS_SockStream>;

// How long a connect or a TLS handshake may take (30 s each). Tests shorten
// them; the ini file does not set them.
struct ReactorLimits {
  static std::atomic<int> connectTimeoutMs;
  static std::atomic<int> handshakeTimeoutMs;
};

}  // namespace transport::detail
