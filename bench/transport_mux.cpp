// Multiplexing engine over loopback TCP: throughput against raw asio writes
// on the same kind of socket, and how long a small real-time segment waits
// behind a saturating NORMAL stream.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bench/EventCounter.h"
#include "transport/Channel.h"
#include "transport/ConnectionDoubles.h"
#include "transport/IoBuffers.h"
#include "transport/MuxControl.h"
#include "transport/MuxConnectionImpl.h"
#include "transport/MuxHeader.h"
#include "transport/NorvTransportImpl.h"
#include "transport/Pipeline.h"

namespace {

namespace nt = norv::transport;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class BenchStream : public transporttest::ConnectionDouble<nt::NorvTransport::StreamConnection>,
                    public std::enable_shared_from_this<BenchStream> {
 public:
  explicit BenchStream(boost::asio::io_context& io)
      : ConnectionDouble(nt::TRANSPORT_TCP, "TCP", "bench"), socket(io) {}
  void Close() override {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  void Write(const nt::ConstBuffer& buffer, const nt::WriteCallback& callback) override {
    ++writes;
    auto self = shared_from_this();
    // As the TCP connection writes: one copy of the buffer, held by the
    // handler, and asio given a view of its pieces.
    nt::ConstBuffer held(buffer);
    const ConstBufferRange pieces = held.Pieces();
    boost::asio::async_write(socket, pieces,
                             [self, held = std::move(held), callback](const boost::system::error_code& e, std::size_t) {
                               callback(held, e ? nt::IO_ERROR : nt::IO_OK);
                             });
  }
  bool IsOpen() override { return socket.is_open(); }

  tcp::socket socket;
  // Writes handed to the socket; on the pipeline's thread.
  std::uint64_t writes = 0;
};

class BenchControl : public nt::NorvTransport::MuxControl {
 public:
  std::string ToString() override { return "bench"; }
  std::shared_ptr<nt::NorvTransport::Pipeline> GetPipeline() override { return pipeline; }
  nt::IoBuffers& GetIoBuffers() override { return buffers; }
  void Close() override {}
  std::shared_ptr<nt::NorvTransport::StreamConnection> GetCurrentConnection() override { return connection; }

  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline;
  std::shared_ptr<BenchStream> connection;
  nt::IoBuffers buffers;
};

// Holds its MUX control as a channel connection does; the set-up breaks the
// cycle through the channel table when it ends.
class BenchChannel : public transporttest::ConnectionDouble<nt::NorvTransport::MuxConnection> {
 public:
  BenchChannel(std::shared_ptr<BenchControl> control, unsigned short id, nt::QosClass qos)
      : ConnectionDouble(nt::TRANSPORT_MUX, "MUX", "MUX[" + std::to_string(id) + "]", qos),
        control_(std::move(control)),
        id_(id) {}
  unsigned short GetChannelId() override { return id_; }
  std::shared_ptr<nt::NorvTransport::MuxControl> GetMuxControl() override { return control_; }

 private:
  std::shared_ptr<BenchControl> control_;
  unsigned short id_;
};

class BenchEngine : public nt::impl::NorvTransportImpl {
 public:
  void Close() override {}
  void Connect(const MuxConnectionPtr&, const std::string&, unsigned short, const nt::ConnectCallback&) override {}
  void Close(const MuxConnectionPtr&) override {}
};

using Counter = bench::EventCounter;

// The server: reads segments off the socket on its own thread; notes when a
// segment of the watched channel arrives.
class Sink {
 public:
  explicit Sink(unsigned short watched = 0xFFFF) : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}), watched_(watched) {}
  ~Sink() {
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void Start() {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::vector<char> payload(65536);
      for (;;) {
        nt::MuxHeader header;
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::buffer(&header, sizeof header), error);
        if (error) return;
        boost::asio::read(socket, boost::asio::buffer(payload.data(), ntohs(header.segmentLength)), error);
        if (error) return;
        if (ntohs(header.channel) == watched_) arrivals.Add();
      }
    });
  }
  Counter arrivals;

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short watched_;
  std::thread thread_;
};

struct Setup {
  explicit Setup(unsigned short watched = 0xFFFF) : sink(watched) {
    pipeline = engine->CreatePipeline();
    control->pipeline = pipeline;
    control->connection = std::make_shared<BenchStream>(*pipeline->GetIoService());
    sink.Start();
    control->connection->socket.connect({boost::asio::ip::address_v4::loopback(), sink.port()});
    control->connection->socket.set_option(tcp::no_delay(true));
  }
  ~Setup() {
    auto connection = control->connection;
    pipeline->Post([connection] { connection->Close(); });
    pipeline->Stop();
    connection->Close();
    control->buffers.channels.clear();
  }
  std::shared_ptr<BenchChannel> AddChannel(unsigned short id, nt::QosClass qos) {
    auto channel = std::make_shared<BenchChannel>(control, id, qos);
    auto record = std::make_shared<nt::Channel>();
    record->connection = channel;
    control->buffers.AddChannel(id, record);
    return channel;
  }

  std::shared_ptr<BenchEngine> engine = std::make_shared<BenchEngine>();
  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline;
  std::shared_ptr<BenchControl> control = std::make_shared<BenchControl>();
  Sink sink;
};

// A segment ready to write, owning its bytes.
nt::ConstBuffer MakeSegment(unsigned short channel, std::size_t size) {
  auto bytes = std::make_shared<std::vector<char>>(size + 4, 'x');
  nt::MuxHeader header;
  header.channel = htons(channel);
  header.segmentLength = htons(static_cast<unsigned short>(size));
  std::memcpy(bytes->data(), &header, 4);
  return nt::ConstBuffer({boost::asio::const_buffer(bytes->data(), bytes->size())}, bytes);
}

constexpr int kBatch = 64;

// Channels 1 to count of class NORMAL and a segment of size bytes for each.
std::pair<std::vector<std::shared_ptr<BenchChannel>>, std::vector<nt::ConstBuffer>> NormalWriters(Setup& setup,
                                                                                                   int count,
                                                                                                   std::size_t size) {
  std::vector<std::shared_ptr<BenchChannel>> users;
  std::vector<nt::ConstBuffer> segments;
  for (int i = 0; i < count; ++i) {
    users.push_back(setup.AddChannel(static_cast<unsigned short>(i + 1), nt::QOS_NORMAL));
    segments.push_back(MakeSegment(static_cast<unsigned short>(i + 1), size));
  }
  return {std::move(users), std::move(segments)};
}

void BM_EngineThroughput(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Setup setup;
  const auto writers = NormalWriters(setup, channels, size);
  const auto& users = writers.first;
  const auto& segments = writers.second;
  Counter done;
  const nt::WriteCallback completion = [&done](const nt::ConstBuffer&, nt::IoStatus) { done.Add(); };
  std::uint64_t expected = 0;
  double handoffNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) setup.engine->Write(users[i % channels], segments[i % channels], completion);
    handoffNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    expected += kBatch;
    done.WaitFor(expected);
  }
  state.counters["handoff_ns"] = handoffNs / expected;
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
  state.SetBytesProcessed(static_cast<std::int64_t>(expected * (size + 4)));
}

// The reference: the strongest simple program doing the engine's work on
// the same threads. Every write is handed to the pipeline's thread as the
// engine's are, straight through asio; there it joins a queue, and whenever
// no write is in flight what is queued leaves in one scatter-gather asio
// write; each segment's completion is counted there. A write takes what one
// sendmsg takes, and no more than one maximum segment's bytes unless a single
// segment: the bound the engine keeps so that a real-time segment never
// waits behind more. Segments are moved, never copied, once handed over, and
// the gathered pieces are written in place.
class RawWriter {
 public:
  RawWriter(tcp::socket& socket, nt::NorvTransport::Pipeline& pipeline, Counter& done)
      : socket_(socket), io_(*pipeline.GetIoService()), done_(done) {}
  // Writes handed to the socket; read once the writer's segments are done.
  std::uint64_t Writes() const { return writes_; }
  void Write(const nt::ConstBuffer& segment) {
    boost::asio::dispatch(io_, [this, segment]() mutable {
      queued_.push_back(std::move(segment));
      if (!busy_) Send();
    });
  }

 private:
  // asio hands at most 64 buffers to one sendmsg.
  static constexpr std::size_t kMaxPieces = 64;
  static constexpr std::size_t kMaxBytes = 4 + 65535;
  void Send() {
    pieces_.clear();
    std::size_t segments = 0;
    std::size_t bytes = 0;
    for (const auto& segment : queued_) {
      if (segments > 0 &&
          (pieces_.size() + segment.PieceCount() > kMaxPieces || bytes + segment.size() > kMaxBytes)) {
        break;
      }
      pieces_.insert(pieces_.end(), segment.begin(), segment.end());
      bytes += segment.size();
      ++segments;
    }
    const auto last = queued_.begin() + static_cast<std::ptrdiff_t>(segments);
    inFlight_.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(last));
    queued_.erase(queued_.begin(), last);
    busy_ = true;
    ++writes_;
    // A view of pieces_, which stays put until the write completes, so
    // that asio copies two pointers rather than the pieces.
    const ConstBufferRange view{pieces_.data(), pieces_.data() + pieces_.size()};
    boost::asio::async_write(socket_, view, [this, segments](const boost::system::error_code&, std::size_t) {
      busy_ = false;
      inFlight_.clear();
      for (std::size_t i = 0; i < segments; ++i) done_.Add();
      if (!queued_.empty()) Send();
    });
  }

  tcp::socket& socket_;
  boost::asio::io_context& io_;
  Counter& done_;
  std::deque<nt::ConstBuffer> queued_;
  std::vector<nt::ConstBuffer> inFlight_;  // keeps the bytes of the write alive
  std::vector<boost::asio::const_buffer> pieces_;
  bool busy_ = false;
  std::uint64_t writes_ = 0;
};

void BM_RawAsioWrite(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Setup setup;
  const nt::ConstBuffer segment = MakeSegment(1, size);
  Counter done;
  RawWriter writer(setup.control->connection->socket, *setup.pipeline, done);
  std::uint64_t expected = 0;
  double handoffNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) writer.Write(segment);
    handoffNs += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    expected += kBatch;
    done.WaitFor(expected);
  }
  state.counters["handoff_ns"] = handoffNs / expected;
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
  state.SetBytesProcessed(static_cast<std::int64_t>(expected * (size + 4)));
}

// What the writer's thread spends handing one segment over, alone: the
// pipeline is held while a batch of writes is handed over, so that neither
// its work nor its wake-ups are counted. Side 0 is the engine given whole
// segments, 1 the reference, 2 a channel connection's write of the payload
// alone (the header made and put in front, then the engine's hand-over), the
// path a user's write takes.
void BM_HandOver(benchmark::State& state) {
  constexpr int kWrites = 256;
  constexpr std::size_t kPayload = 160;
  const int side = static_cast<int>(state.range(0));
  Setup setup;
  const auto writers = NormalWriters(setup, 1, kPayload);
  Counter done;
  const nt::WriteCallback completion = [&done](const nt::ConstBuffer&, nt::IoStatus) { done.Add(); };
  RawWriter writer(setup.control->connection->socket, *setup.pipeline, done);
  const auto channel = std::make_shared<nt::impl::MuxConnectionImpl>(setup.engine.get(), setup.control, 2, nullptr,
                                                                     "", "", nt::QOS_NORMAL);
  const auto payloadBytes = std::make_shared<std::vector<char>>(kPayload, 'p');
  const nt::ConstBuffer payload({boost::asio::const_buffer(payloadBytes->data(), payloadBytes->size())},
                                payloadBytes);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto hold = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::promise<void>>();
    setup.pipeline->Post([hold, held] {
      held->set_value();
      hold->get_future().wait();
    });
    held->get_future().wait();
    state.ResumeTiming();
    for (int i = 0; i < kWrites; ++i) {
      if (side == 0) {
        setup.engine->Write(writers.first[0], writers.second[0], completion);
      } else if (side == 1) {
        writer.Write(writers.second[0]);
      } else {
        channel->Write(payload, completion);
      }
    }
    state.PauseTiming();
    hold->set_value();
    expected += kWrites;
    done.WaitFor(expected);
    state.ResumeTiming();
  }
  channel->Close();
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
}
BENCHMARK(BM_HandOver)->ArgName("side")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void ThroughputArgs(benchmark::internal::Benchmark* b) {
  for (int channels : {1, 16}) {
    for (int size : {160, 1200, 16384, 65535}) b->Args({channels, size});
  }
  b->ArgNames({"channels", "bytes"})->UseRealTime();
}

// Context switches of the whole process so far, voluntary or not.
std::int64_t ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// What one run of a side cost.
struct Cost {
  double seconds = 0;
  double switches = 0;
  double segments = 0;
  double writes = 0;
};

// writes answers the socket writes so far; read after body, once every
// segment has completed, so the pipeline is done with the count.
template <typename Body, typename Writes>
void Measure(Cost& cost, std::uint64_t segments, Writes&& writes, Body&& body) {
  const std::int64_t switchesBefore = ContextSwitches();
  const std::uint64_t writesBefore = writes();
  const auto start = Clock::now();
  body();
  cost.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  cost.switches += static_cast<double>(ContextSwitches() - switchesBefore);
  cost.segments += static_cast<double>(segments);
  cost.writes += static_cast<double>(writes() - writesBefore);
}

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The engine and the reference take turns in every iteration (the first of
// them alternating), each writing the same segments from this thread into
// its own sink; ratio is the engine's segments per second over the
// reference's, *switches the context switches per segment and *per_write
// the segments gathered into one socket write.
//   taskset -c 6,7 bench_transport_mux --benchmark_filter=Verdict
void BM_MuxVerdict(benchmark::State& state) {
  constexpr int kRounds = 16;
  const int channels = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Setup ours;
  Setup theirs;
  const auto writers = NormalWriters(ours, channels, size);
  const auto& users = writers.first;
  const auto& segments = writers.second;
  Counter engineDone;
  const nt::WriteCallback completion = [&engineDone](const nt::ConstBuffer&, nt::IoStatus) { engineDone.Add(); };
  Counter rawDone;
  RawWriter writer(theirs.control->connection->socket, *theirs.pipeline, rawDone);
  std::uint64_t engineExpected = 0;
  std::uint64_t rawExpected = 0;
  Cost engineCost;
  Cost rawCost;
  const auto runEngine = [&] {
    Measure(engineCost, kRounds * kBatch, [&] { return ours.control->connection->writes; }, [&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBatch; ++i) ours.engine->Write(users[i % channels], segments[i % channels], completion);
        engineExpected += kBatch;
        engineDone.WaitFor(engineExpected);
      }
    });
  };
  const auto runRaw = [&] {
    Measure(rawCost, kRounds * kBatch, [&] { return writer.Writes(); }, [&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kBatch; ++i) writer.Write(segments[i % channels]);
        rawExpected += kBatch;
        rawDone.WaitFor(rawExpected);
      }
    });
  };
  bool engineFirst = true;
  for (auto _ : state) {
    if (engineFirst) runEngine();
    runRaw();
    if (!engineFirst) runEngine();
    engineFirst = !engineFirst;
  }
  const double engineRate = engineCost.segments / engineCost.seconds;
  const double rawRate = rawCost.segments / rawCost.seconds;
  state.counters["MBps"] = engineRate * static_cast<double>(size + 4) / 1e6;
  state.counters["ref_MBps"] = rawRate * static_cast<double>(size + 4) / 1e6;
  state.counters["ratio"] = engineRate / rawRate;
  state.counters["switches"] = engineCost.switches / engineCost.segments;
  state.counters["ref_switches"] = rawCost.switches / rawCost.segments;
  state.counters["per_write"] = engineCost.segments / engineCost.writes;
  state.counters["ref_per_write"] = rawCost.segments / rawCost.writes;
}
BENCHMARK(BM_MuxVerdict)
    ->ArgNames({"channels", "bytes"})
    ->Args({1, 160})
    ->Args({16, 160})
    ->Args({1, 1200})
    ->Args({16, 1200})
    ->Args({1, 16384})
    ->Args({1, 65535})
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->ReportAggregatesOnly(true);

// A 200-byte voice segment written while a NORMAL stream of maximum-size
// segments keeps the connection saturated: time until the server has it.
// The counter max_segment_us is the time until the server has one
// maximum-size segment sent alone on an idle connection: the least a
// segment in flight can delay it.
// Run it in a process of its own: once earlier cases have grown the
// loopback's socket buffers, the voice segment may wait behind megabytes
// that the kernel already holds, whatever the engine does.
void BM_RealTimeLatencyBehindNormal(benchmark::State& state) {
  constexpr unsigned short kVoice = 2;
  Setup setup(kVoice);
  const auto bulkUser = setup.AddChannel(1, nt::QOS_NORMAL);
  const auto voiceUser = setup.AddChannel(kVoice, nt::QOS_VOIP_RTP);
  const nt::ConstBuffer large = MakeSegment(1, 65535);
  const nt::ConstBuffer voice = MakeSegment(kVoice, 200);

  // One maximum-size segment on an idle connection of its own, the median
  // of a few so that one unlucky wake-up does not set the bar; the measured
  // connection's socket buffers are left as they start.
  double maxSegmentUs = 0;
  {
    Setup idle(1);
    const auto user = idle.AddChannel(1, nt::QOS_NORMAL);
    std::vector<double> alone;
    for (std::uint64_t sent = 1; sent <= 21; ++sent) {
      const auto start = Clock::now();
      idle.engine->Write(user, large, [](const nt::ConstBuffer&, nt::IoStatus) {});
      idle.sink.arrivals.WaitFor(sent);
      alone.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(alone.begin(), alone.begin() + 10, alone.end());
    maxSegmentUs = alone[10];
  }

  // Saturate: each NORMAL completion queues the next, keeping four queued.
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto refill = std::make_shared<nt::WriteCallback>();
  std::weak_ptr<nt::WriteCallback> weakRefill = refill;
  *refill = [running, weakRefill, &setup, bulkUser, large](const nt::ConstBuffer&, nt::IoStatus status) {
    const auto next = weakRefill.lock();
    if (*running && status == nt::IO_OK && next) setup.engine->Write(bulkUser, large, *next);
  };
  for (int i = 0; i < 4; ++i) setup.engine->Write(bulkUser, large, *refill);

  std::vector<double> samples;
  std::uint64_t arrived = 0;
  for (auto _ : state) {
    const auto sent = Clock::now();
    setup.engine->Write(voiceUser, voice, [](const nt::ConstBuffer&, nt::IoStatus) {});
    setup.sink.arrivals.WaitFor(++arrived);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  *running = false;
  std::sort(samples.begin(), samples.end());
  auto percentile = [&samples](double p) {
    return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  state.counters["max_segment_us"] = maxSegmentUs;
}

BENCHMARK(BM_EngineThroughput)->Apply(ThroughputArgs);
BENCHMARK(BM_RawAsioWrite)->ArgName("bytes")->Arg(160)->Arg(1200)->Arg(16384)->Arg(65535)->UseRealTime();
BENCHMARK(BM_RealTimeLatencyBehindNormal)->UseRealTime()->Iterations(2000);

}  // namespace
