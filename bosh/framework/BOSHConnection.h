#pragma once
// A framework connection over one tunnelled session ("BOSH TCP"). Reads run
// in 5120-byte steps on the session; completions arrive on the tunnel's pool
// threads. A close ends the outstanding read with the library's cancellation,
// which is reported to nobody. Bytes no handler takes close the connection.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "bosh/common/session.h"
#include "net/Connection.h"

namespace transport {

class BOSHConnection : public Connection, public std::enable_shared_from_this<BOSHConnection> {
 public:
  static constexpr std::size_t kReadSize = 5120;

  BOSHConnection(IConnectionAcceptor* acceptor, const bosh::session& session);
  BOSHConnection(const std::shared_ptr<IConnectResultHandler>& resultHandler, const bosh::session& session);

  // Right after construction, with the connection owned by a shared pointer:
  // reports the open and starts reading.
  void Start();

 protected:
  void DoAsyncSend(const SendPayload& payload, const SendCompletion& completion) override;
  // There is no blocking write on a tunnel: nothing is written, false.
  bool DoSend(const char* data, unsigned length) override;
  void DoSuspendReceive() override;
  void DoResumeReceive() override;
  void DoClose() override;
  int DoGetAvailableBytes() override { return 0; }

 private:
  void StartRead();
  void HandleRead(std::size_t bytes, const boost::system::error_code& error);
  void HandleWrite(const SendPayload& payload, const SendCompletion& completion,
                   const boost::system::error_code& error);
  void CloseSession();

  bosh::session session_;
  std::vector<char> readBuffer_;
  std::mutex readLock_;
  int suspended_ = 0;         // 0 or 1, under readLock_
  bool readStopped_ = false;  // reading paused by the suspension, under readLock_
};

}  // namespace transport
