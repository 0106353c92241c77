// HTTP client speed: the response parser against a plain copy of the same
// bytes, and pipelined requests of the socket client against libcurl with
// keep-alive, both on one local server.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpConnection.h"
#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"
#include "tests/net/HttpFakeServer.h"

namespace {

// Measures the HTTP client in two pairs. The parser and a plain append both walk one cached
// response in slices of the same size, without a socket. The socket client and libcurl both post a
// small body to one keep-alive server, started on first use; the socket client does its work on a
// separate io thread while the benchmark thread waits for each batch.
constexpr std::size_t kBodySize = 1024 * 1024;
constexpr std::size_t kReadSize = 8196;  // what one socket read delivers

const std::string& OneMegabyteResponse() {
  static const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
      std::to_string(kBodySize) + "\r\n\r\n" + std::string(kBodySize, 'b');
  return text;
}

void BM_ParseResponse1MB(benchmark::State& state) {
  const std::string& text = OneMegabyteResponse();
  for (auto _ : state) {
    http::response r;
    http_client::response_parser parser;
    // The text is 84 header bytes plus the body, 1048660 in all, so it takes 128 slices if each is
    // fully consumed. The position advances by what the parser consumed, not by what was offered.
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t n = std::min(kReadSize, text.size() - pos);
      std::size_t consumed = 0;
      boost::tribool done = parser.parse(r, text.data() + pos, text.data() + pos + n, consumed);
      pos += consumed;
      // Indeterminate means more input is needed; true and false both end the loop, and the body
      // size check below catches a failed parse.
      if (!boost::indeterminate(done)) break;
    }
    if (r.body.size() != kBodySize) {
      state.SkipWithError("response not parsed");
      return;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseResponse1MB);

void BM_Memcpy1MB(benchmark::State& state) {
  const std::string& text = OneMegabyteResponse();
  for (auto _ : state) {
    std::string body;
    body.reserve(kBodySize);
    for (std::size_t pos = 0; pos < text.size(); pos += kReadSize)
      body.append(text.data() + pos, std::min(kReadSize, text.size() - pos));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * OneMegabyteResponse().size()));
}
BENCHMARK(BM_Memcpy1MB);

// Content-Length must equal the 13 body bytes, or the client would misjudge where the next reply
// on the connection starts.
const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n<body rid=1/>";

nettest::FakeHttpServer& KeepAliveServer() {
  static nettest::FakeHttpServer server([](nettest::FakeHttpServer::Conn& c) {
    // Serves one connection until the request comes back empty or a send fails.
    for (;;) {
      if (c.ReadRequest().empty() || !c.Send(kReply)) return;
    }
  });
  return server;
}

// Requests in flight at once on one connection (range 0).
void BM_SocketClientPipelined(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  boost::asio::io_context io;
  // Keeps io.run() from returning while no request is pending.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto strand = std::make_shared<http_client::strand_type>(io);
  auto conn = std::make_shared<http_client::connection>(strand, "127.0.0.1",
                                                        std::to_string(KeepAliveServer().port()));
  int failures = 0;
  for (auto _ : state) {
    // Shared ownership lets the last callback finish set_value() even if the waiting thread has
    // already moved on to the next iteration.
    auto left = std::make_shared<std::atomic<int>>(depth);
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::post(*strand, [&, left, done] {
      // With depth 8, eight requests are queued without waiting for replies, and the eighth
      // completion releases the batch.
      for (int i = 0; i < depth; ++i) {
        auto r = std::make_shared<http::request>();
        r->method = "POST";
        r->uri = "/bosh";
        r->body = "<body rid='1'/>";
        conn->send_request(
            r,
            [&failures, left, done](const boost::system::error_code& ec,
                                    const std::shared_ptr<http::response>&) {
              // A failed request still counts down, otherwise the wait below would never end.
              if (ec) ++failures;
              if (--*left == 0) done->set_value();
            },
            0);
      }
    });
    done->get_future().wait();
  }
  state.SetItemsProcessed(state.iterations() * depth);
  state.counters["failures"] = failures;
  conn.reset();
  work.reset();
  // Stopping makes run() return even with handlers left; the join must come before io is
  // destroyed.
  io.stop();
  runner.join();
}
BENCHMARK(BM_SocketClientPipelined)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// Returning the full size tells libcurl that the data was accepted; a smaller count would abort
// the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The reference: one libcurl handle reusing its connection, one request at a time.
void BM_CurlKeepAlive(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(KeepAliveServer().port()) + "/bosh";
  const std::string body = "<body rid='1'/>";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, so body has to outlive the transfers.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  // Bypasses any proxy set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  int failures = 0;
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = failures;
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlKeepAlive)->UseRealTime();

}  // namespace
