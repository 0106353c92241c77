#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GetCallback.h"
#include "HttpFakeServer.h"
#include "HttpLogCapture.h"
#include "net/HttpClientSettings.h"
#include "net/HttpErrorCategory.h"
#include "net/TlsContext.h"
#include "net/UrlMoniker.h"
#include "net/UrlMonikerConnection.h"
#include "net/UrlMonikerRequest.h"
#include "net/UrlMonikerWorker.h"
#include "platform/Fs.h"
#include "support/DelayRelay.h"
#include "support/HangLimit.h"
#include "support/KerberosRealm.h"
#include "support/LogCapture.h"
#include "support/NetNamespace.h"
#include "support/NginxFixture.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"

using http_client::wininet_connection;
using nettest::FakeHttpServer;

namespace {

struct Outcome {
  boost::system::error_code error;
  std::shared_ptr<http::response> response;
};

std::shared_ptr<http::request> MakeRequest(const std::string& body) {
  auto r = std::make_shared<http::request>();
  r->method = "POST";
  r->uri = "/bosh";
  http::add_header(r->headers, "Content-Type", "text/xml");  // not sent by this client
  r->body = body;
  return r;
}

boost::system::error_code Proto(int v) { return {v, http_client::protocol_error_category()}; }

// Answers the one request it expects with body, once released; tells when
// the request has come.
class HeldServer {
 public:
  explicit HeldServer(const std::string& body)
      : released_(release_.get_future().share()), server_([this, body](FakeHttpServer::Conn& c) {
          if (c.ReadRequest().empty()) return;
          arrived_.set_value();
          released_.wait_for(testsupport::kHangLimit);
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        }) {}
  int port() const { return server_.port(); }
  bool WaitArrived() {
    return arrived_.get_future().wait_for(testsupport::kHangLimit) == std::future_status::ready;
  }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> arrived_, release_;
  std::shared_future<void> released_;
  FakeHttpServer server_;  // last: its thread uses the members above
};

class UrlMonikerTest : public ::testing::Test {
 protected:
  UrlMonikerTest() : work_(io_.get_executor()), strand_(std::make_shared<http_client::strand_type>(io_)) {
    thread_ = std::thread([this] { io_.run(); });
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }
  ~UrlMonikerTest() override {
    EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
    work_.reset();
    io_.stop();
    thread_.join();
    unsetenv("http_proxy");
  }
  std::shared_ptr<wininet_connection> Connect(int port) {
    return std::make_shared<wininet_connection>(strand_, "127.0.0.1", std::to_string(port));
  }
  std::future<Outcome> Send(const std::shared_ptr<wininet_connection>& conn,
                            std::shared_ptr<http::request> r) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    std::promise<void> queued;
    boost::asio::post(*strand_, [&, conn, r, p] {
      conn->send_request(
          r,
          [p](const boost::system::error_code& ec, const std::shared_ptr<http::response>& resp) {
            p->set_value({ec, resp});
          },
          0);
      queued.set_value();
    });
    queued.get_future().wait();
    return f;
  }
  // Destroys the connection on the strand, as its owner would.
  void Drop(std::shared_ptr<wininet_connection>& conn) {
    std::promise<void> done;
    boost::asio::post(*strand_, [&] {
      conn.reset();
      done.set_value();
    });
    done.get_future().wait();
  }
  static Outcome Wait(std::future<Outcome>& f) {
    if (f.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within 15 s";
      return {};
    }
    return f.get();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<http_client::strand_type> strand_;
  std::thread thread_;
};

}  // namespace

TEST_F(UrlMonikerTest, WorkerStartsAndDownloadsOneAtATime) {
  http_client::URLMON_DEBUG() = true;
  nettest::LogCapture capture;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::string> first_seen;
  FakeHttpServer server([&](FakeHttpServer::Conn& c) {
    std::string r = c.ReadRequest();
    if (r.find("first") != std::string::npos) {
      first_seen.set_value(r);
      released.wait_for(testsupport::kHangLimit);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\none");
    } else if (!r.empty()) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntwo");
    }
  });
  auto conn = Connect(server.port());
  auto f1 = Send(conn, MakeRequest("first"));
  EXPECT_TRUE(capture.Contains("[URLMON] Created urlmon worker"));
  EXPECT_TRUE(capture.Contains(" [URLMON] the worker "));
  auto f2 = Send(conn, MakeRequest("second"));
  auto seen = first_seen.get_future();
  ASSERT_EQ(seen.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const std::string request = seen.get();
  // The request reaches /bosh on the connection's port, with exactly our content type and the body.
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /bosh HTTP/1.1");
  EXPECT_NE(request.find("\r\nContent-Type: application/norvshare\r\n"), std::string::npos);
  EXPECT_EQ(request.find("text/xml"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 5), "first");
  EXPECT_EQ(server.connections(), 1);  // the second waits in the queue
  release.set_value();
  Outcome a = Wait(f1), b = Wait(f2);
  EXPECT_EQ(a.error, Proto(0));
  EXPECT_EQ(a.response->body, "one");
  EXPECT_EQ(b.error, Proto(0));
  EXPECT_EQ(b.response->body, "two");
  Drop(conn);
  // The tunable is only changed while no worker runs.
  EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
  http_client::URLMON_DEBUG() = false;
}

TEST_F(UrlMonikerTest, OutcomeByStatusAndBody) {
  constexpr std::size_t kMaxBody = http_client::wininet_connection_impl::kMaxBody;
  struct Row {
    const char* name;
    std::string reply;
    int code;
    int status;
    std::size_t body_size;
  };
  const std::string b120(120, 'x');
  const Row rows[] = {
      {"whole body", "HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + b120, 0, 200, 120},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n" + b120.substr(0, 100), 8, 200, 100},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1, 404, 0},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n" + std::string(50, 'y'), 0, 200, 50},
      {"no length, big", "HTTP/1.1 200 OK\r\n\r\n" + std::string(9000, 'y'), 0, 200, 9000},
      {"beyond 8 KiB", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'z'), 0, 200,
       100000},
      // Without a length only the transfer's own end tells a whole body.
      {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 8, 200,
       5},
      {"no length, over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxBody + 1, 'w'), 8, 200,
       kMaxBody},
  };
  for (const Row& row : rows) {
    FakeHttpServer server([&](FakeHttpServer::Conn& c) {
      if (!c.ReadRequest().empty()) c.Send(row.reply);  // then closes
    });
    auto conn = Connect(server.port());
    auto f = Send(conn, MakeRequest("x"));
    Outcome o = Wait(f);
    EXPECT_EQ(o.error, Proto(row.code)) << row.name;
    ASSERT_TRUE(o.response) << row.name;
    EXPECT_EQ(o.response->status, row.status) << row.name;
    EXPECT_EQ(o.response->body.size(), row.body_size) << row.name;
    Drop(conn);
  }
}

TEST_F(UrlMonikerTest, TransportFailureIsAnswered) {
  auto conn = Connect(testsupport::FreeLoopbackPort());
  auto f = Send(conn, MakeRequest("x"));
  Outcome o = Wait(f);
  EXPECT_EQ(o.error, Proto(1));
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->status, 0);
  Drop(conn);
}

// A proxy setting the transfer library refuses fails the request; the error
// text it gives names the setting, and reaches the debug log without the
// login in it.
TEST_F(UrlMonikerTest, UnusableProxySettingFailsWithoutShowingItsLogin) {
  nettest::LogCapture log;
  http_client::URLMON_DEBUG() = true;
  for (const char* proxy :
       {"htpp://tester:pr0xy-s3cret@127.0.0.1:3128", "http://tester:pr0xy-s3cret@127.0.0.1:99999"}) {
    SCOPED_TRACE(proxy);
    log.Clear();
    setenv("http_proxy", proxy, 1);
    auto conn = Connect(testsupport::FreeLoopbackPort());
    auto f = Send(conn, MakeRequest("x"));
    Outcome o = Wait(f);
    EXPECT_EQ(o.error, Proto(1));
    Drop(conn);
    EXPECT_TRUE(log.Contains("***@127.0.0.1")) << log.Dump();
    EXPECT_FALSE(log.Contains("pr0xy-s3cret")) << log.Dump();
  }
  http_client::URLMON_DEBUG() = false;
}

// A BOSH server named by an IPv6 address, as the hub parameters give it
// without brackets, is reached there.
TEST_F(UrlMonikerTest, ServerAtAnIPv6AddressIsReached) {
  std::promise<std::string> seen;
  FakeHttpServer server(
      [&](FakeHttpServer::Conn& c) {
        const std::string request = c.ReadRequest();
        if (request.empty()) return;
        seen.set_value(request);
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsix!");
      },
      true);
  auto conn = std::make_shared<wininet_connection>(strand_, "::1", std::to_string(server.port()));
  auto f = Send(conn, MakeRequest("x"));
  Outcome o = Wait(f);
  EXPECT_EQ(o.error, Proto(0));
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->body, "six!");
  auto request = seen.get_future();
  ASSERT_EQ(request.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_NE(request.get().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  Drop(conn);
}

TEST_F(UrlMonikerTest, HostThatWouldChangeTheUrlIsRefused) {
  auto conn = std::make_shared<wininet_connection>(strand_, "evil.example.com@127.0.0.1", "80");
  auto f = Send(conn, MakeRequest("x"));
  EXPECT_EQ(Wait(f).error, Proto(1));
  Drop(conn);
}

TEST_F(UrlMonikerTest, DestroyingAnswersQueuedRequests) {
  HeldServer server("ok");
  auto conn = Connect(server.port());
  auto f1 = Send(conn, MakeRequest("first"));
  ASSERT_TRUE(server.WaitArrived());
  auto f2 = Send(conn, MakeRequest("queued"));
  auto f3 = Send(conn, MakeRequest("queued too"));
  Drop(conn);
  server.Release();
  Outcome a = Wait(f1);
  EXPECT_EQ(a.error, Proto(0));  // the download in progress finishes
  EXPECT_EQ(Wait(f2).error, Proto(4));
  EXPECT_EQ(Wait(f3).error, Proto(4));
}

// The teardown's wait: it gives up on a download the worker lets finish after
// Stop, and once that ends it returns with the worker gone, not merely done
// with its loop: one still ending at exit races the TLS library's clean-up.
TEST_F(UrlMonikerTest, WaitingForTheWorkersGivesUpOnARunningDownloadAndEndsWithTheWorkerGone) {
  HeldServer server("ok");
  auto conn = Connect(server.port());
  auto f = Send(conn, MakeRequest("poll"));
  ASSERT_TRUE(server.WaitArrived());
  Drop(conn);
  EXPECT_FALSE(http_client::urlmon_worker::WaitAllEnded(50));
  server.Release();
  EXPECT_EQ(Wait(f).error, Proto(0));
  ASSERT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));

  // Many times over, since the old wait returned as the loop ended, while
  // the thread still held its worker.
  for (int i = 0; i < 100; ++i) {
    auto worker = std::make_shared<http_client::urlmon_worker>();
    worker->Start();  // the thread is made even if it comes up late
    std::weak_ptr<http_client::urlmon_worker> watch = worker;
    worker->Stop();
    worker.reset();
    ASSERT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
    ASSERT_TRUE(watch.expired()) << "round " << i;
  }
}

// A pool torn down while its long poll is out: the answer that comes later
// has nowhere to go. It is dropped with its handler (and whatever that owns),
// never posted into the ended io_context.
TEST_F(UrlMonikerTest, AnOutcomeAfterItsIoContextEndedIsDropped) {
  nettest::LogCapture capture;
  HeldServer server("late");
  auto owner = std::make_shared<int>(0);  // stands for what the handler keeps alive
  auto io = std::make_unique<boost::asio::io_context>();
  auto strand = std::make_shared<http_client::strand_type>(*io);
  auto conn = std::make_shared<wininet_connection>(strand, "127.0.0.1", std::to_string(server.port()));
  conn->send_request(
      MakeRequest("poll"),
      [owner](const boost::system::error_code&, const std::shared_ptr<http::response>&) {
        ADD_FAILURE() << "an outcome ran after its io_context ended";
      },
      0);
  ASSERT_TRUE(server.WaitArrived());
  io.reset();
  conn.reset();
  server.Release();
  ASSERT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_TRUE(capture.Contains("[URLMON] Outcome dropped: the connection's io_context has ended"));
}

// The process ends while a BOSH session still holds its connections (their
// pool stopped first, so they are never destroyed): one worker waits on a
// long poll, another sits idle. Both end, and the long poll is answered.
TEST_F(UrlMonikerTest, EndingTheProcessEndsWorkersWhoseConnectionsStillLive) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    const std::string request = c.ReadRequest();
    if (request.find("poll") != std::string::npos) {
      c.Hold();
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.Hold();
  });
  auto idle = Connect(server.port());
  auto answered = Send(idle, MakeRequest("quick"));
  EXPECT_EQ(Wait(answered).error, Proto(0));
  auto polling = Connect(server.port());
  auto poll = Send(polling, MakeRequest("poll"));
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  while (server.connections() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.connections(), 2);

  http_client::urlmon_worker::EndAll();
  EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(
      static_cast<int>(std::chrono::milliseconds(testsupport::kHangLimit).count())));
  EXPECT_NE(Wait(poll).error, Proto(0));

  // Workers made afterwards are not given up.
  auto later = Connect(server.port());
  auto after = Send(later, MakeRequest("quick"));
  EXPECT_EQ(Wait(after).error, Proto(0));
  Drop(idle);
  Drop(polling);
  Drop(later);
}

TEST_F(UrlMonikerTest, StalledServerFailsWithinReceiveTimeOut) {
  const long saved = urlmon::GetOption(urlmon::RECEIVE_TIMEOUT);
  ASSERT_TRUE(urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, 1000));
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    c.ReadRequest();
    c.Hold();
  });
  auto conn = Connect(server.port());
  auto f = Send(conn, MakeRequest("x"));
  Outcome o = Wait(f);
  EXPECT_EQ(o.error, Proto(1));
  urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, saved);
  Drop(conn);
}

// A tunnel's polls over a long path: each request of a connection that
// opened a connection of its own paid a connect (and, behind a proxy, its
// login) before its one round trip, so a 600 ms path turned every poll into
// two to four round trips. The connection is kept between them.
TEST_F(UrlMonikerTest, RequestsOfAConnectionGoOverOneKeptConnection) {
  FakeHttpServer server([](FakeHttpServer::Conn& c) {
    for (std::string r = c.ReadRequest(); !r.empty(); r = c.ReadRequest()) {
      const std::string body = "re:" + r.substr(r.size() - 2);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  testsupport::DelayRelay path(static_cast<std::uint16_t>(server.port()), std::chrono::milliseconds(300));
  ASSERT_TRUE(path.ok());
  auto conn = Connect(path.port());
  std::vector<std::future<Outcome>> outcomes;
  for (const char* body : {"p1", "p2", "p3"}) outcomes.push_back(Send(conn, MakeRequest(body)));
  for (int i = 0; i < 3; ++i) {
    Outcome o = Wait(outcomes[i]);
    EXPECT_EQ(o.error, Proto(0));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->body, "re:p" + std::to_string(i + 1));
  }
  EXPECT_EQ(path.connections(), 1);
  Drop(conn);
  // The worker's end closes the connection it kept: the server sees it go.
  EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
}

// The login of the environment's proxy goes by a scheme that uses it,
// whichever the proxy offers; Negotiate, first of a proxy's offers, goes by
// the user's Kerberos ticket only where that serves the proxy (a real KDC
// and squid's Kerberos helper; the proxy is "localhost", its service's
// host), and without one NTLM or Basic still take the login.
namespace {

// An origin's script: "proxied", only to a request that came through a proxy.
void AnswerProxiedOnly(FakeHttpServer::Conn& conn) {
  const std::string request = conn.ReadRequest();
  if (request.find("Via: ") == std::string::npos) return;
  conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
}

}  // namespace

TEST_F(UrlMonikerTest, ThroughSquidFromEnvironment) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  // kRefused: the proxy's keytab holds an old key, so it refuses the ticket.
  enum Ticket { kNoRealm, kTicket, kNoTicket, kExpired, kOtherRealm, kRefused };
  struct Case {
    const char* name;
    bool basic;
    bool ntlm;
    bool negotiate;
    Ticket kerberos = kNoRealm;  // squid checks Negotiate against a realm
    bool login = true;           // the variable names the proxy's login
    bool passes = true;
  };
  for (const Case& c :
       {Case{"Basic", true, false, false}, Case{"NTLM", false, true, false},
        Case{"Negotiate and Basic", true, false, true}, Case{"Negotiate and NTLM", false, true, true},
        Case{"Kerberos with a ticket", false, false, true, kTicket, false},
        Case{"Kerberos and Basic with a ticket", true, false, true, kTicket},
        Case{"Kerberos and Basic without a ticket", true, false, true, kNoTicket},
        Case{"Kerberos and Basic with an expired ticket", true, false, true, kExpired},
        Case{"Kerberos and Basic with another realm's ticket", true, false, true, kOtherRealm},
        Case{"Kerberos without a ticket", false, false, true, kNoTicket, false, false},
        Case{"Kerberos refused, then Basic", true, false, true, kRefused},
        Case{"Kerberos refused", false, false, true, kRefused, false, false}}) {
    SCOPED_TRACE(c.name);
    if (c.kerberos != kNoRealm && !testsupport::KerberosRealm::Available()) continue;
    std::unique_ptr<testsupport::KerberosRealm> realm;
    testsupport::ProxyFixture::Options po;
    po.basic = c.basic;
    po.ntlm = c.ntlm;
    po.negotiate = c.negotiate;
    if (c.kerberos != kNoRealm) {
      testsupport::KerberosRealm::Options ro;
      ro.other_realm = c.kerberos == kOtherRealm ? "OTHER.TEST" : "";
      realm = std::make_unique<testsupport::KerberosRealm>(ro);
      ASSERT_TRUE(realm->ok()) << realm->error();
      ASSERT_TRUE(realm->AddUser("poller", "kerberos-pass"));
      if (c.kerberos == kTicket || c.kerberos == kRefused) {
        ASSERT_TRUE(realm->Kinit("poller", "kerberos-pass"));
      }
      if (c.kerberos == kExpired) {
        ASSERT_TRUE(realm->Kinit("poller", "kerberos-pass", "1s"));
        ASSERT_TRUE(realm->WaitTicketsExpired());
      }
      if (c.kerberos == kOtherRealm) {
        ASSERT_TRUE(realm->AddUser("poller", "other-pass", "OTHER.TEST"));
        ASSERT_TRUE(realm->Kinit("poller@OTHER.TEST", "other-pass"));
      }
      po.kerberos_keytab = c.kerberos == kRefused ? realm->StaleKeytab() : realm->Keytab();
      po.kerberos_principal = realm->ServicePrincipal();
    }
    testsupport::ProxyFixture squid(po);
    ASSERT_TRUE(squid.ok()) << squid.error();
    FakeHttpServer origin(AnswerProxiedOnly);
    const std::string proxy = std::string("http://") + (c.login ? po.user + ":" + po.password + "@" : "") +
                              (realm ? "localhost:" : "127.0.0.1:") + std::to_string(squid.port());
    setenv("http_proxy", proxy.c_str(), 1);
    testsupport::LogCapture log;
    auto conn = Connect(origin.port());
    auto f = Send(conn, MakeRequest("x"));
    Outcome o = Wait(f);
    unsetenv("http_proxy");
    if (c.passes) {
      EXPECT_EQ(o.error, Proto(0)) << squid.Logs();
      ASSERT_TRUE(o.response);
      EXPECT_EQ(o.response->body, "proxied");
      if (c.kerberos == kTicket) {
        EXPECT_TRUE(squid.WaitForAccessLog("poller@NORV.TEST")) << squid.AccessLog();
      }
    } else {
      // The proxy's refusal comes back as it is, once, and the log says why.
      ASSERT_TRUE(o.response) << o.error.message();
      EXPECT_EQ(o.response->status, 407);
      const char* why = c.kerberos == kNoTicket
                            ? "no Kerberos ticket serves it: No Kerberos credentials available"
                            : "the proxy refused the Kerberos ticket";
      EXPECT_TRUE(log.Contains(why)) << log.Dump();
    }
    Drop(conn);
  }
}

// Behind a proxy that asks for a login, a long path made every request of
// a tunnel pay a connect and the login's challenge before its own round
// trip: one kept connection, and the login learnt once, are enough.
TEST_F(UrlMonikerTest, ThroughALoginProxyOverALongPathTheLoginIsLearntOnce) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  testsupport::ProxyFixture::Options po;
  testsupport::ProxyFixture squid(po);
  ASSERT_TRUE(squid.ok()) << squid.error();
  FakeHttpServer origin([](FakeHttpServer::Conn& c) {
    for (std::string r = c.ReadRequest(); !r.empty(); r = c.ReadRequest()) {
      if (r.find("Via: ") == std::string::npos) return;
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
    }
  });
  testsupport::DelayRelay path(static_cast<std::uint16_t>(squid.port()), std::chrono::milliseconds(300));
  ASSERT_TRUE(path.ok());
  const std::string proxy =
      "http://" + po.user + ":" + po.password + "@127.0.0.1:" + std::to_string(path.port());
  setenv("http_proxy", proxy.c_str(), 1);
  auto conn = Connect(origin.port());
  for (int i = 0; i < 3; ++i) {
    auto f = Send(conn, MakeRequest("x" + std::to_string(i)));
    Outcome o = Wait(f);
    EXPECT_EQ(o.error, Proto(0)) << squid.Logs();
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->body, "proxied");
  }
  unsetenv("http_proxy");
  Drop(conn);
  EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(15000));
  EXPECT_EQ(path.connections(), 1);
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // squid writes a request's line once its answer has gone.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  std::string log = squid.AccessLog();
  while (count(log, "TCP_MISS/200") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = squid.AccessLog();
  }
  EXPECT_EQ(count(log, "TCP_MISS/200"), 3u) << log;
  EXPECT_EQ(count(log, "/407 "), 1u) << log;
}

// A leaf of ca made out for the name alone, no address.
testsupport::TestCa::Leaf LeafNamed(testsupport::TestCa& ca, const char* name) {
  testsupport::TestCa::LeafOptions options;
  options.commonName = name;
  options.dnsNames = {name};
  options.ipAddresses = {};
  return ca.Issue(name, options);
}

// squid as an https:// proxy presenting leaf and asking for its Basic
// login, an origin that answers only what came through a proxy, and the
// proxy as a variable names it, login included.
struct HttpsSquid {
  static testsupport::ProxyFixture::Options With(const testsupport::TestCa::Leaf& leaf) {
    testsupport::ProxyFixture::Options options;
    options.tlsCertPath = leaf.certPath;
    options.tlsKeyPath = leaf.keyPath;
    return options;
  }
  explicit HttpsSquid(const testsupport::TestCa::Leaf& leaf)
      : options(With(leaf)),
        squid(options),
        url("https://" + options.user + ":" + options.password +
            "@localhost:" + std::to_string(squid.port())) {}

  const testsupport::ProxyFixture::Options options;
  testsupport::ProxyFixture squid;
  FakeHttpServer origin{AnswerProxiedOnly};
  const std::string url;
};

// An https:// proxy of the variable: the transfer library speaks TLS to it,
// trusting the authority the client trusts for its servers; a proxy whose
// certificate names another host gets nothing, and the error names no login.
TEST_F(UrlMonikerTest, ThroughAnHttpsSquidFromEnvironment) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  testsupport::TestCa ca;
  struct Case {
    const char* name;
    const char* certifiedName;
    bool reached;
  };
  for (const Case& c : {Case{"certificate for the proxy's name", "localhost", true},
                        Case{"certificate for another name", "other.example", false}}) {
    SCOPED_TRACE(c.name);
    HttpsSquid proxy(LeafNamed(ca, c.certifiedName));
    ASSERT_TRUE(proxy.squid.ok()) << proxy.squid.error();
    setenv("http_proxy", proxy.url.c_str(), 1);
    nettest::GetCallback callback;
    urlmon::StreamOptions options;
    options.caFile = ca.caPath();
    const int result = urlmon::OpenStream("http://127.0.0.1:" + std::to_string(proxy.origin.port()) + "/x",
                                          callback, options);
    unsetenv("http_proxy");
    if (c.reached) {
      EXPECT_EQ(result, 0) << callback.error() << proxy.squid.Logs();
      EXPECT_EQ(callback.body(), "proxied");
    } else {
      EXPECT_NE(result, 0);
      EXPECT_EQ(callback.body(), "");
      EXPECT_EQ(proxy.squid.AccessLog().find("127.0.0.1:" + std::to_string(proxy.origin.port())),
                std::string::npos)
          << proxy.squid.AccessLog();
      EXPECT_EQ(callback.error().find(proxy.options.password), std::string::npos) << callback.error();
    }
  }
}

// The transfers trust what the settings gave the process-wide TLS context,
// as the socket connections do, though no one hands them a CA file: a
// download from an https server, and the tunnel's requests through an
// https:// proxy. A certificate for another name is refused either way, and
// the log says which server and why.
TEST_F(UrlMonikerTest, TrustsTheAuthoritiesOfTheProcessWideContext) {
  if (!testsupport::NginxFixture::Available()) GTEST_SKIP() << "nginx not installed";
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP();
  struct Case {
    const char* name;
    bool configured;  // the test's authority loaded into the process-wide context
    const char* certifiedName;
    bool reached;
  };
  for (const Case& c : {Case{"private authority configured", true, "localhost", true},
                        Case{"private authority not configured", false, "localhost", false},
                        Case{"certificate for another name", true, "other.example", false}}) {
    SCOPED_TRACE(c.name);
    // A fresh authority per case: what one case loads trusts nothing of another.
    testsupport::TestCa ca;
    if (c.configured) ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
    const testsupport::TestCa::Leaf leaf = LeafNamed(ca, c.certifiedName);

    {
      SCOPED_TRACE("download from an https server");
      testsupport::TempDir root;
      root.Write("file", "served");
      testsupport::NginxFixture nginx(
          testsupport::NginxFixture::Files{root.path(), leaf.certPath, leaf.keyPath});
      ASSERT_TRUE(nginx.ok()) << nginx.error();
      nettest::GetCallback callback;
      const int result =
          urlmon::OpenStream("https://localhost:" + std::to_string(nginx.port()) + "/file", callback);
      if (c.reached) {
        EXPECT_EQ(result, 0) << callback.error();
        EXPECT_EQ(callback.body(), "served");
      } else {
        EXPECT_NE(result, 0);
        EXPECT_EQ(callback.body(), "");
        EXPECT_NE(callback.error().find("certificate"), std::string::npos) << callback.error();
      }
    }
    {
      SCOPED_TRACE("tunnel request through an https:// proxy");
      HttpsSquid proxy(leaf);
      ASSERT_TRUE(proxy.squid.ok()) << proxy.squid.error();
      setenv("http_proxy", proxy.url.c_str(), 1);
      nettest::LogCapture log;
      auto conn = Connect(proxy.origin.port());
      auto sent = Send(conn, MakeRequest("<body/>"));
      const Outcome outcome = Wait(sent);
      Drop(conn);
      unsetenv("http_proxy");
      if (c.reached) {
        EXPECT_FALSE(outcome.error) << outcome.error.message() << proxy.squid.Logs();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->body, "proxied");
      } else {
        EXPECT_TRUE(outcome.error);
        const std::string origin = "127.0.0.1:" + std::to_string(proxy.origin.port());
        EXPECT_EQ(proxy.squid.AccessLog().find(origin), std::string::npos) << proxy.squid.AccessLog();
        EXPECT_TRUE(log.handler().Contains("no response from " + origin + ": "))
            << ::testing::PrintToString(log.handler().Texts());
        EXPECT_TRUE(log.handler().Contains("certificate")) << ::testing::PrintToString(log.handler().Texts());
        EXPECT_FALSE(log.handler().Contains(proxy.options.password));
      }
    }
  }
}

// Started by UrlMonikerNetnsTest below inside a network namespace of its
// own, where port 80 of the loopback is free; does nothing elsewhere.
TEST_F(UrlMonikerTest, NetnsChildAProxyVariableWithoutAPortMeansPort80) {
  if (!std::getenv("NORV_TEST_IN_NETNS")) GTEST_SKIP() << "runs only inside a namespace of its own";
  // A proxy on port 80 answers what it is asked for by its absolute URL.
  FakeHttpServer proxy(
      [](FakeHttpServer::Conn& conn) {
        const std::string r = conn.ReadRequest();
        if (r.rfind("POST http://127.0.0.1:9/bosh ", 0) != 0) return;
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
      },
      false, 80);
  ASSERT_EQ(proxy.port(), 80);
  for (const char* variable :
       {"http://127.0.0.1", "127.0.0.1", "http://127.0.0.1/", "http://u:p@127.0.0.1"}) {
    SCOPED_TRACE(variable);
    setenv("http_proxy", variable, 1);
    auto conn = Connect(9);  // the discard port: nothing answers there
    auto f = Send(conn, MakeRequest("x"));
    Outcome o = Wait(f);
    EXPECT_EQ(o.error, Proto(0));
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->body, "proxied");
    Drop(conn);
  }
}

TEST(UrlMonikerNetnsTest, AProxyVariableWithoutAPortMeansPort80) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  testsupport::NetNamespace ns("nzproxy");
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not usable here";
  ASSERT_EQ(ns.Exec({"ip", "link", "set", "lo", "up"}), "");
  setenv("NORV_TEST_IN_NETNS", "1", 1);
  const std::string out =
      ns.Exec({plat::fs::ModulePath(),
               "--gtest_filter=UrlMonikerTest.NetnsChildAProxyVariableWithoutAPortMeansPort80"});
  unsetenv("NORV_TEST_IN_NETNS");
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

namespace {

// An owner that never waits for its workers, whose download is still ending
// as the process exits: the exit joins them before the exit handlers
// registered earlier run (the TLS library's clean-up; here the check).
HeldServer& Held();

void ExitIfAWorkerLives() {
  if (!http_client::urlmon_worker::WaitAllEnded(0)) std::_Exit(3);
  // Last of all, the server's threads joined: ThreadSanitizer fails a
  // process that ends with a finished thread nobody joined.
  delete &Held();
}

HeldServer& Held() {
  static auto* held = new HeldServer("ok");  // lives until the last exit handler
  return *held;
}

}  // namespace

TEST(UrlMonikerExitTest, AWorkerStillEndingAtExitIsJoinedBeforeTheEarlierExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ExitIfAWorkerLives);
        // Never run nor destroyed: the outcome only waits in it.
        auto* io = new boost::asio::io_context;
        auto strand = std::make_shared<http_client::strand_type>(*io);
        auto conn = std::make_shared<wininet_connection>(strand, "127.0.0.1", std::to_string(Held().port()));
        conn->send_request(
            MakeRequest("poll"),
            [](const boost::system::error_code&, const std::shared_ptr<http::response>&) {}, 0);
        if (!Held().WaitArrived()) std::_Exit(4);
        conn.reset();  // the worker lets the download in progress finish
        // After the first worker's start: runs before the join, as the exit begins.
        std::atexit([] { Held().Release(); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
