#pragma once
// Runs one TLS handshake on a non-blocking socket, driven by the reactor and
// bounded in time, then hands the socket and the session on. Client
// handshakes verify the peer's chain and host name and send the name.
// Threads: Start and every callback run on the I/O thread.

#include <ace/Event_Handler.h>

#include <functional>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace transport::detail {

class TLS_HandshakeHandler : public ACE_Event_Handler,
                             public std::enable_shared_from_this<TLS_HandshakeHandler> {
 public:
  // ssl is null when the handshake failed or timed out; the socket is then
  // already closed. Otherwise the receiver owns fd and ssl.
  using Completion = std::function<void(int fd, ssl_st* ssl)>;

  // verifyHost: empty for the server side; a name or an IP literal otherwise.
  static void Start(int fd, ssl_ctx_st* context, bool client, const std::string& verifyHost,
                    Completion completion);

  ~TLS_HandshakeHandler() override;
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override;
  int handle_output(ACE_HANDLE) override;
  int handle_timeout(const ACE_Time_Value&, const void*) override;

  TLS_HandshakeHandler(int fd, Completion completion);

 private:
  bool Init(ssl_ctx_st* context, bool client, const std::string& verifyHost);
  void Step();
  void Finish(bool ok);
  bool Want(ACE_Reactor_Mask mask);

  int fd_;
  Completion completion_;
  ssl_st* ssl_ = nullptr;
  bool client_ = false;
  std::string verifyHost_;  // the name the certificate must carry, for the log
  ACE_Reactor_Mask registered_ = 0;
  long timer_ = -1;
  bool done_ = false;
  std::shared_ptr<TLS_HandshakeHandler> self_;
};

}  // namespace transport::detail
