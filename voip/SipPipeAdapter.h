#pragma once
// The SIP stack's outbound proxy on a loopback port, for a session that runs
// SIP over the transport library. Each connection the stack opens to it is
// relayed through a localhost pipe defined for the session's real target:
// the pipe's 16-byte id first, then the stack's bytes as they are (a TLS
// session stays between the stack and the real server). The stack resolves
// no name of the target.
//
// The remote end of a relayed connection closing calls the hang-up
// callback (on a relay thread, never after Stop has returned). Over TCP an
// INVITE of the peer in the dialog of an INVITE this adapter has carried
// reaches the stack after the configured delay (at most kMaxInviteDelayMs).
//
// Start, Stop and the destructor from one owner thread; the rest from any.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/NorvTransport.h"
#include "transport/NorvTransportBridge.h"

namespace norv::impl {

class SipImpl;
struct VoipEngineSettings;

class SipPipeAdapter {
 public:
  struct Target {
    std::string host;
    uint16_t port = 0;
    bool tls = false;
  };
  static constexpr int kMaxInviteDelayMs = 2000;

  // The target of a "sip:" or "sips:" URI that goes over TCP or TLS
  // (transport parameter, or the scheme); nothing for UDP or a URI that
  // cannot be read. Without a port: 5060, or 5061 for TLS.
  static std::optional<Target> TargetOf(const std::string& uri);

  // The started adapter of a new session whose SIP runs over the transport
  // library (config present) to a TCP or TLS target (hint); null otherwise.
  // With SipTlsReconnect a hang-up reaches SipImpl::OnTportHupEvent through
  // the session's callback pipeline, never blocking a relay thread. Throws
  // ExceptionBase<SipSession> when the adapter cannot listen.
  static std::unique_ptr<SipPipeAdapter> ForSession(const std::optional<NorvTransportServerConfig>& config,
                                                    const std::string& hint, const VoipEngineSettings& settings,
                                                    const std::shared_ptr<SipImpl>& parent,
                                                    const std::shared_ptr<transport::NorvTransport::Pipeline>& sequencer);

  // The record's texts are copied: the adapter keeps no pointer into it.
  SipPipeAdapter(const NorvTransportServerConfig& config, Target target, std::function<void()> onHangup,
                 int inviteDelayMs);
  ~SipPipeAdapter();
  SipPipeAdapter(const SipPipeAdapter&) = delete;
  SipPipeAdapter& operator=(const SipPipeAdapter&) = delete;

  // Listens on 127.0.0.1 (a free port); false on failure.
  bool Start();
  uint16_t Port() const { return port_; }
  // The outbound proxy URI for the stack.
  std::string ProxyUri() const;
  // Closes the listener and every relayed connection; joins the threads.
  void Stop();

  // Relayed connections still open.
  int OpenLinks() const;

 private:
  struct Link;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Link>& link);
  // Opens the pipe and writes its id; false closes the stack's connection.
  bool OpenPipe(Link& link);
  // False when the pipe ended before it carried a byte back.
  bool Relay(Link& link);
  // Passes a piece on to the stack or the pipe; false once that end is gone.
  bool Pass(int fd, const std::string& bytes);
  void NoteInvite(const std::string& message);
  bool IsDialogInvite(const std::string& message) const;
  void ReapFinished();

  struct Strings {
    std::string server_host, tls_host, proxy_host, proxy_user, proxy_password;
  };
  const Strings strings_;
  NorvTransportServerConfig config_{};
  const Target target_;
  const std::function<void()> on_hangup_;
  const int invite_delay_ms_;

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Link>> links_;
  // Call-IDs of the INVITEs sent, latest last.
  std::deque<std::string> dialogs_;
};

}  // namespace norv::impl
