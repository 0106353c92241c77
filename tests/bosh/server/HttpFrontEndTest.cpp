// The BOSH server's HTTP front end over loopback sockets: the policy
// answer, request parsing whatever the read split, bad requests, Base64
// bodies and the order and form of written replies.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../BoshLogCapture.h"
#include "RawHttpClient.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/server/http_request_parser.h"
#include "bosh/server/http_server.h"
#include "support/BoundedWait.h"
#include "support/NginxFixture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "utilities/Base64.h"

namespace {

using boshtest::RawAnswer;
using boshtest::RawHttpClient;

std::string Post(const std::string& body, const std::string& extra_headers = "") {
  return "POST /bosh HTTP/1.1\r\nHost: x\r\n" + extra_headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kStock400Head =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
    std::to_string(http::reply::stock_reply(400)->content.size()) + "\r\n";

class HttpFrontEndTest : public ::testing::Test {
 protected:
  HttpFrontEndTest() : pool_(4) {
    pool_.start(false);
    server_ = std::make_shared<http::server>(pool_.io_service(), "127.0.0.1", "0",
                                             [this](const http::request& r, http::reply_handler& h) { Handle(r, h); });
    server_->start();
    port_ = server_->local_endpoint().port();
  }
  ~HttpFrontEndTest() override {
    server_->close();
    pool_.stop();
    pool_.join();
  }

  // Echoes the body with a prefix; "/status/N" answers with status N;
  // "/keep" keeps the reply handler for the test.
  void Handle(const http::request& r, http::reply_handler& h) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(r);
      if (r.uri == "/keep") kept_.push_back(h);
    }
    changed_.notify_all();
    if (r.uri == "/keep") return;
    auto reply = std::make_shared<http::reply>();
    reply->status = r.uri.rfind("/status/", 0) == 0 ? std::stoi(r.uri.substr(8)) : 200;
    http::add_header(reply->headers, "Content-Type", "application/test");
    reply->content = "echo:" + r.body;
    h(reply);
  }

  std::vector<http::request> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<http::reply_handler> WaitKept(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return kept_.size() >= n; });
    return kept_;
  }

  bosh::asio_thread_pool pool_;
  std::shared_ptr<http::server> server_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<http::request> seen_;
  std::vector<http::reply_handler> kept_;
};

TEST_F(HttpFrontEndTest, PolicyRequestIsAnsweredTwiceOnOneConnection) {
  RawHttpClient c(port_);
  const std::string expected = http::connection::policy_document(port_) + std::string(1, '\0');
  c.Send(http::connection::policy_request());
  EXPECT_EQ(c.ReadUntilNul(), expected);
  const std::string& request = http::connection::policy_request();
  for (char byte : request) c.Send(std::string(1, byte));
  EXPECT_EQ(c.ReadUntilNul(), expected);
  EXPECT_NE(expected.find("to-ports=\"" + std::to_string(port_) + "\" />"), std::string::npos);
}

TEST_F(HttpFrontEndTest, BytesAfterPolicyRequestAreParsedAsHttp) {
  RawHttpClient c(port_);
  c.Send(http::connection::policy_request() + Post("hello"));
  EXPECT_EQ(c.ReadUntilNul(), http::connection::policy_document(port_) + std::string(1, '\0'));
  RawAnswer a = c.ReadAnswer();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.body, "echo:hello");
}

TEST_F(HttpFrontEndTest, CrossDomainRequestGetsBarePolicyDocument) {
  RawHttpClient c(port_);
  c.Send("GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntilNul(), http::connection::policy_document(port_) + std::string(1, '\0'));
  c.Send(Post("next"));
  EXPECT_EQ(c.ReadAnswer().body, "echo:next");
}

struct PipelineCase {
  const char* name;
  std::string text;
  // In order: "policy" for a policy answer, else the echoed body.
  std::vector<std::string> answers;
};

void PrintTo(const PipelineCase& c, std::ostream* out) { *out << c.name; }

class HttpPipelineTest : public HttpFrontEndTest, public ::testing::WithParamInterface<PipelineCase> {};

// Whatever the requests and wherever the reads split them, every pipelined
// request is answered, in order.
TEST_P(HttpPipelineTest, EveryRequestIsAnsweredInOrder) {
  const PipelineCase& c = GetParam();
  const std::string policy = http::connection::policy_document(port_) + std::string(1, '\0');
  for (std::size_t cut : {c.text.size(), std::size_t(1), c.text.size() / 2, c.text.size() - 1}) {
    RawHttpClient client(port_);
    client.Send(c.text.substr(0, cut));
    if (cut < c.text.size()) client.Send(c.text.substr(cut));
    for (const std::string& expected : c.answers) {
      if (expected == "policy") {
        EXPECT_EQ(client.ReadUntilNul(), policy) << "cut at " << cut;
      } else {
        EXPECT_EQ(client.ReadAnswer().body, "echo:" + expected) << "cut at " << cut;
      }
    }
  }
}

const std::string kCrossDomain = "GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpPipelineTest,
    ::testing::Values(PipelineCase{"CrossDomainThenPost", kCrossDomain + Post("next"), {"policy", "next"}},
                      PipelineCase{"TwoCrossDomainsThenPost", kCrossDomain + kCrossDomain + Post("third"),
                                   {"policy", "policy", "third"}},
                      PipelineCase{"PostCrossDomainPost", Post("one") + kCrossDomain + Post("two"),
                                   {"one", "policy", "two"}},
                      PipelineCase{"PolicyRequestCrossDomainPost",
                                   http::connection::policy_request() + kCrossDomain + Post("last"),
                                   {"policy", "policy", "last"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers leave in the order of the requests, whichever is given first.
TEST_F(HttpFrontEndTest, AnswerGivenFirstWaitsForTheEarlierRequest) {
  RawHttpClient c(port_);
  c.Send("POST /keep HTTP/1.1\r\n\r\n" + Post("second"));
  auto kept = WaitKept(1);
  ASSERT_EQ(kept.size(), 1u);
  // The echo of the second is ready first; it must not overtake.
  auto first = std::make_shared<http::reply>();
  first->status = 200;
  first->content = "first";
  kept[0](first);
  EXPECT_EQ(c.ReadAnswer().body, "first");
  EXPECT_EQ(c.ReadAnswer().body, "echo:second");
}

TEST_F(HttpFrontEndTest, RequestIsTheSameWhateverTheReadSplit) {
  const std::string text = Post("hello");
  for (std::size_t cut = 1; cut < text.size(); cut += 7) {
    RawHttpClient c(port_);
    c.Send(text.substr(0, cut));
    c.Send(text.substr(cut));
    RawAnswer a = c.ReadAnswer();
    ASSERT_TRUE(a.ok) << "cut at " << cut;
    EXPECT_EQ(a.body, "echo:hello") << "cut at " << cut;
  }
}

TEST_F(HttpFrontEndTest, PipelinedRequestsAreHandledAndAnsweredInOrder) {
  RawHttpClient c(port_);
  c.Send(Post("first") + "POST /bosh HTTP/1.1\r\ncontent-length: 6\r\n\r\nsecond");
  EXPECT_EQ(c.ReadAnswer().body, "echo:first");
  EXPECT_EQ(c.ReadAnswer().body, "echo:second");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "first");
  EXPECT_EQ(seen[1].body, "second");
}

// Each request on a connection starts from nothing: nothing of the one
// before it (headers, body, version, text) carries over, also when the
// later one is shorter in every part.
TEST_F(HttpFrontEndTest, RequestCarriesNothingOfTheOneBefore) {
  RawHttpClient c(port_);
  c.Send(Post("a longer first body", "X-Only-First: 1\r\n") + "GET /b HTTP/1.0\r\n\r\n" +
         "PUT /c HTTP/1.1\r\n continued-looking: no\r\n\r\n");
  EXPECT_EQ(c.ReadAnswer().body, "echo:a longer first body");
  EXPECT_EQ(c.ReadAnswer().body, "echo:");
  // A first header line that starts with a blank is refused: the request
  // before it left no header behind to continue.
  EXPECT_EQ(c.ReadAnswer().head.substr(0, kStock400Head.size()), kStock400Head);
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].uri, "/b");
  EXPECT_EQ(seen[1].http_version_major, 1);
  EXPECT_EQ(seen[1].http_version_minor, 0);
  EXPECT_TRUE(seen[1].headers.empty());
  EXPECT_EQ(seen[1].body, "");
}

// A client that ends its side right behind a request (the request and the
// end reach the server together) is still seen to have gone.
TEST_F(HttpFrontEndTest, ClientClosingRightAfterARequestEndsTheConnection) {
  boshtest::BoshLogCapture log(1);
  RawHttpClient client(port_);
  client.Send(Post("first"));
  EXPECT_EQ(client.ReadAnswer().body, "echo:first");
  client.Send(Post("last"));
  client.ShutdownSend();
  EXPECT_EQ(client.ReadAnswer().body, "echo:last");
  EXPECT_TRUE(log.WaitUntil([&] { return log.Count("HTTP connection error") == 1 && log.Count("End of file") == 1; }));
}

TEST_F(HttpFrontEndTest, ReplyHasKeepAliveHeadersAndLength) {
  RawHttpClient c(port_);
  c.Send(Post("abc"));
  RawAnswer a = c.ReadAnswer();
  EXPECT_EQ(a.head,
            "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/test\r\nKeep-Alive: 300\r\n"
            "Content-Length: 8\r\n");
}

// Answers of another status, or of another kind, between like ones on one
// connection each get their own head, and the like ones theirs again.
TEST_F(HttpFrontEndTest, EachAnswerOnOneConnectionGetsItsOwnHead) {
  auto head = [](const std::string& status_line, int length = 5) {
    return status_line + "\r\nConnection: Keep-Alive\r\nContent-Type: application/test\r\nKeep-Alive: 300\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n";
  };
  const std::pair<std::string, std::string> exchanges[] = {
      {"GET /status/200 HTTP/1.1\r\n\r\n", head("HTTP/1.1 200 OK")},
      {"GET /status/404 HTTP/1.1\r\n\r\n", head("HTTP/1.1 404 Not Found")},
      {"GET /status/200 HTTP/1.1\r\n\r\n", head("HTTP/1.1 200 OK")},
      {"BAD\r\n\r\n", kStock400Head},
      {"GET /status/200 HTTP/1.1\r\n\r\n", head("HTTP/1.1 200 OK")},
      {"GET /status/200 HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n",
       head("HTTP/1.1 200 OK", 8)},
  };
  RawHttpClient c(port_);
  for (const auto& [request, expected] : exchanges) {
    c.Send(request);
    RawAnswer a = c.ReadAnswer();
    ASSERT_TRUE(a.ok) << request;
    EXPECT_EQ(a.head, expected) << request;
  }
}

TEST_F(HttpFrontEndTest, StatusOutsideTheTableIsWrittenAs500) {
  RawHttpClient c(port_);
  c.Send("GET /status/999 HTTP/1.1\r\n\r\n");
  RawAnswer a = c.ReadAnswer();
  EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
}

// Every status line as it goes out on the socket, and every stock body,
// byte for byte.
TEST_F(HttpFrontEndTest, StatusLinesAndStockBodiesAreExact) {
  const struct {
    int status;
    const char* line;
    const char* body;
  } rows[] = {
      {200, "HTTP/1.1 200 OK",
       ""},
      {201, "HTTP/1.1 201 Created",
       "<html><head><title>Created</title></head><body><h1>201 Created</h1></body></html>"},
      {202, "HTTP/1.1 202 Accepted",
       "<html><head><title>Accepted</title></head><body><h1>202 Accepted</h1></body></html>"},
      {204, "HTTP/1.1 204 No Content",
       "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
      {300, "HTTP/1.1 300 Multiple Choices",
       "<html><head><title>Multiple Choices</title></head><body><h1>300 Multiple Choices</h1></body></html>"},
      {301, "HTTP/1.1 301 Moved Permanently",
       "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>"},
      {302, "HTTP/1.1 302 Moved Temporarily",
       "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily</h1></body></html>"},
      {304, "HTTP/1.1 304 Not Modified",
       "<html><head><title>Not Modified</title></head><body><h1>304 Not Modified</h1></body></html>"},
      {400, "HTTP/1.1 400 Bad Request",
       "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
      {401, "HTTP/1.1 401 Unauthorized",
       "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"},
      {403, "HTTP/1.1 403 Forbidden",
       "<html><head><title>Forbidden</title></head><body><h1>403 Forbidden</h1></body></html>"},
      {404, "HTTP/1.1 404 Not Found",
       "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"},
      {500, "HTTP/1.1 500 Internal Server Error",
       "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1></body></html>"},
      {501, "HTTP/1.1 501 Not Implemented",
       "<html><head><title>Not Implemented</title></head><body><h1>501 Not Implemented</h1></body></html>"},
      {502, "HTTP/1.1 502 Bad Gateway",
       "<html><head><title>Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>"},
      {503, "HTTP/1.1 503 Service Unavailable",
       "<html><head><title>Service Unavailable</title></head><body><h1>503 Service Unavailable</h1></body></html>"},
  };
  RawHttpClient c(port_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    c.Send("GET /status/" + std::to_string(row.status) + " HTTP/1.1\r\n\r\n");
    RawAnswer a = c.ReadAnswer();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), row.line);
    EXPECT_EQ(http::reply::stock_reply(row.status)->content, row.body);
  }
}

TEST_F(HttpFrontEndTest, HighBytesInUriAndValueAreAccepted) {
  RawHttpClient c(port_);
  c.Send("POST /b\xc3\xa9 HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\nz");
  EXPECT_EQ(c.ReadAnswer().body, "echo:z");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].uri, "/b\xc3\xa9");
  EXPECT_EQ(http::find_header_value("x-name", seen[0].headers), "caf\xc3\xa9");
}

TEST_F(HttpFrontEndTest, TextPlainBodyIsDecodedAndItsReplyEncoded) {
  RawHttpClient c(port_);
  c.Send(Post("aGVsbG8=", "Content-Type: TEXT/PLAIN\r\n"));
  RawAnswer a = c.ReadAnswer();
  ASSERT_TRUE(a.ok);
  EXPECT_NE(a.head.find("Content-Length: " + std::to_string(a.body.size()) + "\r\n"), std::string::npos);
  std::string decoded = a.body;
  Base64DecodeLine(decoded);
  EXPECT_EQ(decoded, "echo:hello");
  EXPECT_EQ(Seen().at(0).body, "hello");
}

TEST_F(HttpFrontEndTest, ReplySentTwiceCarriesOneSetOfKeepAliveHeaders) {
  RawHttpClient c(port_);
  c.Send("POST /keep HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
  c.Send("POST /keep HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\neQ==");
  auto kept = WaitKept(2);
  ASSERT_EQ(kept.size(), 2u);
  auto reply = std::make_shared<http::reply>();
  reply->status = 200;
  reply->content = "same";
  kept[0](reply);
  kept[1](reply);
  for (int i = 0; i < 2; ++i) {
    RawAnswer a = c.ReadAnswer();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.head.find("Connection:"), a.head.rfind("Connection:"));
    EXPECT_EQ(a.head.find("Keep-Alive: 300"), a.head.rfind("Keep-Alive: 300"));
    EXPECT_EQ(a.body, i == 0 ? "same" : "c2FtZQ==");
  }
  EXPECT_TRUE(reply->headers.empty());
}

TEST_F(HttpFrontEndTest, LargeRepliesReadyAtOnceDoNotInterleave) {
  RawHttpClient c(port_);
  c.Send("POST /keep HTTP/1.1\r\n\r\nPOST /keep HTTP/1.1\r\n\r\n");
  auto kept = WaitKept(2);
  auto a = std::make_shared<http::reply>();
  a->status = 200;
  a->content.assign(3 << 20, 'a');
  auto b = std::make_shared<http::reply>();
  b->status = 200;
  b->content.assign(3 << 20, 'b');
  kept[0](a);
  kept[1](b);
  EXPECT_EQ(c.ReadAnswer().body, a->content);
  EXPECT_EQ(c.ReadAnswer().body, b->content);
}

struct SlowReaderCase {
  const char* name;
  // Of each answer; the bound the case reaches follows from it.
  std::size_t content;
  int requests;
};

void PrintTo(const SlowReaderCase& c, std::ostream* out) { *out << c.name; }

class SlowReaderTest : public ::testing::TestWithParam<SlowReaderCase> {};

// A client that pipelines requests and reads nothing: once the kernel's
// buffers are full the connection stops reading at its bound instead of
// queueing every answer, and every request is answered, in order, once the
// client reads. Both buffers are set small, so that answers back up into
// the connection's queue within a few dozen requests, whatever the kernel's
// autotuning and however slowly the server runs; each case asks for many
// times what the kernel could hold even with a whole unsent segment.
TEST_P(SlowReaderTest, SlowReaderCannotMakeTheServerQueueWithoutBound) {
  const SlowReaderCase& c = GetParam();
  constexpr int kSmallBuffer = 4096;
  const std::string padding(c.content, 'p');
  std::atomic<int> handled{0};
  auto stats = std::make_shared<http::connection_stats>();
  bosh::asio_thread_pool pool(2);
  pool.start(false);
  // The body is the request's number.
  auto connection = std::make_shared<http::connection>(
      pool.io_service(),
      [&](http::request& r, http::reply_handler& h) {
        ++handled;
        auto reply = std::make_shared<http::reply>();
        reply->status = 200;
        reply->content = r.body + padding;
        h(reply);
      },
      stats);
  boost::asio::ip::tcp::acceptor acceptor(pool.io_service(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  RawHttpClient client(acceptor.local_endpoint().port(), kSmallBuffer);
  acceptor.accept(connection->socket());
  connection->socket().set_option(boost::asio::socket_base::send_buffer_size(kSmallBuffer));
  connection->socket().set_option(boost::asio::ip::tcp::no_delay(true));
  connection->start_read();

  std::string all;
  for (int i = 0; i < c.requests; ++i) all += Post(std::to_string(i));
  std::thread writer([&] {
    try {
      client.Send(all);
    } catch (const boost::system::system_error&) {
      // Shut down below after a failed read.
    }
  });
  // Nothing is read until the server has stopped reading, or has taken
  // every request without stopping.
  EXPECT_TRUE(
      testsupport::Eventually([&] { return stats->reads_held.load() > 0 || handled.load() == c.requests; }));
  EXPECT_GE(stats->reads_held.load(), 1u);
  EXPECT_LT(handled.load(), c.requests);

  int answered = 0;
  std::size_t largest = 0;
  for (; answered < c.requests; ++answered) {
    const RawAnswer a = client.ReadAnswer();
    if (!a.ok || a.body != std::to_string(answered) + padding) break;
    largest = std::max(largest, a.head.size() + 2 + a.body.size());
  }
  client.Shutdown();
  writer.join();
  EXPECT_EQ(answered, c.requests);
  EXPECT_LE(stats->peak_answers.load(), http::connection::max_queued_answers);
  // The answer that reaches the byte bound is queued whole.
  EXPECT_LT(stats->peak_bytes.load(), http::connection::max_queued_bytes + largest);
  pool.stop();
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Bounds, SlowReaderTest,
                         ::testing::Values(SlowReaderCase{"AnswersReachTheirCount", 64, 4000},
                                           SlowReaderCase{"AnswersReachTheirBytes", 48 * 1024, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// curl as an independent HTTP peer: binary bodies, and a second request on
// the kept-alive connection.
TEST_F(HttpFrontEndTest, CurlExchangesBinaryBodies) {
  testsupport::TempDir dir;
  std::string first;
  for (int i = 0; i < 3000; ++i) first.push_back(static_cast<char>(i * 7));
  const std::string second("\x00\xff\r\n\x80", 5);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/bosh";
  const int status = testsupport::RunProgram(
      {"curl", "-s", "-f", "--max-time", "60", "-H", "Content-Type: application/norvshare", "--data-binary",
       "@" + dir.Write("one", first), "-o", dir.File("out1"), url, "--next", "-s", "-f", "--max-time", "60", "-H",
       "Content-Type: application/norvshare", "--data-binary", "@" + dir.Write("two", second), "-o",
       dir.File("out2"), url});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir.File("out1")), "echo:" + first);
  EXPECT_EQ(ReadFile(dir.File("out2")), "echo:" + second);
}

// nginx as a reverse proxy with kept-alive upstream connections: it rejects
// upstream heads it cannot read, so it checks the reply form independently.
TEST_F(HttpFrontEndTest, NginxForwardsExchangesAsReverseProxy) {
  if (!testsupport::NginxFixture::Available()) GTEST_SKIP() << "nginx is not installed";
  testsupport::NginxFixture nginx(port_);
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  RawHttpClient c(nginx.port());
  for (int i = 0; i < 3; ++i) {
    c.Send(Post("round " + std::to_string(i)));
    RawAnswer a = c.ReadAnswer();
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(a.body, "echo:round " + std::to_string(i));
  }
  c.Send(Post("aGVsbG8=", "Content-Type: text/plain\r\n"));
  RawAnswer a = c.ReadAnswer();
  Base64DecodeLine(a.body);
  EXPECT_EQ(a.body, "echo:hello");
  nginx.Stop();
  const std::string log = nginx.ErrorLog();
  EXPECT_EQ(log.find("upstream sent"), std::string::npos) << log;
}

struct BadRequestCase {
  const char* name;
  std::string text;
};

void PrintTo(const BadRequestCase& c, std::ostream* out) { *out << c.name; }

class HttpBadRequestTest : public HttpFrontEndTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(HttpBadRequestTest, GetsStock400AndTheConnectionKeepsReading) {
  RawHttpClient c(port_);
  c.Send(GetParam().text);
  RawAnswer a = c.ReadAnswer();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.head, kStock400Head);
  EXPECT_EQ(a.body, http::reply::stock_reply(400)->content);
  c.Send(Post("after"));
  EXPECT_EQ(c.ReadAnswer().body, "echo:after");
  EXPECT_TRUE(Seen().size() == 1);
}

std::string ManyHeaders(int n) {
  std::string text = "POST /bosh HTTP/1.1\r\n";
  for (int i = 0; i < n; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text + "\r\n";
}

// Each text ends with the byte that makes it malformed, so no bytes are left
// over to be read as a further request, whatever the read split.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBadRequestTest,
    ::testing::Values(
        BadRequestCase{"LengthWithLetter", "POST /bosh HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
        BadRequestCase{"NegativeLength", "POST /bosh HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        BadRequestCase{"HugeLength", "POST /bosh HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
        BadRequestCase{"LengthAboveBodyLimit", "POST /bosh HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n"},
        BadRequestCase{"NoBlankAfterColon", "POST /bosh HTTP/1.1\r\nHost:x"},
        BadRequestCase{"FirstHeaderStartsWithBlank", "POST /bosh HTTP/1.1\r\n "},
        BadRequestCase{"HighByteInMethod", "PO\x80"},
        BadRequestCase{"HighByteInHeaderName", "POST /bosh HTTP/1.1\r\nHo\xe9"},
        BadRequestCase{"OverlongHead", "POST /" + std::string(http::request_parser::max_head_bytes + 1 - 6, 'u')},
        BadRequestCase{"TooManyHeaders", ManyHeaders(100).substr(0, ManyHeaders(100).size() - 2) + "X"}),
    [](const ::testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

TEST(HttpRequestParserTest, ContinuationLineAddsTheJoinedValue) {
  http::request_parser parser;
  http::request req;
  const std::string text = "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n";
  auto [result, used] = parser.parse(req, text.data(), text.size());
  EXPECT_TRUE(bool(result));
  EXPECT_EQ(used, text.size());
  EXPECT_EQ(req.headers["X"], (std::vector<std::string>{"a", "ab"}));
}

TEST(HttpRequestParserTest, HundredHeadersAreAccepted) {
  http::request_parser parser;
  http::request req;
  const std::string text = ManyHeaders(100);
  EXPECT_TRUE(bool(parser.parse(req, text.data(), text.size()).first));
}

}  // namespace

namespace {

// What the parser makes of text fed in the given pieces.
struct Parsed {
  std::string verdict;  // "complete", "malformed" or "more"
  std::size_t used = 0;
  http::request req;
};

Parsed ParseInPieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  http::request_parser parser;
  Parsed out;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(text.size());
  for (std::size_t end : ends) {
    auto [result, used] = parser.parse(out.req, text.data() + from, end - from);
    out.used = from + used;
    if (result || !result) {
      out.verdict = result ? "complete" : "malformed";
      return out;
    }
    from = end;
  }
  out.verdict = "more";
  return out;
}

void ExpectSame(const Parsed& a, const Parsed& b, const std::string& where) {
  EXPECT_EQ(a.verdict, b.verdict) << where;
  EXPECT_EQ(a.used, b.used) << where;
  EXPECT_EQ(a.req.method, b.req.method) << where;
  EXPECT_EQ(a.req.uri, b.req.uri) << where;
  EXPECT_EQ(a.req.http_version_major, b.req.http_version_major) << where;
  EXPECT_EQ(a.req.http_version_minor, b.req.http_version_minor) << where;
  EXPECT_EQ(a.req.headers, b.req.headers) << where;
  EXPECT_EQ(a.req.body, b.req.body) << where;
}

// Whole lines are taken at once from the span and split ones byte by byte:
// every split, also one byte at a time, gives the same request, and a fault
// is found at the same byte.
TEST(HttpRequestParserTest, HeadSplitAtEveryByteGivesTheSameRequest) {
  struct Case {
    const char* name;
    std::string text;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"continuations and odd bytes",
       "POST /bosh/\xe9t\xe9?a=1 HTTP/1.1\r\nHost: x\r\nX-Long-Name: value \xff with blanks \r\n\tjoined\r\n"
       "content-length: 5\r\n\r\nhello",
       "complete"},
      {"tunnel request",
       "POST /bosh HTTP/1.1\r\nContent-Type: application/norvshare\r\nContent-Length: 3\r\n\r\nabc",
       "complete"},
      {"empty uri, empty and padded values, repeated name",
       "GET  HTTP/12.34\r\nA: \r\nB:    \r\nC:  c  \r\nc: again\r\n\r\n", "complete"},
      {"continuation of the last line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "complete"},
      {"more needed", "POST / HTTP/1.1\r\nA: b\r\nContent-Length: 4\r\n\r\nab", "more"},
      {"no blank after colon", "POST / HTTP/1.1\r\nA: b\r\nC:d\r\n\r\n", "malformed"},
      {"tab in value", "POST / HTTP/1.1\r\nA: b\tc\r\n\r\n", "malformed"},
      {"line feed alone", "POST / HTTP/1.1\nA: b\r\n\r\n", "malformed"},
      {"bare line feed after a header", "POST / HTTP/1.1\r\nA: b\n\r\n", "malformed"},
      {"version without minor", "POST / HTTP/1\r\n\r\n", "malformed"},
      {"lower-case protocol", "POST / http/1.1\r\n\r\n", "malformed"},
      {"version too large", "POST / HTTP/1234567.1\r\n\r\n", "malformed"},
      {"separator in name", "POST / HTTP/1.1\r\nA(b: c\r\n\r\n", "malformed"},
      {"control in uri", "POST /\x01 HTTP/1.1\r\n\r\n", "malformed"},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    const Parsed bytewise = ParseInPieces(c.text, every);
    EXPECT_EQ(bytewise.verdict, c.verdict) << c.name;
    ExpectSame(ParseInPieces(c.text, {}), bytewise, std::string(c.name) + ", whole");
    for (std::size_t cut = 1; cut < c.text.size(); ++cut)
      ExpectSame(ParseInPieces(c.text, {cut}), bytewise,
                 std::string(c.name) + ", cut " + std::to_string(cut));
  }
  const Parsed first = ParseInPieces(cases[0].text, {});
  EXPECT_EQ(first.req.body, "hello");
  EXPECT_EQ(first.req.headers.at("x-long-name"),
            (std::vector<std::string>{"value \xff with blanks", "value \xff with blanks joined"}));
  const Parsed third = ParseInPieces(cases[2].text, {});
  EXPECT_EQ(third.req.uri, "");
  EXPECT_EQ(third.req.http_version_major, 12);
  EXPECT_EQ(third.req.http_version_minor, 34);
  EXPECT_EQ(third.req.headers.at("A"), std::vector<std::string>{""});
  EXPECT_EQ(third.req.headers.at("B"), std::vector<std::string>{""});
  EXPECT_EQ(third.req.headers.at("C"), (std::vector<std::string>{"c", "again"}));
}

// The head's bound falls inside the URI, a header name and a header value:
// taken at once, a run of bytes stops where byte-wise feeding does.
TEST(HttpRequestParserTest, HeadBoundInsideARunRefusesAtTheSameByte) {
  constexpr std::size_t bound = http::request_parser::max_head_bytes;
  const std::string line = "POST /bosh HTTP/1.1\r\n";
  const std::vector<std::string> texts = {
      "POST /" + std::string(bound, 'u') + " HTTP/1.1\r\n\r\n",
      line + std::string(bound, 'N') + ": v\r\n\r\n",
      line + "N: " + std::string(bound, 'v') + "\r\n\r\n",
      "POST /" + std::string(bound - 6 - 13, 'u') + " HTTP/1.1\r\n\r\n",  // the bound exactly
  };
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    const Parsed bytewise = ParseInPieces(text, every);
    EXPECT_EQ(bytewise.verdict, t < 3 ? "malformed" : "complete") << t;
    // Refused at the first byte beyond the bound.
    if (t < 3) { EXPECT_EQ(bytewise.used, bound + 1) << t; }
    ExpectSame(ParseInPieces(text, {}), bytewise, "text " + std::to_string(t));
  }
}

TEST_F(HttpFrontEndTest, RequestFillingTheReadBufferExactlyAndTheNextAreAnswered) {
  const std::string empty = Post("");
  const std::size_t digits = std::to_string(http::connection::read_size).size();
  const std::string exact = Post(std::string(http::connection::read_size - empty.size() - digits + 1, 'b'));
  ASSERT_EQ(exact.size(), http::connection::read_size);
  RawHttpClient c(port_);
  c.Send(exact);
  EXPECT_EQ(c.ReadAnswer().body.size(), 5 + exact.size() - empty.size() - digits + 1);
  c.Send(Post("next"));
  EXPECT_EQ(c.ReadAnswer().body, "echo:next");
  // One and a half buffers, then one more request in the same write.
  c.Send(Post(std::string(http::connection::read_size * 3 / 2, 'c')) + Post("last"));
  EXPECT_EQ(c.ReadAnswer().body.size(), 5 + http::connection::read_size * 3 / 2);
  EXPECT_EQ(c.ReadAnswer().body, "echo:last");
}

// Clients that arrive while the server closes: an accept the reactor has
// already taken from the backlog may still be filling its connection's
// socket on a pool thread while close() runs, so that connection must live
// until the accept's handler has run. Under TSan the fault shows as race
// reports from the connection's destructor; in any build, every round's
// clients are either served or refused, and the pool stops.
TEST(HttpServerCloseTest, ClientsArrivingWhileTheServerClosesAreServedOrRefused) {
  bosh::asio_thread_pool pool(4);
  pool.start(false);
  boost::asio::io_context io;
  for (int round = 0; round < 50; ++round) {
    auto server = std::make_shared<http::server>(pool.io_service(), "127.0.0.1", "0",
                                                 [](const http::request&, http::reply_handler& h) {
                                                   h(http::reply::stock_reply(200));
                                                 });
    server->start();
    const auto endpoint = server->local_endpoint();
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
      boost::system::error_code ignored;
      clients.back()->connect(endpoint, ignored);
    }
    server->close();
    // A request on each: an accepted connection answers it, one left in the
    // closed listener's backlog was reset.
    const std::string request = Post("x");
    for (auto& client : clients) {
      boost::system::error_code error;
      boost::asio::write(*client, boost::asio::buffer(request), error);
      if (error) continue;
      pollfd readable{client->native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)), 1)
          << "round " << round << ": neither answered nor reset";
    }
  }
  pool.stop();
  pool.join();
}

}  // namespace

namespace {

// The written head must be exactly what copying the reply and adding the
// keep-alive headers gives, wherever the reply's own names sort.
TEST(HttpReplyHeadTest, KeepAliveHeadMatchesTheCopiedHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t content_size;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"content type", {{"Content-Type", "application/x"}}, 10},
      {"before, between and after", {{"Accept", "a"}, {"Date", "d"}, {"Zed", "z"}}, 3},
      {"own connection, other case", {{"connection", "close"}}, 1},
      {"own keep-alive, two values", {{"KEEP-ALIVE", "5"}, {"keep-alive", "6"}}, 0},
      {"both own", {{"Connection", "x"}, {"Keep-Alive", "y"}, {"Content-Type", "t"}}, 7},
      {"prefix names", {{"Connectio", "p"}, {"Keep-Alivex", "q"}, {"Keep", "r"}}, 2},
      {"own length", {{"Content-Length", "4"}}, 4},
  };
  for (const Case& c : cases) {
    http::reply r;
    r.status = 200;
    for (const auto& [name, value] : c.headers) http::add_header(r.headers, name, value);
    const http::header_map before = r.headers;
    http::reply copied = r;
    copied.add_keep_alive();
    EXPECT_EQ(r.head(c.content_size, true), copied.head(c.content_size)) << c.name;
    EXPECT_EQ(r.headers, before) << c.name;
    EXPECT_EQ(r.head(c.content_size, false), r.head(c.content_size)) << c.name;
  }
}

}  // namespace

namespace {

// One parser filling one request object again and again (the storage of
// earlier headers reused) gives what a fresh parser and request give.
TEST(HttpRequestParserTest, RequestsParsedIntoOneObjectMatchFreshOnes) {
  const std::vector<std::string> texts = {
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nX-One: 1\r\n"
      "Content-Length: 3\r\n\r\nabc",
      "GET /b HTTP/1.0\r\n\r\n",
      "POST /c HTTP/1.1\r\nhost: y\r\nx-one: 2\r\nX-ONE: 3\r\nA-Very-Long-Header-Name-Indeed: "
      "a value long enough to need its own storage\r\n\r\n",
      "POST /d HTTP/1.1\r\nX: a \r\n b\r\nY:  padded  \r\n\r\n",
      "PUT /e HTTP/1.1\r\nZ: z\r\n\r\n",
  };
  http::request_parser reused;
  http::request req;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : texts) {
      reused.recycle(req);
      req.body.clear();
      req.method.clear();
      req.uri.clear();
      auto [result, used] = reused.parse(req, text.data(), text.size());
      reused.reset();
      http::request_parser fresh_parser;
      http::request fresh;
      auto [fresh_result, fresh_used] = fresh_parser.parse(fresh, text.data(), text.size());
      EXPECT_TRUE(bool(result)) << text;
      EXPECT_TRUE(bool(fresh_result)) << text;
      EXPECT_EQ(used, fresh_used) << text;
      EXPECT_EQ(req.headers, fresh.headers) << text;
      EXPECT_EQ(req.body, fresh.body) << text;
    }
  }
  // The value ends trimmed while the continuation goes on from it as sent.
  EXPECT_EQ(req.headers.size(), 1u);
  reused.recycle(req);
  const std::string& text = texts[3];
  ASSERT_TRUE(bool(reused.parse(req, text.data(), text.size()).first));
  EXPECT_EQ(req.headers["X"], (std::vector<std::string>{"a", "a b"}));
  EXPECT_EQ(req.headers["Y"], (std::vector<std::string>{"padded"}));
}

}  // namespace

namespace {

// The second of two requests parsed into one object, whose entries the
// first left (same names in the same order are filled again in place),
// ends as a fresh parse of it: the same outcome, bytes and headers.
TEST(HttpRequestParserTest, SecondRequestIntoAReusedObjectMatchesAFreshParse) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const std::string head = "POST /bosh HTTP/1.1\r\n";
  const std::string two = head + "Content-Type: a/b\r\nX-Two: 2\r\n\r\n";
  const std::vector<Case> cases = {
      {"same names", two, head + "Content-Type: c/d\r\nX-Two: 3\r\n\r\n"},
      {"fewer", two, head + "Content-Type: c/d\r\n\r\n"},
      {"more", two, head + "Content-Type: c/d\r\nX-Two: 3\r\nZ: z\r\n\r\n"},
      {"other order", two, head + "X-Two: 3\r\nContent-Type: c/d\r\n\r\n"},
      {"other spelling", two, head + "content-type: c/d\r\nX-TWO: 3\r\n\r\n"},
      {"repeated name", two, head + "Content-Type: c/d\r\nContent-Type: e/f\r\nX-Two: 3\r\n\r\n"},
      {"none", two, head + "\r\n"},
      {"continuation first", two, head + " folded\r\nX-Two: 3\r\n\r\n"},
      {"continuation after a reused one", two, head + "Content-Type: c/d\r\n e\r\nX-Two: 3\r\n\r\n"},
      {"several values before", head + "X-Two: 1\r\nX-Two: 2\r\n\r\n", head + "X-Two: 3\r\n\r\n"},
      {"faulty line", two, head + "Content-Type: c/d\r\nBad Name: 3\r\n\r\n"},
  };
  for (const Case& c : cases) {
    http::request_parser reused;
    http::request req;
    ASSERT_TRUE(bool(reused.parse(req, c.first.data(), c.first.size()).first)) << c.name;
    reused.reset();
    reused.recycle(req);
    req.method.clear();
    req.uri.clear();
    req.body.clear();
    for (std::size_t piece : {c.second.size(), std::size_t{1}}) {
      if (piece == 1) {
        // Once more, byte by byte, on the entries the whole parse left.
        reused.reset();
        reused.recycle(req);
        req.method.clear();
        req.uri.clear();
      }
      boost::tribool result = boost::indeterminate;
      std::size_t used = 0;
      for (std::size_t at = 0; at < c.second.size() && boost::indeterminate(result); at += piece) {
        auto [r, n] = reused.parse(req, c.second.data() + at, std::min(piece, c.second.size() - at));
        result = r;
        used = at + n;
      }
      http::request_parser fresh_parser;
      http::request fresh;
      auto [fresh_result, fresh_used] = fresh_parser.parse(fresh, c.second.data(), c.second.size());
      EXPECT_EQ(bool(result), bool(fresh_result)) << c.name << " piece " << piece;
      EXPECT_EQ(boost::indeterminate(result), boost::indeterminate(fresh_result)) << c.name << " piece " << piece;
      EXPECT_EQ(used, fresh_used) << c.name << " piece " << piece;
      if (result) {
        EXPECT_EQ(req.headers, fresh.headers) << c.name << " piece " << piece;
      }
    }
  }
}

// A request that starts with a bare line feed, placed right after memory
// that may not be read: the parser refuses it without looking before the
// bytes it was given.
TEST(HttpRequestParserTest, LineFeedAtTheStartIsRefusedWithoutReadingBeforeIt) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* region = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  char* guard = static_cast<char*>(region);
  ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
  char* data = guard + page;
  const std::string text = "\nGET / HTTP/1.1\r\n\r\n";
  std::copy(text.begin(), text.end(), data);
  for (std::size_t size : {std::size_t{1}, text.size()}) {
    http::request_parser parser;
    http::request req;
    auto [result, used] = parser.parse(req, data, size);
    EXPECT_TRUE(!result) << size;
    EXPECT_EQ(used, 1u) << size;
  }
  ::munmap(region, 2 * page);
}

}  // namespace
