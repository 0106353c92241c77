#pragma once
// A program that uses the localhost proxy: a blocking loopback TCP client.
// Every wait is bounded (10 s without progress) and reports a time-out
// instead of hanging.
// Send and Read may run on two threads at once; nothing else may.

#include <cstdint>
#include <string>

namespace transporttest {

class LocalClient {
 public:
  // Connects to 127.0.0.1:port; a receiveBuffer above 0 caps the socket's
  // receive buffer (SO_RCVBUF) first, so that the sender backs up early.
  explicit LocalClient(std::uint16_t port, int receiveBuffer = 0);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  bool connected() const { return connected_; }
  // Every byte, unless the connection fails first.
  void Send(const std::string& bytes);
  // Exactly n bytes; fewer on end, failure or time-out.
  std::string Read(std::size_t n);
  // True once the other end has ended the connection (bytes that arrive
  // before the end are dropped); false on time-out.
  bool WaitClosed();
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace transporttest
