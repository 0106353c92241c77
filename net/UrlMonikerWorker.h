#pragma once
// The worker thread of one URL-moniker connection: takes queued requests one
// at a time and runs each blocking download on its own thread. Stop() lets
// the download in progress finish; requests still queued are then answered
// with "Party shutdown". The worker ends on its own thread, which holds the
// last reference; the thread is joined later (see WaitAllEnded), at the
// latest as the process exits, before the TLS library's clean-up.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "net/HttpIConnection.h"

namespace http_client {

// Open while the io_context behind a strand lives; see OutcomeGateOf.
class OutcomeGate;

struct BoshRequest {
  std::shared_ptr<http::request> request;
  response_handler handler;
  int timeout = 0;  // kept; downloads are bounded by the process-wide options
  std::string host;
  std::string port;
  int content_length = 0;
  int received = 0;
  std::shared_ptr<http::response> response;
  std::shared_ptr<strand_type> strand;  // where the outcome is posted
  std::shared_ptr<OutcomeGate> gate;    // of the strand's io_context
};

// The gate of the strand's io_context, taken while it lives. A download can
// outlast the io_context it answers to (a pool torn down while a long poll is
// out); its outcome is then dropped, handler and all, as the io_context
// drops the handlers it still held.
std::shared_ptr<OutcomeGate> OutcomeGateOf(strand_type& strand);

// Posts handler(code, response) of request to its strand, or drops it once
// the strand's io_context has ended.
void PostOutcome(const BoshRequest& request, const boost::system::error_code& code);

class urlmon_worker : public std::enable_shared_from_this<urlmon_worker> {
 public:
  // Time the first request waits for the thread to come up.
  static constexpr int kStartWaitMs = 500;

  urlmon_worker() = default;
  urlmon_worker(const urlmon_worker&) = delete;
  urlmon_worker& operator=(const urlmon_worker&) = delete;

  // Caller's strand. Starts the thread on first use; false when it did not
  // come up within kStartWaitMs (the request stays queued for it).
  bool Start();
  bool started() const;
  void Post(std::shared_ptr<BoshRequest> request);
  void Stop();

  // Waits until every worker thread of the process has ended, and joins
  // them; false when some still run after timeout_ms (a download a worker
  // lets finish after Stop). Those end on their own, joined later.
  static bool WaitAllEnded(int timeout_ms);

  // The process is ending: every worker quits, stopped or not (its
  // connection may never go once the pool that owns it has stopped), and
  // gives up the download in progress instead of letting it finish.
  static void EndAll();

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<BoshRequest>> queue_;
  bool created_ = false;
  bool started_ = false;
  bool quit_ = false;
  std::atomic<bool> abandon_{false};
};

}  // namespace http_client
