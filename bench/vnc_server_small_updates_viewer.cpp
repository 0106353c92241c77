// The viewer of bench/vnc_server_small_updates.sh: a libvncclient viewer
// (an RFB client written elsewhere) that takes updates from a server on
// 127.0.0.1 as fast as they come and, over a measuring window, counts them
// and reads the server process's CPU time.
//
//   bench_vnc_server_small_updates_viewer PORT SERVER_PID WARMUP_S MEASURE_S
// prints "updates N cpu_ms M".

#include <rfb/rfbclient.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/LibVncViewer.h"

namespace {

long updates = 0;

void CountUpdate(rfbClient*) { ++updates; }

// utime + stime of the whole process, in milliseconds.
long CpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return (user + system) * 1000 / sysconf(_SC_CLK_TCK);
}

// Serves the viewer until the clock passes the end.
bool ServeUntil(rfbClient* client, std::chrono::steady_clock::time_point end) {
  while (std::chrono::steady_clock::now() < end) {
    const int ready = WaitForMessage(client, 50000);
    if (ready < 0) return false;
    if (ready > 0 && !HandleRFBServerMessage(client)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID WARMUP_S MEASURE_S\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int pid = std::atoi(argv[2]);
  const auto warmup = std::chrono::seconds(std::atoi(argv[3]));
  const auto measure = std::chrono::seconds(std::atoi(argv[4]));
  testsupport::SilenceLibVncClient();
  rfbClient* client = testsupport::ConnectLibVncViewer(port, 8, 3, 4, "tight copyrect");
  if (client == nullptr) {
    std::fprintf(stderr, "cannot view port %d\n", port);
    return 1;
  }
  client->FinishedFrameBufferUpdate = CountUpdate;
  if (!ServeUntil(client, std::chrono::steady_clock::now() + warmup)) return 1;
  updates = 0;
  const long before = CpuMs(pid);
  if (!ServeUntil(client, std::chrono::steady_clock::now() + measure)) return 1;
  const long after = CpuMs(pid);
  std::printf("updates %ld cpu_ms %ld\n", updates, after - before);
  rfbClientCleanup(client);
  return 0;
}
