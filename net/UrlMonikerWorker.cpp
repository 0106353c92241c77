#include "net/UrlMonikerWorker.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <list>
#include <sstream>
#include <thread>
#include <vector>

#include "net/HttpClientSettings.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpLog.h"
#include "net/UrlMonikerRequest.h"

namespace http_client {

namespace {
// The worker threads not joined yet. A worker that ends after Stop only marks
// itself ended; whoever comes next joins it: a new worker's start, or the
// process's teardown through WaitAllEnded, so that no worker is still ending
// (and freeing the TLS library's per-thread state) while the exit handlers
// run. Never destroyed: a worker the teardown gave up on may outlive it.
struct WorkerThread {
  std::thread thread;
  std::weak_ptr<urlmon_worker> worker;
  bool ended = false;
};
std::mutex& g_threadsMutex = *new std::mutex;
std::condition_variable& g_threadsCv = *new std::condition_variable;
std::list<WorkerThread>& g_threads = *new std::list<WorkerThread>;

// The threads that have ended, taken out of the list to be joined.
std::vector<std::thread> TakeEnded() {
  std::vector<std::thread> ended;
  for (auto it = g_threads.begin(); it != g_threads.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = g_threads.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void Join(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

// How long the process's exit waits for workers its owner did not wait for.
constexpr int kExitWaitMs = 5000;

void JoinAtExit() { urlmon_worker::WaitAllEnded(kExitWaitMs); }

// With the first worker, after making sure the TLS library registered its
// own exit clean-up: exit handlers run in reverse order, so this one joins
// the workers left before that clean-up runs.
void JoinAtExitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(JoinAtExit);
  });
}

std::string Address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}
}  // namespace

class OutcomeGate {
 public:
  // False once the io_context has ended; the handler is then destroyed here,
  // outside the lock, since it may own whatever sent the request.
  template <class Handler>
  bool Post(strand_type& strand, Handler handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_) {
        boost::asio::post(strand, std::move(handler));
        return true;
      }
    }
    return false;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

namespace {
// An io_context shuts its services down before it frees any of them: the
// gate closes there, so a post either completes first or never starts.
class OutcomeGateService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit OutcomeGateService(boost::asio::execution_context& context)
      : service(context), gate_(std::make_shared<OutcomeGate>()) {}
  std::shared_ptr<OutcomeGate> gate() const { return gate_; }

 private:
  void shutdown() override { gate_->Close(); }

  std::shared_ptr<OutcomeGate> gate_;
};

boost::asio::execution_context::id OutcomeGateService::id;
}  // namespace

std::shared_ptr<OutcomeGate> OutcomeGateOf(strand_type& strand) {
  return boost::asio::use_service<OutcomeGateService>(strand.context()).gate();
}

void PostOutcome(const BoshRequest& request, const boost::system::error_code& code) {
  response_handler handler = request.handler;
  std::shared_ptr<http::response> response = request.response;
  if (!request.gate->Post(*request.strand,
                          [handler = std::move(handler), code, response] { handler(code, response); }))
    HttpLog::Line(LogClass::Detail, "[URLMON] Outcome dropped: the connection's io_context has ended");
}

bool urlmon_worker::Start() {
  bool created_now = false;
  std::string thread_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) {
      created_ = true;
      created_now = true;
    }
  }
  if (created_now) {
    JoinAtExitOnce();
    std::vector<std::thread> ended;
    std::ostringstream id;
    {
      std::lock_guard<std::mutex> lock(g_threadsMutex);
      ended = TakeEnded();
      // Listed before the thread can run its end, which looks itself up here.
      g_threads.emplace_back();
      WorkerThread& entry = g_threads.back();
      entry.worker = weak_from_this();
      // The thread ends by itself after Stop; it holds the worker alive until then.
      auto self = shared_from_this();
      try {
        entry.thread = std::thread([self, &entry]() mutable {
          self->Run();
          self.reset();
          {
            std::lock_guard<std::mutex> lock(g_threadsMutex);
            entry.ended = true;
          }
          g_threadsCv.notify_all();
        });
      } catch (...) {
        g_threads.pop_back();
        throw;
      }
      id << entry.thread.get_id();
    }
    Join(ended);
    HttpLog::Line(LogClass::Detail, "[URLMON] Created urlmon worker %1%", id.str());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(kStartWaitMs), [this] { return started_; });
}

bool urlmon_worker::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void urlmon_worker::Post(std::shared_ptr<BoshRequest> request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(request));
  }
  cv_.notify_all();
}

void urlmon_worker::Stop() {
  bool answer_here = false;
  std::deque<std::shared_ptr<BoshRequest>> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    if (!created_) {
      answer_here = true;
      orphans.swap(queue_);
    }
  }
  cv_.notify_all();
  if (answer_here)
    for (const auto& r : orphans)
      PostOutcome(*r, boost::system::error_code(PARTY_SHUTDOWN, protocol_error_category()));
}

void urlmon_worker::Run() {
  const std::string me = Address(this);
  HttpLog::Line(LogClass::Detail, "[URLMON] urlmon_message_loop started for [worker] %1%", me);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  cv_.notify_all();
  // The connection's requests go one after another over one kept connection.
  urlmon::Session session;
  for (;;) {
    std::shared_ptr<BoshRequest> request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    if (URLMON_DEBUG()) HttpLog::Line(LogClass::Detail, "[URLMON] Got Request. [worker] %1%", me);
    {
      wininet_connection_impl download;
      download.send_request(request, [this] { return !abandon_.load(); }, &session);
    }
    if (URLMON_DEBUG()) HttpLog::Line(LogClass::Detail, "[URLMON] Send Request Ended [worker] %1%", me);
  }
  HttpLog::Line(LogClass::Detail, "[URLMON] Got WM_QUIT exit [worker] %1%", me);
  std::deque<std::shared_ptr<BoshRequest>> orphans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    orphans.swap(queue_);
  }
  // Nobody else would ever answer them.
  for (const auto& r : orphans)
    PostOutcome(*r, boost::system::error_code(PARTY_SHUTDOWN, protocol_error_category()));
  HttpLog::Line(LogClass::Detail, "[URLMON] urlmon_message_loop ended [worker] %1%", me);
}

void urlmon_worker::EndAll() {
  std::vector<std::shared_ptr<urlmon_worker>> running;
  {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    for (const WorkerThread& t : g_threads)
      if (auto worker = t.worker.lock()) running.push_back(std::move(worker));
  }
  for (const auto& worker : running) {
    worker->abandon_ = true;
    worker->Stop();
  }
}

bool urlmon_worker::WaitAllEnded(int timeout_ms) {
  std::vector<std::thread> ended;
  bool all = false;
  {
    std::unique_lock<std::mutex> lock(g_threadsMutex);
    all = g_threadsCv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] {
      for (const WorkerThread& t : g_threads)
        if (!t.ended) return false;
      return true;
    });
    ended = TakeEnded();
  }
  Join(ended);
  return all;
}

}  // namespace http_client
