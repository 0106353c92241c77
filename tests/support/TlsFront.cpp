/*
 * Runs openssl s_server as a child process whose standard input and output are one end of a socket
 * pair, and keeps the other end as the decrypted side. Start does the spawning and the wait for
 * the port; one constructor passes the resulting descriptor to the fake server, the other holds it
 * for TakePlaintext. The destructor kills and reaps the child.
 */
#include "support/TlsFront.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/HangLimit.h"
#include "support/ProxyFixture.h"

extern char** environ;

namespace testsupport {

TlsFront::TlsFront(FakeMuxServer& server, const Options& options) {
  const int plaintext = Start(options);
  if (plaintext >= 0) connection_ = server.Adopt(plaintext);
}

TlsFront::TlsFront(const Options& options) : plaintext_(Start(options)) {}

int TlsFront::TakePlaintext() {
  // Ownership moves to the caller: with plaintext_ at -1 the destructor no longer closes the
  // descriptor, and a second call returns -1.
  const int fd = plaintext_;
  plaintext_ = -1;
  return fd;
}

int TlsFront::Start(const Options& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error_ = "socketpair failed";
    return -1;
  }
  port_ = static_cast<std::uint16_t>(FreeLoopbackPort());
  const std::string accept = (options.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  std::vector<std::string> argv = {"openssl", "s_server",       "-quiet", "-accept",      accept,
                                   "-cert",   options.certPath, "-key",   options.keyPath};
  if (!options.serverName.empty()) {
    argv.insert(argv.end(), {"-servername", options.serverName, "-cert2", options.sniCertPath, "-key2",
                             options.sniKeyPath});
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  std::vector<char*> args;
  // args points into argv's strings, so argv must not change from here until the spawn.
  for (auto& arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves 0 and 1 open across the exec, while the SOCK_CLOEXEC originals close there. The
  // parent drops its own pair[1] after the spawn, so a read on pair[0] can end when s_server does.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  const std::string log = dir_.File("s_server.log");
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(pair[0]);
    error_ = "cannot start openssl s_server";
    return -1;
  }
  // Polls: s_server gives no other sign that it listens.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (!ListensOn(pid_, port_, options.ipv6)) {
    // WNOHANG makes this a check, not a wait. It also reaps an exited child, so pid_ is cleared to
    // keep the destructor from signalling a number that may by then belong to another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "s_server exited: " + Log();
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "s_server does not listen: " + Log();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pair[0];
}

TlsFront::~TlsFront() {
  if (plaintext_ >= 0) ::close(plaintext_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string TlsFront::Log() const { return ReadFile(dir_.File("s_server.log")); }

}  // namespace testsupport
