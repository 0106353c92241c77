#pragma once
// Settings of the video conference. Filled from the ini file's "Video"
// section by the main thread at start-up, before the video controller starts.
// Afterwards the GUI thread's "Video through TCP" command flips use_tls and
// use_udp while the video controller's task thread may read them, so those two
// are atomic; every other field is read-only after start-up.

#include <atomic>
#include <cstdint>
#include <string>

class VideoSettings {
 public:
  // A bool shared between threads that still copies like a plain field.
  class SharedFlag {
   public:
    SharedFlag(bool value) : value_(value) {}  // NOLINT: reads as a bool field
    SharedFlag(const SharedFlag& other) : value_(other.get()) {}
    SharedFlag& operator=(const SharedFlag& other) { return *this = other.get(); }
    SharedFlag& operator=(bool value) {
      value_.store(value, std::memory_order_relaxed);
      return *this;
    }
    operator bool() const { return get(); }
    bool get() const { return value_.load(std::memory_order_relaxed); }

   private:
    std::atomic<bool> value_;
  };

  VideoSettings();
  ~VideoSettings();
  VideoSettings(const VideoSettings&) = default;
  VideoSettings& operator=(const VideoSettings&) = default;

  std::string stun_server;
  // Base address of the web UI, overriding the service's one when not empty.
  std::string flash_path;
  int32_t connection_timeout_ms = 30000;
  int32_t reconnect_delay_ms = 1000;
  std::string cpu_profile;
  // Log level of our own video layer, and of the conference kit below it.
  std::string norv_log_level;
  std::string kit_log_level;
  std::string video_log_path;
  std::string scene = "default";
  // Run the video facade in its crash-containing form.
  bool hardened = true;
  bool three_spatial_layers = false;
  SharedFlag use_tls = true;
  SharedFlag use_udp = true;
  // How often the controller checks that remote streams are alive, and how
  // long they may all be dead before it reconnects. Not configurable.
  int32_t dead_stream_check_interval_ms = 5000;
  int32_t dead_stream_limit_s = 15;
  bool show_video_stats = false;
};
