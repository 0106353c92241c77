/*
 * Forks children that switch to another uid and report back through pipes and exit codes.
 * RunAsOtherUser runs a callback in such a child, collects its text until the pipe ends and then
 * reaps it. OtherUserClient forks in its constructor: one byte on the status pipe answers
 * WaitConnected, while Wait drains the data pipe and turns the exit code into an outcome.
 */
#include "support/OtherUserClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// Limits each single recv, not the whole exchange: data that arrives after 20 seconds starts a new
// 30 second wait.
constexpr int kWaitSeconds = 30;

// RunAsOtherUser shares EXIT_NO_UID and uses 0 and 1 for its callback's answer, so the failure
// codes here must stay clear of 1.
enum ChildExit { EXIT_CLOSED = 0, EXIT_NO_UID = 3, EXIT_NO_CONNECT = 4, EXIT_OPEN = 5 };

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The order matters: once the uid is dropped, the process may no longer change its groups. Setting
// real, effective and saved ids together leaves no way back. The uid's number serves as the group
// id too.
bool DropTo(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Runs in the forked child of a threaded process: system calls only.
[[noreturn]] void RunChild(int port, const std::string& bytes, uid_t uid, bool ipv6, int status, int data) {
  const char connected = 'c';
  if (!DropTo(uid)) {
    WriteAll(status, "u", 1);
    ::_exit(EXIT_NO_UID);
  }
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{kWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int rc;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    WriteAll(status, "f", 1);
    ::_exit(EXIT_NO_CONNECT);
  }
  WriteAll(status, &connected, 1);
  // With MSG_NOSIGNAL, a server that has already closed causes an error here instead of a SIGPIPE
  // that would kill the child before it can report.
  if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      WriteAll(data, chunk, static_cast<size_t>(n));
      continue;
    }
    // A receive timeout also gives -1, but with EAGAIN, and so exits as EXIT_OPEN; end of stream
    // and reset exit as EXIT_CLOSED.
    if (n < 0 && errno == EINTR) continue;
    ::_exit(n == 0 || errno == ECONNRESET ? EXIT_CLOSED : EXIT_OPEN);
  }
}

}  // namespace

bool AppendWholeFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  ssize_t n;
  // An interrupted read leaves n at -1 and goes round again without appending. The loop ends with
  // n at 0 on end of file or -1 on an error, and in that case text keeps what was read before it.
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return n == 0;
}

OtherUserOutcome RunAsOtherUser(const std::function<bool()>& work, uid_t uid) {
  std::string said;
  return RunAsOtherUser([&work](std::string&) { return work(); }, said, uid);
}

OtherUserOutcome RunAsOtherUser(const std::function<bool(std::string& text)>& work, std::string& said, uid_t uid) {
  said.clear();
  int words[2];
  if (::pipe2(words, O_CLOEXEC) != 0) return OtherUserOutcome::kRefused;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(words[0]);
    if (!DropTo(uid)) ::_exit(EXIT_NO_UID);
    std::string text;
    const bool done = work(text);
    // The text is sent only after work has returned, so a child that dies midway delivers none of
    // it.
    WriteAll(words[1], text.data(), text.size());
    ::_exit(done ? 0 : 1);
  }
  ::close(words[1]);
  if (pid < 0) {
    ::close(words[0]);
    return OtherUserOutcome::kRefused;
  }
  char chunk[4096];
  // End of file comes only when no write end is left open, hence the parent closed its own first.
  // Reading before waitpid matters: a child with more text than the pipe holds would otherwise
  // block in write while the parent waits for its exit.
  for (;;) {
    const ssize_t n = ::read(words[0], chunk, sizeof chunk);
    if (n > 0) {
      said.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(words[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and counts as refused.
  if (!WIFEXITED(status)) return OtherUserOutcome::kRefused;
  if (WEXITSTATUS(status) == EXIT_NO_UID) return OtherUserOutcome::kCannotChangeUid;
  return WEXITSTATUS(status) == 0 ? OtherUserOutcome::kDone : OtherUserOutcome::kRefused;
}

OtherUserClient::OtherUserClient(int port, std::string bytes, uid_t uid, bool ipv6) {
  int status[2];
  int data[2];
  // On failure pid_ and status_ stay -1, so WaitConnected returns false and Wait returns the
  // initial CONNECT_FAILED.
  if (::pipe2(status, O_CLOEXEC) != 0) return;
  if (::pipe2(data, O_CLOEXEC) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(status[0]);
    ::close(data[0]);
    RunChild(port, bytes, uid, ipv6, status[1], data[1]);
  }
  ::close(status[1]);
  ::close(data[1]);
  status_ = status[0];
  data_ = data[0];
}

OtherUserClient::~OtherUserClient() {
  // Killing first keeps the destructor from sitting out the child's receive timeout; waited_
  // guards against signalling a pid that was already reaped.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (status_ >= 0) ::close(status_);
  if (data_ >= 0) ::close(data_);
}

bool OtherUserClient::WaitConnected() {
  if (status_ < 0) return false;
  char c = 0;
  ssize_t n;
  do {
    n = ::read(status_, &c, 1);
  } while (n < 0 && errno == EINTR);
  // False covers the bytes for a failed uid change or connect, and a child that ended without
  // writing. The byte is consumed, so call this once.
  return n == 1 && c == 'c';
}

OtherUserClient::Result OtherUserClient::Wait() {
  if (waited_ || pid_ <= 0) return result_;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(data_, chunk, sizeof chunk);
    if (n > 0) {
      result_.received.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // A child ended by a signal maps to -1 and lands in the default case with EXIT_NO_CONNECT.
  const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  switch (code) {
    case EXIT_CLOSED:
      result_.outcome = CLOSED_BY_SERVER;
      break;
    case EXIT_NO_UID:
      result_.outcome = CANNOT_CHANGE_UID;
      break;
    case EXIT_OPEN:
      result_.outcome = STILL_OPEN;
      break;
    default:
      result_.outcome = CONNECT_FAILED;
  }
  return result_;
}

}  // namespace testsupport
