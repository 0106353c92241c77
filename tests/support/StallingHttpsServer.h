#pragma once
// An https server on 127.0.0.1 that answers its first request with a 200
// whose Content-Length announces more than it sends: it sends the head and
// the first bytes of the body, then nothing more while it lives, holding
// the connection open. A download from it stalls mid-body. TLS is
// TlsFront's (openssl s_server); the answer is written on a thread of its
// own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/TlsFront.h"

namespace testsupport {

class StallingHttpsServer {
 public:
  StallingHttpsServer(const std::string& certPath, const std::string& keyPath, std::size_t announced,
                      std::string sent);
  ~StallingHttpsServer();
  StallingHttpsServer(const StallingHttpsServer&) = delete;
  StallingHttpsServer& operator=(const StallingHttpsServer&) = delete;

  bool ok() const { return front_.ok(); }
  const std::string& error() const { return front_.error(); }
  std::uint16_t port() const { return front_.port(); }
  // The request line and headers it answered (empty before).
  std::string Request();

 private:
  void Serve(int fd, std::size_t announced, const std::string& sent);

  TlsFront front_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::string request_;
  std::thread thread_;
};

}  // namespace testsupport
