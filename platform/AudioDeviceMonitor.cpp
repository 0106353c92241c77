#include "platform/AudioDeviceMonitor.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/PulseLoopLock.h"

namespace plat {

namespace {

using LoopLock = PulseLoopLock;

struct Waited {
  pa_threaded_mainloop* loop;
  bool done = false;
  bool ok = false;
};

void TakeSuccess(pa_context*, int success, void* data) {
  auto* waited = static_cast<Waited*>(data);
  waited->ok = success != 0;
  waited->done = true;
  pa_threaded_mainloop_signal(waited->loop, 0);
}

// Drops an operation whose callback reports by itself; a refused one is
// simply not there.
void Release(pa_operation* operation) {
  if (operation) pa_operation_unref(operation);
}

// Drops an operation waited for; one the server never answered is cancelled
// first, so that its callback cannot reach the waiter's gone stack.
void Finish(pa_operation* operation) {
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
}

}  // namespace

// The library's callbacks, with the monitor's private side.
struct AudioDeviceMonitorCalls {
  // A new sink or source's record: a render or capture device, unless it
  // is a sink's monitor.
  template <typename Info>
  static void Added(const Info* info, int eol, AudioDeviceMonitor* self, bool sink, bool monitor) {
    if (eol != 0 || !info || !info->name) return;  // gone before we asked: nothing to tell
    if (monitor) {
      self->monitors_.insert(info->index);
      return;
    }
    self->Learn(sink, info->index, info->name);
    AudioDeviceEvent event;
    event.kind = AudioDeviceEvent::Kind::Added;
    event.flow = sink ? AudioDeviceEvent::Flow::Render : AudioDeviceEvent::Flow::Capture;
    event.id = info->name;
    event.index = info->index;
    self->Deliver(event);
  }
  static void Sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    Added(info, eol, static_cast<AudioDeviceMonitor*>(data), true, false);
  }
  static void Source(pa_context*, const pa_source_info* info, int eol, void* data) {
    Added(info, eol, static_cast<AudioDeviceMonitor*>(data), false,
          eol == 0 && info && info->monitor_of_sink != PA_INVALID_INDEX);
  }

  static void Server(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<AudioDeviceMonitor*>(data);
    if (info) self->TakeDefaults(info->default_sink_name, info->default_source_name, true);
  }

  // The defaults of a server connected to again: taken in, not told.
  static void ServerAgain(pa_context*, const pa_server_info* info, void* data) {
    auto* self = static_cast<AudioDeviceMonitor*>(data);
    if (info && !self->stopped_) self->TakeDefaults(info->default_sink_name, info->default_source_name, false);
  }

  static void ReconnectTime(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<AudioDeviceMonitor*>(data);
    api->time_free(event);
    self->reconnect_ = nullptr;
    if (!self->stopped_) self->Reconnect();
  }

  struct FirstServerInfo {
    AudioDeviceMonitor* self;
    bool done = false;
  };
  static void FirstServer(pa_context*, const pa_server_info* info, void* data) {
    auto* first = static_cast<FirstServerInfo*>(data);
    if (info) first->self->TakeDefaults(info->default_sink_name, info->default_source_name, false);
    first->done = true;
    pa_threaded_mainloop_signal(first->self->loop_, 0);
  }
};

std::unique_ptr<AudioDeviceMonitor> AudioDeviceMonitor::Start(Handler handler) {
  std::unique_ptr<AudioDeviceMonitor> monitor(new AudioDeviceMonitor(std::move(handler)));
  if (!monitor->Connect()) return nullptr;
  return monitor;
}

AudioDeviceMonitor::AudioDeviceMonitor(Handler handler) : handler_(std::move(handler)) {}

AudioDeviceMonitor::~AudioDeviceMonitor() { Stop(); }

bool AudioDeviceMonitor::Connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "norv device monitor");
  if (!context_) return false;
  pa_context_set_state_callback(context_, &AudioDeviceMonitor::OnState, this);
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  LoopLock lock(loop_);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  Watch(context_, false);
  Waited subscribed{loop_};
  pa_operation* operation = pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
      TakeSuccess, &subscribed);
  if (!operation) return false;
  while (!subscribed.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_threaded_mainloop_wait(loop_);
  Finish(operation);
  if (!subscribed.ok) return false;
  // The defaults as they are now, so that only a change of them is told.
  AudioDeviceMonitorCalls::FirstServerInfo first{this};
  operation = pa_context_get_server_info(context_, AudioDeviceMonitorCalls::FirstServer, &first);
  if (!operation) return false;
  while (!first.done && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_threaded_mainloop_wait(loop_);
  Finish(operation);
  watching_ = first.done;
  return first.done;
}

void AudioDeviceMonitor::Watch(pa_context* context, bool again) {
  pa_context_set_subscribe_callback(
      context,
      [](pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self) {
        OnSubscription(context, static_cast<int>(type), index, self);
      },
      this);
  if (!again) return;
  // Connected again: what the new server has is taken in quietly, as at the
  // start; only what changes from here on is told.
  reconnectPauseSeconds_ = 0;
  Release(pa_context_subscribe(context,
                               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                   PA_SUBSCRIPTION_MASK_SOURCE |
                                                                   PA_SUBSCRIPTION_MASK_SERVER),
                               nullptr, nullptr));
  Release(pa_context_get_server_info(context, AudioDeviceMonitorCalls::ServerAgain, this));
}

void AudioDeviceMonitor::ScheduleReconnect() {
  // One attempt at a time: a failure reported twice arms no second one.
  if (reconnect_ || stopped_) return;
  reconnectPauseSeconds_ = reconnectPauseSeconds_ == 0 ? 1 : std::min(2 * reconnectPauseSeconds_, 30);
  struct timeval when {};
  pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(reconnectPauseSeconds_) * PA_USEC_PER_SEC);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  reconnect_ = api->time_new(api, &when, AudioDeviceMonitorCalls::ReconnectTime, this);
}

void AudioDeviceMonitor::Reconnect() {
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    if (pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED) pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The new server numbers its devices anew.
  sinks_.clear();
  sources_.clear();
  monitors_.clear();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "norv device monitor");
  if (!context_) {
    ScheduleReconnect();
    return;
  }
  pa_context_set_state_callback(context_, &AudioDeviceMonitor::OnState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ScheduleReconnect();
}

void AudioDeviceMonitor::Stop() {
  if (!loop_) return;
  // The loop thread runs the handler holding the loop's lock already.
  const bool fromHandler = pa_threaded_mainloop_in_thread(loop_);
  {
    std::optional<LoopLock> lock;
    if (!fromHandler) lock.emplace(loop_);
    stopped_ = true;
    *open_ = false;
    if (reconnect_) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      api->time_free(reconnect_);
      reconnect_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      if (pa_context_get_state(context_) != PA_CONTEXT_UNCONNECTED) pa_context_disconnect(context_);
    }
  }
  pa_threaded_mainloop* loop = std::exchange(loop_, nullptr);
  pa_context* context = std::exchange(context_, nullptr);
  const auto release = [loop, context] {
    pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
  };
  if (!fromHandler) {
    // Joins the loop thread: no handler runs after this.
    release();
    return;
  }
  // Stopped from the handler (its last owner let go there): the loop thread
  // cannot join itself. The disconnect above cancelled every request that
  // pointed at this monitor, so the loop may end after the handler returns.
  try {
    std::thread(release).detach();
  } catch (const std::system_error&) {
    // No thread to let the loop go on: its own thread ends once the handler
    // returns, and the loop and context are left behind.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    api->quit(api, 0);
  }
}

void AudioDeviceMonitor::OnState(pa_context* context, void* data) {
  auto* self = static_cast<AudioDeviceMonitor*>(data);
  pa_threaded_mainloop_signal(self->loop_, 0);
  // The first connection is waited for by Connect itself.
  if (!self->watching_ || self->stopped_ || context != self->context_) return;
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    self->Watch(context, true);
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    self->ScheduleReconnect();
  }
}

void AudioDeviceMonitor::OnSubscription(pa_context* context, int type, std::uint32_t index, void* data) {
  auto* self = static_cast<AudioDeviceMonitor*>(data);
  if (self->stopped_) return;
  const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const int what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  const bool sink = facility == PA_SUBSCRIPTION_EVENT_SINK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    if (what == PA_SUBSCRIPTION_EVENT_CHANGE)
      Release(pa_context_get_server_info(context, AudioDeviceMonitorCalls::Server, self));
    return;
  }
  if (!sink && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  if (!sink && self->monitors_.count(index)) {
    if (what == PA_SUBSCRIPTION_EVENT_REMOVE) self->monitors_.erase(index);
    return;
  }
  if (what == PA_SUBSCRIPTION_EVENT_NEW) {
    // The name, and for a source whether it is a monitor, come from its record.
    Release(sink ? pa_context_get_sink_info_by_index(context, index, AudioDeviceMonitorCalls::Sink, self)
                 : pa_context_get_source_info_by_index(context, index, AudioDeviceMonitorCalls::Source, self));
    return;
  }
  AudioDeviceEvent event;
  event.flow = sink ? AudioDeviceEvent::Flow::Render : AudioDeviceEvent::Flow::Capture;
  event.index = index;
  if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
    event.kind = AudioDeviceEvent::Kind::Removed;
    self->Forget(sink, index, event);
  } else {
    event.kind = AudioDeviceEvent::Kind::Changed;
    const auto& names = sink ? self->sinks_ : self->sources_;
    const auto known = names.find(index);
    if (known != names.end()) event.id = known->second;
  }
  self->Deliver(event);
}

void AudioDeviceMonitor::Deliver(const AudioDeviceEvent& event) {
  if (!stopped_ && handler_) handler_(event);
}

void AudioDeviceMonitor::Forget(bool sink, std::uint32_t index, AudioDeviceEvent& event) {
  auto& names = sink ? sinks_ : sources_;
  const auto known = names.find(index);
  if (known == names.end()) return;
  event.id = known->second;
  names.erase(known);
}

void AudioDeviceMonitor::Learn(bool sink, std::uint32_t index, const std::string& name) {
  (sink ? sinks_ : sources_)[index] = name;
}

void AudioDeviceMonitor::TakeDefaults(const char* sink, const char* source, bool report) {
  const std::pair<std::string*, const char*> sides[] = {{&defaultSink_, sink}, {&defaultSource_, source}};
  AudioDeviceEvent changes[2];
  int count = 0;
  for (int side = 0; side < 2; ++side) {
    const std::string now = sides[side].second ? sides[side].second : "";
    if (now == *sides[side].first) continue;
    *sides[side].first = now;
    if (!report) continue;
    AudioDeviceEvent& event = changes[count++];
    event.kind = AudioDeviceEvent::Kind::DefaultChanged;
    event.flow = side == 0 ? AudioDeviceEvent::Flow::Render : AudioDeviceEvent::Flow::Capture;
    event.id = now;
  }
  // Both sides are taken in before either is told: the handler may stop or
  // end the monitor (its last owner letting go there), and then the other
  // change is not told and nothing of the monitor is touched.
  const std::shared_ptr<const bool> open = open_;
  for (int i = 0; i < count && *open; ++i) Deliver(changes[i]);
}

}  // namespace plat
