/*
 * Plays the server end of a multiplexing protocol over TCP, in which the segments of many channels
 * share one connection and channel 0 carries XML commands. One thread accepts, and each connection
 * has a reader that records a segment, then answers the command, echoes the data or passes it to a
 * UDP or TCP target; relay threads bring the target's bytes back as segments. mutex_ guards the
 * records, settings and relay tables, and changed_ wakes the Wait methods on new connections,
 * segments and closes. Nothing is sent to a peer while mutex_ is held, so a slow one does not
 * block the test's queries.
 */
#include "support/FakeMuxServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testsupport {

struct FakeMuxServer::Conn {
  // Index in conns_, from which nothing is erased; Find relies on that.
  int number = 0;
  int fd = -1;
  std::mutex writeMutex;  // one segment at a time on the wire
  bool clientClosed = false;  // under the server's mutex
};

// The loopback socket of one UDP channel: what arrives at localPort goes back to the client on
// that channel. Entries and their sockets stay until the server goes; a reopen only changes host
// and port.
struct FakeMuxServer::UdpRelay {
  int connection = 0;
  std::uint16_t channel = 0;
  int fd = -1;
  std::uint16_t localPort = 0;
  // The target, under the server's mutex.
  std::string host;
  std::uint16_t port = 0;
};

// The connection to a relayed channel's target, closed when its last user
// lets go, so that no write or shutdown reaches a reused descriptor.
struct FakeMuxServer::Relay {
  int fd = -1;
  std::mutex writeMutex;
  ~Relay() { ::close(fd); }
  void Shut() const { ::shutdown(fd, SHUT_RDWR); }
};

namespace {

// Loops because recv may return part of what was asked. False when the stream ends or fails before
// size bytes came.
bool ReadFull(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, which
// would end the test process.
bool WriteFull(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeMuxServer::FakeMuxServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // A constructor that throws gets no destructor call, so the listener is closed here. pipe2 comes
  // last in the chain, so after a failure there is no wake pipe to close.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("FakeMuxServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The shutdowns end blocked reads, and the wake byte, which nobody reads, stays
// visible to the acceptor's poll and to each RelayLoop's. Readers are joined without the lock, as
// they need it to finish, and before relayThreads_, since a reader handling a mux_request may
// still add to that list. Descriptors are closed when no thread uses them.
FakeMuxServer::~FakeMuxServer() {
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& conn : conns_) ::shutdown(conn->fd, SHUT_RDWR);
    for (const auto& entry : relayed_) entry.second->Shut();
  }
  const char wake = 'x';
  (void)!::write(wake_[1], &wake, 1);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.join();
  for (auto& relay : relayThreads_) relay.join();
  for (const auto& relay : relays_) ::close(relay->fd);
  for (const auto& conn : conns_) ::close(conn->fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeMuxServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) AddConnection(fd);
  }
}

int FakeMuxServer::Adopt(int fd) { return AddConnection(fd); }

// Takes ownership of fd. The reader starts under the same lock that checked stopping_, so the
// destructor either finds the connection and its thread in the lists, or the socket is closed here
// and -1 returned.
int FakeMuxServer::AddConnection(int fd) {
  auto conn = std::make_shared<Conn>();
  conn->fd = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return -1;
    }
    conn->number = static_cast<int>(conns_.size());
    conns_.push_back(conn);
    readers_.emplace_back([this, conn] { ReadLoop(conn); });
  }
  changed_.notify_all();
  return conn->number;
}

void FakeMuxServer::ReadLoop(std::shared_ptr<Conn> conn) {
  for (;;) {
    unsigned char header[4];
    if (!ReadFull(conn->fd, reinterpret_cast<char*>(header), sizeof(header))) break;
    // Both header fields are big-endian: the bytes 00 05 01 2C mean channel 5 with 300 bytes of
    // payload.
    const std::uint16_t channel = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
    const std::size_t length = static_cast<std::size_t>(header[2] << 8 | header[3]);
    std::string payload(length, '\0');
    if (length > 0 && !ReadFull(conn->fd, &payload[0], length)) break;
    OnSegment(conn, channel, std::move(payload));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set for any end of reading, so also after CloseConnection has shut the socket from this
    // side.
    conn->clientClosed = true;
  }
  changed_.notify_all();
}

// Runs on the connection's reader thread. What to do is chosen under the lock and done after its
// release, because the reply builders and Send take mutex_ themselves and the mutex must not be
// locked twice by one thread.
void FakeMuxServer::OnSegment(const std::shared_ptr<Conn>& conn, std::uint16_t channel, std::string payload) {
  std::optional<Command> command;
  Replier replier;
  bool answer = false;
  bool echo = false;
  std::shared_ptr<UdpRelay> relay;
  sockaddr_in target{};
  bool tcpRelay = false;
  std::shared_ptr<Relay> relayTo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keptBytes_ += payload.size();
    segments_.push_back(Segment{conn->number, channel, payload});
    // Drops the oldest segments until the kept payloads fit the limit; the newest stays even when
    // it exceeds the limit alone. commands_ is not trimmed, so a command can be found after its
    // segment is gone.
    while (keptBytes_ > kKeptPayloadBytes && segments_.size() > 1) {
      keptBytes_ -= segments_.front().payload.size();
      segments_.pop_front();
    }
    if (channel == 0) {
      command = Command{conn->number, Attribute(payload, "cmd"), Attribute(payload, "id"),
                        Attribute(payload, "purpose"), payload};
      commands_.push_back(*command);
      answer = !silent_;
      replier = replier_;
      // A UDP channel goes to the UDP relay when both relay.
      tcpRelay = relay_ && !(udpRelay_ && Attribute(payload, "protocol") == "UDP");
    } else {
      for (const auto& candidate : relays_) {
        if (candidate->connection == conn->number && candidate->channel == channel) relay = candidate;
      }
      if (relay) {
        target.sin_family = AF_INET;
        target.sin_port = htons(relay->port);
        const std::string host = relay->host == "localhost" ? "127.0.0.1" : relay->host;
        // Port 0 marks a channel without a usable target, such as a host name other than
        // localhost, which inet_pton does not resolve. Its datagrams are recorded and then
        // dropped.
        if (relay->port == 0 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) target.sin_port = 0;
      }
      echo = echo_ && !relay;
      const auto found = relayed_.find({conn->number, channel});
      if (found != relayed_.end()) relayTo = found->second;
    }
  }
  changed_.notify_all();
  if (relay && target.sin_port != 0) {
    ::sendto(relay->fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  }
  if (relayTo) {
    bool written = false;
    {
      std::lock_guard<std::mutex> lock(relayTo->writeMutex);
      written = WriteFull(relayTo->fd, payload);
    }
    // A target that stopped reading ends its channel.
    if (!written) RelayDrop(conn->number, channel, true);
    return;
  }
  // With a replier set or the server silent, commands neither open nor close TCP relays.
  if (tcpRelay && answer && !replier) {
    if (command->cmd == "mux_request") {
      RelayOpen(conn, *command);
      return;
    }
    if (command->cmd == "close_request") {
      // Attribute takes the first match in its text, so the search starts at the element itself.
      // After the drop, control goes on to DefaultReply, which confirms the close with a plain ok.
      const std::string closed = Attribute(command->text.substr(command->text.find("<close_request")), "channel");
      if (!closed.empty()) RelayDrop(conn->number, static_cast<std::uint16_t>(std::stoul(closed)), true);
    }
  }
  if (answer) {
    // The test's replier runs without the lock: it may call back in here.
    const std::optional<std::string> reply = replier ? replier(*command) : DefaultReply(*command);
    if (reply) Send(conn->number, 0, *reply);
  }
  if (echo) Send(conn->number, channel, payload);
}

std::optional<std::string> FakeMuxServer::DefaultReply(const Command& command) {
  if (auto relayed = RelayReply(command)) return relayed;
  if (command.cmd == "mux_request") {
    const std::uint16_t channel = nextChannel_++;
    return Reply(command.id, "ok", channel, "127.0.0.1:" + std::to_string(channel),
                 "192.0.2.1:" + Attribute(command.text.substr(command.text.find("<mux_request")), "port"));
  }
  if (command.cmd == "mux_reopen_request") {
    const std::string channel = Attribute(command.text.substr(command.text.find("<mux_reopen_request")), "channel");
    return Reply(command.id, "ok", static_cast<std::uint16_t>(std::stoul(channel.empty() ? "0" : channel)),
                 "127.0.0.1:" + channel, "192.0.2.1:" + Attribute(command.text, "port"));
  }
  if (command.cmd.empty()) return std::nullopt;
  return Reply(command.id, "ok");
}

// Handles opening and reopening of UDP channels; nullopt means the request is not for the UDP
// relay, and DefaultReply answers it instead. Takes mutex_, so the caller must not hold it.
std::optional<std::string> FakeMuxServer::RelayReply(const Command& command) {
  const bool open = command.cmd == "mux_request";
  if (!open && command.cmd != "mux_reopen_request") return std::nullopt;
  const std::size_t at = command.text.find(open ? "<mux_request" : "<mux_reopen_request");
  if (at == std::string::npos) return std::nullopt;
  const std::string request = command.text.substr(at);
  const std::string host = Attribute(request, "host");
  const std::string port = Attribute(request, "port");
  // A missing port counts as 0, which leaves the channel without a target until a reopen names
  // one.
  const std::uint16_t number = static_cast<std::uint16_t>(std::stoul(port.empty() ? "0" : port));
  std::lock_guard<std::mutex> lock(mutex_);
  if (open) {
    if (!udpRelay_ || Attribute(request, "protocol") != "UDP") return std::nullopt;
    auto relay = std::make_shared<UdpRelay>();
    relay->connection = command.connection;
    relay->channel = nextChannel_++;
    relay->host = host;
    relay->port = number;
    relay->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (relay->fd < 0 || ::bind(relay->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(relay->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (relay->fd >= 0) ::close(relay->fd);
      return Reply(command.id, "error");
    }
    relay->localPort = ntohs(address.sin_port);
    relays_.push_back(relay);
    // Started under the lock together with its entry in relays_. If the server is already
    // stopping, the pending wake byte ends the thread at its first poll.
    relayThreads_.emplace_back([this, relay] { RelayLoop(relay); });
    return Reply(command.id, "ok", relay->channel, "127.0.0.1:" + std::to_string(relay->localPort),
                 host + ":" + port);
  }
  const std::string channel = Attribute(request, "channel");
  for (const auto& relay : relays_) {
    if (relay->connection == command.connection && std::to_string(relay->channel) == channel) {
      // Only the target changes. The socket and its local port stay, so the far side keeps seeing
      // the same source address after a reopen.
      relay->host = host;
      relay->port = number;
      return Reply(command.id, "ok", relay->channel, "127.0.0.1:" + std::to_string(relay->localPort),
                   host + ":" + port);
    }
  }
  return std::nullopt;
}

void FakeMuxServer::RelayLoop(std::shared_ptr<UdpRelay> relay) {
  std::string datagram(65535, '\0');
  for (;;) {
    pollfd fds[2] = {{relay->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // MSG_DONTWAIT keeps the loop from blocking outside poll, where the wake pipe could not end
    // it, should the announced datagram not be there after all.
    const ssize_t n = ::recv(relay->fd, &datagram[0], datagram.size(), MSG_DONTWAIT);
    if (n > 0) Send(relay->connection, relay->channel, datagram.substr(0, static_cast<std::size_t>(n)));
  }
}

// Decides about later mux_requests only; channels already in relays_ go on relaying.
void FakeMuxServer::SetUdpRelay(bool relay) {
  std::lock_guard<std::mutex> lock(mutex_);
  udpRelay_ = relay;
}

// Connects on the client connection's reader thread and without the lock, so later segments of
// that client wait until the target has answered, while other connections go on. A failed connect
// or an unusable address gives an error reply and no channel.
void FakeMuxServer::RelayOpen(const std::shared_ptr<Conn>& conn, const Command& command) {
  const std::string request = command.text.substr(command.text.find("<mux_request"));
  const std::string host = Attribute(request, "host");
  const std::string port = Attribute(request, "port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A mapping wins over the literal address, so a request for a name or an outside address can
    // end at a local test server. Without one, the host must be a dotted IPv4 address.
    const auto mapped = targets_.find(host + ":" + port);
    if (mapped != targets_.end()) {
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(mapped->second);
    } else if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1 && !port.empty()) {
      address.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
    }
  }
  int fd = address.sin_port == 0 ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    Send(conn->number, 0, Reply(command.id, "error"));
    return;
  }
  const std::uint16_t channel = nextChannel_++;
  // The reply goes out before the target's first bytes can.
  Send(conn->number, 0, Reply(command.id, "ok", channel, "127.0.0.1:" + std::to_string(channel),
                              host + ":" + port));
  // The client may use the channel as soon as it has the reply, yet its data cannot be handled
  // before the relay is registered: this same thread reads it, after returning from here.
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) {
    ::close(fd);
    return;
  }
  auto relay = std::make_shared<Relay>();
  relay->fd = fd;
  relayed_[{conn->number, channel}] = relay;
  readers_.emplace_back([this, number = conn->number, channel, relay] { RelayPump(number, channel, relay); });
}

// Turns what the target sends into segments of at most 4096 bytes, until the target closes, the
// relay is shut or the client can't be written to. The shared pointer keeps the descriptor open
// for the length of the loop.
void FakeMuxServer::RelayPump(int connection, std::uint16_t channel, std::shared_ptr<Relay> relay) {
  char data[4096];
  for (;;) {
    const ssize_t n = ::recv(relay->fd, data, sizeof data, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!Send(connection, channel, std::string(data, static_cast<std::size_t>(n)))) break;
  }
  bool ours = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = relayed_.find({connection, channel});
    // The entry is still there only if no RelayDrop came first, which is how the pump tells the
    // target's close from one already settled.
    ours = found != relayed_.end() && found->second == relay && !stopping_;
  }
  // Closed by the target: the client learns of it; closed by the client's
  // request: it knows already.
  if (ours) SendCloseNotification(connection, channel, "remote closed");
  RelayDrop(connection, channel, false);
}

// Shut and erase happen under one lock: the pump that the shutdown wakes must take it too, and
// then finds the entry gone and sends no notification. The socket itself closes with the last
// pointer to the Relay. A channel dropped before is ignored.
void FakeMuxServer::RelayDrop(int connection, std::uint16_t channel, bool shut) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = relayed_.find({connection, channel});
  if (found == relayed_.end()) return;
  if (shut) found->second->Shut();
  relayed_.erase(found);
  changed_.notify_all();
}

// Affects later requests; channels already open keep relaying after it is switched off.
void FakeMuxServer::SetRelay(bool relay) {
  std::lock_guard<std::mutex> lock(mutex_);
  relay_ = relay;
}

// Must be set before the mux_request comes, as RelayOpen looks it up once. The key is the host and
// port as the request spells them: for port 443 of host a.invalid, "a.invalid:443".
void FakeMuxServer::MapTarget(const std::string& host, std::uint16_t port, std::uint16_t loopbackPort) {
  std::lock_guard<std::mutex> lock(mutex_);
  targets_[host + ":" + std::to_string(port)] = loopbackPort;
}

int FakeMuxServer::OpenRelays() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(relayed_.size());
}

// Commands are still recorded while silent, so WaitCommand finds them; they just get no answer,
// then or later.
void FakeMuxServer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

// Replaces DefaultReply for later commands; an empty replier brings it back. OnSegment works on a
// copy, so a call under way finishes with the old one.
void FakeMuxServer::SetReplier(Replier replier) {
  std::lock_guard<std::mutex> lock(mutex_);
  replier_ = std::move(replier);
}

void FakeMuxServer::SetEcho(bool echo) {
  std::lock_guard<std::mutex> lock(mutex_);
  echo_ = echo;
}

int FakeMuxServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(conns_.size());
}

// Counts each connection ever taken in, adopted and closed ones too, since conns_ never shrinks.
bool FakeMuxServer::WaitConnections(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return conns_.size() >= count; });
}

std::vector<FakeMuxServer::Segment> FakeMuxServer::Segments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Segment>(segments_.begin(), segments_.end());
}

std::vector<FakeMuxServer::Command> FakeMuxServer::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// Looks at the segments still kept, including those that came before the call. match runs with
// mutex_ held, so it must not call methods of this server that lock it.
bool FakeMuxServer::WaitSegment(const std::function<bool(const Segment&)>& match, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& segment : segments_)
      if (match(segment)) return true;
    return false;
  });
}

// An empty purpose matches any. Earlier commands count too, so waiting for a second one of the
// same kind returns at once.
bool FakeMuxServer::WaitCommand(const std::string& cmd, const std::string& purpose, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& command : commands_)
      if (command.cmd == cmd && (purpose.empty() || command.purpose == purpose)) return true;
    return false;
  });
}

bool FakeMuxServer::WaitClientClosed(int connection, std::chrono::milliseconds limit) {
  // Find locks mutex_ itself, so it has to run before the lock below.
  const auto conn = Find(connection);
  if (!conn) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return conn->clientClosed; });
}

std::shared_ptr<FakeMuxServer::Conn> FakeMuxServer::Find(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection < 0 || connection >= static_cast<int>(conns_.size())) return nullptr;
  return conns_[static_cast<std::size_t>(connection)];
}

bool FakeMuxServer::Send(int connection, std::uint16_t channel, const std::string& payload) {
  return SendRaw(connection, Frame(channel, payload));
}

// writeMutex keeps segments whole when the reader, the relay threads and the test write to one
// connection. The bytes go out as they are, so a test can send a partial segment or several at
// once.
bool FakeMuxServer::SendRaw(int connection, const std::string& bytes) {
  const auto conn = Find(connection);
  if (!conn) return false;
  std::lock_guard<std::mutex> lock(conn->writeMutex);
  return WriteFull(conn->fd, bytes);
}

bool FakeMuxServer::SendCloseNotification(int connection, std::uint16_t channel, const std::string& explanation) {
  return Send(connection, 0, CloseNotification(channel, explanation));
}

std::string FakeMuxServer::CloseNotification(std::uint16_t channel, const std::string& explanation) {
  return "<?xml version=\"1.0\"?>\n<notification id=\"n-" + std::to_string(channel) +
         "\" event=\"close_channel\" channel=\"" + std::to_string(channel) + "\" explanation=\"" + explanation +
         "\" />\n";
}

// Shuts the socket but leaves closing to the destructor, so the number stays valid and threads
// still using the descriptor can't hit a reused one.
void FakeMuxServer::CloseConnection(int connection) {
  const auto conn = Find(connection);
  if (conn) ::shutdown(conn->fd, SHUT_RDWR);
}

// Builds the header that ReadLoop takes apart. The length field has 16 bits, so a payload may have
// at most 65535 bytes, which is also the size of RelayLoop's buffer.
std::string FakeMuxServer::Frame(std::uint16_t channel, const std::string& payload) {
  std::string bytes;
  bytes.push_back(static_cast<char>(channel >> 8));
  bytes.push_back(static_cast<char>(channel & 0xFF));
  bytes.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  bytes.push_back(static_cast<char>(payload.size() & 0xFF));
  return bytes + payload;
}

// Without a channel, as for an error or a plain ok, the document ends after the reply element and
// local and remote are unused.
std::string FakeMuxServer::Reply(const std::string& id, const std::string& status, std::optional<std::uint16_t> channel,
                                 const std::string& local, const std::string& remote) {
  std::string document = "<?xml version=\"1.0\"?>\n<reply id=\"" + id + "\" status=\"" + status + "\" />\n";
  if (channel) {
    document += "<server_endpoint channel=\"" + std::to_string(*channel) + "\" />\n";
    document += "<endpoint local=\"" + local + "\" remote=\"" + remote + "\" />\n";
  }
  return document;
}

// A plain text search, not an XML parser: it returns the first match in the whole text, with
// entities left as they are. The leading space in the key keeps port from matching inside a longer
// name such as xport. A missing attribute and an empty one both give "".
std::string FakeMuxServer::Attribute(const std::string& xml, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const std::size_t start = xml.find(key);
  if (start == std::string::npos) return "";
  const std::size_t from = start + key.size();
  const std::size_t end = xml.find('"', from);
  return end == std::string::npos ? "" : xml.substr(from, end - from);
}

}  // namespace testsupport
