#pragma once
// An HTTP proxy played by a test: each accepted connection (in order) runs
// the next script, which reads CONNECT requests and answers, closes or holds
// the connection as the case needs. Runs on its own thread; the scripts are
// called there, one connection at a time. Every wait is bounded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transporttest {

class ScriptedProxy {
 public:
  // What a script may do with its connection.
  class Conn {
   public:
    Conn(ScriptedProxy& proxy, int fd) : proxy_(proxy), fd_(fd) {}
    // One request up to its blank line; "" when the client closed.
    std::string ReadRequest();
    void Send(const std::string& bytes);
    // Waits until the client closes or the proxy is stopped.
    void Hold();

   private:
    ScriptedProxy& proxy_;
    int fd_;
  };
  using Script = std::function<void(Conn&)>;

  explicit ScriptedProxy(std::vector<Script> scripts);
  ~ScriptedProxy();
  std::uint16_t port() const { return port_; }
  int Connections() const { return connections_.load(); }
  std::vector<std::string> Requests();

 private:
  void Run();
  bool WaitReadable(int fd);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "407" answer asking for Basic authentication; closeAfter adds
// "Proxy-Connection: close".
std::string BasicChallenge(bool closeAfter);

}  // namespace transporttest
