#pragma once
// Starts the process-wide thread pool once per test program, with the seven
// workers the client starts it with; it stops at process exit.

#include <mutex>

#include "utilities/ThreadPool.h"

namespace testsupport {

inline void StartProcessThreadPool() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!ThreadPool::Instance().IsStarted()) ThreadPool::Instance().Start(7, 0, {});
  });
}

}  // namespace testsupport
