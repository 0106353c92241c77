// The tunnel end to end over loopback: our client engine (socket HTTP client)
// and our server tunnel, bytes/s each way with 10 KiB writes, in clear and
// with TLS inside the tunnel, with bosh_http_connections_count 2 (hold 1)
// and 4 (hold 2), and the round trip of a small payload. In the same run,
// the physical limit (direct TCP over loopback with the same writes, its
// round trip) and the protocol's bound: the same HTTP requests and replies
// as the tunnel's, one in flight at a time, written and read by a plain
// blocking loop. BM_TunnelVerdict sets the tunnel against that loop.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bosh/client/connector.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/session.h"
#include "bosh/common/ssl.h"
#include "bosh/protocol/bosh.pb.h"
#include "bosh/server/http_reply.h"
#include "bosh/server/listener.h"
#include "net/HttpClientSettings.h"
#include "net/HttpRequest.h"
#include "support/TestTlsContexts.h"

namespace {

constexpr std::size_t kWrite = 10 * 1024;  // the framework's largest tunnel write
constexpr std::size_t kWrites = 100;       // per iteration
constexpr std::size_t kBurst = kWrite * kWrites;
constexpr std::size_t kPing = 64;

const std::string& WriteBytes() {
  static const std::string bytes(kWrite, 'w');
  return bytes;
}

testsupport::TestTlsContexts& Contexts() {
  static testsupport::TestTlsContexts contexts;
  return contexts;
}

// Bytes arrived at one end, waited for by the benchmark's thread.
class Arrivals {
 public:
  // Wakes the waiter only once its total is reached: a wake-up per read
  // would cost the tunnel's thread a system call each time and put the
  // measuring thread in its way.
  void Add(std::size_t n) {
    bool reached = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count_ += n;
      reached = count_ >= awaited_;
    }
    if (reached) changed_.notify_all();
  }
  // False when the stream failed first.
  bool WaitFor(std::size_t total) {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = total;
    changed_.wait(lock, [&] { return count_ >= total || failed_; });
    return count_ >= total;
  }
  void Fail() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t awaited_ = 0;
  bool failed_ = false;
};

// Reads a session until it fails, counting; with echo, writes each piece
// back before reading on.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(bosh::session session, bool echo) : session_(std::move(session)), echo_(echo), buffer_(64 * 1024) {}
  void Start() { Read(); }
  Arrivals& arrivals() { return arrivals_; }

 private:
  void Read() {
    auto self = shared_from_this();
    session_.async_read_some(boost::asio::buffer(buffer_), [self](std::size_t n, boost::system::error_code e) {
      if (e) {
        self->arrivals_.Fail();
        return;
      }
      if (!self->echo_) {
        self->arrivals_.Add(n);
        self->Read();
        return;
      }
      self->session_.async_write(boost::asio::buffer(self->buffer_.data(), n), [self](boost::system::error_code w) {
        if (w) return self->arrivals_.Fail();
        self->Read();
      });
    });
  }

  bosh::session session_;
  bool echo_;
  std::vector<char> buffer_;
  Arrivals arrivals_;
};

// Writes count pieces of 10 KiB, each once the one before completed, as the
// framework's connection does.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  explicit Writer(bosh::session session) : session_(std::move(session)) {}
  void Write(std::size_t count) {
    if (count == 0) return;
    auto self = shared_from_this();
    session_.async_write(boost::asio::buffer(WriteBytes()), [self, count](boost::system::error_code e) {
      if (!e) self->Write(count - 1);
    });
  }

 private:
  bosh::session session_;
};

// One tunnel between a client and a server session on a pool laid out as
// the product's transport lays it out: one thread per processor the
// process may run on.
class Tunnel {
 public:
  Tunnel(bool tls, long connections) : pool_(0) {
    http_client::USE_URL_MON() = false;
    http_client::BOSH_HTTP_CONNECTIONS() = connections;
    pool_.start(false);
    auto accepted = std::make_shared<std::promise<bosh::session>>();
    std::shared_ptr<const bosh::ssl::context> server_tls;
    if (tls) server_tls = std::make_shared<const bosh::ssl::context>(Contexts().server());
    listener_ = std::make_unique<bosh::server::listener>(
        pool_.io_service(), "127.0.0.1", "0", [accepted](const bosh::session& s) { accepted->set_value(s); },
        server_tls);
    connector_ = std::make_unique<bosh::client::connector>(pool_.io_service());
    if (tls) connector_->set_ssl_context(std::make_shared<const bosh::ssl::context>(Contexts().client()));
    auto opened = std::make_shared<std::promise<bosh::session>>();
    connector_->connect("127.0.0.1", std::to_string(listener_->local_endpoint().port()),
                        [opened](const bosh::session& s, const boost::system::error_code&) { opened->set_value(s); });
    client_ = opened->get_future().get();
    // A connect that failed opens nothing at the server either.
    auto at_server = accepted->get_future();
    if (client_ && at_server.wait_for(std::chrono::seconds(60)) == std::future_status::ready) server_ = at_server.get();
  }
  ~Tunnel() {
    client_ = bosh::session();
    server_ = bosh::session();
    listener_.reset();
    connector_.reset();
    pool_.stop();
    pool_.join();
  }

  bool ok() const { return static_cast<bool>(client_) && static_cast<bool>(server_); }
  bosh::session& client() { return client_; }
  bosh::session& server() { return server_; }

 private:
  bosh::asio_thread_pool pool_;
  std::unique_ptr<bosh::server::listener> listener_;
  std::unique_ptr<bosh::client::connector> connector_;
  bosh::session client_;
  bosh::session server_;
};

// One direction of a tunnel driven a burst at a time.
class TunnelBursts {
 public:
  TunnelBursts(bool down, bool tls, long connections) : tunnel_(tls, connections) {
    if (!tunnel_.ok()) return;
    writer_ = std::make_shared<Writer>(down ? tunnel_.server() : tunnel_.client());
    reader_ = std::make_shared<Reader>(down ? tunnel_.client() : tunnel_.server(), false);
    reader_->Start();
  }
  bool ok() const { return tunnel_.ok(); }
  // False when the tunnel failed.
  bool Run() {
    expected_ += kBurst;
    writer_->Write(kWrites);
    return reader_->arrivals().WaitFor(expected_);
  }

 private:
  Tunnel tunnel_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Reader> reader_;
  std::size_t expected_ = 0;
};

// Args: down (0 client to server, 1 server to client), tls, connections.
void BM_TunnelThroughput(benchmark::State& state) {
  TunnelBursts bursts(state.range(0) != 0, state.range(1) != 0, state.range(2));
  if (!bursts.ok()) return state.SkipWithError("the tunnel did not open");
  for (auto _ : state)
    if (!bursts.Run()) return state.SkipWithError("the tunnel failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_TunnelThroughput)
    ->ArgNames({"down", "tls", "connections"})
    ->ArgsProduct({{0, 1}, {0, 1}, {2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: tls, connections. One small payload to the server and back.
void BM_TunnelRoundTrip(benchmark::State& state) {
  Tunnel tunnel(state.range(0) != 0, state.range(1));
  if (!tunnel.ok()) return state.SkipWithError("the tunnel did not open");
  auto echo = std::make_shared<Reader>(tunnel.server(), true);
  echo->Start();
  auto back = std::make_shared<Reader>(tunnel.client(), false);
  back->Start();
  static const std::string ping(kPing, 'p');
  std::size_t expected = 0;
  for (auto _ : state) {
    expected += kPing;
    tunnel.client().async_write(boost::asio::buffer(ping), [](boost::system::error_code) {});
    if (!back->arrivals().WaitFor(expected)) return state.SkipWithError("the tunnel failed");
  }
}
BENCHMARK(BM_TunnelRoundTrip)
    ->ArgNames({"tls", "connections"})
    ->ArgsProduct({{0, 1}, {2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The CPUs this process may run on (taskset's list), in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// cpu < 0 leaves the thread to the scheduler.
void PinThisThread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// A connected loopback pair and a thread serving the far end.
class TcpPair {
 public:
  using tcp = boost::asio::ip::tcp;
  // serve runs on the far end's thread, on cpu (see PinThisThread), until
  // the socket fails.
  template <class Serve>
  explicit TcpPair(Serve serve, int cpu = -1) : near_(io_), far_(io_) {
    tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), 0});
    near_.connect(acceptor.local_endpoint());
    acceptor.accept(far_);
    near_.set_option(tcp::no_delay(true));
    far_.set_option(tcp::no_delay(true));
    thread_ = std::thread([this, serve, cpu] {
      PinThisThread(cpu);
      try {
        serve(far_);
      } catch (const std::exception&) {
        // The near end went away.
      }
    });
  }
  ~TcpPair() {
    boost::system::error_code ignored;
    near_.shutdown(tcp::socket::shutdown_both, ignored);
    near_.close(ignored);
    thread_.join();
  }
  tcp::socket& near() { return near_; }

 private:
  boost::asio::io_context io_;
  tcp::socket near_;
  tcp::socket far_;
  std::thread thread_;
};

// The physical limit: the same 10 KiB writes on a plain socket, read at the
// far end.
void BM_DirectTcpThroughput(benchmark::State& state) {
  Arrivals arrivals;
  TcpPair pair([&arrivals](TcpPair::tcp::socket& far) {
    std::vector<char> buffer(64 * 1024);
    for (;;) arrivals.Add(far.read_some(boost::asio::buffer(buffer)));
  });
  std::size_t expected = 0;
  for (auto _ : state) {
    expected += kBurst;
    for (std::size_t i = 0; i < kWrites; ++i) boost::asio::write(pair.near(), boost::asio::buffer(WriteBytes()));
    arrivals.WaitFor(expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_DirectTcpThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectTcpRoundTrip(benchmark::State& state) {
  TcpPair pair([](TcpPair::tcp::socket& far) {
    std::vector<char> buffer(kPing);
    for (;;) {
      boost::asio::read(far, boost::asio::buffer(buffer));
      boost::asio::write(far, boost::asio::buffer(buffer));
    }
  });
  std::string ping(kPing, 'p');
  for (auto _ : state) {
    boost::asio::write(pair.near(), boost::asio::buffer(ping));
    boost::asio::read(pair.near(), boost::asio::buffer(&ping[0], ping.size()));
  }
}
BENCHMARK(BM_DirectTcpRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The strongest simple program doing the tunnel's work, its reference: one
// thread writes the very HTTP requests the tunnel's client writes (head and
// BOSH body, prepared once) on one keep-alive connection and reads each
// reply before the next request, as the tunnel with hold 1 has one request
// in flight; one thread serves the far end, reading each request (head to
// its blank line, then Content-Length bytes) and writing the tunnel's reply
// to it. Both ends block in plain reads and writes.
class HttpMessages {
 public:
  // Both ends' messages for a run in the given direction.
  explicit HttpMessages(bool down) {
    bosh::Request request;
    request.set_type(bosh::Request::PAYLOAD);
    bosh::PayloadRequest* body = request.mutable_payload_request();
    body->set_rid(std::int64_t{1} << 30);
    body->set_sid(std::string(8, 's'));
    if (!down) body->set_payload(WriteBytes());
    http::request head;
    head.method = "POST";
    head.uri = "/bosh";
    http::add_header(head.headers, "Content-Type", "application/norvshare");
    request.SerializeToString(&head.body);
    for (std::string_view piece : head.to_buffers()) request_.append(piece.data(), piece.size());

    bosh::Response response;
    response.set_type(bosh::Response::PAYLOAD);
    bosh::PayloadResponse* answer = response.mutable_payload_response();
    if (down) answer->set_payload(WriteBytes());
    http::reply reply;
    reply.status = 200;
    http::add_header(reply.headers, "Content-Type", "application/norvshare");
    reply.add_keep_alive();
    response.SerializeToString(&reply.content);
    reply_ = reply.head(reply.content.size()) + reply.content;
  }
  const std::string& request() const { return request_; }
  const std::string& reply() const { return reply_; }

 private:
  std::string request_;
  std::string reply_;
};

// Reads whole HTTP messages from a blocking socket; bytes read past one
// message are kept for the next.
class MessageReader {
 public:
  // False when the peer closed.
  bool Next(TcpPair::tcp::socket& socket) {
    std::memmove(buffer_.data(), buffer_.data() + taken_, filled_ - taken_);
    filled_ -= taken_;
    taken_ = 0;
    std::size_t scanned = 0;
    std::size_t total = 0;
    for (;;) {
      if (total == 0) {
        const std::size_t from = scanned > 3 ? scanned - 3 : 0;
        const void* end = memmem(buffer_.data() + from, filled_ - from, "\r\n\r\n", 4);
        scanned = filled_;
        if (end) {
          const std::size_t head = static_cast<const char*>(end) - buffer_.data() + 4;
          const void* length = memmem(buffer_.data(), head, "Content-Length: ", 16);
          total = head + (length ? std::strtoul(static_cast<const char*>(length) + 16, nullptr, 10) : 0);
        }
      }
      if (total != 0 && filled_ >= total) break;
      if (filled_ == buffer_.size()) return false;
      boost::system::error_code error;
      filled_ += socket.read_some(boost::asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_), error);
      if (error) return false;
    }
    taken_ = total;
    return true;
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;
};

// Where the loop's two threads run. Two blocked threads handing the turn to
// each other on one core switch in the kernel; split over two cores, each
// hand-over wakes an idle core, which on a virtual machine costs several
// times the work itself. Left to the scheduler, the loop lands in either
// layout from run to run.
enum class LoopLayout { kOneCore = 0, kTwoCores = 1, kFree = 2 };

// Puts the calling thread on one CPU for its lifetime (none for cpu < 0).
class ScopedPin {
 public:
  explicit ScopedPin(int cpu) : pinned_(cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) == 0) {
    if (pinned_) PinThisThread(cpu);
  }
  ~ScopedPin() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_;
};

// The near end runs on the caller's thread, which puts itself on near_cpu()
// (ScopedPin) around Run: a hand-over to a thread of its own would add two
// wake-ups per burst.
class HttpRequestLoop {
 public:
  HttpRequestLoop(bool down, LoopLayout layout)
      : messages_(down),
        cpus_(Cpus(layout)),
        pair_(
            [this](TcpPair::tcp::socket& far) {
              MessageReader reader;
              while (reader.Next(far)) boost::asio::write(far, boost::asio::buffer(messages_.reply()));
            },
            cpus_.second) {}
  int near_cpu() const { return cpus_.first; }
  // kWrites requests, each answered before the next.
  void Run() {
    for (std::size_t i = 0; i < kWrites; ++i) {
      boost::asio::write(pair_.near(), boost::asio::buffer(messages_.request()));
      reader_.Next(pair_.near());
    }
  }

 private:
  // The near and far ends' CPUs.
  static std::pair<int, int> Cpus(LoopLayout layout) {
    const std::vector<int> cpus = AllowedCpus();
    if (layout == LoopLayout::kFree || cpus.empty()) return {-1, -1};
    if (layout == LoopLayout::kTwoCores && cpus.size() > 1) return {cpus[0], cpus[1]};
    return {cpus[0], cpus[0]};
  }

  HttpMessages messages_;
  MessageReader reader_;
  std::pair<int, int> cpus_;
  TcpPair pair_;
};

// Args: down (0 client to server, 1 server to client), layout (0 both ends
// on one core, 1 on two cores, 2 left to the scheduler).
void BM_HttpRequestLoop(benchmark::State& state) {
  HttpRequestLoop loop(state.range(0) != 0, static_cast<LoopLayout>(state.range(1)));
  ScopedPin pin(loop.near_cpu());
  for (auto _ : state) loop.Run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_HttpRequestLoop)
    ->ArgNames({"down", "layout"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same fixed amount of work on each side, for counting system calls:
//   strace -c -f bench_bosh_tunnel_throughput --benchmark_filter='Fixed.*down:0'
// divided by the 10000 writes of 10 KiB.
constexpr int kFixedIterations = 100;

void BM_FixedTunnel(benchmark::State& state) {
  TunnelBursts bursts(state.range(0) != 0, false, 2);
  if (!bursts.ok()) return state.SkipWithError("the tunnel did not open");
  for (auto _ : state)
    if (!bursts.Run()) return state.SkipWithError("the tunnel failed");
}
BENCHMARK(BM_FixedTunnel)->ArgName("down")->Arg(0)->Arg(1)->Iterations(kFixedIterations)->UseRealTime();

void BM_FixedHttpRequestLoop(benchmark::State& state) {
  HttpRequestLoop loop(state.range(0) != 0, LoopLayout::kOneCore);
  ScopedPin pin(loop.near_cpu());
  for (auto _ : state) loop.Run();
}
BENCHMARK(BM_FixedHttpRequestLoop)->ArgName("down")->Arg(0)->Arg(1)->Iterations(kFixedIterations)->UseRealTime();

// Elapsed and process CPU time of the runs of one side.
struct Cost {
  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t bursts = 0;
  double MegabytesPerSecond() const { return bursts * static_cast<double>(kBurst) / 1e6 / seconds; }
  double CpuMsPerMegabyte() const { return cpu_seconds * 1e3 / (bursts * static_cast<double>(kBurst) / 1e6); }
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <class Run>
void Measure(Cost& cost, Run run) {
  const double cpu = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  run();
  cost.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu_seconds += ProcessCpuSeconds() - cpu;
  ++cost.bursts;
}

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The tunnel (hold 1, in clear) against the HTTP request loop in its
// fastest layout (both ends on one core), both run in every iteration, the
// first of them taking turns, so that a busy machine slows both alike, after
// a few bursts of each to warm up. ratio is the tunnel's MB/s over the
// loop's; target 0.8 or better:
//   taskset -c 6,7 bench_bosh_tunnel_throughput --benchmark_filter=Verdict
// Arg: down (0 client to server, 1 server to client).
void BM_TunnelVerdict(benchmark::State& state) {
  const bool down = state.range(0) != 0;
  TunnelBursts tunnel(down, false, 2);
  if (!tunnel.ok()) return state.SkipWithError("the tunnel did not open");
  HttpRequestLoop loop(down, LoopLayout::kOneCore);
  constexpr int kWarmUpBursts = 20;
  // The loop's near end pins the benchmark's thread only while it runs,
  // outside the measured time; the tunnel's pool threads go where the
  // scheduler puts them.
  auto loop_run = [&] {
    ScopedPin pin(loop.near_cpu());
    loop.Run();
  };
  for (int i = 0; i < kWarmUpBursts; ++i) {
    if (!tunnel.Run()) return state.SkipWithError("the tunnel failed");
    loop_run();
  }
  Cost ours;
  Cost theirs;
  bool ours_first = true;
  bool failed = false;
  for (auto _ : state) {
    if (ours_first) Measure(ours, [&] { failed |= !tunnel.Run(); });
    {
      ScopedPin pin(loop.near_cpu());
      Measure(theirs, [&] { loop.Run(); });
    }
    if (!ours_first) Measure(ours, [&] { failed |= !tunnel.Run(); });
    ours_first = !ours_first;
    if (failed) return state.SkipWithError("the tunnel failed");
  }
  state.counters["MBps"] = ours.MegabytesPerSecond();
  state.counters["ref_MBps"] = theirs.MegabytesPerSecond();
  state.counters["ratio"] = ours.MegabytesPerSecond() / theirs.MegabytesPerSecond();
  state.counters["cpu_ms_per_MB"] = ours.CpuMsPerMegabyte();
  state.counters["ref_cpu_ms_per_MB"] = theirs.CpuMsPerMegabyte();
}
BENCHMARK(BM_TunnelVerdict)
    ->ArgName("down")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(7)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

}  // namespace
