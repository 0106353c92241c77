/*
 * Carries RTP and RTCP over a pair of UDP sockets, read by one thread and also used for sending
 * when the destination is of their address family. Binding, starting and stopping take control_
 * first and mutex_ second, while sends take mutex_ alone. The receive thread takes neither lock
 * itself and works on copies of the descriptors and the callback, so it is joined before any of
 * them is closed or replaced.
 */
#include "voice_engine/UdpTransportImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "voice_engine/UdpTransportData.h"

namespace webrtc::udp_transport {

namespace {

// What one datagram can carry; every read takes the whole of it.
constexpr size_t kMaxDatagram = 65536;
// A typical voice datagram, to turn a buffer count into queue bytes.
constexpr uint32_t kTypicalDatagram = 1500;

// Parses a numeric address (no name lookup) with the port.
bool ParseAddress(const char* ip, uint16_t port, sockaddr_storage& out, socklen_t& length) {
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // inet_pton returns 1 only for a full address of the family asked, so "::1" falls through to
  // IPv6 and a host name fails both.
  if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    // The family's own size, as bind and sendto expect; being non-zero, it also marks a
    // destination as set for Send.
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// A socket bound to address; -1 when the port is taken or the address is not
// local. No SO_REUSEADDR: on Linux it would let two UDP sockets share a port.
int BoundSocket(const sockaddr_storage& address, socklen_t length) {
  const int fd = ::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// The bound port of a socket (what the system chose for port 0).
uint16_t BoundPort(int fd, uint16_t asked) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Falls back to the port asked for when the socket can't be queried.
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 ? PortOf(bound) : asked;
}

// Resetting to -1 makes a second close harmless and lets the descriptor double as the "is open"
// flag.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// RTCP defaults to the port after RTP's; when RTP lets the system choose,
// so does RTCP (port 1 would be privileged, and not RTP's neighbour anyway).
uint16_t RtcpPortFor(uint16_t rtpPort, uint16_t rtcpPort) {
  // 5004 and 0 give 5005, 5004 and 6000 give 6000, 0 and 0 give 0.
  if (rtcpPort != 0 || rtpPort == 0) return rtcpPort;
  return static_cast<uint16_t>(rtpPort + 1);
}

}  // namespace

UdpTransportImpl::UdpTransportImpl(int32_t id) : id_(id) {}

UdpTransportImpl::~UdpTransportImpl() {
  std::lock_guard<std::mutex> control(control_);
  // Takes and releases mutex_ itself, so the lock below must come after it: the mutex is not
  // recursive.
  CloseReceiveSockets();
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFd(sendRtpFd_);
  CloseFd(sendRtcpFd_);
}

int32_t UdpTransportImpl::InitializeReceiveSockets(UdpTransportData* callback, uint16_t rtpPort, const char* ip,
                                                   const char* multicastIp, uint16_t rtcpPort) {
  if (multicastIp != nullptr && multicastIp[0] != '\0') return -1;
  const std::string local = ip == nullptr || ip[0] == '\0' ? "0.0.0.0" : ip;
  const uint16_t rtcp = RtcpPortFor(rtpPort, rtcpPort);
  sockaddr_storage rtpAddress, rtcpAddress;
  socklen_t length = 0;
  // Parsed before anything is closed, so a bad address leaves the current sockets and receiver
  // running.
  if (!ParseAddress(local.c_str(), rtpPort, rtpAddress, length) ||
      !ParseAddress(local.c_str(), rtcp, rtcpAddress, length)) {
    return -1;
  }
  std::lock_guard<std::mutex> control(control_);
  // The old pair goes first so that the same ports can be bound again; if binding then fails, no
  // receive sockets remain.
  CloseReceiveSockets();
  int rtpFd = BoundSocket(rtpAddress, length);
  // RTCP is tried only after RTP succeeded, so the one check below covers both failures.
  int rtcpFd = rtpFd < 0 ? -1 : BoundSocket(rtcpAddress, length);
  if (rtcpFd < 0) {
    CloseFd(rtpFd);
    return -1;
  }
  // Port 0 asks the system for one; report what it chose.
  const uint16_t rtpBound = BoundPort(rtpFd, rtpPort), rtcpBound = BoundPort(rtcpFd, rtcp);
  std::lock_guard<std::mutex> lock(mutex_);
  rtpFd_ = rtpFd;
  rtcpFd_ = rtcpFd;
  family_ = rtpAddress.ss_family;
  callback_ = callback;
  localIp_ = local;
  rtpPort_ = rtpBound;
  rtcpPort_ = rtcpBound;
  return 0;
}

int32_t UdpTransportImpl::StartReceiving(uint32_t numberOfSocketBuffers) {
  std::lock_guard<std::mutex> control(control_);
  int rtpFd, rtcpFd;
  UdpTransportData* callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start answers 0 without touching receiver_, since assigning to a running
    // std::thread would end the process.
    if (rtpFd_ < 0 || receiving_) return rtpFd_ < 0 ? -1 : 0;
    rtpFd = rtpFd_;
    rtcpFd = rtcpFd_;
    callback = callback_;
  }
  // 50 buffers ask for 75000 bytes. The product is 64-bit because 3000000 buffers would pass 32
  // bits; the cap of 2^30 keeps it within the int that setsockopt takes, and 0 leaves the system's
  // size.
  const uint64_t wanted = uint64_t(numberOfSocketBuffers) * kTypicalDatagram;
  const int queue = static_cast<int>(wanted > (1u << 30) ? (1u << 30) : wanted);
  if (queue > 0) {
    // Best effort: the system caps it at its own limit.
    ::setsockopt(rtpFd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    ::setsockopt(rtcpFd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return -1;
  const int wake = wake_;
  try {
    receiver_ = std::thread([rtpFd, rtcpFd, wake, callback] { ReceiveLoop(rtpFd, rtcpFd, wake, callback); });
  } catch (const std::system_error&) {
    // No memory or thread left for the receiver: a failed start, as for the
    // descriptor above.
    CloseFd(wake_);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  receiving_ = true;
  return 0;
}

int32_t UdpTransportImpl::StopReceiving() {
  std::lock_guard<std::mutex> control(control_);
  if (!receiver_.joinable()) return 0;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined without mutex_, because a callback still running may be sending and waiting for that
  // lock. wake_ is closed only afterwards, as the loop polls it until it ends.
  receiver_.join();
  CloseFd(wake_);
  // The sockets stay open: sends keep their source port and StartReceiving can run again.
  std::lock_guard<std::mutex> lock(mutex_);
  receiving_ = false;
  return 0;
}

bool UdpTransportImpl::Receiving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiving_;
}

// The caller holds control_ but not mutex_, which is taken here after the join.
void UdpTransportImpl::CloseReceiveSockets() {
  if (receiver_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    receiver_.join();
    CloseFd(wake_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  receiving_ = false;
  CloseFd(rtpFd_);
  CloseFd(rtcpFd_);
  family_ = AF_UNSPEC;
  callback_ = nullptr;
}

void UdpTransportImpl::ReceiveLoop(int rtpFd, int rtcpFd, int wake, UdpTransportData* callback) {
  std::vector<int8_t> buffer(kMaxDatagram);
  for (;;) {
    pollfd fds[3] = {{rtpFd, POLLIN, 0}, {rtcpFd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so packets still queued at a stop are not delivered. The eventfd
    // is never read; each start makes a new one.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      // Poll can report a datagram that the kernel then drops, for example on a bad checksum; a
      // blocking read would hang here and miss the wake-up.
      const ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      // An empty datagram gives 0, not an error, and is passed on with length 0.
      if (n < 0) continue;
      char fromIp[INET6_ADDRSTRLEN] = "";
      if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, fromIp, sizeof fromIp);
      else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, fromIp, sizeof fromIp);
      const uint16_t fromPort = PortOf(from);
      // Tested only after the read, so that without a callback the queue still drains and poll
      // does not spin.
      if (callback == nullptr) continue;
      if (i == 0)
        callback->IncomingRTPPacket(buffer.data(), static_cast<int32_t>(n), fromIp, fromPort);
      else
        callback->IncomingRTCPPacket(buffer.data(), static_cast<int32_t>(n), fromIp, fromPort);
    }
  }
}

int32_t UdpTransportImpl::InitializeSendSockets(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) {
  if (ip == nullptr) return -1;
  Destination rtp, rtcp;
  if (!ParseAddress(ip, rtpPort, rtp.address, rtp.length) ||
      !ParseAddress(ip, RtcpPortFor(rtpPort, rtcpPort), rtcp.address, rtcp.length)) {
    return -1;
  }
  // Both addresses are parsed by now, so a failed call keeps the old destinations, and a sender
  // sees either the old pair or the new one.
  std::lock_guard<std::mutex> lock(mutex_);
  rtpTo_ = rtp;
  rtcpTo_ = rtcp;
  // Sockets of the other family are useless now.
  int sendFamily = AF_UNSPEC;
  if (sendRtpFd_ >= 0) {
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (::getsockname(sendRtpFd_, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0) sendFamily = own.ss_family;
  }
  // Without an RTP send socket the family stays AF_UNSPEC and both are closed; Send opens new ones
  // when needed.
  if (sendFamily != rtp.address.ss_family) {
    CloseFd(sendRtpFd_);
    CloseFd(sendRtcpFd_);
  }
  return 0;
}

int32_t UdpTransportImpl::ReceiveSocketInformation(char ip[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                                   char multicastIp[64]) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (multicastIp != nullptr) multicastIp[0] = '\0';
  if (rtpFd_ < 0) return -1;
  if (ip != nullptr) {
    // strncpy adds no NUL when the text fills the count, hence the explicit one at 63.
    std::strncpy(ip, localIp_.c_str(), 63);
    ip[63] = '\0';
  }
  rtpPort = rtpPort_;
  rtcpPort = rtcpPort_;
  return 0;
}

int UdpTransportImpl::SendPacket(int, const void* data, size_t length) { return Send(false, data, length); }

int UdpTransportImpl::SendRTCPPacket(int, const void* data, size_t length) { return Send(true, data, length); }

int UdpTransportImpl::Send(bool rtcp, const void* data, size_t length) {
  // Held through sendto, so the descriptor can't be closed, and its number reused, in mid-send.
  std::lock_guard<std::mutex> lock(mutex_);
  const Destination& to = rtcp ? rtcpTo_ : rtpTo_;
  // Length 0 means InitializeSendSockets has not succeeded yet.
  if (to.length == 0) return -1;
  int fd = rtcp ? rtcpFd_ : rtpFd_;
  if (fd < 0 || family_ != to.address.ss_family) {
    int& own = rtcp ? sendRtcpFd_ : sendRtpFd_;
    if (own < 0) own = ::socket(to.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    fd = own;
  }
  if (fd < 0) return -1;
  const ssize_t sent =
      ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to.address), to.length);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace webrtc::udp_transport
