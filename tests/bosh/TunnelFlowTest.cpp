// Our client and server ends of the tunnel against each other in one
// process, over loopback: a reader that stops reading makes the writer block
// (the writer's session hears the peer's stop), and once reading resumes the
// writer goes on and every byte arrives once, in order; with either HTTP
// client, in clear and with TLS inside the tunnel, in both directions. And
// every connection count the settings accept opens a working tunnel.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "BoshLogCapture.h"
#include "ClientSupport.h"
#include "bosh/client/connector.h"
#include "bosh/common/ssl.h"
#include "bosh/server/listener.h"
#include "support/TestTlsContexts.h"

namespace {

using boshtest::ReadResult;

// Writes the bytes in 64 KiB pieces, each after the previous completed, as
// the framework does; counts what completed.
class Writer : public std::enable_shared_from_this<Writer> {
 public:
  Writer(bosh::session s, std::string bytes, boshtest::BoshLogCapture& log) : session_(s), bytes_(std::move(bytes)), log_(log) {}
  void Start() { Next(); }
  std::size_t done() const { return done_; }
  bool failed() const { return failed_; }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void Next() {
    const std::size_t at = done_;
    if (at == bytes_.size()) {
      log_.Poke();
      return;
    }
    const std::size_t n = std::min<std::size_t>(64 * 1024, bytes_.size() - at);
    auto self = shared_from_this();
    session_.async_write(boost::asio::buffer(bytes_.data() + at, n), [self, n](boost::system::error_code e) {
      if (e) {
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          self->error_ = e.message();
        }
        self->failed_ = true;
        self->log_.Poke();
        return;
      }
      self->done_ += n;
      self->Next();
    });
  }

  bosh::session session_;
  const std::string bytes_;
  boshtest::BoshLogCapture& log_;
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::string error_;
};

class TunnelFixture : public ::testing::Test {
 protected:
  TunnelFixture() : pool_(4) {
    saved_urlmon_ = http_client::USE_URL_MON();
    saved_connections_ = http_client::BOSH_HTTP_CONNECTIONS();
    pool_.start(false);
  }
  ~TunnelFixture() override {
    client_ = bosh::session();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_ = bosh::session();
    }
    listener_.reset();
    pool_.stop();
    pool_.join();
    http_client::USE_URL_MON() = saved_urlmon_;
    http_client::BOSH_HTTP_CONNECTIONS() = saved_connections_;
  }

  // Both ends of one tunnel; false when either is missing.
  bool Open(bool urlmoniker, bool tls) {
    http_client::USE_URL_MON() = urlmoniker;
    std::shared_ptr<const bosh::ssl::context> server_tls;
    if (tls) server_tls = std::make_shared<bosh::ssl::context>(contexts_.server());
    listener_ = std::make_unique<bosh::server::listener>(
        pool_.io_service(), "127.0.0.1", "0",
        [this](const bosh::session& s) {
          std::lock_guard<std::mutex> lock(mutex_);
          server_ = s;
          accepted_.notify_all();
        },
        server_tls);
    bosh::client::connector connector(pool_.io_service());
    if (tls) connector.set_ssl_context(std::make_shared<bosh::ssl::context>(contexts_.client()));
    boshtest::Outcome outcome;
    connector.connect("127.0.0.1", std::to_string(listener_->local_endpoint().port()), outcome.Handler());
    auto [session, error] = outcome.Get();
    EXPECT_FALSE(error) << error.message();
    client_ = session;
    std::unique_lock<std::mutex> lock(mutex_);
    accepted_.wait_for(lock, testsupport::kHangLimit, [&] { return static_cast<bool>(server_); });
    return client_ && server_;
  }

  testsupport::TestTlsContexts contexts_;
  bosh::asio_thread_pool pool_;
  std::unique_ptr<bosh::server::listener> listener_;
  std::mutex mutex_;
  std::condition_variable accepted_;
  bosh::session server_;
  bosh::session client_;
  bool saved_urlmon_ = true;
  long saved_connections_ = 2;
};

struct FlowCase {
  const char* name;
  bool urlmoniker;
  bool tls;
  bool client_writes;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class TunnelFlowTest : public TunnelFixture, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(TunnelFlowTest, WriterBlocksWhileTheReaderStopsThenEveryByteArrivesInOrder) {
  const FlowCase& c = GetParam();
  boshtest::BoshLogCapture log(3);
  const auto blocks = [&] { return log.Count("handle_flow peer blocks sending: 1"); };
  ASSERT_TRUE(Open(c.urlmoniker, c.tls));
  bosh::session& writing = c.client_writes ? client_ : server_;
  bosh::session& reading = c.client_writes ? server_ : client_;
  // Four times the size at which a reader that ignored flow control would
  // overflow.
  const std::string bytes = boshtest::Pattern(4 * bosh::session::overflow_limit + 13, 7);
  auto writer = std::make_shared<Writer>(writing, bytes, log);
  writer->Start();
  // Nothing is read until the writer's session is told to stop.
  ASSERT_TRUE(log.WaitUntil([&] { return blocks() > 0 || writer->failed() || writer->done() == bytes.size(); }));
  ASSERT_FALSE(writer->failed()) << writer->error();
  ASSERT_GT(blocks(), 0) << "all was written without the reader reading";
  // Stopped well short of what the reader could hold.
  EXPECT_LT(writer->done(), bosh::session::overflow_limit);

  ReadResult all = boshtest::ReadExactly(reading, bytes.size());
  ASSERT_FALSE(all.error) << all.error.message();
  ASSERT_EQ(all.data.size(), bytes.size());
  EXPECT_TRUE(all.data == bytes) << "the bytes differ";
  ASSERT_TRUE(log.WaitUntil([&] { return writer->done() == bytes.size() || writer->failed(); }));
  EXPECT_FALSE(writer->failed()) << writer->error();
  EXPECT_GT(log.Count("handle_flow peer blocks sending: 0"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TunnelFlowTest,
    ::testing::Values(FlowCase{"ClientWritesClear", false, false, true},
                      FlowCase{"ServerWritesClear", false, false, false},
                      FlowCase{"ClientWritesTls", false, true, true}, FlowCase{"ServerWritesTls", false, true, false},
                      FlowCase{"ClientWritesClearUrlMoniker", true, false, true},
                      FlowCase{"ServerWritesClearUrlMoniker", true, false, false},
                      FlowCase{"ClientWritesTlsUrlMoniker", true, true, true},
                      FlowCase{"ServerWritesTlsUrlMoniker", true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

class ConnectionCountTest : public TunnelFixture, public ::testing::WithParamInterface<long> {};

// Whatever count the settings reader lets through, the client asks for a
// hold whose grant it accepts, and the tunnel works.
TEST_P(ConnectionCountTest, TunnelOpensAndCarriesBytes) {
  http_client::BOSH_HTTP_CONNECTIONS() = GetParam();
  ASSERT_TRUE(Open(false, false));
  EXPECT_FALSE(boshtest::WriteAll(client_, std::make_shared<const std::string>("up")));
  EXPECT_EQ(boshtest::ReadExactly(server_, 2).data, "up");
  EXPECT_FALSE(boshtest::WriteAll(server_, std::make_shared<const std::string>("down")));
  EXPECT_EQ(boshtest::ReadExactly(client_, 4).data, "down");
}

INSTANTIATE_TEST_SUITE_P(Counts, ConnectionCountTest, ::testing::Values(2L, 64L, 66L, 128L, 130L, 200L, 1000000L),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

}  // namespace
