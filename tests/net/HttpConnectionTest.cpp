/*
 * Runs http_client::connection against scripted loopback servers and checks which response or
 * error each request gets. A test gives FakeHttpServer a script that plays the server's side of a
 * connection, while requests are sent from the connection's strand and their outcomes come back
 * through futures. Promises between script and test fix the order of events where timing matters,
 * and server.connections() tells whether a connection was reused or replaced. Waits for an outcome
 * are bounded by kHangLimit, so that a lost answer fails a test instead of hanging it. The server
 * is declared before the client, so the client ends first and a script waiting for its peer to
 * close can finish.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "HttpFakeServer.h"
#include "net/HttpBase64.h"
#include "net/HttpConnection.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpResponseParser.h"
#include "net/HttpResponse.h"
#include "support/HangLimit.h"
#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"

using http_client::connection;
using nettest::FakeHttpServer;

namespace {

// What a request's handler was given. Error and response do not exclude each other: a 407 brings
// both, while a time-out or a broken connection brings only the error.
struct Outcome {
  boost::system::error_code error;
  std::shared_ptr<http::response> response;
};

std::shared_ptr<http::request> MakeRequest(const std::string& body) {
  auto r = std::make_shared<http::request>();
  r->method = "POST";
  r->uri = "/bosh";
  // The version asked for here is not the one sent: the connection writes its request line as
  // HTTP/1.0, as the tests that compare that line expect.
  r->http_version_major = 1;
  r->http_version_minor = 1;
  http::add_header(r->headers, "Content-Type", "text/xml; charset=utf-8");
  r->body = body;
  return r;
}

// The length is counted from the body, so responses can be joined or cut anywhere and still be
// told apart. Whatever is passed as extra must be whole header lines, each with its own CRLF,
// because it is inserted as it stands.
std::string Response(const std::string& body, const std::string& extra = "", int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs the connection on two pool threads, as the BOSH library does.
class Client {
 public:
  Client(const std::string& host, int port)
      : work_(io_.get_executor()), strand_(std::make_shared<http_client::strand_type>(io_)) {
    // The connection shares the strand, and everything done to it below is posted there, so its
    // state is touched by one thread at a time although two run the context.
    conn_ = std::make_shared<connection>(strand_, host, std::to_string(port));
    // The work guard keeps run() from returning while nothing is pending; without it the threads
    // could end before the first request is posted.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Ends without waiting for open requests. Dropping conn_ gives up only this owner, as queued
  // tasks may hold their own. It is stop() that makes run() return with work still pending, so
  // that the joins finish; the joins must come before io_ is destroyed.
  ~Client() {
    conn_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Sends all requests from one strand task, as a caller on the strand would.
  std::vector<std::future<Outcome>> Send(std::vector<std::shared_ptr<http::request>> requests,
                                         int timeout_ms = 0) {
    std::vector<std::future<Outcome>> futures;
    std::vector<std::shared_ptr<std::promise<Outcome>>> promises;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Shared, because a promise cannot be copied while the posted task and the request's
      // callback both need to hold it.
      promises.push_back(std::make_shared<std::promise<Outcome>>());
      futures.push_back(promises.back()->get_future());
    }
    // The task owns the connection through this copy and does not touch the Client, which may be
    // ending on another thread.
    auto conn = conn_;
    // A single task for the whole batch: no other strand work, such as the handling of a response,
    // can come between two of its requests.
    boost::asio::post(*strand_, [conn, requests, promises, timeout_ms] {
      for (std::size_t i = 0; i < requests.size(); ++i) {
        auto p = promises[i];
        conn->send_request(
            requests[i],
            [p](const boost::system::error_code& ec, const std::shared_ptr<http::response>& r) {
              p->set_value({ec, r});
            },
            timeout_ms);
      }
    });
    return futures;
  }
  // Sends first; its handler, on the strand, sends second at once, as the
  // tunnel's engine does with its next request.
  std::pair<std::future<Outcome>, std::future<Outcome>> SendChained(std::shared_ptr<http::request> first,
                                                                    std::shared_ptr<http::request> second) {
    auto p1 = std::make_shared<std::promise<Outcome>>();
    auto p2 = std::make_shared<std::promise<Outcome>>();
    auto result = std::make_pair(p1->get_future(), p2->get_future());
    auto conn = conn_;
    boost::asio::post(*strand_, [conn, first, second, p1, p2] {
      conn->send_request(
          first,
          [conn, second, p1, p2](const boost::system::error_code& ec, const std::shared_ptr<http::response>& r) {
            // Sent before p1 is set, so once a test sees the first outcome the second request is
            // already with the connection.
            conn->send_request(
                second,
                [p2](const boost::system::error_code& ec2, const std::shared_ptr<http::response>& r2) {
                  p2->set_value({ec2, r2});
                },
                0);
            p1->set_value({ec, r});
          },
          0);
    });
    return result;
  }
  Outcome SendOne(const std::shared_ptr<http::request>& request, int timeout_ms = 0) {
    auto f = Send({request}, timeout_ms);
    return Wait(f[0]);
  }
  void Post(std::function<void()> task) { boost::asio::post(*strand_, std::move(task)); }
  // Blocks until the strand has run the task, which is why capturing by reference is enough here.
  // Calling it from the strand would wait for a task that cannot start.
  void SetProxy(const http_client::http_proxy_options& options) {
    std::promise<void> done;
    boost::asio::post(*strand_, [&] {
      conn_->set_proxy(options);
      done.set_value();
    });
    done.get_future().wait();
  }
  static Outcome Wait(std::future<Outcome>& f) {
    if (f.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within 15 s";
      // Stands for no answer at all: no error and a null response, with the test failure already
      // recorded above.
      return {};
    }
    return f.get();
  }

 private:
  // Declared first so that it is destroyed last, after the guard, the strand and the connection
  // that refer to it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<http_client::strand_type> strand_;
  std::shared_ptr<connection> conn_;
  std::vector<std::thread> threads_;
};

}  // namespace

TEST(HttpConnection, PipelinesOnOneConnectionAndAnswersInOrder) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    // Both requests must be on the wire before any response is sent.
    std::string first = c.ReadRequest();
    // A client that held back the second request until the first was answered would get stuck
    // here, since nothing has been sent yet.
    std::string second = c.ReadRequest();
    if (first.find("one") == std::string::npos || second.find("two") == std::string::npos) return;
    c.Send(Response("reply-one") + Response("reply-two"));  // one read delivers both
    std::string third = c.ReadRequest();
    if (!third.empty()) c.Send(Response("reply-three"));
    c.WaitPeerClosed();
  });
  Client client("127.0.0.1", server.port());
  auto futures = client.Send({MakeRequest("one"), MakeRequest("two")});
  Outcome a = Client::Wait(futures[0]);
  Outcome b = Client::Wait(futures[1]);
  ASSERT_FALSE(a.error) << a.error.message();
  ASSERT_FALSE(b.error) << b.error.message();
  EXPECT_EQ(a.response->body, "reply-one");
  EXPECT_EQ(b.response->body, "reply-two");
  // The connection keeps reading after the double delivery.
  Outcome c = client.SendOne(MakeRequest("three"));
  ASSERT_FALSE(c.error);
  EXPECT_EQ(c.response->body, "reply-three");
  // All three requests, the two sent together and the later one, used the same connection.
  EXPECT_EQ(server.connections(), 1);
}

// A server that answers one request twice: the second copy was on its way
// before the next request was written, so it answers nothing (the tunnel
// would take its payload twice). Kept open, the connection carries the next
// request's own response; closed by it, the next request fails.
struct DuplicateCase {
  const char* name;
  std::string duplicateHeaders;
  bool keptOpen;
};
// Found by GoogleTest through the type's namespace; failures then show the case's name and not the
// raw bytes of the struct.
void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.name; }
class HttpConnectionDuplicate : public ::testing::TestWithParam<DuplicateCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, HttpConnectionDuplicate,
                         ::testing::Values(DuplicateCase{"KeptOpen", "", true},
                                           DuplicateCase{"ClosedByIt", "Connection: close\r\n", false}),
                         [](const ::testing::TestParamInfo<DuplicateCase>& info) { return info.param.name; });

TEST_P(HttpConnectionDuplicate, AResponseThatCameBeforeItsRequestWasWrittenAnswersNothing) {
  const DuplicateCase param = GetParam();
  FakeHttpServer server([&param](FakeHttpServer::Conn& c) {
    if (c.ReadRequest().find("one") == std::string::npos) return;
    // The first copy runs the handler that sends "two" while the second copy is already in the
    // client's buffer. Matching by order alone would hand that copy to "two", and its body would
    // then read "reply-one".
    c.Send(Response("reply-one") + Response("reply-one", param.duplicateHeaders));  // one read delivers both
    // With "Connection: close" on the duplicate the script ends here without reading on.
    if (!param.keptOpen) return;
    if (c.ReadRequest().find("two") == std::string::npos) return;
    c.Send(Response("reply-two"));
    c.WaitPeerClosed();
  });
  Client client("127.0.0.1", server.port());
  auto futures = client.SendChained(MakeRequest("one"), MakeRequest("two"));
  Outcome a = Client::Wait(futures.first);
  Outcome b = Client::Wait(futures.second);
  ASSERT_FALSE(a.error) << a.error.message();
  EXPECT_EQ(a.response->body, "reply-one");
  if (param.keptOpen) {
    ASSERT_FALSE(b.error) << b.error.message();
    ASSERT_TRUE(b.response);
    EXPECT_EQ(b.response->body, "reply-two");
  } else {
    // The request that met the closing duplicate fails with no response, and it is not tried again
    // elsewhere: the count below stays at one connection.
    EXPECT_TRUE(b.error);
    EXPECT_FALSE(b.response) << b.response->body;
  }
  EXPECT_EQ(server.connections(), 1);
}

// An interim response that nobody asked for (a front server's "100
// Continue" to a POST) is not the request's answer: the final one is, and
// the request after it gets its own, whether the two came in one read or
// one after another.
TEST(HttpConnection, AnInterimResponseIsNotTheAnswer) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "one read" : "two reads");
    FakeHttpServer server([together](FakeHttpServer::Conn& c) {
      if (c.ReadRequest().find("one") == std::string::npos) return;
      // Two interim responses in a row, neither with a body or a length, so skipping just one
      // would still leave the 102 to be taken for the answer.
      const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n";
      if (together) {
        c.Send(interim + Response("reply-one"));
      } else {
        c.Send(interim);
        // Holds the final response back so that it does not join the interim ones in a single
        // read.
        if (!c.WaitDelivered()) return;
        c.Send(Response("reply-one"));
      }
      if (c.ReadRequest().find("two") == std::string::npos) return;
      c.Send(Response("reply-two"));
      c.WaitPeerClosed();
    });
    Client client("127.0.0.1", server.port());
    Outcome a = client.SendOne(MakeRequest("one"));
    ASSERT_FALSE(a.error) << a.error.message();
    ASSERT_TRUE(a.response);
    EXPECT_EQ(a.response->status, 200);
    EXPECT_EQ(a.response->body, "reply-one");
    // A leftover of the interim responses would show here, as the second request would get the
    // wrong answer or none.
    Outcome b = client.SendOne(MakeRequest("two"));
    ASSERT_FALSE(b.error) << b.error.message();
    ASSERT_TRUE(b.response);
    EXPECT_EQ(b.response->body, "reply-two");
    EXPECT_EQ(server.connections(), 1);
  }
}

// Responses on one connection, one after another, some let go at once and
// some kept by the caller: each is what a parser of its own makes of its
// text, and a kept one stays as it was while later ones arrive.
TEST(HttpConnection, EveryResponseIsItsOwnWhateverCameBefore) {
  // Ordered so that anything left over from one response would show in the next: a long body with
  // three extra headers, then a 204 with neither headers nor body, then one header name in two
  // spellings, a folded header with an empty body, and a plain one.
  const std::vector<std::string> texts = {
      Response(std::string(20000, 'a'), "Content-Type: application/x\r\nX-First: 1\r\nConnection: Keep-Alive\r\n"),
      "HTTP/1.1 204 No Content\r\n\r\n",
      Response("b", "x-first: 2\r\nX-FIRST: 3\r\nA-Long-Header-Name-To-Need-Storage: and a long value too\r\n"),
      Response("", "Folded: a \r\n b\r\n", 500),
      Response(std::string(300, 'c')),
  };
  FakeHttpServer server([&texts](FakeHttpServer::Conn& c) {
    for (const std::string& text : texts) {
      if (c.ReadRequest().empty()) return;
      c.Send(text);
    }
    c.WaitPeerClosed();
  });
  Client client("127.0.0.1", server.port());
  std::vector<std::shared_ptr<http::response>> kept;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Outcome got = client.SendOne(MakeRequest("r" + std::to_string(i)));
    ASSERT_FALSE(got.error) << i << ": " << got.error.message();
    ASSERT_TRUE(got.response) << i;
    // The expected value comes from a new parser and a new response object fed the same text, so a
    // difference can only come from what the connection carried over.
    http::response fresh;
    http_client::response_parser parser;
    std::size_t consumed = 0;
    ASSERT_TRUE(bool(parser.parse(fresh, texts[i].data(), texts[i].data() + texts[i].size(), consumed))) << i;
    EXPECT_EQ(got.response->status, fresh.status) << i;
    EXPECT_EQ(got.response->reason, fresh.reason) << i;
    EXPECT_EQ(got.response->headers, fresh.headers) << i;
    EXPECT_EQ(got.response->body, fresh.body) << i;
    // A body-less response follows each one let go.
    if (i % 2 == 1) kept.push_back(got.response);
  }
  // Indices 1 and 3 of the five, the 204 and the 500. They are checked again once the last
  // response is in, to see that the later ones did not write into them.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->status, 204);
  EXPECT_TRUE(kept[0]->headers.empty());
  EXPECT_EQ(kept[0]->body, "");
  EXPECT_EQ(kept[1]->status, 500);
  // A folded header gives two values, the one from its first line and the joined one: "a "
  // followed by " b" becomes "a" and "a b".
  EXPECT_EQ(kept[1]->headers.at("Folded"), (std::vector<std::string>{"a", "a b"}));
}

TEST(HttpConnection, RequestsArrivingWhileConnectingWaitInOrder) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    for (;;) {
      std::string r = c.ReadRequest();
      if (r.empty()) return;
      // The body ends the request, so its last character is the request's number; this works
      // because the numbers have one digit.
      c.Send(Response("re:" + r.substr(r.size() - 1)));
    }
  });
  Client client("127.0.0.1", server.port());
  std::vector<std::future<Outcome>> futures;
  // Separate strand tasks: the later ones arrive while the look-up or connect runs.
  for (int i = 0; i < 6; ++i) futures.push_back(std::move(client.Send({MakeRequest(std::to_string(i))})[0]));
  for (int i = 0; i < 6; ++i) {
    Outcome o = Client::Wait(futures[i]);
    ASSERT_FALSE(o.error) << i << " " << o.error.message();
    EXPECT_EQ(o.response->body, "re:" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpConnection, RequestDuringConnectIsNotWrittenBeforeTheConnectEnds) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    for (;;) {
      std::string r = c.ReadRequest();
      if (r.empty()) return;
      c.Send(Response("re:" + r.substr(r.size() - 1)));
    }
  });
  // The hook is installed before the client exists and so reaches it through this pointer, which
  // has to be set before the first request starts the look-up.
  Client* client_ptr = nullptr;
  // Brings the second request's future from the strand to the test. It can be set once, so this
  // relies on the name being looked up a single time.
  std::promise<std::future<Outcome>> late;
  const unsigned short port = static_cast<unsigned short>(server.port());
  connection::SetResolveHookForTest([&](const std::string&, const std::string&) {
    // Runs on the strand before the connect starts; the send below is
    // queued behind the step that starts it.
    client_ptr->Post([&] { late.set_value(std::move(client_ptr->Send({MakeRequest("2")})[0])); });
    return std::vector<std::pair<std::string, unsigned short>>{{"127.0.0.1", port}};
  });
  {
    // In a block of its own, so the client and its threads are gone before the hook is removed and
    // before the locals that the hook refers to go out of scope.
    Client client("late.example.com", port);
    client_ptr = &client;
    auto first = client.Send({MakeRequest("1")});
    Outcome a = Client::Wait(first[0]);
    auto second_future = late.get_future();
    ASSERT_EQ(second_future.wait_for(testsupport::kHangLimit), std::future_status::ready);
    auto second = second_future.get();
    Outcome b = Client::Wait(second);
    ASSERT_FALSE(a.error) << a.error.message();
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_EQ(a.response->body, "re:1");
    EXPECT_EQ(b.response->body, "re:2");
  }
  // The hook is static and would otherwise reach into this test's dead locals from a later test.
  connection::SetResolveHookForTest(nullptr);
}

TEST(HttpConnection, ConnectionCloseSplitAcrossReads) {
  std::promise<void> first_part_sent, second_part_go;
  auto go = second_part_go.get_future().share();
  std::promise<bool> closed_by_client;
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    std::string request = c.ReadRequest();
    if (request.find("first") != std::string::npos) {
      const std::string whole = Response("closing", "Connection: close\r\n");
      // Cuts inside the status line: "HTTP/1.1 200 Whatever" has 21 characters, so the first part
      // ends at "Whateve" and the "Connection: close" header arrives with the second.
      c.Send(whole.substr(0, 20));
      first_part_sent.set_value();
      go.wait_for(testsupport::kHangLimit);
      c.Send(whole.substr(20));
      // Reached by the first connection only, as the second one brings the other request; the
      // promise can therefore be set once.
      closed_by_client.set_value(c.WaitPeerClosed());
    } else if (!request.empty()) {
      c.Send(Response("again"));
      c.WaitPeerClosed();
    }
  });
  Client client("127.0.0.1", server.port());
  auto f = client.Send({MakeRequest("first")});
  ASSERT_EQ(first_part_sent.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  // Gives the client time to act on the first part. An outcome now would mean that it answered
  // from an unfinished head.
  EXPECT_NE(f[0].wait_for(std::chrono::milliseconds(100)), std::future_status::ready);
  second_part_go.set_value();
  Outcome o = Client::Wait(f[0]);
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.response->body, "closing");
  auto closed = closed_by_client.get_future();
  // The client must close the socket itself after such a response, as the server keeps its side
  // open and waits for that.
  ASSERT_EQ(closed.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  // The next request connects again.
  Outcome again = client.SendOne(MakeRequest("second"));
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(again.response->body, "again");
  EXPECT_EQ(server.connections(), 2);
}

struct ClosingCase {
  const char* name;
  std::string head;  // status line and the Connection header, if any
  int connections;   // the second request's connection is the first one again when 1
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class HttpConnectionClosing : public ::testing::TestWithParam<ClosingCase> {};

// A request made by the handler of a response after which the server closes
// goes out whole on a new connection, and is answered; on a kept connection
// it simply follows.
TEST_P(HttpConnectionClosing, NextRequestGoesOutWholeOnTheRightConnection) {
  // Guards firstLines, which the server's scripts fill and the test reads at the end.
  std::mutex mutex;
  std::vector<std::string> firstLines;
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    for (;;) {
      const std::string request = c.ReadRequest();
      if (request.empty()) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        firstLines.push_back(request.substr(0, request.find("\r\n")));
      }
      const bool first = request.find("first") != std::string::npos;
      const std::string body = first ? "one" : "two";
      c.Send(GetParam().head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      // Where a new connection is expected, the server sends nothing more and waits for the client
      // to close. Otherwise the loop goes on and reads the second request from this connection.
      if (first && GetParam().connections == 2) {
        c.WaitPeerClosed();
        return;
      }
    }
  });
  Client client("127.0.0.1", server.port());
  // The second request is made inside the first one's handler, while the connection is still
  // dealing with the response that may announce the close. Its body of 100000 bytes makes a
  // request written to the old connection, or only in part, easy to notice.
  auto [first, second] = client.SendChained(MakeRequest("first"), MakeRequest(std::string(100000, 's')));
  Outcome one = Client::Wait(first);
  Outcome two = Client::Wait(second);
  ASSERT_FALSE(one.error) << one.error.message();
  EXPECT_EQ(one.response->body, "one");
  ASSERT_FALSE(two.error) << two.error.message();
  EXPECT_EQ(two.response->body, "two");
  EXPECT_EQ(server.connections(), GetParam().connections);
  std::lock_guard<std::mutex> lock(mutex);
  // The request line, whole: no tail of an earlier request before it.
  for (const std::string& line : firstLines) EXPECT_EQ(line, "POST /bosh HTTP/1.0");
}

// Covers both protocol defaults and their exceptions: HTTP/1.0 closes unless keep-alive is given,
// HTTP/1.1 stays open unless close is given.
INSTANTIATE_TEST_SUITE_P(
    Peers, HttpConnectionClosing,
    ::testing::Values(ClosingCase{"ConnectionClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n", 2},
                      ClosingCase{"Http10", "HTTP/1.0 200 OK\r\n", 2},
                      ClosingCase{"Http10KeepAlive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", 1},
                      ClosingCase{"Http11", "HTTP/1.1 200 OK\r\n", 1}),
    [](const ::testing::TestParamInfo<ClosingCase>& info) { return std::string(info.param.name); });

TEST(HttpConnection, TimeOutFailsEveryPendingRequest) {
  // Never answers, so only a time-out can end the requests.
  FakeHttpServer server([](FakeHttpServer::Conn& c) { c.Hold(); });
  Client client("127.0.0.1", server.port());
  auto without = client.Send({MakeRequest("no time-out")}, 0);
  auto with = client.Send({MakeRequest("one second")}, 1000);
  // Only the second request has a limit, yet its expiry after a second ends the shared connection
  // and with it the first request, which would have waited without end. Both get the same error.
  for (auto* f : {&with[0], &without[0]}) {
    Outcome o = Client::Wait(*f);
    EXPECT_EQ(o.error, boost::system::error_code(2, http_client::library_error_category()));
    EXPECT_EQ(o.error.message(), "Session timed out");
    EXPECT_FALSE(o.response);
  }
}

// A response read only after its request's deadline has passed (the strand
// was busy) still answers the request; that request's timer, already expired
// and no longer cancellable, must not then fail the connection and the other
// requests on it. The connection runs on this thread, so the response and
// the expiry are both waiting when it next runs.
TEST(HttpConnection, ExpiredTimerOfAnsweredRequestFailsNothing) {
  std::promise<void> both_read, first_delivered, send_second;
  // The script answers the warm-up, reads both requests before it answers the first, and holds the
  // second answer until the test has seen the first one handled.
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.Send(Response("warm-up"));
    c.ReadRequest();
    c.ReadRequest();
    both_read.set_value();
    c.Send(Response("first"));
    c.WaitDelivered();
    first_delivered.set_value();
    if (send_second.get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready)
      c.Send(Response("second"));
    c.WaitPeerClosed();
  });
  boost::asio::io_context io;
  // Keeps the context from running out of work, after which it would count as stopped and
  // run_one_for would return at once without running later handlers.
  auto work = boost::asio::make_work_guard(io);
  auto strand = std::make_shared<http_client::strand_type>(io);
  auto conn = std::make_shared<connection>(strand, "127.0.0.1", std::to_string(server.port()));
  // The context runs only inside this function. Between two calls no handler can run, and that is
  // how the test lets a response and an expired timer pile up. Steps of 10 ms let it look at the
  // condition and the limit again.
  auto run_until = [&io](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (!done() && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(10));
    return done();
  };
  // The callback writes through these references, so both must outlive the request. It must be
  // called from a strand task, as send_request is.
  auto send = [&](const std::string& body, int timeout_ms, Outcome& out, bool& done) {
    conn->send_request(
        MakeRequest(body),
        [&out, &done](const boost::system::error_code& ec, const std::shared_ptr<http::response>& r) {
          out = {ec, r};
          done = true;
        },
        timeout_ms);
  };
  // An open connection first, so the two requests go out at once.
  Outcome warm_up, first, second;
  bool warm_up_done = false, first_done = false, second_done = false, sent = false;
  boost::asio::post(*strand, [&] { send("w", 0, warm_up, warm_up_done); });
  ASSERT_TRUE(run_until([&] { return warm_up_done; }));
  ASSERT_FALSE(warm_up.error);
  constexpr int kTimeoutMs = 50;
  boost::asio::post(*strand, [&] {
    send("a", kTimeoutMs, first, first_done);
    send("b", 0, second, second_done);
    sent = true;
  });
  ASSERT_TRUE(run_until([&] { return sent; }));
  // Read after the timer was armed, so the deadline lies at most 50 ms later, and sleeping until
  // 70 ms after this point is sure to pass it.
  const auto armed_by = std::chrono::steady_clock::now();
  // Nothing runs the context during this wait. It works because both requests already went out
  // during the send calls, over the connection opened by the warm-up.
  ASSERT_EQ(both_read.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  ASSERT_EQ(first_delivered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  // Past the first request's deadline, with its response already here.
  std::this_thread::sleep_until(armed_by + std::chrono::milliseconds(kTimeoutMs + 20));
  // Now the first response and the expired timer are both ready, and this call handles them.
  ASSERT_TRUE(run_until([&] { return first_done; }));
  EXPECT_FALSE(first.error) << first.error.message();
  ASSERT_TRUE(first.response);
  EXPECT_EQ(first.response->body, "first");
  // Released only after the first request was answered. Had the old timer failed the connection,
  // the second request would end with an error and not with its body.
  send_second.set_value();
  ASSERT_TRUE(run_until([&] { return second_done; }));
  EXPECT_FALSE(second.error) << second.error.message();
  ASSERT_TRUE(second.response);
  EXPECT_EQ(second.response->body, "second");
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpConnection, ProxyAuthenticationRequiredCarriesTheResponse) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.Send(Response("auth", "Proxy-Authenticate: Basic realm=\"x\"\r\n", 407));
    c.WaitPeerClosed();
  });
  Client client("127.0.0.1", server.port());
  Outcome o = client.SendOne(MakeRequest("x"));
  // A 407 counts as an error of the library, but unlike the other failures it still brings the
  // response, from which the caller can read the Proxy-Authenticate header.
  EXPECT_EQ(o.error, boost::system::error_code(7, http_client::library_error_category()));
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->status, 407);
}

TEST(HttpConnection, MalformedResponseFailsAndCloses) {
  std::promise<bool> closed;
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.ReadRequest();
    // A space inside a header name makes the first response malformed. The valid one behind it in
    // the same send must not be matched to either request: both fail, and the client closes.
    c.Send("HTTP/1.1 200 OK\r\nBad Header: x\r\n\r\n" + Response("never matched"));
    closed.set_value(c.WaitPeerClosed());
  });
  Client client("127.0.0.1", server.port());
  auto futures = client.Send({MakeRequest("a"), MakeRequest("b")});
  for (auto& f : futures) {
    Outcome o = Client::Wait(f);
    EXPECT_TRUE(o.error);
    EXPECT_FALSE(o.response);
  }
  auto c = closed.get_future();
  ASSERT_EQ(c.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(c.get());
}

TEST(HttpConnection, ProxiedRequestForm) {
  std::promise<std::vector<std::string>> seen;
  FakeHttpServer proxy([&](FakeHttpServer::Conn& c) {
    std::vector<std::string> requests;
    for (int i = 0; i < 2; ++i) {
      requests.push_back(c.ReadRequest());
      c.Send(Response("ok"));
    }
    seen.set_value(requests);
    c.WaitPeerClosed();
  });
  // The server's name need not resolve: the client connects to the proxy only and passes the name
  // on in the request.
  Client client("bosh.example.com", 5280);
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = std::to_string(proxy.port());
  // With the colon the credentials are 34 + 1 + 31 = 66 bytes, which Base64 turns into 88
  // characters, more than the 76 at which MIME encoders break their lines.
  options.user = "a-long-proxy-user-name@example.com";
  options.password = "with-a-long-password-0123456789";
  client.SetProxy(options);
  // The same object is sent twice on purpose, since sending changes it: headers are added to the
  // request itself.
  auto request = MakeRequest("<body/>");
  ASSERT_FALSE(client.SendOne(request).error);
  ASSERT_FALSE(client.SendOne(request).error);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::vector<std::string> requests = f.get();
  const std::string auth = "Proxy-Authorization: Basic " +
                           http_client::Base64Encode(options.user + ":" + options.password) + "\r\n";
  // The whole text is compared, so the order counts: the added headers stand among the caller's in
  // alphabetical order, and Content-Length, 7 for "<body/>", comes last.
  EXPECT_EQ(requests[0],
            "POST http://bosh.example.com:5280/bosh HTTP/1.0\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n"
            "Host: bosh.example.com:5280\r\n"
            "Keep-Alive: 300\r\n" +
                auth + "Content-Length: 7\r\n\r\n<body/>");
  // Sent again: the values are added again, the target is not prefixed twice.
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")),
            "POST http://bosh.example.com:5280/bosh HTTP/1.0");
  // The header map collects values, so the second sending adds a second Host line beside the
  // first.
  EXPECT_NE(requests[1].find("Host: bosh.example.com:5280\r\nHost: bosh.example.com:5280\r\n"),
            std::string::npos);
}

TEST(HttpConnection, ProxiedTargetMustBeHostAndPort) {
  // The name becomes part of the request line and the Host header, where its line break would
  // start a header of its own. The request is refused with invalid_argument, which is not what a
  // failed connect would give.
  Client client("bosh.example.com\r\nX-Injected: 1", 5280);
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = "9";
  client.SetProxy(options);
  Outcome o = client.SendOne(MakeRequest("x"));
  EXPECT_EQ(o.error, boost::asio::error::invalid_argument);
}

TEST(HttpConnection, SetProxyOnOpenSocketFailsPending) {
  std::promise<void> accepted;
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    accepted.set_value();
    c.Hold();
  });
  Client client("127.0.0.1", server.port());
  auto f = client.Send({MakeRequest("x")});
  // Waits until the server has read the request, so the proxy is changed on an open socket with an
  // answer still due.
  ASSERT_EQ(accepted.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = "9";
  // Changing the proxy gives up the current connection: its pending request is aborted and not
  // sent again through the new proxy.
  client.SetProxy(options);
  Outcome o = Client::Wait(f[0]);
  EXPECT_EQ(o.error, boost::asio::error::connection_aborted);
  EXPECT_FALSE(o.response);
}

TEST(HttpConnection, SecondAddressTriedWhenFirstRefuses) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.Send(Response("second address"));
    c.WaitPeerClosed();
  });
  // A loopback port on which nobody listens, so the first address is refused at once and the test
  // need not wait for a time-out.
  const unsigned short refused = static_cast<unsigned short>(testsupport::FreeLoopbackPort());
  const unsigned short good = static_cast<unsigned short>(server.port());
  connection::SetResolveHookForTest([&](const std::string&, const std::string&) {
    return std::vector<std::pair<std::string, unsigned short>>{{"127.0.0.1", refused}, {"127.0.0.1", good}};
  });
  {
    // Port 80 plays no part in the connect, as the hook returns each address with its own port.
    Client client("multi.example.com", 80);
    Outcome o = client.SendOne(MakeRequest("x"));
    ASSERT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.response->body, "second address");
  }
  connection::SetResolveHookForTest(nullptr);
}

// The server by a name the resolver holds: the client's end, with its
// context's, does not wait for the look-up.
TEST(HttpConnection, TheEndDoesNotWaitForAServerNameStillLookedUp) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "http.resolver.test";
  // Leaves the query without an answer, so the look-up stays open for as long as the test wants.
  dns.Set(name, testsupport::PrivateResolver::Held());
  auto client = std::make_unique<Client>(name, 80);
  auto futures = client->Send({MakeRequest("x")});
  // The client must not end before the query is out, or there would be no look-up for it to wait
  // on.
  ASSERT_TRUE(dns.WaitForQueries(name));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  // The client ends on a thread of its own, so a destructor that blocks shows up as a missed limit
  // and does not hang the test.
  std::thread closer([&] {
    client.reset();
    ended.set_value();
  });
  const bool early = done.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  // Answers the held query whatever the result was. A destructor still waiting on the resolver can
  // then return, and the join below can finish; the order of these two matters.
  dns.Set(name, testsupport::PrivateResolver::NxDomain());
  closer.join();
  // Checked after the join, because leaving the test with a joinable thread would end the whole
  // program.
  EXPECT_TRUE(early) << "the end waited for the resolver";
}

// A name that does not resolve, or has only an IPv6 address (names are
// looked up for IPv4), fails the request as not found.
TEST(HttpConnection, AServerNameWithoutAnIPv4AddressFailsTheRequest) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.Send(Response("found"));
    c.WaitPeerClosed();
  });
  // Only the first name leads to the server. The second does not exist and the third has just
  // "::1"; both must look the same to the caller.
  const struct {
    const char* name;
    testsupport::PrivateResolver::Answer answer;
    bool found;
  } cases[] = {
      {"found.resolver.test", testsupport::PrivateResolver::Addresses({"127.0.0.1"}), true},
      {"gone.resolver.test", testsupport::PrivateResolver::NxDomain(), false},
      {"six.resolver.test", testsupport::PrivateResolver::Addresses({"::1"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns.Set(c.name, c.answer);
    // A new client for each name, as the host is fixed when the connection is made.
    Client client(c.name, server.port());
    Outcome o = client.SendOne(MakeRequest("x"));
    if (c.found) {
      ASSERT_FALSE(o.error) << o.error.message();
      EXPECT_EQ(o.response->body, "found");
    } else {
      EXPECT_EQ(o.error, boost::asio::error::host_not_found) << o.error.message();
      EXPECT_FALSE(o.response);
    }
  }
}

TEST(HttpConnection, ConnectFailureIsReported) {
  // Nothing listens on the port, so the system refuses the connect and the error reaches the
  // request unchanged.
  Client client("127.0.0.1", testsupport::FreeLoopbackPort());
  Outcome o = client.SendOne(MakeRequest("x"));
  EXPECT_EQ(o.error, boost::asio::error::connection_refused);
  EXPECT_FALSE(o.response);
}

TEST(HttpConnection, ThroughSquid) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  testsupport::ProxyFixture::Options po;
  testsupport::ProxyFixture squid(po);
  ASSERT_TRUE(squid.ok()) << squid.error();
  std::promise<std::string> seen;
  // May be given a connection that carries no request; returning early keeps the promise for the
  // one that does.
  FakeHttpServer origin([&](FakeHttpServer::Conn& c) {
    std::string r = c.ReadRequest();
    if (r.empty()) return;
    seen.set_value(r);
    c.Send(Response("from origin"));
    c.WaitPeerClosed();
  });
  Client client("127.0.0.1", origin.port());
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = std::to_string(squid.port());
  // The fixture's own credentials, taken from the options it was started with.
  options.user = po.user;
  options.password = po.password;
  client.SetProxy(options);
  Outcome o = client.SendOne(MakeRequest("<body rid='1'/>"));
  ASSERT_FALSE(o.error) << o.error.message() << squid.Logs();
  EXPECT_EQ(o.response->status, 200);
  EXPECT_EQ(o.response->body, "from origin");
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::string at_origin = f.get();
  // The proxy has rewritten the request: the full URL is cut back to the path and the version is
  // its own 1.1, not the client's 1.0. The proxy's credentials must not have travelled on to the
  // server.
  EXPECT_EQ(at_origin.substr(0, at_origin.find("\r\n")), "POST /bosh HTTP/1.1");
  EXPECT_EQ(at_origin.find("Proxy-Authorization"), std::string::npos);
  EXPECT_NE(at_origin.find("<body rid='1'/>"), std::string::npos);
}

// A BOSH server named by an IPv6 address is reached through the proxy, which
// does the connecting: the request names it in brackets.
TEST(HttpConnection, IPv6ServerThroughSquidIsNamedInBrackets) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  testsupport::ProxyFixture::Options po;
  testsupport::ProxyFixture squid(po);
  ASSERT_TRUE(squid.ok()) << squid.error();
  std::promise<std::string> seen;
  // The last argument makes this server reachable under the IPv6 address that the authority below
  // names.
  FakeHttpServer origin(
      [&](FakeHttpServer::Conn& c) {
        std::string r = c.ReadRequest();
        if (r.empty()) return;
        seen.set_value(r);
        c.Send(Response("from origin"));
        c.WaitPeerClosed();
      },
      true);
  const std::string authority = "[::1]:" + std::to_string(origin.port());
  std::promise<std::string> sent;
  // Plays the proxy to get the client's exact text, which the server behind the real proxy cannot
  // show because the proxy rewrites the request.
  FakeHttpServer recorder([&](FakeHttpServer::Conn& c) {
    std::string r = c.ReadRequest();
    if (r.empty()) return;
    sent.set_value(r);
    c.Send(Response("recorded"));
    c.WaitPeerClosed();
  });
  // First the recorder for the form of the request, then the real proxy to see that this form is
  // understood and leads to the server.
  for (const bool real : {false, true}) {
    SCOPED_TRACE(real ? "squid" : "recorder");
    Client client("::1", origin.port());
    http_client::http_proxy_options options;
    options.host = "127.0.0.1";
    options.port = std::to_string(real ? squid.port() : recorder.port());
    options.user = po.user;
    options.password = po.password;
    client.SetProxy(options);
    Outcome o = client.SendOne(MakeRequest("<body rid='1'/>"));
    ASSERT_FALSE(o.error) << o.error.message() << squid.Logs();
    EXPECT_EQ(o.response->body, real ? "from origin" : "recorded");
  }
  auto request = sent.get_future();
  ASSERT_EQ(request.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const std::string text = request.get();
  // Brackets keep the colons of the address apart from the one before the port; the request line
  // and the Host header must both carry them.
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "POST http://" + authority + "/bosh HTTP/1.0");
  EXPECT_NE(text.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << text;
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_NE(f.get().find("<body rid='1'/>"), std::string::npos);
}
