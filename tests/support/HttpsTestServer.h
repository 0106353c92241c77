#pragma once
// A tiny HTTPS server on 127.0.0.1 (ephemeral port) for tests of HTTPS
// clients: it serves one connection at a time on its own thread, keeps
// every complete request (headers and Content-Length body) and answers each
// with a chosen status, or with the body chosen for its path. Responses can
// be held back so a test can act while a client waits. Methods may be
// called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string headers;  // the header lines as received, without the request line
    std::string body;

    // Value of the first header of that name (case-insensitive); empty when absent.
    std::string Header(const std::string& name) const;
  };

  // certPath/keyPath: PEM files of the server's certificate (for example
  // from TestCa). ok() tells whether it listens.
  HttpsTestServer(const std::string& certPath, const std::string& keyPath);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

  void SetStatus(int status);
  // Requests for path (the target without its query) get this status and
  // body instead of the default answer; an empty path stands for any.
  void SetBody(const std::string& path, std::string body, int status = 200);
  void RemoveBody(const std::string& path);
  // While held, a received request waits for its response until Release().
  void Hold();
  void Release();

  // Takes the oldest received request; false when none came in time.
  bool WaitForRequest(Request& out, std::chrono::milliseconds timeout);
  // TCP connections accepted so far (also those whose handshake failed).
  int connections() const;

 private:
  struct Impl;
  void Run();
  void Serve(int fd);

  Impl* impl_;
  std::string error_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Request> requests_;
  int status_ = 200;
  struct Answer {
    int status;
    std::string body;
  };
  std::map<std::string, Answer> bodies_;
  bool held_ = false;
  bool stopping_ = false;
  int connections_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
