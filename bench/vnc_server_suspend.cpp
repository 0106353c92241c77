// SUSPEND and RESUME of a live sharing session, from the call to the report
// at a sink that only counts, against the least any posted operation costs:
// a TaskSequencer post of an empty task and its run, on the same pool, in
// the same run. The session is made live by a local viewer on loopback (no
// hub needed). Target: at most twice the bare post. Reports microseconds
// per operation.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/EventCounter.h"
#include "app/VncServerSettings.h"
#include "log/LogEngine.h"
#include "net/IOThread.h"
#include "utilities/TaskSequencer.h"
#include "vnc_server/SessionDoubles.h"
#include "utilities/ThreadPool.h"
#include "vnc_server/ISessionEvents.h"
#include "vnc_server/VNCServerImpl.h"

namespace {

// Counts the suspension reports; every other report is ignored.
class CountingEvents : public ISessionEvents {
 public:
  void SharingStarted() override { started.Add(); }
  void SharingStopped() override {}
  void SharingSuspended() override { changes.Add(); }
  void SharingResumed() override { changes.Add(); }
  void RemoteControlEnabled(const std::string&) override {}
  void RemoteControlDisabled() override {}
  void RequestPauseSharing() override {}
  void NotifySharingPaused() override {}
  void RequestUnpauseSharing() override {}
  void RequestResumeSharing() override {}
  void NotifySharingUnpaused() override {}
  void ReplyInProgress() override {}
  void HubConnectFailed() override {}
  void HubHandshakeFailed() override {}
  void HubUnsupportedVersion() override {}
  void InvalidUser() override {}
  std::shared_ptr<IGUI> GetGui() override { return nullptr; }
  std::shared_ptr<IRemoteLogger> GetRemoteLogger() override { return nullptr; }

  bench::EventCounter started;
  bench::EventCounter changes;
};

struct LiveSession {
  norv::log::LogEngine engine;  // quiet: no handler
  std::shared_ptr<IOThread> io = StartIOThread(IOThread::REACTOR);
  ThreadPool pool;
  std::shared_ptr<CountingEvents> events = std::make_shared<CountingEvents>();
  sessiontest::Recorder calls;
  std::shared_ptr<VNCServerImpl> session;
  int viewer = -1;

  LiveSession() {
    pool.Start(7, 0, {});
    VNCServerOptions options;
    options.pool = &pool;
    options.createReflector = [this](const std::shared_ptr<IParticipantManager>&) {
      return std::make_shared<sessiontest::RecordingReflector>(calls);
    };
    session = VNCServerImpl::Create(options);
    session->SetEvents(events);
    session->Run();
    session->SetProxyServer(VncServerSettings{true, "127.0.0.1", "0"});
    viewer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(session->GetLocalListenerPort());
    ::connect(viewer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    events->started.WaitFor(1);
  }
  ~LiveSession() {
    session->Shutdown();
    session.reset();
    ::close(viewer);
    pool.Stop();
    io->Stop();
  }
};

// Each run makes its own live session outside the timed loop.
void BM_SuspendResumeToReport(benchmark::State& state) {
  LiveSession live;
  std::uint64_t seen = live.events->changes.Get();
  bool suspend = true;
  for (auto _ : state) {
    live.session->SetSuspended(suspend);
    live.events->changes.WaitFor(++seen);
    suspend = !suspend;
  }
  if (!suspend) {
    live.session->SetSuspended(false);
    live.events->changes.WaitFor(++seen);
  }
}
BENCHMARK(BM_SuspendResumeToReport)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSequencerPost(benchmark::State& state) {
  LiveSession live;
  TaskSequencer sequencer(live.pool);
  bench::EventCounter ran;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    sequencer.Post([&ran] { ran.Add(); });
    ran.WaitFor(++seen);
  }
}
BENCHMARK(BM_BareSequencerPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
