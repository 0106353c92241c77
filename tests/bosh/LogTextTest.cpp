// What the tunnel's log lines show of its messages: the one-line text form
// with every bytes field (payloads, the session id) as its length only; and,
// with every class of the facade wanted, a real tunnel carrying bytes both
// ways writes neither those bytes nor the session id.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bosh/client/connector.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/log_text.h"
#include "bosh/common/logger.h"
#include "bosh/common/session.h"
#include "bosh/protocol/bosh.pb.h"
#include "bosh/server/listener.h"
#include "net/HttpClientSettings.h"
#include "net/HttpLog.h"
#include "support/HangLimit.h"

namespace {

struct TextRow {
  const char* name;
  bool response;
  const char* message;  // protobuf text format
  const char* logged;
};
void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

const TextRow kTexts[] = {
    {"InitRequestUnchanged", false,
     "type: INIT init_request { rid: 1000 ver { major: 1 minor: 0 } wait: 10 hold: 1 content: \"text/plain\" }",
     "type: INIT init_request { rid: 1000 ver { major: 1 minor: 0 } wait: 10 hold: 1 content: \"text/plain\" }"},
    {"PayloadAndSidAsLengths", false,
     "type: PAYLOAD payload_request { rid: 7 sid: \"12345678\" payload: \"password=hunter2\" ack: 6 }",
     "type: PAYLOAD payload_request { rid: 7 sid: <8 bytes> payload: <16 bytes> ack: 6 }"},
    {"EmptyPayload", true, "type: PAYLOAD payload_response { payload: \"\" }",
     "type: PAYLOAD payload_response { payload: <0 bytes> }"},
    {"InitResponseSid", true,
     "type: INIT init_response { sid: \"\\001\\002\" ver { major: 1 minor: 0 } wait: 30 hold: 1 polling: 0 "
     "inactivity: 5 requests: 2 }",
     "type: INIT init_response { sid: <2 bytes> ver { major: 1 minor: 0 } wait: 30 hold: 1 polling: 0 "
     "inactivity: 5 requests: 2 }"},
    {"TerminateCode", true, "type: TERMINATE terminate_response { code: EXPIRED }",
     "type: TERMINATE terminate_response { code: EXPIRED }"},
};

class LogTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(LogTextTest, ShowsBytesFieldsAsTheirLength) {
  const TextRow& row = GetParam();
  std::unique_ptr<google::protobuf::Message> message;
  if (row.response) {
    message = std::make_unique<bosh::Response>();
  } else {
    message = std::make_unique<bosh::Request>();
  }
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(row.message, message.get()));
  EXPECT_EQ(bosh::log_text(*message), row.logged);
}

INSTANTIATE_TEST_SUITE_P(Messages, LogTextTest, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// Every line the facade writes, at every class.
class AllLines {
 public:
  AllLines() {
    // The HTTP client routes the facade into the application's log once,
    // on first use; that must not replace this sink during the test.
    http_client::RouteBoshLog();
    bosh::logger::instance().install(
        [this](int, const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(text);
        },
        4);
  }
  ~AllLines() { bosh::logger::instance().install(nullptr, 0); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads a session until want bytes have arrived.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(bosh::session s, std::size_t want) : session_(std::move(s)), want_(want), buffer_(4096) {}
  void Start() {
    auto self = shared_from_this();
    session_.async_read_some(boost::asio::buffer(buffer_), [self](std::size_t n, boost::system::error_code e) {
      if (e) return self->done_.set_value(false);
      self->received_.append(self->buffer_.data(), n);
      if (self->received_.size() >= self->want_) return self->done_.set_value(true);
      self->Start();
    });
  }
  std::future<bool> Done() { return done_.get_future(); }
  const std::string& received() const { return received_; }

 private:
  bosh::session session_;
  std::size_t want_;
  std::vector<char> buffer_;
  std::string received_;
  std::promise<bool> done_;
};

TEST(TunnelLogLines, CarryNeitherPayloadsNorTheSessionId) {
  AllLines log;
  http_client::USE_URL_MON() = false;
  bosh::asio_thread_pool pool(2);
  pool.start(false);
  {
    std::promise<bosh::session> accepted;
    bosh::server::listener listener(pool.io_service(), "127.0.0.1", "0",
                                    [&accepted](const bosh::session& s) { accepted.set_value(s); }, nullptr);
    bosh::client::connector connector(pool.io_service());
    std::promise<bosh::session> opened;
    connector.connect("127.0.0.1", std::to_string(listener.local_endpoint().port()),
                      [&opened](const bosh::session& s, const boost::system::error_code&) { opened.set_value(s); });
    auto opening = opened.get_future();
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    bosh::session client = opening.get();
    ASSERT_TRUE(client);
    auto accepting = accepted.get_future();
    ASSERT_EQ(accepting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    bosh::session server = accepting.get();

    const std::string up = "up:secret-screen-bytes";
    const std::string down = "down:secret-keystrokes";
    auto at_server = std::make_shared<Drain>(server, up.size());
    auto at_client = std::make_shared<Drain>(client, down.size());
    auto server_done = at_server->Done();
    auto client_done = at_client->Done();
    at_server->Start();
    at_client->Start();
    client.async_write(boost::asio::buffer(up), [](boost::system::error_code) {});
    server.async_write(boost::asio::buffer(down), [](boost::system::error_code) {});
    ASSERT_EQ(server_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(client_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(server_done.get());
    ASSERT_TRUE(client_done.get());
    EXPECT_EQ(at_server->received(), up);
    EXPECT_EQ(at_client->received(), down);
    client.close(bosh::Error::SHUTDOWN);
    server.close(bosh::Error::SHUTDOWN);
  }
  pool.stop();
  pool.join();

  const std::vector<std::string> lines = log.Lines();
  int requests = 0;
  int responses = 0;
  int processed = 0;
  std::string all;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("sid: \""), std::string::npos) << line;
    all += line + "\n";
    if (line.find("type: PAYLOAD payload_request { rid: ") != std::string::npos &&
        line.find(" sid: <8 bytes> payload: <22 bytes> }") != std::string::npos)
      ++requests;
    if (line.find("type: PAYLOAD payload_response { payload: <22 bytes> }") != std::string::npos) ++responses;
    if (line.find("rid: ") == 0 && line.find(" sid: <8 bytes> payload: <22 bytes>") != std::string::npos)
      ++processed;
  }
  // The messages themselves are still logged, with their lengths: the up
  // request as the client sends it and the server reads it, as the tunnel
  // processes it, and the down response as the server sends it and the
  // client reads it.
  EXPECT_EQ(requests, 2) << all;
  EXPECT_EQ(processed, 1) << all;
  EXPECT_EQ(responses, 2) << all;
}

// A sink replaced while another thread is inside it lives on until that
// call returns: what it captured is not freed under it.
TEST(BoshLoggerTest, ASinkReplacedWhileInUseLivesUntilItsCallReturns) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watched = token;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bosh::logger::instance().install(
      [token, &entered, released](int, const std::string&) {
        entered.set_value();
        released.wait();
      },
      4);
  token.reset();
  std::thread writer([] { bosh::logger::instance().write(6, "line"); });
  ASSERT_EQ(entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  bosh::logger::instance().install(nullptr, 0);
  EXPECT_FALSE(watched.expired()) << "the running sink was destroyed";
  release.set_value();
  writer.join();
  EXPECT_TRUE(watched.expired()) << "released once its call returned";
}

}  // namespace
