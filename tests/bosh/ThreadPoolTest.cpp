// The tunnel's thread pool: its size, its run loops surviving throwing
// handlers, stop and join.
#include <gtest/gtest.h>
#include <sched.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/logger.h"

namespace {

using namespace std::chrono_literals;

// Collects the facade's lines for one test.
class LogLines {
 public:
  LogLines() {
    bosh::logger::instance().install(
        [this](int severity, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(std::to_string(severity) + " " + text);
        },
        4);
  }
  ~LogLines() { bosh::logger::instance().install(nullptr, 0); }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(AsioThreadPool, SizeZeroIsTheProcessorCount) {
  // The processors this process may use, as a run pinned to two cores has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(bosh::asio_thread_pool(0).size(), CPU_COUNT(&allowed));
  EXPECT_EQ(bosh::asio_thread_pool(3).size(), 3);
}

TEST(AsioThreadPool, HandlersPostedBeforeStartRunOnEveryThreadAfterIt) {
  LogLines log;
  bosh::asio_thread_pool pool(4);
  // Four handlers that each wait for all four: they can only finish if four
  // threads serve the pool at once.
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  std::promise<void> all_met;
  for (int i = 0; i < 4; ++i) {
    boost::asio::post(pool.io_service(), [&] {
      std::unique_lock<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
      if (threads.size() == 4) {
        all_met.set_value();
        cv.notify_all();
      }
      cv.wait_for(lock, 30s, [&] { return threads.size() == 4; });
    });
  }
  pool.start(false);
  ASSERT_EQ(all_met.get_future().wait_for(60s), std::future_status::ready);
  pool.stop();
  pool.join();
  EXPECT_EQ(pool.running(), 0);
  EXPECT_EQ(log.Count("3 Thread Pool - clean exit"), 4);
  EXPECT_EQ(log.Count("3 Thread Pool exit"), 4);
}

TEST(AsioThreadPool, ThrowingHandlerIsLoggedAndItsThreadGoesOn) {
  LogLines log;
  bosh::asio_thread_pool pool(1);
  boost::asio::post(pool.io_service(), [] { throw std::runtime_error("boom"); });
  boost::asio::post(pool.io_service(), [] { throw 42; });
  std::promise<void> served;
  boost::asio::post(pool.io_service(), [&] { served.set_value(); });
  pool.start(false);
  ASSERT_EQ(served.get_future().wait_for(60s), std::future_status::ready);
  pool.stop();
  pool.join();
  EXPECT_EQ(log.Count("0 Thread Pool - exception: boom"), 1);
  EXPECT_EQ(log.Count("0 Thread Pool - exception."), 1);
  EXPECT_EQ(log.Count("3 Thread Pool exit"), 1);
}

TEST(AsioThreadPool, SizeOneWithCallerRunsServesOnTheCallerUntilStop) {
  bosh::asio_thread_pool pool(1);
  std::thread::id ran_on;
  boost::asio::post(pool.io_service(), [&] {
    ran_on = std::this_thread::get_id();
    pool.stop();
  });
  pool.start(true);  // returns only after stop
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(pool.running(), 0);
}

}  // namespace

namespace {

// A service made after the strand's, so the context destroys it first; its
// flag tells later destructors whether it still exists.
class Marker : public boost::asio::io_context::service {
 public:
  static boost::asio::io_context::id id;
  explicit Marker(boost::asio::io_context& io) : service(io), alive(std::make_shared<bool>(true)) {}
  ~Marker() override { *alive = false; }
  void shutdown() override {}
  std::shared_ptr<bool> alive;
};
boost::asio::io_context::id Marker::id;

// Posts its successor to the strand when destroyed, as a session's last
// copy does; the last one notes whether the marker service still lived.
class Chain {
 public:
  Chain(boost::asio::io_context::strand strand, std::shared_ptr<bool> alive, std::shared_ptr<int> seen, int links)
      : strand_(strand), alive_(std::move(alive)), seen_(std::move(seen)), links_(links) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() {
    if (links_ == 0) {
      *seen_ = *alive_ ? 1 : -1;
      return;
    }
    auto next = std::make_shared<Chain>(strand_, alive_, seen_, links_ - 1);
    boost::asio::post(strand_, [next] {});
  }

 private:
  boost::asio::io_context::strand strand_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<int> seen_;
  int links_;
};

}  // namespace

TEST(AsioThreadPool, HandlersLeftAtTheEndGoWhileEveryServiceExists) {
  auto seen = std::make_shared<int>(0);
  {
    bosh::asio_thread_pool pool(1);
    boost::asio::io_context::strand strand(pool.io_service());
    Marker& marker = boost::asio::use_service<Marker>(pool.io_service());
    auto first = std::make_shared<Chain>(strand, marker.alive, seen, 2);
    boost::asio::post(strand, [first] {});
    first.reset();
    // Never started: the handlers are destroyed with the pool, not run.
  }
  EXPECT_EQ(*seen, 1);
}
