#include "net/UrlMonikerWorker.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "net/HttpClientSettings.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpLog.h"
#include "net/UrlMonikerRequest.h"

namespace http_client {

namespace {
// Never destroyed: a detached worker may still be finishing at exit.
std::mutex& g_runningMutex = *new std::mutex;
std::condition_variable& g_runningCv = *new std::condition_variable;
int g_running = 0;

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
    {
      std::lock_guard<std::mutex> lock(g_runningMutex);
      ++g_running;
    }
    auto self = shared_from_this();
    std::thread thread([self] { self->Run(); });
    std::ostringstream id;
    id << thread.get_id();
    // The thread ends by itself after Stop; it holds the worker alive until then.
    thread.detach();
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
      download.send_request(request);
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
  std::lock_guard<std::mutex> lock(g_runningMutex);
  --g_running;
  g_runningCv.notify_all();
}

bool urlmon_worker::WaitAllEndedForTest(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_runningMutex);
  return g_runningCv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_running == 0; });
}

}  // namespace http_client
