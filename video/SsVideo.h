#pragma once
// The video layer's facade. Only its initialisation record lives here so far;
// the conference operations join it with the video layer itself.

#include <cstdint>
#include <string>

namespace norv {

class SsVideo {
 public:
  // Copied by value into every facade. The video controller always fills the
  // parent view's handle and size before use; they start at zero rather than
  // undefined so that a forgotten fill shows as "no parent", not garbage.
  struct init_params {
    std::string display_name;
    std::string stun_server;
    std::string auth_token;
    std::uint32_t parent_window = 0;
    int parent_width = 0;
    int parent_height = 0;
    std::string cpu_profile;
    std::string norv_log_filter;
    std::string log_filter;
    std::string log_file;
    std::string scene_manager;
    bool use_tls = false;
    bool use_udp = true;
    bool three_spatial_layers = false;
    bool show_video_stats = false;
  };

  SsVideo(const SsVideo&) = delete;
  SsVideo& operator=(const SsVideo&) = delete;
  virtual ~SsVideo() = default;

 protected:
  SsVideo() = default;
};

}  // namespace norv
