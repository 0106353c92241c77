// The tunnel end to end over loopback: our client engine (socket HTTP client)
// and our server tunnel, bytes/s each way with 10 KiB writes, in clear and
// with TLS inside the tunnel, with bosh_http_connections_count 2 (hold 1)
// and 4 (hold 2), and the round trip of a small payload. In the same run,
// the physical limit and the protocol's bound: direct TCP over loopback with
// the same writes, its round trip, and a bare loop of 10 KiB requests each
// answered before the next (one request in flight, as the tunnel has with
// hold 1). Target: the tunnel at half the bare request/reply loop or better.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bosh/client/connector.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/session.h"
#include "bosh/common/ssl.h"
#include "bosh/server/listener.h"
#include "net/HttpClientSettings.h"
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

// One tunnel between a client and a server session on a pool of four threads.
class Tunnel {
 public:
  Tunnel(bool tls, long connections) : pool_(4) {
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

// Args: down (0 client to server, 1 server to client), tls, connections.
void BM_TunnelThroughput(benchmark::State& state) {
  Tunnel tunnel(state.range(1) != 0, state.range(2));
  if (!tunnel.ok()) return state.SkipWithError("the tunnel did not open");
  const bool down = state.range(0) != 0;
  auto writer = std::make_shared<Writer>(down ? tunnel.server() : tunnel.client());
  auto reader = std::make_shared<Reader>(down ? tunnel.client() : tunnel.server(), false);
  reader->Start();
  std::size_t expected = 0;
  for (auto _ : state) {
    expected += kBurst;
    writer->Write(kWrites);
    if (!reader->arrivals().WaitFor(expected)) return state.SkipWithError("the tunnel failed");
  }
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

// A connected loopback pair and a thread serving the far end.
class TcpPair {
 public:
  using tcp = boost::asio::ip::tcp;
  // serve runs on the far end's thread until the socket fails.
  template <class Serve>
  explicit TcpPair(Serve serve) : near_(io_), far_(io_) {
    tcp::acceptor acceptor(io_, {boost::asio::ip::address_v4::loopback(), 0});
    near_.connect(acceptor.local_endpoint());
    acceptor.accept(far_);
    near_.set_option(tcp::no_delay(true));
    far_.set_option(tcp::no_delay(true));
    thread_ = std::thread([this, serve] {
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

// The bound of one request in flight: each 10 KiB request answered by a
// small reply before the next goes.
void BM_BareRequestReplyLoop(benchmark::State& state) {
  TcpPair pair([](TcpPair::tcp::socket& far) {
    std::vector<char> request(kWrite);
    const std::string reply(64, 'r');
    for (;;) {
      boost::asio::read(far, boost::asio::buffer(request));
      boost::asio::write(far, boost::asio::buffer(reply));
    }
  });
  std::vector<char> reply(64);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kWrites; ++i) {
      boost::asio::write(pair.near(), boost::asio::buffer(WriteBytes()));
      boost::asio::read(pair.near(), boost::asio::buffer(reply));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
}
BENCHMARK(BM_BareRequestReplyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
