#include "voip/SipPipeAdapter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "log/Exception.h"
#include "log/Log.h"
#include "net/detail/AcceptBackoff.h"
#include "platform/TcpSocketOwner.h"
#include "platform/UniqueFd.h"
#include "transport/Pipeline.h"
#include "voip/SipImpl.h"
#include "voip/SipMessageSplitter.h"
#include "voip/SipSession.h"
#include "voip/SipUri.h"
#include "voip/VoipEngineSettings.h"

namespace norv::impl {

namespace {

// Enough to tell apart the dialogs of one session.
constexpr std::size_t kKeptDialogs = 16;

// Closes a connection with a reset, so that the stack sees a failed
// connection (its pending requests fail at once) rather than an orderly
// end. The descriptor number stays taken by an unconnected socket until its
// owner closes it.
void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare < 0 || ::dup3(spare, fd, O_CLOEXEC) < 0) ::shutdown(fd, SHUT_RDWR);
  if (spare >= 0) ::close(spare);
}

// The port is open to every process on the machine, and whatever connects
// is relayed through this user's transport to the call's server: only the
// user's own processes (the stack) may. Logs a refusal.
bool IsOwnUsersSocket(int fd) {
  uid_t owner = 0;
  const bool found = plat::net::TcpPeerOwner(fd, &owner);
  if (found && owner == ::geteuid()) return true;
  NORV_LOG(norv::log::WARN, norv::log::GENERAL)
      << "norv::impl::SipPipeAdapter::AcceptLoop: Refusing a connection: "
      << (found ? "it belongs to uid " + std::to_string(owner) + ", not to this user"
                : std::string("its owner can not be found"));
  return false;
}

}  // namespace

// One connection of the stack and the pipe it is relayed through. Both
// sockets exist from the start and are closed only with the link, so that
// Stop may shut them down at any moment.
struct SipPipeAdapter::Link {
  Link(int accepted, int toProxy) : local(accepted), remote(toProxy) {}
  plat::UniqueFd local;
  plat::UniqueFd remote;
  std::thread thread;
  std::atomic<bool> done{false};
};

std::optional<SipPipeAdapter::Target> SipPipeAdapter::TargetOf(const std::string& uri) {
  const std::optional<SipUri> parsed = SipUri::Parse(uri);
  if (!parsed) return std::nullopt;
  Target target;
  target.tls = parsed->IsTls();
  if (!target.tls && parsed->Transport() != "tcp") return std::nullopt;
  const std::string hostPort = parsed->HostPort();
  std::size_t portAt = std::string::npos;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = hostPort.substr(1, close - 1);
    if (target.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return std::nullopt;
      portAt = close + 2;
    }
  } else {
    const std::size_t colon = hostPort.find(':');
    target.host = hostPort.substr(0, colon);
    if (target.host.find_first_of("[]@<> \t\r\n") != std::string::npos) return std::nullopt;
    if (colon != std::string::npos) portAt = colon + 1;
  }
  if (target.host.empty()) return std::nullopt;
  if (portAt != std::string::npos) {
    const std::string port = hostPort.substr(portAt);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
    if (number == 0 || number > 65535) return std::nullopt;
    target.port = static_cast<uint16_t>(number);
  } else {
    target.port = target.tls ? 5061 : 5060;
  }
  return target;
}

std::unique_ptr<SipPipeAdapter> SipPipeAdapter::ForSession(
    const std::optional<NorvTransportServerConfig>& config, const std::string& hint,
    const VoipEngineSettings& settings, const std::shared_ptr<SipImpl>& parent,
    const std::shared_ptr<transport::NorvTransport::Pipeline>& sequencer) {
  std::optional<Target> target = config ? TargetOf(hint) : std::nullopt;
  if (!target) {
    // Incoming requests are seen only on the adapter's connections.
    if (settings.remote_reinvite_delay_ms_ > 0) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipPipeAdapter::ForSession: RemoteReinviteDelay is not available for this call: it needs "
             "SIP over TCP or TLS through the transport library";
    }
    return nullptr;
  }
  std::function<void()> onHangup;
  if (settings.sip_tls_reconnect_ && sequencer) {
    std::weak_ptr<SipImpl> weak = parent;
    std::weak_ptr<transport::NorvTransport::Pipeline> weakSequencer = sequencer;
    onHangup = [weak, weakSequencer] {
      if (const auto pipeline = weakSequencer.lock()) {
        pipeline->PostCallback([weak] {
          if (const auto sip = weak.lock()) SipImpl::OnTportHupEvent(sip.get());
        });
      }
    };
  }
  auto adapter = std::make_unique<SipPipeAdapter>(*config, std::move(*target), std::move(onHangup),
                                                  settings.remote_reinvite_delay_ms_);
  if (!adapter->Start()) NORV_THROW(SipSession, "Cannot start the SIP pipe adapter");
  return adapter;
}

SipPipeAdapter::SipPipeAdapter(const NorvTransportServerConfig& config, Target target,
                               std::function<void()> onHangup, int inviteDelayMs)
    : strings_{config.server_host ? config.server_host : "", config.tls_host ? config.tls_host : "",
               config.proxy_host ? config.proxy_host : "", config.proxy_user ? config.proxy_user : "",
               config.proxy_password ? config.proxy_password : ""},
      target_(std::move(target)),
      on_hangup_(std::move(onHangup)),
      invite_delay_ms_(std::clamp(inviteDelayMs, 0, kMaxInviteDelayMs)) {
  config_ = config;
  config_.server_host = strings_.server_host.c_str();
  config_.tls_host = strings_.tls_host.c_str();
  config_.proxy_host = strings_.proxy_host.c_str();
  config_.proxy_user = strings_.proxy_user.c_str();
  config_.proxy_password = strings_.proxy_password.c_str();
  if (inviteDelayMs > kMaxInviteDelayMs) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::SipPipeAdapter: The INVITE delay of " << inviteDelayMs
        << " ms is cut to " << kMaxInviteDelayMs << " ms";
  }
  if (invite_delay_ms_ > 0 && target_.tls) {
    NORV_LOG(norv::log::WARN, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::SipPipeAdapter: The INVITE delay is not available over TLS";
  }
}

SipPipeAdapter::~SipPipeAdapter() { Stop(); }

bool SipPipeAdapter::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::Start: Cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(address.sin_port);
  try {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::Start: Cannot start the accepting thread: " << e.what();
    for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    return false;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipPipeAdapter::Start: SIP to " << target_.host << ":" << target_.port << " goes through "
      << ProxyUri();
  return true;
}

std::string SipPipeAdapter::ProxyUri() const {
  const std::string port = std::to_string(port_);
  if (!target_.tls) return "sip:127.0.0.1:" + port + ";transport=tcp";
  // The stack checks the server's certificate against the URI's host, so
  // that stays the target's name; maddr sends the connection to us.
  const bool v6 = target_.host.find(':') != std::string::npos;
  return "sips:" + (v6 ? "[" + target_.host + "]" : target_.host) + ":" + port + ";maddr=127.0.0.1;transport=tls";
}

void SipPipeAdapter::Stop() {
  if (acceptor_.joinable()) {
    stopping_ = true;
    const char wake = 'x';
    (void)!::write(wake_[1], &wake, 1);
    acceptor_.join();
  }
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    links.swap(links_);
  }
  for (const auto& link : links) {
    ::shutdown(link->local.get(), SHUT_RDWR);
    ::shutdown(link->remote.get(), SHUT_RDWR);
  }
  for (const auto& link : links) link->thread.join();
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

int SipPipeAdapter::OpenLinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(links_.begin(), links_.end(), [](const auto& link) { return !link->done; }));
}

void SipPipeAdapter::AcceptLoop() {
  ::transport::detail::AcceptBackoff backoff;
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      if (::transport::detail::IsAcceptRetryable(error)) continue;
      // The connection stays pending (no descriptor or memory left), so the
      // listener would be ready again at once: wait before the next attempt.
      const auto pause = backoff.Next();
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << "norv::impl::SipPipeAdapter::AcceptLoop: Cannot accept: " << std::strerror(error)
          << "; accepting again in " << pause.count() << " ms";
      pollfd wake{wake_[0], POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(pause.count())) > 0) return;
      continue;
    }
    backoff.Reset();
    if (!IsOwnUsersSocket(accepted)) {
      ::close(accepted);
      continue;
    }
    auto link = std::make_shared<Link>(accepted, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ReapFinished();
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      link->thread = std::thread([this, link] { Serve(link); });
    } catch (const std::system_error& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::impl::SipPipeAdapter::AcceptLoop: Cannot start a relay: " << e.what();
      Reset(link->local.get());
      continue;
    }
    links_.push_back(link);
  }
}

void SipPipeAdapter::ReapFinished() {
  std::vector<std::shared_ptr<Link>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto end = std::partition(links_.begin(), links_.end(), [](const auto& link) { return !link->done; });
    finished.assign(end, links_.end());
    links_.erase(end, links_.end());
  }
  for (const auto& link : finished) link->thread.join();
}

void SipPipeAdapter::Serve(const std::shared_ptr<Link>& link) {
  // A pipe that never carried a byte back counts as a failed connection.
  const bool opened = link->remote.get() >= 0 && OpenPipe(*link);
  if (!opened || !Relay(*link)) Reset(link->local.get());
  ::shutdown(link->local.get(), SHUT_RDWR);
  ::shutdown(link->remote.get(), SHUT_RDWR);
  link->done = true;
}

bool SipPipeAdapter::OpenPipe(Link& link) {
  NorvTransportPipeDefinition definition{};
  definition.server_config = config_;
  definition.host = target_.host.c_str();
  definition.port = target_.port;
  definition.protocol = 1;
  definition.qos = 0;
  unsigned char id[NORV_TRANSPORT_PIPE_ID_SIZE];
  if (NorvTransportDefineLocalhostPipe(id, &definition) != 1) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::OpenPipe: Cannot define a localhost pipe to " << target_.host << ":"
        << target_.port;
    return false;
  }
  char address[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  if (NorvTransportGetLocalhostProxyAddress(address) != 1 || ::inet_pton(AF_INET, address, &proxy.sin_addr) != 1) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::OpenPipe: No localhost proxy to connect to";
    return false;
  }
  proxy.sin_port = htons(static_cast<uint16_t>(std::atoi(address + NORV_TRANSPORT_PROXY_PORT_OFFSET)));
  if (::connect(link.remote.get(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::OpenPipe: Cannot connect to the localhost proxy: " << std::strerror(errno);
    return false;
  }
  const int on = 1;
  ::setsockopt(link.remote.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(link.local.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The proxy reads the id as the connection's first bytes: all of them go
  // before anything of the stack's, or the connection is given up.
  if (!Pass(link.remote.get(), std::string(reinterpret_cast<const char*>(id), sizeof id))) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::OpenPipe: Cannot write the localhost pipe id";
    return false;
  }
  return !stopping_;
}

bool SipPipeAdapter::Pass(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SipPipeAdapter::Relay(Link& link) {
  // TLS bytes are passed on as they come; plain SIP by whole messages, so
  // that an INVITE can be held back.
  const bool read = !target_.tls;
  SipMessageSplitter outgoing, incoming;
  bool remoteEnded = false;
  bool heard = false;
  char data[16384];
  for (;;) {
    pollfd fds[3] = {{link.local.get(), POLLIN, 0}, {link.remote.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0 || stopping_) break;
    bool ended = false;
    for (int side = 0; side < 2 && !ended; ++side) {
      if (fds[side].revents == 0) continue;
      const ssize_t n = ::recv(fds[side].fd, data, sizeof data, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ended = true;
        remoteEnded = side == 1;
        break;
      }
      const int to = side == 0 ? link.remote.get() : link.local.get();
      heard = heard || side == 1;
      if (!read) {
        ended = !Pass(to, std::string(data, static_cast<std::size_t>(n)));
        continue;
      }
      SipMessageSplitter& splitter = side == 0 ? outgoing : incoming;
      splitter.Append(data, static_cast<std::size_t>(n));
      while (std::optional<std::string> piece = splitter.Next()) {
        if (side == 0) {
          NoteInvite(*piece);
        } else if (invite_delay_ms_ > 0 && IsDialogInvite(*piece)) {
          NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
              << "norv::impl::SipPipeAdapter::Relay: Holding an INVITE of the call back for " << invite_delay_ms_
              << " ms";
          // Stop ends the wait.
          pollfd wake{wake_[0], POLLIN, 0};
          if (::poll(&wake, 1, invite_delay_ms_) != 0) return true;
        }
        if (!Pass(to, *piece)) {
          ended = true;
          break;
        }
      }
    }
    if (ended) break;
  }
  if (!remoteEnded || stopping_) return true;
  if (!heard) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::impl::SipPipeAdapter::Relay: The localhost pipe to " << target_.host << ":" << target_.port
        << " closed before it carried anything";
    return false;
  }
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << "norv::impl::SipPipeAdapter::Relay: The SIP connection to " << target_.host << ":" << target_.port
      << " was closed by the remote end";
  if (on_hangup_) on_hangup_();
  return true;
}

void SipPipeAdapter::NoteInvite(const std::string& message) {
  if (SipMessageSplitter::Method(message) != "INVITE") return;
  const std::string callId = SipMessageSplitter::CallId(message);
  if (callId.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(dialogs_.begin(), dialogs_.end(), callId) != dialogs_.end()) return;
  dialogs_.push_back(callId);
  if (dialogs_.size() > kKeptDialogs) dialogs_.pop_front();
}

bool SipPipeAdapter::IsDialogInvite(const std::string& message) const {
  if (SipMessageSplitter::Method(message) != "INVITE") return false;
  const std::string callId = SipMessageSplitter::CallId(message);
  std::lock_guard<std::mutex> lock(mutex_);
  return !callId.empty() && std::find(dialogs_.begin(), dialogs_.end(), callId) != dialogs_.end();
}

}  // namespace norv::impl
