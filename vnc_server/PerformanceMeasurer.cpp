/*
 * Pairs a viewer's update requests with captures and hands the time between them to the sender.
 * add_event drives it: a capture is only remembered, while a request that finds no earlier one
 * pending tries to send through SendIdleTime and ComputeIdleTime. One set of statistics takes both
 * these idle times and the intervals between requests that followed each other with no pair
 * completed.
 */
#include "vnc_server/PerformanceMeasurer.h"

#include <utility>

#include "log/Log.h"

namespace {

// The cast truncates towards zero: 1.9 ms becomes 1, and -1.9 ms becomes -1.
int Milliseconds(PerformanceMeasurer::Time::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int MillisecondsOf(PerformanceMeasurer::Time t) { return Milliseconds(t.time_since_epoch()); }

}  // namespace

PerformanceMeasurer::PerformanceMeasurer(int clientId, IdleSender sender)
    : clientId_(clientId), sender_(std::move(sender)) {}

std::string PerformanceMeasurer::get_event_name(int kind) {
  switch (kind) {
    case kUpdateRequest:
      return "update_request";
    case kDesktopCapture:
      return "desktop_capture";
    case kMouseCapture:
      return "mouse_capture";
    case kEmptyDesktopCapture:
      return "empty_desktop_capture";
    case kSendFinished:
      return "send_finished";
    default:
      LogError("PerformanceMeasurer::get_event_name not defined name");
      return "not defined";
  }
}

int PerformanceMeasurer::Count(int kind) const {
  // Looking up with find keeps a kind that never occurred out of the map; operator[] would insert
  // it.
  const auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

void PerformanceMeasurer::add_event(const Event& event) {
  LogTrace("PerformanceMeasurer::add_event %s, %d , client id %d", get_event_name(event.kind).c_str(),
           MillisecondsOf(event.time), clientId_);
  ++counts_[event.kind];
  // Only the first capture is kept until a pair is used up; later ones raise their count but don't
  // move captureTime_. Empty captures never set it.
  if (!hasCapture_ && (event.kind == kDesktopCapture || event.kind == kMouseCapture)) {
    captureTime_ = event.time;
    hasCapture_ = true;
    return;
  }
  if (event.kind != kUpdateRequest) return;
  updateRequestInterval_ = Milliseconds(event.time - updateRequestTime_);
  if (hasUpdateRequest_) {
    // The previous request was never answered by a capture.
    AddSample(updateRequestInterval_);
    updateRequestTime_ = event.time;
    return;
  }
  updateRequestTime_ = event.time;
  hasUpdateRequest_ = true;
  if (SendIdleTime()) LogTrace("send delay imediatelly client_id_ = %d", clientId_);
}

void PerformanceMeasurer::AddSample(int value) {
  // The first sample sets both bounds, so the initial values of min and max don't matter.
  if (idle_.count == 0) {
    idle_.min = value;
    idle_.max = value;
  } else {
    if (value < idle_.min) idle_.min = value;
    if (value > idle_.max) idle_.max = value;
  }
  idle_.total += value;
  idle_.last = value;
  ++idle_.count;
}

bool PerformanceMeasurer::ComputeIdleTime(int& idle) {
  if (!hasUpdateRequest_ || !hasCapture_) {
    LogTrace("No deley client_id_ (%d) has_update_request (%d) && has_capture(%d) ", clientId_,
             hasUpdateRequest_ ? 1 : 0, hasCapture_ ? 1 : 0);
    return false;
  }
  // The difference is signed: a capture at 100 ms and a request at 130 ms give -30. Clearing both
  // flags below uses the pair up, so it can't be counted twice.
  idle = Milliseconds(captureTime_ - updateRequestTime_);
  AddSample(idle);
  hasCapture_ = false;
  hasUpdateRequest_ = false;
  return true;
}

bool PerformanceMeasurer::SendIdleTime() {
  // Without a sender this returns before ComputeIdleTime, so the pending request and capture stay
  // as they are.
  if (!sender_) return false;
  int idle = 0;
  if (!ComputeIdleTime(idle)) {
    LogTrace("Won't send statistics has_update_request_ (%d), has_capture_ (%d)", hasUpdateRequest_ ? 1 : 0,
             hasCapture_ ? 1 : 0);
    return false;
  }
  LogTrace("Send idle time client id = %d, idle time = %d, update_request_interval = %d", clientId_, idle,
           updateRequestInterval_);
  sender_(clientId_, idle);
  return true;
}

// Clears the statistics and event counts only; a pending request or capture survives and can still
// form a pair afterwards.
void PerformanceMeasurer::Reset() {
  idle_ = IdleStatistics();
  counts_.clear();
}
