#pragma once
// Pacing of the screen-sharing session's sends. Written once by the ini
// reader on the main thread; read by the sending threads, hence atomic.

#include <atomic>

struct RfbLimiterSettings {
  std::atomic<bool> enabled{false};
  std::atomic<int> delay{5};
  // kB/s; 0 means no limit.
  std::atomic<int> send_limit_kbs{0};
};
