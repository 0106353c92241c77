#pragma once
// A scripted HTTP peer for tests of the tunnel's client, on 127.0.0.1
// (ephemeral port). Every connection has its own thread; each complete
// request (Content-Length body) is queued for the test, and its connection
// waits until the test answers it, drops it, or the responder goes. The
// test therefore decides the order of the replies. Methods may be called
// from any thread; waits end at the hang limit.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class BoshResponder {
 public:
  struct Request {
    int id = 0;
    int connection = 0;  // which accepted socket carried it (1, 2, ...)
    std::string request_line;
    std::string headers;  // raw header lines
    std::string body;
    std::string Header(const std::string& name) const;
  };

  BoshResponder();
  ~BoshResponder();
  BoshResponder(const BoshResponder&) = delete;
  BoshResponder& operator=(const BoshResponder&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // The next request not yet taken, in arrival order; empty at the hang limit.
  std::optional<Request> Next();
  // Answers request id with a status and a body ("OK" reason, Content-Length).
  void Reply(int id, int status, const std::string& body);
  // Answers it so twice, both copies in one write: a server that repeats
  // its answer.
  void ReplyTwice(int id, int status, const std::string& body);
  // Closes the request's connection without an answer.
  void Drop(int id);
  // Requests received so far (taken or not).
  int Received();
  // Connections accepted so far.
  int Accepted();

 private:
  struct Answer {
    bool drop = false;
    int status = 200;
    std::string body;
    int copies = 1;
  };
  void AcceptLoop();
  void Serve(int fd, int connection);

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int next_id_ = 1;
  int accepted_ = 0;
  int received_ = 0;
  std::deque<Request> queue_;
  std::map<int, Answer> answers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

}  // namespace testsupport
