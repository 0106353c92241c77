#pragma once
// Sends the web UI one SYSTEM_INFO request per period with the values of
// every registered statistics source, from a worker thread with its own
// event loop. The period starts at 15 s; START_STATISTICS changes it.
//
// Every operation may be called from any thread: it posts work to the
// worker and returns at once. The destructor blocks until the worker has
// ended; it must not run on the worker (so not from the send operation).

#include <functional>
#include <memory>
#include <string>

class ActionRequest;

namespace statistics {

class source;
class ReportTimer;

class collector {
 public:
  // Delivers a message to the web UI; connection id -1 means the controlling
  // connection, or every connection when none controls. Called on the worker.
  using Send = std::function<void(const std::string& text, int connectionId)>;

  static constexpr int kDefaultPeriod = 15;  // seconds
  static constexpr int kMinimumPeriod = 5;

  explicit collector(Send send);
  // The same with another wait behind the schedule (tests).
  collector(Send send, std::shared_ptr<ReportTimer> timer);
  ~collector();
  collector(const collector&) = delete;
  collector& operator=(const collector&) = delete;

  // A source registered under an existing name replaces it. Sources are
  // reported in ascending name order.
  void AddSource(const std::string& name, std::shared_ptr<source> src);
  // The first report one default period from now.
  void StartDefault();
  // True for START_STATISTICS (whatever its type): the next report comes one
  // new period after it. No reply is sent.
  bool OnMessage(const ActionRequest* request);
  // The same on the request's id and param texts.
  bool OnMessage(const std::string& id, const std::string& param);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace statistics
