#pragma once
// The far end of the tunnels that a listener of the project's BOSH server
// accepts, relayed to a TCP server on 127.0.0.1, as a BOSH server routes a
// tunnel to its destination: each tunnel gets a TCP connection of its own,
// and a close on either side closes the other. Give the listener a
// TunnelRelay as its acceptor; it must outlive the listener. Tunnels'
// events come on the tunnel's threads; the relay's reading threads end when
// the relay goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "utilities/CByteStorage.h"

namespace testsupport {

class TunnelRelay : public IConnectionAcceptor {
 public:
  explicit TunnelRelay(unsigned short port) : port_(port) {}
  ~TunnelRelay() override {
    std::vector<std::shared_ptr<Tunnel>> tunnels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tunnels.swap(tunnels_);
    }
    for (auto& tunnel : tunnels) tunnel->Stop();
  }
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    auto tunnel = std::make_shared<Tunnel>(port_);
    std::lock_guard<std::mutex> lock(mutex_);
    tunnels_.push_back(tunnel);
    return tunnel;
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    handler->Open(connection);
    connection->ResumeReceive();
  }

 private:
  class Tunnel : public IConnectionHandler {
   public:
    explicit Tunnel(unsigned short port) : port_(port) {}
    // Ends the reading thread; the socket goes with the object.
    void Stop() {
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      if (reader_.joinable()) reader_.join();
    }
    ~Tunnel() override {
      Stop();
      if (fd_ >= 0) ::close(fd_);
    }

    void Open(const std::shared_ptr<IConnection>& connection) override {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        connection->Close();
        return;
      }
      reader_ = std::thread([this, connection] {
        char buffer[16384];
        for (;;) {
          const ssize_t n = ::read(fd_, buffer, sizeof buffer);
          if (n <= 0) break;
          connection->AsyncSend(std::make_shared<CByteStorage>(buffer, static_cast<unsigned>(n)), nullptr);
        }
        connection->Close();
      });
    }
    void ConnectionClosed() override {
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void HandleInput(const char* data, unsigned length) override {
      while (length > 0) {
        const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        length -= static_cast<unsigned>(n);
      }
    }

   private:
    const unsigned short port_;
    std::atomic<int> fd_{-1};
    std::thread reader_;
  };

  const unsigned short port_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
};

}  // namespace testsupport
