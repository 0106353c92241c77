// The viewer of bench/vnc_server_small_updates.sh: a libvncclient viewer
// (an RFB client written elsewhere) that takes updates from a server on
// 127.0.0.1 as fast as they come and, over a measuring window, counts them
// and reads the server process's CPU time.
//
//   bench_vnc_server_small_updates_viewer PORT SERVER_PID WARMUP_S MEASURE_S [WAKES_FILE]
// prints "updates N cpu_ms M". With WAKES_FILE it also writes there, per
// thread of the server alive at the end, "name voluntary nonvoluntary
// cpu_us": the thread's context switches (its wake-ups, nearly all
// voluntary on an idle core) and run time over the measuring window.

#include <rfb/rfbclient.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/LibVncViewer.h"

namespace {

long updates = 0;

void CountUpdate(rfbClient*) { ++updates; }

struct ThreadSample {
  std::string name;
  long long voluntary = 0;
  long long nonvoluntary = 0;
  unsigned long long runNs = 0;
};

// Every thread of the process, by thread id.
std::map<std::string, ThreadSample> SampleThreads(int pid) {
  std::map<std::string, ThreadSample> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = tasks + "/" + entry->d_name;
    ThreadSample sample;
    std::ifstream comm(base + "/comm");
    std::getline(comm, sample.name);
    for (char& c : sample.name) {
      if (c == ' ') c = '_';
    }
    std::ifstream(base + "/schedstat") >> sample.runNs;
    std::ifstream status(base + "/status");
    std::string key;
    long long value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" && status >> value) sample.voluntary = value;
      if (key == "nonvoluntary_ctxt_switches:" && status >> value) sample.nonvoluntary = value;
    }
    threads[entry->d_name] = sample;
  }
  closedir(dir);
  return threads;
}

// CPU time of the whole process in milliseconds: the run time of each of
// its threads in nanoseconds, summed (utime and stime count in 10 ms
// ticks, too coarse for a few dozen updates), else utime + stime.
double CpuMs(int pid) {
  unsigned long long total = 0;
  bool any = false;
  for (const auto& thread : SampleThreads(pid)) {
    total += thread.second.runNs;
    any = any || thread.second.runNs > 0;
  }
  if (any) return static_cast<double>(total) / 1e6;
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
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A thread born in the window counts from zero.
void WriteWakes(const char* path, const std::map<std::string, ThreadSample>& before,
                const std::map<std::string, ThreadSample>& after) {
  std::ofstream out(path);
  for (const auto& [tid, now] : after) {
    ThreadSample then;
    if (auto found = before.find(tid); found != before.end()) then = found->second;
    out << now.name << ' ' << now.voluntary - then.voluntary << ' '
        << now.nonvoluntary - then.nonvoluntary << ' ' << (now.runNs - then.runNs) / 1000 << '\n';
  }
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
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s PORT SERVER_PID WARMUP_S MEASURE_S [WAKES_FILE]\n", argv[0]);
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
  const char* wakesFile = argc == 6 ? argv[5] : nullptr;
  std::map<std::string, ThreadSample> threadsBefore;
  if (wakesFile != nullptr) threadsBefore = SampleThreads(pid);
  const double before = CpuMs(pid);
  if (!ServeUntil(client, std::chrono::steady_clock::now() + measure)) return 1;
  const double after = CpuMs(pid);
  if (wakesFile != nullptr) WriteWakes(wakesFile, threadsBefore, SampleThreads(pid));
  std::printf("updates %ld cpu_ms %.3f\n", updates, after - before);
  rfbClientCleanup(client);
  return 0;
}
