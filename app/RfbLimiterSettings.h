#pragma once
// Pacing of the screen-sharing session's sends. Written once by the ini
// reader on the main thread; read by the sending threads, hence atomic.

#include <atomic>

struct RfbLimiterSettings {
  std::atomic<bool> enabled{false};
  std::atomic<int> delay{5};
  // The rate in kB/s above which the sleep grows during a voice call, as
  // the ini file gives it (0 too: then every send during a call slows).
  std::atomic<int> send_limit_kbs{256};
};
