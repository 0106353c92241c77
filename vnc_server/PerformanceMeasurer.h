#pragma once
// One viewer's send statistics: how often it asked for updates and what the
// captures found, and its idle times, the time between a request and the
// next capture that found something to send. Each idle time is sent to the
// viewer (an RfbEx Idle message) and summed for the 30-second dump.
//
// Threads: the session's control sequencer only; no lock.

#include <chrono>
#include <functional>
#include <map>
#include <string>

class PerformanceMeasurer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Sends an Idle message (client id, idle milliseconds) to the viewer.
  using IdleSender = std::function<void(int clientId, int idle)>;

  enum EventKind {
    kUpdateRequest = 0,
    kDesktopCapture = 1,
    kMouseCapture = 2,
    kEmptyDesktopCapture = 3,
    kSendFinished = 4,
  };
  struct Event {
    int kind;
    Time time;
  };
  struct IdleStatistics {
    int min = 0;
    int max = 0;
    int total = 0;
    int last = 0;
    int count = 0;
  };

  // sender: empty when no Idle message can be sent.
  PerformanceMeasurer(int clientId, IdleSender sender);

  void add_event(const Event& event);
  // Computes the pending idle time and sends it; false (logged) when there
  // is no complete request-capture pair or no sender.
  bool SendIdleTime();
  // Idle statistics and event counts back to empty.
  void Reset();
  static std::string get_event_name(int kind);

  const IdleStatistics& Idle() const { return idle_; }
  int Count(int kind) const;
  int ClientId() const { return clientId_; }
  int UpdateRequestInterval() const { return updateRequestInterval_; }

 private:
  void AddSample(int value);
  bool ComputeIdleTime(int& idle);

  IdleStatistics idle_;
  std::map<int, int> counts_;
  bool hasCapture_ = false;
  Time captureTime_{};
  Time updateRequestTime_{};
  bool hasUpdateRequest_ = false;
  const int clientId_;
  int updateRequestInterval_ = 0;
  IdleSender sender_;
};
