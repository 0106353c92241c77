/*
 * Runs a repeating report on a worker thread with its own event loop. The public methods only post
 * work to a strand, where the sources, the period and the timer are used one handler at a time and
 * so need no lock. Start arms the timer, its expiry posts Report, and Report collects, sends and
 * arms again. Shutdown stops this cycle before it releases the loop and joins the thread.
 */
#include "controller/statistics/Collector.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <thread>

#include "controller/ActionRequest.h"
#include "controller/TagReader.h"
#include "controller/statistics/AsioReportTimer.h"
#include "controller/statistics/Source.h"
#include "log/Log.h"
#include "platform/Thread.h"

namespace statistics {

class collector::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Send send) : strand_(io_), work_(boost::asio::make_work_guard(io_)), send_(std::move(send)) {}

  // Starts the worker; the thread holds the implementation until it ends.
  void Launch(std::shared_ptr<ReportTimer> timer) {
    timer_ = timer ? std::move(timer) : std::make_shared<AsioReportTimer>(io_);
    auto self = shared_from_this();
    // The captured reference keeps the loop and all members alive for as long as run() uses them.
    worker_ = std::thread([self] {
      plat::thread::SetCurrentName("statistics");
      try {
        self->io_.run();
      } catch (const std::exception& e) {
        NORV_LOG(norv::log::ERROR, norv::log::STATS) << "statistics::collector worker: " << e.what();
      }
    });
  }

  // Cancels the wait and lets the event loop run dry: work in flight
  // finishes, nothing new is armed, and no queued handler is left holding
  // the implementation. Then joins the worker.
  void Shutdown() {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self] {
      // Makes a Report that is already queued return without arming the timer again.
      self->period_ = -1;
      self->timer_->Cancel();
    });
    self.reset();
    // Until the guard is released, run() would wait for more work and the join would never end.
    // The stop is posted before this, so the loop still carries it out.
    work_.reset();
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // misuse; joining here would deadlock
    } else {
      worker_.join();
    }
  }

  template <class Work>
  void Post(Work work) {
    auto self = shared_from_this();
    boost::asio::post(strand_, [self, work = std::move(work)]() mutable { work(*self); });
  }

  void AddSource(const std::string& name, std::shared_ptr<source> src) { sources_[name] = std::move(src); }

  void Start(int seconds) {
    // The cancelled wait comes back as aborted and Report ignores it, so a restart doesn't lead to
    // two schedules.
    timer_->Cancel();
    if (seconds <= 0) {
      period_ = -1;
      return;
    }
    period_ = std::max(seconds, kMinimumPeriod);
    Arm();
  }

 private:
  void Arm() {
    // Weak, because the timer belongs to this object and may store the handler; a strong reference
    // would form a cycle.
    std::weak_ptr<Impl> weak = shared_from_this();
    timer_->Wait(std::chrono::seconds(std::max(period_, kMinimumPeriod)), [weak](bool aborted) {
      // A completion that outlives the collector finds nothing to do.
      if (auto self = weak.lock()) {
        // The timer may call back on any thread, so the report is moved onto the strand, where it
        // may touch the members.
        boost::asio::post(self->strand_, [self, aborted] { self->Report(aborted); });
      }
    });
  }

  void Report(bool aborted) {
    if (aborted || period_ < 1) return;
    try {
      std::string text = "<norv><req><type>COMMAND</type><id>SYSTEM_INFO</id><param>";
      for (const auto& [name, src] : sources_) {
        if (!src) continue;
        src->Collect([&text, &name = name](const std::string& item, const std::string& value) {
          // Source "cpu" with item "system" gives the tag "cpu_system". Only the value is escaped,
          // so both names must be valid in a tag as they are.
          const std::string tag = name + "_" + item;
          text += "<" + tag + ">" + EscapeForUi(value) + "</" + tag + ">";
        });
      }
      text += "</param></req></norv>";
      if (send_) send_(text, -1);
    } catch (const std::exception& e) {
      // One failed report must not end the schedule.
      NORV_LOG(norv::log::ERROR, norv::log::STATS) << "statistics::collector::Impl::Report: " << e.what();
    }
    // Armed after the report, so the time spent collecting and sending adds to the interval.
    Arm();
  }

  // Declared ahead of the strand, the guard and the timer, which refer to it: it is built before
  // them and destroyed after them.
  boost::asio::io_context io_;
  boost::asio::io_context::strand strand_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread worker_;
  std::shared_ptr<ReportTimer> timer_;
  int period_ = kDefaultPeriod;  // seconds; -1 stopped
  Send send_;
  std::map<std::string, std::shared_ptr<source>> sources_;
};

collector::collector(Send send) : collector(std::move(send), nullptr) {}

collector::collector(Send send, std::shared_ptr<ReportTimer> timer)
    : impl_(std::make_shared<Impl>(std::move(send))) {
  impl_->Launch(std::move(timer));
}

collector::~collector() { impl_->Shutdown(); }

void collector::AddSource(const std::string& name, std::shared_ptr<source> src) {
  impl_->Post([name, src = std::move(src)](Impl& impl) mutable { impl.AddSource(name, std::move(src)); });
}

void collector::StartDefault() {
  impl_->Post([](Impl& impl) { impl.Start(kDefaultPeriod); });
}

bool collector::OnMessage(const ActionRequest* request) {
  return request != nullptr && OnMessage(request->m_id, request->m_param);
}

bool collector::OnMessage(const std::string& id, const std::string& param) {
  if (id != "START_STATISTICS") return false;
  // Stands when the request has no parameters: 5 seconds, not the default 15.
  int period = kMinimumPeriod;
  if (!param.empty()) {
    try {
      std::string text;
      GetTagContent(param, "report_timeout", text, true);
      // atoi's reading (leading blanks, sign, digits; 0 without digits),
      // clamped instead of overflowing.
      const long seconds = std::strtol(text.c_str(), nullptr, 10);
      // "20" gives 20, while "2" and a text without digits both give 5.
      period = static_cast<int>(std::clamp<long>(seconds, kMinimumPeriod, std::numeric_limits<int>::max()));
    } catch (const std::exception&) {
      return true;  // consumed; the schedule stays as it was
    }
  }
  impl_->Post([period](Impl& impl) { impl.Start(period); });
  return true;
}

}  // namespace statistics
