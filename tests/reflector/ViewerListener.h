#pragma once
// A TCP listener on 127.0.0.1 that makes every connection a viewer of a
// reflector, through a LoopbackParticipant: the stand-in for the session's
// local viewer listener, for real RFB viewers started by a test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reflector/Reflector.h"
#include "support/LoopbackParticipant.h"

namespace reflector_test {

class ViewerListener {
 public:
  explicit ViewerListener(std::shared_ptr<Reflector> reflector) : reflector_(std::move(reflector)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ViewerListener() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    std::vector<std::shared_ptr<testsupport::LoopbackParticipant>> peers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      peers.swap(peers_);
    }
    for (auto& peer : peers) peer->Stop();
  }
  ViewerListener(const ViewerListener&) = delete;
  ViewerListener& operator=(const ViewerListener&) = delete;

  // 0 when the listener could not be opened.
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto peer = std::make_shared<testsupport::LoopbackParticipant>(fd, "Local Viewer");
      peer->Attach(reflector_->NewClientSlot(peer));
      std::lock_guard<std::mutex> lock(mutex_);
      peers_.push_back(std::move(peer));
    }
  }

  std::shared_ptr<Reflector> reflector_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<testsupport::LoopbackParticipant>> peers_;
};

}  // namespace reflector_test
