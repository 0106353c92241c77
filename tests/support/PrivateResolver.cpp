/*
 * Serves DNS over UDP from one thread, with answers chosen by the test, and puts files naming that
 * server over the system's resolver files. The constructor runs Setup, then starts Serve, which
 * parses a query, counts it, and either replies or parks it in held_. Set runs on the test's
 * thread and replies to parked queries itself. mutex_ guards answers_, held_ and queries_, which
 * both sides use. The destructor depends on its order: release parked queries, wake and join the
 * thread, unmount, then close the descriptors.
 */
#include "support/PrivateResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/HangLimit.h"

namespace testsupport {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;

// Entered before main, while the program has no other thread: a thread
// made before it would keep looking names up through the real files.
struct MountNamespace {
  bool entered = false;
  std::string why;
};

MountNamespace EnterMountNamespace() {
  MountNamespace result;
  if (::geteuid() != 0) {
    result.why = "a private mount namespace needs root";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    result.why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // The bind mounts must never reach the machine's namespace.
    result.why = std::string("making / private: ") + std::strerror(errno);
  } else {
    result.entered = true;
  }
  return result;
}

// The first call does the work and later ones return the same result, so a failure is remembered
// with its reason and not tried again.
const MountNamespace& Namespace() {
  static const MountNamespace entered = EnterMountNamespace();
  return entered;
}

const bool kEnteredBeforeMain = (Namespace(), true);

// The name must already have gone through Lower, or the count is kept under a key that no lookup
// finds: "host.test" and type 28 give "host.test 28".
std::string Key(const std::string& name, uint16_t type) { return name + " " + std::to_string(type); }

// DNS names match whatever their case, and a final dot only marks them as complete: "Host.Test."
// becomes "host.test". At most one dot is dropped.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// Network byte order, high byte first. The caller must make sure that at + 1 is inside the string.
// Without the unsigned casts a byte of 0x80 or more would spread its sign over the result.
uint16_t Read16(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}

void Put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// The question's name and type, and where the question ends; false for what
// is not one plain query.
bool ReadQuestion(const std::string& query, std::string& name, uint16_t& type, std::size_t& end) {
  // The DNS header takes 12 bytes, and the question count is at offset 4.
  if (query.size() < 12 || Read16(query, 4) != 1) return false;
  std::size_t at = 12;
  name.clear();
  while (at < query.size()) {
    const std::size_t length = static_cast<unsigned char>(query[at]);
    if (length == 0) break;
    // A plain label has at most 63 bytes; larger values mark compression or reserved forms. The
    // second test keeps the label inside the datagram.
    if (length > 63 || at + 1 + length > query.size()) return false;
    if (!name.empty()) name += '.';
    name.append(query, at + 1, length);
    at += 1 + length;
  }
  // Room for the closing zero byte, the type and the class. A name that ran out without its zero
  // leaves at equal to the size and fails here too. For "a.b" the zero is at 16, the type at 17
  // and end is 21.
  if (at + 5 > query.size()) return false;
  type = Read16(query, at + 1);
  end = at + 5;
  name = Lower(name);
  return true;
}

// A copy of the file with its "hosts:" line asking the hosts file, then DNS.
std::string NsswitchText() {
  std::ifstream in("/etc/nsswitch.conf");
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("hosts:", 0) != 0) out << line << "\n";
  }
  out << "hosts: files dns\n";
  return out.str();
}

}  // namespace

bool PrivateResolver::Available(std::string* why) {
  const MountNamespace& ns = Namespace();
  if (!ns.entered && why != nullptr) *why = ns.why;
  return ns.entered;
}

PrivateResolver::PrivateResolver() {
  error_ = Setup();
  // Started in the body, once mutex_ and the maps, declared after server_, exist. An open socket
  // also means the wake pipe was made before it, so the thread can be ended even when a later step
  // of Setup failed.
  if (socket_ >= 0) server_ = std::thread([this] { Serve(); });
}

// Returns an empty string on success. On failure the steps already done stay recorded in the
// members, for the destructor to undo.
std::string PrivateResolver::Setup() {
  std::string why;
  if (!Available(&why)) return why;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return std::string("socket: ") + std::strerror(errno);
  // Other programs of the test run may hold port 53 on an address: each
  // takes the first free one from its own process number on.
  const unsigned start = static_cast<unsigned>(::getpid());
  bool bound = false;
  for (unsigned n = 0; n < 256 && !bound; ++n) {
    const unsigned pick = (start + n * 7919u) % 65024u + 256u;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    local.sin_addr.s_addr = htonl((127u << 24) | (53u << 16) | pick);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      address_ = text;
      bound = true;
    } else if (errno != EADDRINUSE) {
      return std::string("bind to port 53: ") + std::strerror(errno);
    }
  }
  if (!bound) return "no free 127.53.x.y address for port 53";
  const std::string resolv =
      files_.Write("resolv.conf", "nameserver " + address_ + "\noptions timeout:30 attempts:5\n");
  // Read while the real nsswitch.conf is still visible, before the mount below covers it.
  const std::string nss = files_.Write("nsswitch.conf", NsswitchText());
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("binding /etc/resolv.conf: ") + std::strerror(errno);
  // Set only after the mount succeeded, so that the destructor never unmounts something this
  // object did not put there.
  mountedResolv_ = true;
  if (::mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return std::string("binding /etc/nsswitch.conf: ") + std::strerror(errno);
  mountedNss_ = true;
  return {};
}

PrivateResolver::~PrivateResolver() {
  {
    // Whoever still waits on a held name is let go.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : held_) {
      for (const Waiting& held : entry.second) Reply(held.query, held.from, NxDomain());
    }
    held_.clear();
    // A query that arrives between here and the join now gets NXDOMAIN; with its old answer it
    // could be held with nobody left to release it.
    answers_.clear();
  }
  if (server_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    // Joined without mutex_ held: Serve may be waiting for it, and neither would go on.
    server_.join();
  }
  if (mountedNss_) ::umount2("/etc/nsswitch.conf", MNT_DETACH);
  if (mountedResolv_) ::umount2("/etc/resolv.conf", MNT_DETACH);
  for (int fd : {socket_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PrivateResolver::Set(const std::string& name, const Answer& answer) {
  const std::string key = Lower(name);
  // Storing the answer and releasing the parked queries under one lock leaves no gap: a query
  // either sees the new answer or is already in held_.
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[key] = answer;
  if (answer.hold) return;
  auto found = held_.find(key);
  if (found == held_.end()) return;
  for (const Waiting& held : found->second) Reply(held.query, held.from, answer);
  held_.erase(found);
}

int PrivateResolver::Queries(const std::string& name, uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = queries_.find(Key(Lower(name), type));
  return found == queries_.end() ? 0 : found->second;
}

// Counts from the start of the fixture, not from this call, so queries that came earlier can
// satisfy it at once. Held queries count as well.
bool PrivateResolver::WaitForQueries(const std::string& name, int count, uint16_t type) const {
  const std::string key = Key(Lower(name), type);
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, kHangLimit, [&] {
    auto found = queries_.find(key);
    return found != queries_.end() && found->second >= count;
  });
}

void PrivateResolver::Serve() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so that waiting queries cannot delay the end of the thread.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buffer[1500];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        ::recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    const std::string query(buffer, static_cast<std::size_t>(n));
    std::string name;
    uint16_t type = 0;
    std::size_t end = 0;
    if (!ReadQuestion(query, name, type, end)) continue;
    const std::vector<unsigned char> sender(reinterpret_cast<unsigned char*>(&from),
                                            reinterpret_cast<unsigned char*>(&from) + fromLength);
    // Kept until the query is answered or parked. A test woken by arrived_ gets the lock only
    // after that, so a Set following WaitForQueries finds the held query.
    std::lock_guard<std::mutex> lock(mutex_);
    ++queries_[Key(name, type)];
    arrived_.notify_all();
    auto found = answers_.find(name);
    const Answer answer = found == answers_.end() ? NxDomain() : found->second;
    if (answer.hold) {
      held_[name].push_back(Waiting{query, sender});
    } else {
      Reply(query, sender, answer);
    }
  }
}

// Called with mutex_ held, from the server thread, Set or the destructor. The stored query is
// parsed again, so one Answer serves waiting A and AAAA queries, each by its own type. For a query
// that asks recursion, NXDOMAIN gives the flags 0x8183.
void PrivateResolver::Reply(const std::string& query, const std::vector<unsigned char>& from,
                            const Answer& answer) {
  std::string name;
  uint16_t type = 0;
  std::size_t end = 0;
  if (!ReadQuestion(query, name, type, end)) return;
  std::vector<std::string> records;
  if (!answer.nxdomain) {
    for (const std::string& text : answer.addresses) {
      unsigned char bytes[16];
      if (type == kTypeA && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        records.emplace_back(reinterpret_cast<char*>(bytes), 4);
      } else if (type == kTypeAaaa && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        records.emplace_back(reinterpret_cast<char*>(bytes), 16);
      }
    }
  }
  std::string out;
  // The client matches a reply to its query by this id.
  Put16(out, Read16(query, 0));
  // A response, recursion as asked and available, NXDOMAIN or no error.
  Put16(out, static_cast<uint16_t>(0x8080 | (Read16(query, 2) & 0x0100) | (answer.nxdomain ? 3 : 0)));
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  // Copied as sent, which keeps the client's letter case. Stopping at end leaves out additional
  // records, in line with the zero counts above.
  out.append(query, 12, end - 12);
  for (const std::string& record : records) {
    // The two top bits mark a pointer, and the rest is offset 12, where the copied question
    // starts.
    Put16(out, 0xc00c);  // the question's name
    Put16(out, type);
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 0);  // no time to live: nothing is kept
    Put16(out, static_cast<uint16_t>(record.size()));
    out += record;
  }
  ::sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(from.data()),
           static_cast<socklen_t>(from.size()));
}

}  // namespace testsupport
