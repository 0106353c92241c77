#pragma once
// Watches the sound server for devices that come, go or change, through
// PulseAudio's client library on a threaded main loop of its own. Devices
// are named as the voice engine's PulseAudio devices name them: by sink or
// source name. Monitor sources are left out. A sound server that goes
// (restarted, crashed) is connected to again, after pauses that double from
// 1 s to 30 s, and watched as before. The handler runs on the
// monitor's loop thread, one event at a time, and must not block; once
// Stop (or the destructor) has returned it never runs again, also when it
// is the handler that stops the monitor.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;

namespace plat {

struct AudioDeviceEvent {
  enum class Kind { Added, Removed, Changed, DefaultChanged };
  // Render: a sink (speaker); Capture: a source (microphone).
  enum class Flow { Render = 0, Capture = 1, Both = 2, Unknown = -1 };
  Kind kind = Kind::Changed;
  Flow flow = Flow::Unknown;
  // The device's name; empty for a removed or changed device the monitor
  // did not see coming.
  std::string id;
  std::uint32_t index = 0;  // the server's own number of the device
};

class AudioDeviceMonitor {
 public:
  using Handler = std::function<void(const AudioDeviceEvent&)>;

  // Connects and subscribes; null when no sound server answers.
  static std::unique_ptr<AudioDeviceMonitor> Start(Handler handler);
  ~AudioDeviceMonitor();
  AudioDeviceMonitor(const AudioDeviceMonitor&) = delete;
  AudioDeviceMonitor& operator=(const AudioDeviceMonitor&) = delete;

  // Idempotent; from one thread at a time.
  void Stop();

 private:
  explicit AudioDeviceMonitor(Handler handler);
  bool Connect();

  // Loop-thread side, under the loop's lock.
  static void OnState(pa_context* context, void* self);
  // The lost server: one attempt at a time, each on a context of its own.
  void ScheduleReconnect();
  void Reconnect();
  void Watch(pa_context* context, bool again);
  static void OnSubscription(pa_context* context, int type, std::uint32_t index, void* self);
  void Deliver(const AudioDeviceEvent& event);
  void Forget(bool sink, std::uint32_t index, AudioDeviceEvent& event);
  void Learn(bool sink, std::uint32_t index, const std::string& name);
  void TakeDefaults(const char* sink, const char* source, bool report);

  Handler handler_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // Everything below under the loop's lock.
  bool stopped_ = false;
  // Set once the first connection is watched: from then on a lost server
  // is connected to again.
  bool watching_ = false;
  pa_time_event* reconnect_ = nullptr;
  int reconnectPauseSeconds_ = 0;
  // Cleared by Stop with stopped_. A delivery of several events holds a
  // copy, which outlives a monitor that the handler ended.
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
  std::map<std::uint32_t, std::string> sinks_, sources_;
  std::set<std::uint32_t> monitors_;
  std::string defaultSink_, defaultSource_;

  friend struct AudioDeviceMonitorCalls;
};

}  // namespace plat
