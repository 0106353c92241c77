// The HTTP client connection on a server's replies to its pipelined
// requests: a real socket to a server in this process, which sends the
// input whole or in the pieces the input chooses, then closes its side.
//
// Input: the number of requests (1 to 6), four piece sizes, the replies.
//
// Checked against the replies read plainly with a parser of their own:
// every request's handler runs exactly once and in order; the n-th reply
// goes to the n-th request with its status, headers and body (a reused
// response carries nothing of the one before); a reply that closes the
// connection fails the requests after it, a malformed one fails the rest
// with a parse error, and the end of the stream fails what it left
// unanswered; both feeds give the same.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/HttpConnection.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpRequest.h"
#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"
#include "platform/Text.h"
#include "tests/fuzz/FuzzSockets.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using plat::text::AsciiLower;
using fuzzsupport::Check;
using fuzzsupport::RunUntil;
using fuzzsupport::SendAll;

constexpr std::size_t kConfig = 5;

struct Reply {
  int major = 0;
  int minor = 0;
  std::string reason;
  int status = 0;
  http::header_map headers;
  std::string body;
  bool operator==(const Reply& o) const {
    return major == o.major && minor == o.minor && reason == o.reason && status == o.status &&
           headers == o.headers && body == o.body;
  }
};

Reply From(const http::response& r) {
  return Reply{r.http_version_major, r.http_version_minor, r.reason, r.status, r.headers, r.body};
}

struct Answer {
  int calls = 0;
  int order = -1;
  boost::system::error_code error;
  std::optional<Reply> reply;
  bool operator==(const Answer& o) const {
    return calls == o.calls && order == o.order && error == o.error && reply == o.reply;
  }
};

// The listener, with the connection's look-up pointed at it.
int Listener(std::uint16_t& port) {
  static const bool hooked = [] {
    std::uint16_t bound = 0;
    fuzzsupport::LoopbackListener(bound);
    http_client::connection::SetResolveHookForTest(
        [bound](const std::string&, const std::string&) -> std::vector<std::pair<std::string, unsigned short>> {
          return {{"127.0.0.1", bound}};
        });
    return true;
  }();
  Check(hooked);
  return fuzzsupport::LoopbackListener(port);
}

std::vector<Answer> Run(std::size_t requests, const std::string& stream, const std::array<std::size_t, 4>& pieces,
                        bool whole) {
  std::uint16_t port = 0;
  const int listener = Listener(port);
  std::vector<Answer> answers(requests);
  int calls = 0;
  {
    boost::asio::io_context io;
    auto strand = std::make_shared<http_client::strand_type>(io);
    auto client = std::make_shared<http_client::connection>(strand, "fuzz.invalid", std::to_string(port));
    boost::asio::post(*strand, [&] {
      for (std::size_t i = 0; i < requests; ++i) {
        auto request = std::make_shared<http::request>();
        request->method = "POST";
        request->uri = "/bosh";
        request->http_version_major = 1;
        request->http_version_minor = 1;
        request->body = "request " + std::to_string(i);
        client->send_request(
            request,
            [&answers, &calls, i](const boost::system::error_code& error,
                                  const std::shared_ptr<http::response>& response) {
              Answer& answer = answers[i];
              ++answer.calls;
              answer.order = calls++;
              answer.error = error;
              // Not kept: the connection may fill it again for the next reply.
              if (response) answer.reply = From(*response);
            },
            0);
      }
    });
    const int peer = fuzzsupport::AcceptOne(io, listener);
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t n = whole ? stream.size() : std::min(pieces[i % 4], stream.size() - at);
      SendAll(io, peer, stream.substr(at, n));
      at += n;
      io.restart();
      io.poll();
    }
    shutdown(peer, SHUT_WR);
    RunUntil(io, [&] { return calls >= static_cast<int>(requests); });
    // Whatever the client still does ends with it.
    client.reset();
    io.restart();
    io.poll();
    close(peer);
    for (;;) {
      const int extra = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      close(extra);
    }
  }
  return answers;
}

// The replies read plainly, and how the n-th request is answered.
std::vector<Answer> Expected(std::size_t requests, const std::string& stream) {
  std::vector<Answer> answers(requests);
  std::size_t at = 0;
  std::size_t next = 0;
  boost::system::error_code rest;  // for the requests no reply answers
  http_client::response_parser parser;
  for (;;) {
    http::response response;
    std::size_t consumed = 0;
    const boost::tribool done =
        parser.parse(response, stream.data() + at, stream.data() + stream.size(), consumed);
    at += consumed;
    if (boost::indeterminate(done)) break;  // the stream ends first
    parser.reset();
    if (!done) {
      rest = boost::system::error_code(http_client::FAILED_TO_PARSE, http_client::protocol_error_category());
      break;
    }
    if (next < requests) {
      Answer& answer = answers[next++];
      answer.reply = From(response);
      if (response.status == 407) {
        answer.error =
            boost::system::error_code(http_client::PROXY_AUTH_REQUIRED, http_client::library_error_category());
      }
    }
    const std::string connection = AsciiLower(http::find_header_value("Connection", response.headers));
    const bool old = response.http_version_major == 1 && response.http_version_minor == 0;
    if (connection.find("close") != std::string::npos || (old && connection.find("keep-alive") == std::string::npos)) {
      rest = boost::asio::error::connection_reset;
      break;
    }
  }
  for (std::size_t i = 0; i < requests; ++i) {
    answers[i].calls = 1;
    answers[i].order = static_cast<int>(i);
    if (i >= next) answers[i].error = rest;
  }
  return answers;
}

void CheckAgainst(const std::vector<Answer>& expected, const std::vector<Answer>& got) {
  Check(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Answer& want = expected[i];
    const Answer& answer = got[i];
    Check(answer.calls == 1 && answer.order == want.order);
    Check(answer.reply == want.reply);
    // The end of the stream fails with whatever the socket said.
    if (!want.reply && !want.error) {
      Check(answer.error.failed());
    } else {
      Check(answer.error == want.error);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kConfig || size > kConfig + 128 * 1024) return 0;
  const std::size_t requests = 1 + data[0] % 6;
  std::array<std::size_t, 4> pieces{};
  for (std::size_t i = 0; i < 4; ++i) pieces[i] = 1 + data[1 + i];
  const std::string stream(reinterpret_cast<const char*>(data + kConfig), size - kConfig);
  const std::vector<Answer> expected = Expected(requests, stream);
  const std::vector<Answer> whole = Run(requests, stream, pieces, true);
  const std::vector<Answer> split = Run(requests, stream, pieces, false);
  CheckAgainst(expected, whole);
  CheckAgainst(expected, split);
  for (std::size_t i = 0; i < requests; ++i) {
    Check(whole[i].reply == split[i].reply);
    if (expected[i].reply || expected[i].error) Check(whole[i].error == split[i].error);
  }
  return 0;
}
