#include "platform/HandOver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/AcceptBackoff.h"
#include "platform/Fs.h"
#include "platform/Proc.h"

namespace plat::proc {
namespace {

// Bytes of one text at most: far above any command line, small enough that
// a peer can't make us hold much memory.
constexpr std::uint32_t kMaxTextBytes = 1u << 20;
constexpr int kPeerTimeoutMs = 5000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The folder of a socket path that does not fit a socket address (a long
// TMPDIR), opened so that the address can name it under /proc/self/fd; -1
// for a path that fits.
int FolderOfLongPath(const std::string& path) {
  if (path.size() < sizeof(sockaddr_un::sun_path)) return -1;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return -1;
  return ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A socket's address by its path. Without the long path's way round, a
// client whose temporary folder lies deep would publish no endpoint, and
// its next start would end it, meeting and all, as one that shows none.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) : folder_(FolderOfLongPath(path)) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string name = path;
    if (folder_.get() >= 0) name = "/proc/self/fd/" + std::to_string(folder_.get()) + path.substr(path.rfind('/'));
    if (name.empty() || name.size() >= sizeof addr_.sun_path) return;
    std::memcpy(addr_.sun_path, name.data(), name.size());
    ok_ = true;
  }
  bool ok() const { return ok_; }
  // Valid while this object lives: it holds the folder named in it.
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  Fd folder_;
  sockaddr_un addr_;
  bool ok_ = false;
};

bool PeerCredentials(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

// Waits for the descriptor within the deadline, then reads or writes all.
bool Transfer(int fd, void* data, std::size_t size, bool write, std::chrono::steady_clock::time_point deadline) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const ssize_t r = write ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL) : ::recv(fd, bytes + done, size - done, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A connected socket to the endpoint, only when its owner is our uid.
int ConnectOwn(std::string_view className, ucred& cred) {
  const SocketAddress addr(HandOverPath(className));
  if (!addr.ok()) return -1;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  if (::connect(fd.get(), addr.get(), addr.size()) != 0) return -1;
  if (!PeerCredentials(fd.get(), cred) || cred.uid != ::geteuid()) return -1;
  return fd.release();
}

std::string Sanitised(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace

class HandOverEndpoint::Impl {
 public:
  // Throws std::system_error when the thread can't be started.
  Impl(std::string path, int listenFd, int stopFd, OnCopyData onCopyData)
      : path_(std::move(path)), listen_(listenFd), stop_(stopFd), onCopyData_(std::move(onCopyData)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~Impl() {
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // The thread then ends with the process; nothing better to do here.
    }
    thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  void Serve() {
    AcceptBackoff backoff;
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) {
        if (IsAcceptRetryable(errno)) continue;
        // No descriptor or memory left: the peer stays pending and the
        // socket ready, so trying again at once would fail again at once.
        pollfd stop{stop_.get(), POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(backoff.Next().count())) > 0) return;
        continue;
      }
      backoff.Reset();
      ucred cred;
      if (!PeerCredentials(conn.get(), cred) || cred.uid != ::geteuid()) continue;
      ServeOne(conn.get());
    }
  }

  void ServeOne(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    unsigned char header[4];
    // A peer that only looked for us closes without a header.
    if (!Transfer(fd, header, sizeof header, false, deadline)) return;
    const std::uint32_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::uint32_t(header[3]) << 24);
    if (size > kMaxTextBytes || size % 2 != 0) return;
    std::vector<unsigned char> bytes(size);
    if (size && !Transfer(fd, bytes.data(), size, false, deadline)) return;
    std::u16string text;
    text.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    // The sender includes the terminating NUL.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    bool taken = false;
    try {
      taken = onCopyData_ && onCopyData_(text);
    } catch (...) {
      taken = false;
    }
    unsigned char answer = taken ? 1 : 0;
    Transfer(fd, &answer, 1, true, deadline);
  }

  std::string path_;
  Fd listen_;
  Fd stop_;
  OnCopyData onCopyData_;
  std::thread thread_;
};

HandOverEndpoint::HandOverEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandOverEndpoint::~HandOverEndpoint() = default;
const std::string& HandOverEndpoint::Path() const { return impl_->Path(); }

std::string HandOverPath(std::string_view className) {
  const std::string folder = plat::fs::TempDir();
  if (folder.empty()) return {};
  // Login sessions of one user share the private folder; the session id in
  // the name keeps them apart.
  const std::int64_t session = SessionId(::getpid());
  std::string name = "handover-" + Sanitised(className);
  if (session >= 0) name += "-" + std::to_string(session);
  return folder + name + ".sock";
}

std::unique_ptr<HandOverEndpoint> HandOverEndpoint::Publish(std::string_view className, OnCopyData onCopyData) {
  const std::string path = HandOverPath(className);
  const SocketAddress addr(path);
  if (!addr.ok()) return nullptr;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return nullptr;
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 && ::connect(probe.get(), addr.get(), addr.size()) == 0) {
      return nullptr;  // a live instance serves it
    }
    ::unlink(path.c_str());  // left behind by an instance that ended
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return nullptr;
  if (::bind(fd.get(), addr.get(), addr.size()) != 0) return nullptr;
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) {
    ::unlink(path.c_str());
    return nullptr;
  }
  // Without the stop the serving thread could never be ended.
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) {
    ::unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(path, fd.release(), stop.release(), std::move(onCopyData));
  } catch (const std::system_error&) {
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<HandOverEndpoint>(new HandOverEndpoint(std::move(impl)));
}

FoundInstance FindInstance(std::string_view className) {
  ucred cred;
  Fd fd(ConnectOwn(className, cred));
  if (fd.get() < 0) return {};
  if (!SameSession(cred.pid, ::getpid())) return {};
  return {true, cred.pid};
}

bool SendCopyData(std::string_view className, const std::u16string& text, std::chrono::milliseconds timeout) {
  ucred cred;
  Fd fd(ConnectOwn(className, cred));
  if (fd.get() < 0 || !SameSession(cred.pid, ::getpid())) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Little-endian UTF-16 with its terminating NUL, after a 32-bit byte count.
  const std::uint32_t size = static_cast<std::uint32_t>((text.size() + 1) * 2);
  if (size > kMaxTextBytes) return false;
  std::vector<unsigned char> bytes;
  bytes.reserve(4 + size);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(size >> (8 * i)));
  for (char16_t c : text) {
    bytes.push_back(static_cast<unsigned char>(c & 0xff));
    bytes.push_back(static_cast<unsigned char>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  if (!Transfer(fd.get(), bytes.data(), bytes.size(), true, deadline)) return false;
  unsigned char answer = 0;
  if (!Transfer(fd.get(), &answer, 1, false, deadline)) return false;
  return answer == 1;
}

}  // namespace plat::proc
