// Leaves the process with the VoIP manager's task thread running, a task in
// its queue and a timer task an hour away, then returns from main. Exit
// status 0 means the manager stopped and joined its thread and dropped what
// was queued, with no sanitizer report. An alarm ends a hung exit.
#include <unistd.h>

#include <future>

#include "voip/VoipEngineMgr.h"

int main() {
  alarm(60);
  norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
  manager.PostToTimer([] {}, 3600 * 1000);
  std::promise<void> running;
  auto started = running.get_future();
  manager.PostTask([&running] { running.set_value(); });
  started.wait();
  for (int i = 0; i < 100; ++i) manager.PostTask([] {});
  return 0;
}
