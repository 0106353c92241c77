/*
 * Finds unused loopback ports and tells who listens on one. Free ports come from binding a socket
 * to port 0 and reading back the kernel's choice. Listeners are looked up in the kernel's TCP
 * tables under /proc, whose socket inodes are then matched with a process's open descriptors.
 */
#include "support/LoopbackPort.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

namespace {

// The socket inodes listening on 127.0.0.1:port, or on [::1]:port.
std::vector<std::string> ListeningInodes(std::uint16_t port, bool ipv6 = false) {
  std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  char wanted[48];
  std::snprintf(wanted, sizeof(wanted), "%s:%04X", ipv6 ? "00000000000000000000000001000000" : "0100007F",
                port);
  std::vector<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local == wanted && state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace

namespace {

// The socket is closed before returning, so the port is not reserved and the caller should bind it
// soon.
int FreePortOfType(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return ok ? ntohs(address.sin_port) : 0;
}

// Whether a socket of type binds to 127.0.0.1:port now.
bool Bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

}  // namespace

int FreeLoopbackPort() { return FreePortOfType(SOCK_STREAM); }

int FreeLoopbackUdpPort() { return FreePortOfType(SOCK_DGRAM); }

int FreeLoopbackSipPort() {
  for (;;) {
    const int port = FreePortOfType(SOCK_DGRAM);
    if (port == 0) return 0;
    // Needs the port for UDP and TCP and the next one for TCP. 65535 is left out because port + 1
    // would wrap to 0, which binds to an arbitrary port.
    if (port < 65535 && Bindable(SOCK_STREAM, std::uint16_t(port)) && Bindable(SOCK_STREAM, std::uint16_t(port + 1)))
      return port;
  }
}

bool IsListening(std::uint16_t port) { return !ListeningInodes(port).empty(); }

// A process that has ended, or whose descriptors may not be read, gives false like one that
// doesn't listen.
bool ListensOn(pid_t pid, std::uint16_t port, bool ipv6) {
  const std::vector<std::string> inodes = ListeningInodes(port, ipv6);
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    char target[64];
    // readlink adds no terminating null, so the length comes from n; "." and ".." are not links
    // and are skipped by its failure.
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    for (const std::string& inode : inodes) found = found || link == "socket:[" + inode + "]";
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace testsupport
