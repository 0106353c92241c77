#pragma once
// The logging facade of the tunnel and of the HTTP clients. A statement
// checks its verbosity class first and builds its text only when wanted:
//   BOSH_LOG(3, 6, "handle_plain buffer size: %1%", size);
// Silent by default (threshold 0, no sink); start-up may route it into the
// application's log with install().
#include <boost/format.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bosh {

class logger {
 public:
  using sink_function = std::function<void(int severity, const std::string& text)>;
  // A sink's own level test, so that a routed statement its destination
  // would drop is not formatted either.
  using severity_filter = bool (*)(int severity);

  static logger& instance();

  // Every statement asks, on every thread of the tunnel: the answer is read
  // without a lock. A statement racing with install() may go by the old
  // threshold or filter.
  bool enabled(int verbosity_class) const { return verbosity_class <= threshold_.load(std::memory_order_relaxed); }
  // enabled() and, when a filter is installed, the filter's answer.
  bool wanted(int verbosity_class, int severity) const {
    if (!enabled(verbosity_class)) return false;
    const severity_filter filter = filter_.load(std::memory_order_relaxed);
    return filter == nullptr || filter(severity);
  }
  // No threshold test: the caller's enabled() is the filter. The sink is
  // taken under the lock and called outside it, so a sink installed while
  // other threads log neither races with them nor is freed under them.
  void write(int severity, const std::string& text) const {
    std::shared_ptr<const sink_function> sink;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sink = sink_;
    }
    if (sink && *sink) (*sink)(severity, text);
  }

  // Sets the sink and the threshold; any thread, at any time.
  void install(sink_function sink, int threshold, severity_filter filter = nullptr);

  // The verbosity class a statement of this severity (0-7) checks.
  static int class_of(int severity) { return severity <= 2 ? 1 : severity <= 5 ? 2 : severity == 6 ? 3 : 4; }

  // Steps two and three of a statement, after enabled() passed: format,
  // then write. A format error drops the line.
  template <class... Args>
  void format_and_write(int severity, const char* text, const Args&... args) const {
    std::string line;
    try {
      boost::format f(text);
      (void)(f % ... % args);
      line = f.str();
    } catch (const boost::io::format_error&) {
      return;
    }
    write(severity, line);
  }

 private:
  logger() = default;

  mutable std::mutex mutex_;  // guards sink_
  std::atomic<int> threshold_{0};
  std::shared_ptr<const sink_function> sink_;
  std::atomic<severity_filter> filter_{nullptr};
};

}  // namespace bosh

// The arguments are evaluated only when the class is wanted.
#define BOSH_LOG(verbosity_class, severity, ...)                                        \
  do {                                                                                  \
    ::bosh::logger& bosh_log_ = ::bosh::logger::instance();                              \
    if (bosh_log_.wanted((verbosity_class), (severity))) bosh_log_.format_and_write((severity), __VA_ARGS__); \
  } while (0)
