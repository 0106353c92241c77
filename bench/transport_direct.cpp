// A direct connection of the client transport over loopback TCP: bursts of
// queued writes, one outstanding on the socket at a time, to a sink that
// reads and discards.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/EventCounter.h"
#include "transport/ClientTransportImpl.h"
#include "transport/CreateConnectionData.h"

namespace {

namespace nt = norv::transport;
using boost::asio::ip::tcp;

// Accepts a single connection on its own thread and discards what arrives in chunks of up to 64
// KiB, until a read reports an error or the end of the stream.
class Sink {
 public:
  // Port 0 lets the system pick a free port. The acceptor is listening before the thread starts,
  // so port() is valid and a client may connect before accept runs.
  Sink() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::vector<char> buffer(1 << 16);
      boost::system::error_code error;
      while (!error) socket.read_some(boost::asio::buffer(buffer), error);
    });
  }
  // The join returns once the read loop has ended, so the peer must have connected and closed its
  // end by then.
  ~Sink() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is constructed from it.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

using Completions = bench::EventCounter;

void BM_DirectWriteBurst(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  constexpr int kBurst = 64;
  Sink sink;
  auto transport = std::make_shared<nt::client::impl::ClientTransportImpl>();
  auto request = std::make_shared<nt::client::ClientTransport::CreateConnectionData>();
  request->host = "127.0.0.1";
  request->port = sink.port();
  request->direct = true;
  request->serverConfig.allowedKinds = 1;
  std::promise<std::shared_ptr<nt::NorvTransport::Connection>> opened;
  request->callback = [&](const std::shared_ptr<nt::NorvTransport::Connection>& connection, const std::string&) {
    opened.set_value(connection);
  };
  transport->Open(request);
  // Blocks until the callback has delivered the connection; a null one means the open failed.
  const auto connection = opened.get_future().get();
  if (!connection) {
    state.SkipWithError("direct connection failed");
    return;
  }
  const nt::ConstBuffer payload(std::string(size, 'x'), true);
  Completions done;
  std::uint64_t issued = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      connection->Write(payload, [&done](const nt::ConstBuffer&, nt::IoStatus) { done.Add(); });
    }
    issued += kBurst;
    // The count runs on across iterations: the third burst waits for 3 * 64 = 192 completions. No
    // callback is then left holding a reference to done.
    done.WaitFor(issued);
  }
  state.SetBytesProcessed(static_cast<int64_t>(issued * size));
  // Ends the sink's read loop, which its destructor waits for.
  connection->Close();
  transport->Close();
}
// Wall-clock time, since this thread mostly sleeps while others do the writing.
BENCHMARK(BM_DirectWriteBurst)->Arg(200)->Arg(1400)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
