#pragma once
// An io_context that serves until End() makes sure it never will again:
// the tunnel's thread pool, stopped and joined (the context itself stays),
// or a bare context run by one thread, then destroyed.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "bosh/common/asio_thread_pool.h"

namespace boshtest {

class EndingContext {
 public:
  enum class Kind { pool_stopped, context_destroyed };

  explicit EndingContext(Kind kind) {
    if (kind == Kind::pool_stopped) {
      pool_.emplace(2);
      pool_->start(false);
    } else {
      bare_.emplace();
      work_.emplace(boost::asio::make_work_guard(*bare_));
      runner_ = std::thread([this] { bare_->run(); });
    }
  }
  ~EndingContext() { End(); }
  EndingContext(const EndingContext&) = delete;
  EndingContext& operator=(const EndingContext&) = delete;

  boost::asio::io_context& io() { return pool_ ? pool_->io_service() : *bare_; }

  void End() {
    if (pool_) {
      pool_->stop();
      pool_->join();
    } else if (bare_) {
      bare_->stop();
      runner_.join();
      work_.reset();
      bare_.reset();
    }
  }

 private:
  std::optional<bosh::asio_thread_pool> pool_;
  std::optional<boost::asio::io_context> bare_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runner_;
};

inline std::string KindName(EndingContext::Kind kind) {
  return kind == EndingContext::Kind::pool_stopped ? "pool_stopped" : "context_destroyed";
}

inline void PrintTo(EndingContext::Kind kind, std::ostream* out) { *out << KindName(kind); }

}  // namespace boshtest
