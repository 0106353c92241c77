// Session throughput between two in-memory engines, against memcpy of the
// same bytes: 10 KiB writes, and 256 KiB bursts read in 5120-byte pieces
// (the size the connection framework reads in).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bosh/common/engine.h"
#include "bosh/common/session.h"

namespace {

// Hands each payload and flow order to its peer's strand.
class PipeEngine : public bosh::engine {
 public:
  explicit PipeEngine(boost::asio::io_context& io) : strand_(std::make_shared<strand_type>(io)) {}
  // The link is weak because each engine points at the other; shared pointers both ways would keep
  // the pair alive for good.
  void connect(const std::shared_ptr<PipeEngine>& peer) { peer_ = peer; }

  void set_writable_handler(writable_handler h) override { writable_ = std::move(h); }
  void set_data_handler(data_handler h) override { data_ = std::move(h); }
  void set_error_handler(error_handler h) override { error_ = std::move(h); }
  void set_flow_handler(flow_handler h) override { flow_ = std::move(h); }
  void control_flow(bool block) override {
    // The posted function holds the peer until it runs and tests the handler there, on the peer's
    // strand, since terminate may have cleared it in the meantime.
    if (auto p = peer_.lock())
      boost::asio::post(*p->strand_, [p, block] {
        if (p->flow_) p->flow_(block);
      });
  }
  bool can_send() override { return true; }
  void send(boost::asio::const_buffer data) override {
    // The bytes are copied into the posted function because it runs later, when the caller's
    // buffer may already hold something else.
    if (auto p = peer_.lock())
      boost::asio::post(*p->strand_, [p, bytes = std::string(static_cast<const char*>(data.data()), data.size())] {
        if (p->data_) p->data_(bytes);
      });
  }
  // Dropping the handlers also releases whatever they captured. Payloads and flow orders already
  // posted to this engine then find a null handler and do nothing.
  void terminate(const bosh::Error::Code&) override {
    writable_ = nullptr;
    data_ = nullptr;
    error_ = nullptr;
    flow_ = nullptr;
  }
  std::shared_ptr<strand_type> strand() override { return strand_; }

 private:
  std::shared_ptr<strand_type> strand_;
  std::weak_ptr<PipeEngine> peer_;
  writable_handler writable_;
  data_handler data_;
  error_handler error_;
  flow_handler flow_;
};

struct Transfer {
  explicit Transfer(std::size_t write_size, std::size_t read_size, std::size_t total)
      : data(write_size, 'x'), into(read_size), total(total) {
    auto a = std::make_shared<PipeEngine>(io);
    auto b = std::make_shared<PipeEngine>(io);
    a->connect(b);
    b->connect(a);
    writer = bosh::session(a, nullptr, 0);
    reader = bosh::session(b, nullptr, 0);
  }

  void Run() {
    written = 0;
    received = 0;
    WriteNext();
    ReadNext();
    // io.run returns when no work is left and leaves the context stopped; without restart, a later
    // Run would return at once. Handlers queued by the two calls above stay queued across it.
    io.restart();
    io.run();
  }
  // One write is in flight at a time, each completion starting the next. Bytes are counted when a
  // write is issued, and a write is always the whole of data, so the sum overshoots a total that
  // is not a multiple of its size.
  void WriteNext() {
    if (written >= total) return;
    written += data.size();
    writer.async_write(boost::asio::buffer(data), [this](boost::system::error_code) { WriteNext(); });
  }
  void ReadNext() {
    if (received >= total) return;
    reader.async_read_some(boost::asio::buffer(into), [this](std::size_t n, boost::system::error_code e) {
      received += n;
      if (!e) ReadNext();
    });
  }

  // Declared first so that it is destroyed last, after the sessions whose engines have strands on
  // it.
  boost::asio::io_context io;
  std::string data;
  std::vector<char> into;
  std::size_t total;
  std::size_t written = 0;
  std::size_t received = 0;
  bosh::session writer;
  bosh::session reader;
};

// 8 MiB, exactly 32 writes of 256 KiB.
constexpr std::size_t kTotal = 8 << 20;

void BM_Session10KiBWrites(benchmark::State& state) {
  // 8192000 bytes. With kTotal, 8388608 / 10240 is 819.2, so an 820th write would send 8192 bytes
  // too many and the equality check below could fail.
  const std::size_t total = 800 * 10 * 1024;  // whole writes only
  Transfer t(10 * 1024, 10 * 1024, total);
  for (auto _ : state) {
    t.Run();
    if (t.received != total) state.SkipWithError("not every byte arrived");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Session10KiBWrites)->Unit(benchmark::kMillisecond);

void BM_Session256KiBBurstsRead5120(benchmark::State& state) {
  Transfer t(256 * 1024, 5120, kTotal);
  for (auto _ : state) {
    t.Run();
    if (t.received != kTotal) state.SkipWithError("not every byte arrived");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Session256KiBBurstsRead5120)->Unit(benchmark::kMillisecond);

// The floor: copying the same bytes once.
void BM_MemcpySameBytes(benchmark::State& state) {
  // Both vectors are filled here, so the first touch of their pages is not timed.
  std::vector<char> from(kTotal, 'x'), to(kTotal);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kTotal);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
