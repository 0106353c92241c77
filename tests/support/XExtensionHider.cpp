/*
 * Passes X11 traffic between clients and a real server over abstract Unix sockets, changing only
 * the replies that would give away a hidden extension. The constructor claims a display number and
 * starts the thread. From then on Run owns every connection, each held as a Relay. Bytes read from
 * a socket gather in a from buffer, are cut into whole messages by TakeRequests or TakeAnswers,
 * and leave through a to buffer. The two directions share the byte order and the map of awaited
 * replies, so a request must be parsed before its answer. The destructor stops the thread through
 * the wake pipe before it closes the descriptors.
 */
#include "support/XExtensionHider.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>

namespace testsupport {
namespace {

constexpr std::uint8_t kQueryExtension = 98;
constexpr std::uint8_t kListExtensions = 99;
constexpr std::uint8_t kError = 0;
constexpr std::uint8_t kReply = 1;
// The one event that may be longer than 32 bytes; like a reply, it carries an extra length.
constexpr std::uint8_t kGenericEvent = 35;

// An abstract name starts with a NUL and is not NUL-terminated, so the length must count exactly
// the bytes used: a trailing zero would make it another address.
sockaddr_un AbstractAddress(const std::string& number, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + number;
  std::memcpy(address.sun_path, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  return address;
}

// Rounds up to a multiple of 4, as X11 pads its fields: 5 gives 8, and 8 stays 8.
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One client's connection and its server connection, with what each side
// sent that is not yet whole or not yet passed on.
struct Relay {
  enum class Asked { kQuery, kList };

  int client = -1;
  int server = -1;
  std::string fromClient, fromServer;
  std::string toClient, toServer;
  // The client's first byte sets this, and the server answers in the same order, so it serves both
  // directions.
  bool little = true;
  bool clientSetUp = false;
  bool serverSetUp = false;
  // Counts requests as the server does, the first after the setup being 1. It wraps at 16 bits, as
  // does the number in a reply.
  std::uint16_t sequence = 0;
  // Replies to rewrite, by the sequence number of their request.
  std::map<std::uint16_t, Asked> asked;
  // Set once either side has ended: neither is read again, and the relay stays only to write out
  // what is waiting.
  bool ending = false;

  std::uint16_t U16(const std::string& bytes, std::size_t at) const {
    // Through uint8_t, since a signed char of 0x80 or more would spread its sign into the upper
    // byte. Bytes 01 02 give 0x0201 in little order and 0x0102 in big.
    const auto b0 = static_cast<std::uint8_t>(bytes[at]);
    const auto b1 = static_cast<std::uint8_t>(bytes[at + 1]);
    return static_cast<std::uint16_t>(little ? b0 | b1 << 8 : b0 << 8 | b1);
  }
  std::uint32_t U32(const std::string& bytes, std::size_t at) const {
    const std::uint32_t a = U16(bytes, at);
    const std::uint32_t b = U16(bytes, at + 2);
    return little ? a | b << 16 : a << 16 | b;
  }
  void Put32(std::string& bytes, std::size_t at, std::uint32_t value) const {
    for (int i = 0; i < 4; ++i) {
      const int shift = little ? 8 * i : 8 * (3 - i);
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> shift) & 0xFF);
    }
  }
};

bool Hidden(const std::vector<std::string>& hidden, const std::string& name) {
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

// Moves the whole requests out of fromClient into toServer, noting those
// whose replies are rewritten.
void TakeRequests(Relay& relay, const std::vector<std::string>& hidden) {
  std::string& in = relay.fromClient;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = in.size() - at;
    std::size_t size = 0;
    if (!relay.clientSetUp) {
      if (left < 12) break;
      relay.little = in[at] == 'l';
      // The authorization name and data are padded one by one: lengths 18 and 16 give 12 + 20 + 16
      // = 48.
      size = 12 + Padded(relay.U16(in, at + 6)) + Padded(relay.U16(in, at + 8));
    } else {
      if (left < 4) break;
      // The length counts units of 4 bytes and includes the request's own header.
      size = 4u * relay.U16(in, at + 2);
      if (size == 0) {  // BIG-REQUESTS: the length follows
        if (left < 8) break;
        // At least 8, so that a stated length of 0 can't leave the loop standing in one place.
        size = std::max<std::size_t>(8, 4u * std::size_t{relay.U32(in, at + 4)});
      }
    }
    // A request that is not yet whole stays in fromClient until more bytes arrive.
    if (left < size) break;
    if (!relay.clientSetUp) {
      relay.clientSetUp = true;
    } else {
      // The setup message has no sequence number, so only what follows it is counted.
      ++relay.sequence;
      const auto opcode = static_cast<std::uint8_t>(in[at]);
      if (opcode == kQueryExtension && size >= 8) {
        // The name can't reach past its own request, whatever length it states.
        const std::size_t length = std::min<std::size_t>(relay.U16(in, at + 4), size - 8);
        if (Hidden(hidden, in.substr(at + 8, length))) relay.asked[relay.sequence] = Relay::Asked::kQuery;
      } else if (opcode == kListExtensions) {
        relay.asked[relay.sequence] = Relay::Asked::kList;
      }
    }
    relay.toServer.append(in, at, size);
    at += size;
  }
  in.erase(0, at);
}

// Rebuilds the list from the names that stay, each a length byte and its text after the 32-byte
// header. Without XFIXES, a list of XFIXES and RANDR keeps 6 bytes, padded to 8: count 1, length
// 2.
void RewriteList(Relay& relay, std::string& reply, const std::vector<std::string>& hidden) {
  std::string names;
  int count = 0;
  std::size_t at = 32;
  for (int i = 0; i < static_cast<std::uint8_t>(reply[1]) && at < reply.size(); ++i) {
    const std::size_t length = static_cast<std::uint8_t>(reply[at]);
    const std::string name = reply.substr(at + 1, length);
    at += 1 + length;
    if (Hidden(hidden, name)) continue;
    names += static_cast<char>(length);
    names += name;
    ++count;
  }
  names.resize(Padded(names.size()), '\0');
  reply.resize(32);
  reply += names;
  reply[1] = static_cast<char>(count);
  // Must match the new size, or the client would look for the next message in the wrong place.
  relay.Put32(reply, 4, static_cast<std::uint32_t>(names.size() / 4));
}

// Moves the whole replies, events and errors out of fromServer into
// toClient, rewriting the answers about hidden extensions.
void TakeAnswers(Relay& relay, const std::vector<std::string>& hidden) {
  std::string& in = relay.fromServer;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = in.size() - at;
    std::size_t size = 0;
    if (!relay.serverSetUp) {
      if (left < 8) break;
      size = 8 + 4u * std::size_t{relay.U16(in, at + 6)};
    } else {
      if (left < 32) break;
      const auto type = static_cast<std::uint8_t>(in[at]);
      size = 32;
      // The top bit marks an event sent by another client, so it is masked off before the type is
      // compared.
      if (type == kReply || (type & 0x7F) == kGenericEvent) size += 4u * std::size_t{relay.U32(in, at + 4)};
    }
    if (left < size) break;
    std::string message = in.substr(at, size);
    at += size;
    if (!relay.serverSetUp) {
      relay.serverSetUp = true;
    } else if (message[0] == kReply || message[0] == kError) {
      // Events are left out of this search: they may carry the number of a request whose reply is
      // still to come.
      const auto found = relay.asked.find(relay.U16(message, 2));
      if (found != relay.asked.end()) {
        if (message[0] == kReply && found->second == Relay::Asked::kQuery) {
          std::fill(message.begin() + 8, message.begin() + 12, '\0');  // present, opcode, event, error
        } else if (message[0] == kReply) {
          RewriteList(relay, message, hidden);
        }
        // Dropped after an error too, or the entry could match a later request once the numbers
        // wrap.
        relay.asked.erase(found);
      }
    }
    relay.toClient += message;
  }
  in.erase(0, at);
}

// Reads what is there; false on end or error.
bool ReadInto(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buffer) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Writes what it can; false on error.
bool WriteFrom(int fd, std::string& from) {
  while (!from.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    const ssize_t n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
    if (n > 0) {
      from.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

}  // namespace

XExtensionHider::XExtensionHider(std::string server, std::vector<std::string> hidden)
    : server_(std::move(server)), hidden_(std::move(hidden)) {
  if (server_.size() < 2 || server_[0] != ':') {
    error_ = "not a local display: " + server_;
    return;
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Far above the numbers Xvfb takes from 0 up, so that they seldom meet.
  for (int number = 1000; number < 6000 && display_.empty(); ++number) {
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddress(std::to_string(number), &length);
    // The bind itself tests whether the number is free. After a failure the socket is still
    // unbound and can try the next one.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) == 0)
      display_ = ":" + std::to_string(number);
  }
  if (display_.empty() || ::listen(listener_, 64) != 0) {
    error_ = "no free display number for the extension hider";
    display_.clear();
    return;
  }
  // Started last, so that Run finds every member it uses already set.
  thread_ = std::thread([this] { Run(); });
}

XExtensionHider::~XExtensionHider() {
  if (thread_.joinable()) {
    const char stop = 1;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // Joined before the descriptors are closed, as Run still polls them until it ends.
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void XExtensionHider::Run() {
  std::list<Relay> relays;
  for (;;) {
    // Built anew each round: slot 0 is the wake pipe, slot 1 the listener, then a client and
    // server pair for each relay in list order.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Relay& relay : relays) {
      const short in = relay.ending ? 0 : POLLIN;
      // POLLOUT is asked for only while bytes wait, since an idle socket is nearly always writable
      // and poll would return at once.
      fds.push_back({relay.client, static_cast<short>(in | (relay.toClient.empty() ? 0 : POLLOUT)), 0});
      fds.push_back({relay.server, static_cast<short>(in | (relay.toServer.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        // Left blocking until connected, so that connect gives a plain yes or no.
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = AbstractAddress(server_.substr(1), &length);
        if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
          ::fcntl(server, F_SETFL, O_NONBLOCK);
          relays.emplace_back();
          relays.back().client = client;
          relays.back().server = server;
        } else {
          // As the server would have: the client finds the display gone.
          if (server >= 0) ::close(server);
          ::close(client);
        }
      }
    }
    std::size_t index = 2;
    // A relay accepted in this round has no slots yet. With two older ones fds has 6 entries, so
    // the walk stops at index 6, before the third. The index moves on after an erase too, as the
    // slots keep their places.
    for (auto it = relays.begin(); it != relays.end() && index < fds.size(); index += 2) {
      Relay& relay = *it;
      const short clientEvents = fds[index].revents;
      const short serverEvents = fds[index + 1].revents;
      bool ok = true;
      // Either side leaving ends the relay once what it sent has gone on.
      if (!relay.ending && (clientEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!ReadInto(relay.client, relay.fromClient)) relay.ending = true;
        // Parsed even when the read met the end, so that the last whole requests still go on.
        TakeRequests(relay, hidden_);
      }
      if (!relay.ending && (serverEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!ReadInto(relay.server, relay.fromServer)) relay.ending = true;
        TakeAnswers(relay, hidden_);
      }
      // Tried without waiting for POLLOUT, so that what was just parsed leaves in the same round.
      ok = WriteFrom(relay.client, relay.toClient) && ok;
      ok = WriteFrom(relay.server, relay.toServer) && ok;
      if (!ok || (relay.ending && relay.toClient.empty() && relay.toServer.empty())) {
        ::close(relay.client);
        ::close(relay.server);
        it = relays.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Relay& relay : relays) {
    ::close(relay.client);
    ::close(relay.server);
  }
}

}  // namespace testsupport
