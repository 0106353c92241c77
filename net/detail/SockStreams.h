#pragma once
// The two streams a reactor connection reads and writes through. The I/O
// thread reads while user threads write, so every operation that touches
// the socket (and the TLS session) runs under the stream's lock, and the
// close happens under it too: a writer never reaches a closed or reused
// descriptor.

#include <ace/INET_Addr.h>

#include <mutex>

struct ssl_st;

namespace transport::detail {

class TCP_SockStream {
 public:
  static const char* StrategyName() { return "Reactor TCP"; }
  // A read returns at most one record, whatever the buffer (TLS).
  static constexpr bool kReadsRecords = false;
  ~TCP_SockStream();
  void Attach(int fd);
  int get_handle() const { return fd_; }
  // > 0 bytes read, 0 closed by the peer, -1 with errno.
  int Recv(char* buffer, int length);
  // Count written or -1 with errno.
  int Send(const char* data, unsigned length);
  // More input may be read at once without waiting for readiness.
  bool HasBuffered() { return false; }
  void CloseWriter();
  void Close();
  int AvailableBytes();
  int GetRemoteAddr(ACE_INET_Addr& address);

 protected:
  std::mutex lock_;
  int fd_ = -1;
};

class TLS_SockStream : public TCP_SockStream {
 public:
  static const char* StrategyName() { return "Reactor TLS"; }
  static constexpr bool kReadsRecords = true;
  ~TLS_SockStream();
  // Takes over the descriptor and a session whose handshake is complete.
  void Attach(int fd, ssl_st* ssl);
  int Recv(char* buffer, int length);
  int Send(const char* data, unsigned length);
  bool HasBuffered();
  void CloseWriter();
  void Close();

 private:
  void CloseLocked();
  ssl_st* ssl_ = nullptr;
};

}  // namespace transport::detail
