// The tunnel's client (connector and engine) against a scripted responder on
// loopback: INIT contents, polling, reply order, resends, bad replies,
// termination, Base64 bodies and the two HTTP clients.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "ClientSupport.h"
#include "EndingContext.h"
#include "bosh/client/connector.h"
#include "bosh/client/engine.h"
#include "bosh/common/ssl.h"
#include "net/HttpBase64.h"
#include "support/DelayRelay.h"
#include "support/KerberosRealm.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "support/ProxyFixture.h"

namespace {

using boshtest::ClientFixture;
using boshtest::Outcome;
using boshtest::Seen;

class ClientEngineTest : public ClientFixture {
 protected:
  // Connects (3-argument form), answers the INIT with hold 1 / requests 2
  // and takes the first poll.
  bosh::session Open(Seen& init, Seen& poll) {
    Outcome outcome;
    connector_.connect("127.0.0.1", Port(), outcome.Handler());
    init = Next();
    Reply(init, boshtest::InitReply("S1", 2, 1));
    auto [session, error] = outcome.Get();
    EXPECT_FALSE(error) << error.message();
    poll = Next();
    return session;
  }

  bosh::client::connector connector_{pool_.io_service()};
};

TEST_F(ClientEngineTest, InitAndPollingFollowTheDefaults) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  ASSERT_TRUE(session);
  ASSERT_TRUE(init.parsed);
  EXPECT_EQ(init.http.request_line.substr(0, 10), "POST /bosh");
  EXPECT_EQ(init.http.Header("Content-Type"), "application/norvshare");
  ASSERT_EQ(init.message.type(), bosh::Request::INIT);
  const bosh::InitRequest& r = init.message.init_request();
  const std::int64_t rid = r.rid();
  EXPECT_GE(rid, 0);
  EXPECT_LE(rid, 2147483647);
  EXPECT_EQ(r.ver().major(), 1);
  EXPECT_EQ(r.ver().minor(), 0);
  EXPECT_EQ(r.wait(), 10);
  EXPECT_EQ(r.hold(), 1);
  EXPECT_EQ(r.content(), "application/norvshare");
  EXPECT_FALSE(r.has_route());
  EXPECT_FALSE(r.has_ssl());

  // One poll held; the other connection stays free for the payload.
  ASSERT_EQ(poll.message.type(), bosh::Request::PAYLOAD);
  EXPECT_EQ(poll.message.payload_request().rid(), rid + 1);
  EXPECT_EQ(poll.message.payload_request().sid(), "S1");
  EXPECT_FALSE(poll.message.payload_request().has_payload());
  EXPECT_FALSE(poll.message.payload_request().has_ctrl());

  auto hello = std::make_shared<const std::string>("hello");
  EXPECT_FALSE(boshtest::WriteAll(session, hello));
  Seen payload = Next();
  ASSERT_EQ(payload.message.type(), bosh::Request::PAYLOAD);
  EXPECT_EQ(payload.message.payload_request().rid(), rid + 2);
  EXPECT_EQ(payload.message.payload_request().payload(), "hello");
  EXPECT_NE(payload.http.connection, poll.http.connection);

  // The later RID answers first; its data still comes second.
  Reply(payload, boshtest::PayloadReply(std::string("second")));
  Reply(poll, boshtest::PayloadReply(std::string("first|")));
  EXPECT_EQ(boshtest::ReadExactly(session, 12).data, "first|second");
}

// The reader drains while every connection is busy: the allow it owes the
// server goes out on the first connection that frees, not only with a
// payload that a reader may never send.
TEST_F(ClientEngineTest, FlowActionPendingWhileBusyGoesOutWithTheNextFreeConnection) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  const std::int64_t rid = poll.message.payload_request().rid();
  EXPECT_FALSE(boshtest::WriteAll(session, std::make_shared<const std::string>("x")));
  Seen payload = Next();
  // Above the block threshold: the block goes out at once on the freed
  // connection.
  const std::string big(bosh::session::block_threshold + 10, 'b');
  Reply(poll, boshtest::PayloadReply(big));
  Seen block = Next();
  ASSERT_TRUE(block.message.payload_request().has_ctrl());
  EXPECT_EQ(block.message.payload_request().ctrl().action(), bosh::FlowControl::BLOCK_SENDING);
  EXPECT_EQ(block.message.payload_request().rid(), rid + 2);
  // Both connections busy now; reading frees the buffer.
  EXPECT_EQ(boshtest::ReadExactly(session, big.size()).data.size(), big.size());
  Reply(payload, boshtest::PayloadReply(std::nullopt));
  Seen allow = Next();
  ASSERT_EQ(allow.message.type(), bosh::Request::PAYLOAD);
  EXPECT_EQ(allow.message.payload_request().rid(), rid + 3);
  ASSERT_TRUE(allow.message.payload_request().has_ctrl());
  EXPECT_EQ(allow.message.payload_request().ctrl().action(), bosh::FlowControl::ALLOW_SENDING);
}

// A server that answers the held poll twice: the copy must not answer the
// request the freed connection carries next, or the reader gets the poll's
// data twice and the next request's never.
TEST_F(ClientEngineTest, ARepeatedAnswerIsNotTakenForTheNextRequestsOn) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  const std::int64_t rid = poll.message.payload_request().rid();
  EXPECT_FALSE(boshtest::WriteAll(session, std::make_shared<const std::string>("x")));
  Seen second = Next();
  // Both connections busy: this write waits for the poll's to free.
  auto y = std::make_shared<const std::string>("y");
  auto written = std::make_shared<std::promise<boost::system::error_code>>();
  session.async_write(boost::asio::buffer(*y),
                      [y, written](boost::system::error_code e) { written->set_value(e); });
  responder_.ReplyTwice(poll.http.id, 200, boshtest::PayloadReply(std::string("first|")));
  Seen third = Next();
  ASSERT_EQ(third.message.payload_request().rid(), rid + 2);
  EXPECT_EQ(third.message.payload_request().payload(), "y");
  EXPECT_EQ(third.http.connection, poll.http.connection);
  Reply(third, boshtest::PayloadReply(std::string("third|")));
  Reply(second, boshtest::PayloadReply(std::string("second|")));
  const boshtest::ReadResult read = boshtest::ReadExactly(session, 19);
  EXPECT_FALSE(read.error) << read.error.message();
  EXPECT_EQ(read.data, "first|second|third|");
  auto future = written->get_future();
  ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(future.get());
}

// Over a long path (300 ms each way) the tunnel gets one request out per
// round trip: an update written in pieces while both connections are busy
// leaves whole in the next request, not one piece per round trip.
TEST_F(ClientEngineTest, PiecesWrittenWhileBothConnectionsAreBusyLeaveInTheNextRequest) {
  testsupport::DelayRelay path(static_cast<std::uint16_t>(responder_.port()), std::chrono::milliseconds(300));
  ASSERT_TRUE(path.ok());
  Outcome outcome;
  connector_.connect("127.0.0.1", std::to_string(path.port()), outcome.Handler());
  Seen init = Next();
  Reply(init, boshtest::InitReply("S1", 2, 1));
  auto [session, error] = outcome.Get();
  ASSERT_FALSE(error) << error.message();
  Seen poll = Next();
  const std::int64_t rid = poll.message.payload_request().rid();

  std::vector<std::shared_ptr<const std::string>> pieces;
  std::vector<std::future<boost::system::error_code>> written;
  for (unsigned i = 0; i < 5; ++i) {
    pieces.push_back(std::make_shared<const std::string>(boshtest::Pattern(10 * 1024, i)));
    auto done = std::make_shared<std::promise<boost::system::error_code>>();
    written.push_back(done->get_future());
    session.async_write(boost::asio::buffer(*pieces.back()),
                        [piece = pieces.back(), done](boost::system::error_code e) { done->set_value(e); });
  }
  // The free connection takes the first piece at once.
  Seen first = Next();
  EXPECT_EQ(first.message.payload_request().rid(), rid + 1);
  EXPECT_TRUE(first.message.payload_request().payload() == *pieces[0]);
  // The server answers the held poll as the data arrives; the freed
  // connection carries all the rest.
  Reply(poll, boshtest::PayloadReply(std::nullopt));
  Seen rest = Next();
  EXPECT_EQ(rest.message.payload_request().rid(), rid + 2);
  EXPECT_TRUE(rest.message.payload_request().payload() == *pieces[1] + *pieces[2] + *pieces[3] + *pieces[4])
      << rest.message.payload_request().payload().size() << " bytes";
  for (auto& w : written) {
    ASSERT_EQ(w.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_FALSE(w.get());
  }
  Reply(first, boshtest::PayloadReply(std::nullopt));
  Reply(rest, boshtest::PayloadReply(std::nullopt));
}

TEST_F(ClientEngineTest, EmptyPayloadReachesTheReaderAsNothing) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  Reply(poll, boshtest::PayloadReply(std::string()));
  Seen next_poll = Next();
  EXPECT_EQ(next_poll.message.payload_request().rid(), init.message.init_request().rid() + 2);
  Reply(next_poll, boshtest::PayloadReply(std::string("x")));
  EXPECT_EQ(boshtest::ReadSome(session).data, "x");
}

TEST_F(ClientEngineTest, TwoConnectsDrawDifferentRids) {
  Outcome first;
  Outcome second;
  connector_.connect("127.0.0.1", Port(), first.Handler());
  connector_.connect("127.0.0.1", Port(), second.Handler());
  Seen a = Next();
  Seen b = Next();
  EXPECT_NE(a.message.init_request().rid(), b.message.init_request().rid());
  for (const Seen* s : {&a, &b}) {
    EXPECT_GE(s->message.init_request().rid(), 0);
    EXPECT_LE(s->message.init_request().rid(), 2147483647);
  }
  Reply(a, boshtest::TerminateReply(bosh::Error::DENIED));
  Reply(b, boshtest::TerminateReply(bosh::Error::DENIED));
  EXPECT_EQ(first.Get().second, bosh::make_protocol_error(bosh::Error::DENIED));
  EXPECT_EQ(second.Get().second, bosh::make_protocol_error(bosh::Error::DENIED));
}

TEST_F(ClientEngineTest, HoldIsHalfTheConnectionSetting) {
  http_client::BOSH_HTTP_CONNECTIONS() = 4;
  Outcome outcome;
  connector_.connect("127.0.0.1", Port(), outcome.Handler());
  Seen init = Next();
  EXPECT_EQ(init.message.init_request().hold(), 2);
  // requests 4, hold 2: two polls go out, two connections stay free.
  Reply(init, boshtest::InitReply("S", 4, 2));
  auto opened = outcome.Get();
  ASSERT_FALSE(opened.second);
  Seen p1 = Next();
  Seen p2 = Next();
  // The server reads each connection on a thread of its own, so the two
  // polls may reach it in either order; their RIDs follow each other.
  const auto low = std::min(p1.message.payload_request().rid(), p2.message.payload_request().rid());
  const auto high = std::max(p1.message.payload_request().rid(), p2.message.payload_request().rid());
  EXPECT_EQ(low + 1, high);
  EXPECT_NE(p1.http.connection, p2.http.connection);
}

struct RouteRow {
  const char* name;
  bool six_arguments;
  bool tls_context;
  bool passthrough;
  bool expect_route;
  bool expect_ssl;
};

void PrintTo(const RouteRow& row, std::ostream* out) { *out << row.name; }

class ConnectFormTest : public ClientEngineTest, public ::testing::WithParamInterface<RouteRow> {};

TEST_P(ConnectFormTest, InitAsksForRouteAndTlsAsTheFormSays) {
  const RouteRow& row = GetParam();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (row.tls_context) connector_.set_ssl_context(std::make_shared<bosh::ssl::context>(ctx));
  Outcome outcome;
  if (row.six_arguments) {
    connector_.connect("hub.example", "443", outcome.Handler(), "127.0.0.1", Port(), row.passthrough);
  } else {
    connector_.connect("127.0.0.1", Port(), outcome.Handler());
  }
  Seen init = Next();
  const bosh::InitRequest& r = init.message.init_request();
  EXPECT_EQ(r.has_route(), row.expect_route);
  if (row.expect_route) {
    EXPECT_EQ(r.route().host(), "hub.example");
    EXPECT_EQ(r.route().port(), "443");
    EXPECT_FALSE(r.route().has_protocol());
  }
  EXPECT_EQ(r.has_ssl() && r.ssl(), row.expect_ssl);
  Reply(init, boshtest::TerminateReply(bosh::Error::NO_ROUTE));
  EXPECT_EQ(outcome.Get().second, bosh::make_protocol_error(bosh::Error::NO_ROUTE));
  SSL_CTX_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConnectFormTest,
                         ::testing::Values(RouteRow{"three_plain", false, false, false, false, false},
                                           RouteRow{"three_tls", false, true, false, false, true},
                                           RouteRow{"six_plain", true, false, false, true, false},
                                           RouteRow{"six_tls", true, true, false, true, true},
                                           RouteRow{"six_tls_passthrough", true, true, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InitReplyRow {
  const char* name;
  int status;
  std::string body;
  boost::system::error_code expected;
};

void PrintTo(const InitReplyRow& row, std::ostream* out) { *out << row.name; }

class BadInitReplyTest : public ClientEngineTest, public ::testing::WithParamInterface<InitReplyRow> {};

TEST_P(BadInitReplyTest, FailsTheConnect) {
  const InitReplyRow& row = GetParam();
  Outcome outcome;
  connector_.connect("127.0.0.1", Port(), outcome.Handler());
  Seen init = Next();
  Reply(init, row.body, row.status);
  auto [session, error] = outcome.Get();
  EXPECT_FALSE(session);
  EXPECT_EQ(error, row.expected) << error.message();
}

const boost::system::error_code kReset = bosh::make_error(bosh::session_reset);

INSTANTIATE_TEST_SUITE_P(
    Replies, BadInitReplyTest,
    ::testing::Values(
        InitReplyRow{"status_500", 500, boshtest::InitReply("S", 2, 1), bosh::make_error(bosh::http_error)},
        InitReplyRow{"garbage", 200, "not a message", kReset},
        InitReplyRow{"version_1_1", 200, boshtest::InitReply("S", 2, 1, 1, 1), kReset},
        InitReplyRow{"version_2_0", 200, boshtest::InitReply("S", 2, 1, 2, 0), kReset},
        InitReplyRow{"requests_0", 200, boshtest::InitReply("S", 0, 0), kReset},
        InitReplyRow{"requests_above_cap", 200, boshtest::InitReply("S", 1000000, 1), kReset},
        InitReplyRow{"hold_equals_requests", 200, boshtest::InitReply("S", 2, 2), kReset},
        InitReplyRow{"negative_hold", 200, boshtest::InitReply("S", 2, -1), kReset},
        InitReplyRow{"empty_sid", 200, boshtest::InitReply("", 2, 1), kReset},
        InitReplyRow{"long_sid", 200, boshtest::InitReply(std::string(65, 's'), 2, 1), kReset},
        InitReplyRow{"terminate_success", 200, boshtest::TerminateReply(bosh::Error::SUCCESS), kReset},
        InitReplyRow{"terminate_expired", 200, boshtest::TerminateReply(bosh::Error::EXPIRED),
                     bosh::make_protocol_error(bosh::Error::EXPIRED)},
        InitReplyRow{"payload", 200, boshtest::PayloadReply(std::string("x")),
                     bosh::make_protocol_error(bosh::Error::BAD_SEQUENCE)}),
    [](const auto& info) { return std::string(info.param.name); });

std::string Serialized(const bosh::Response& r) { return r.SerializeAsString(); }

bosh::Response Bare(bosh::Response::Type type) {
  bosh::Response r;
  r.set_type(type);
  return r;
}

struct SessionReplyRow {
  const char* name;
  int status;
  std::string body;
  boost::system::error_code expected;
  bosh::Error::Code termination;
};

void PrintTo(const SessionReplyRow& row, std::ostream* out) { *out << row.name; }

class BadSessionReplyTest : public ClientEngineTest, public ::testing::WithParamInterface<SessionReplyRow> {};

TEST_P(BadSessionReplyTest, EndsTheSessionOnceAndTerminates) {
  const SessionReplyRow& row = GetParam();
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  Reply(poll, row.body, row.status);
  boshtest::ReadResult read = boshtest::ReadSome(session);
  EXPECT_EQ(read.error, row.expected) << read.error.message();
  EXPECT_EQ(read.data, "");
  Seen terminate = Next();
  ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  EXPECT_EQ(terminate.message.terminate_request().code(), row.termination);
  EXPECT_EQ(terminate.message.terminate_request().rid(), poll.message.payload_request().rid() + 1);
  EXPECT_EQ(terminate.message.terminate_request().sid(), "S1");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BadSessionReplyTest,
    ::testing::Values(
        SessionReplyRow{"status_500", 500, boshtest::PayloadReply(std::string("x")),
                        bosh::make_error(bosh::http_error), bosh::Error::DENIED},
        SessionReplyRow{"garbage", 200, "\x08\x63garbage", kReset, bosh::Error::DENIED},
        SessionReplyRow{"payload_without_message", 200, Serialized(Bare(bosh::Response::PAYLOAD)), kReset,
                        bosh::Error::BAD_PACKET},
        SessionReplyRow{"terminate_without_message", 200, Serialized(Bare(bosh::Response::TERMINATE)), kReset,
                        bosh::Error::BAD_PACKET},
        SessionReplyRow{"init_during_session", 200, boshtest::InitReply("S", 2, 1), kReset,
                        bosh::Error::BAD_SEQUENCE},
        SessionReplyRow{"terminate_expired", 200, boshtest::TerminateReply(bosh::Error::EXPIRED),
                        bosh::make_protocol_error(bosh::Error::EXPIRED), bosh::Error::SHUTDOWN_ACK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientEngineTest, TerminateSuccessDuringTheSessionChangesNothing) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  Reply(poll, boshtest::TerminateReply(bosh::Error::SUCCESS));
  Seen next = Next();
  ASSERT_EQ(next.message.type(), bosh::Request::PAYLOAD);
  Reply(next, boshtest::PayloadReply(std::string("still open")));
  EXPECT_EQ(boshtest::ReadSome(session).data, "still open");
}

TEST_F(ClientEngineTest, FailedRequestIsResentFiveTimesThenReported) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  auto bytes = std::make_shared<const std::string>("payload");
  EXPECT_FALSE(boshtest::WriteAll(session, bytes));
  Seen first = Next();
  const std::int64_t rid = first.message.payload_request().rid();
  responder_.Drop(first.http.id);
  for (int resend = 1; resend <= 5; ++resend) {
    Seen again = Next();
    EXPECT_EQ(again.message.payload_request().rid(), rid) << "resend " << resend;
    EXPECT_EQ(again.http.body, first.http.body) << "resend " << resend;
    responder_.Drop(again.http.id);
  }
  // The HTTP client's own error, unchanged: the responder closed the
  // connection after reading the request.
  boshtest::ReadResult failed = boshtest::ReadSome(session);
  EXPECT_EQ(failed.error, boost::asio::error::make_error_code(boost::asio::error::eof))
      << failed.error.message();

  // The poll before it is still answered; its data reaches nobody and the
  // session stays failed.
  Reply(poll, boshtest::PayloadReply(std::string("late")));
  Seen terminate = Next();
  EXPECT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  boshtest::ReadResult after = boshtest::ReadSome(session);
  EXPECT_EQ(after.data, "");
  EXPECT_EQ(after.error, bosh::make_error(bosh::invalid_session));
}

TEST_F(ClientEngineTest, InitIsResentFiveTimesThenFails) {
  Outcome outcome;
  connector_.connect("127.0.0.1", Port(), outcome.Handler());
  Seen first = Next();
  responder_.Drop(first.http.id);
  for (int resend = 1; resend <= 5; ++resend) {
    Seen again = Next();
    EXPECT_EQ(again.message.init_request().rid(), first.message.init_request().rid());
    responder_.Drop(again.http.id);
  }
  auto [session, error] = outcome.Get();
  EXPECT_FALSE(session);
  EXPECT_EQ(error, boost::asio::error::make_error_code(boost::asio::error::eof)) << error.message();
}

// The process-wide receive time-out, set for one test.
class ReceiveTimeOut {
 public:
  explicit ReceiveTimeOut(long ms) : saved_(http_client::URLMON_RECEIVE_TIMEOUT()) {
    http_client::URLMON_RECEIVE_TIMEOUT() = ms;
  }
  ~ReceiveTimeOut() { http_client::URLMON_RECEIVE_TIMEOUT() = saved_; }

 private:
  long saved_;
};

// A server that takes the INIT and never answers: the socket client gives
// each try the receive time-out the URL-moniker client has, and the connect
// fails once the resends are spent instead of waiting for good.
TEST_F(ClientEngineTest, AnInitTheServerNeverAnswersTimesOutEachTryThenFails) {
  const ReceiveTimeOut shortWait(200);
  Outcome outcome;
  connector_.connect("127.0.0.1", Port(), outcome.Handler());
  Seen first = Next();
  for (int resend = 1; resend <= 5; ++resend) {
    Seen again = Next();
    EXPECT_EQ(again.message.init_request().rid(), first.message.init_request().rid()) << "resend " << resend;
  }
  auto [session, error] = outcome.Get();
  EXPECT_FALSE(session);
  EXPECT_EQ(error, bosh::make_error(bosh::session_timed_out)) << error.message();
}

// A poll held past the time-out by a server fallen silent mid-session is
// resent, and the session then fails: a read waiting on it ends.
TEST_F(ClientEngineTest, APollHeldByAServerFallenSilentEndsTheSession) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  const ReceiveTimeOut shortWait(200);
  // The first poll went out under the long time-out: only the spare
  // connection's payload and its resends run under the short one.
  auto bytes = std::make_shared<const std::string>("payload");
  EXPECT_FALSE(boshtest::WriteAll(session, bytes));
  Seen first = Next();
  for (int resend = 1; resend <= 5; ++resend) {
    Seen again = Next();
    EXPECT_EQ(again.message.payload_request().rid(), first.message.payload_request().rid())
        << "resend " << resend;
  }
  boshtest::ReadResult failed = boshtest::ReadSome(session);
  EXPECT_EQ(failed.error, bosh::make_error(bosh::session_timed_out)) << failed.error.message();
}

TEST_F(ClientEngineTest, CloseWhileBothBusyTerminatesAfterTheNextReplyOnce) {
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  EXPECT_FALSE(boshtest::WriteAll(session, std::make_shared<const std::string>("busy")));
  Seen payload = Next();
  session.close(bosh::Error::SHUTDOWN);
  // Nothing can go until a reply frees a connection.
  Reply(poll, boshtest::PayloadReply(std::nullopt));
  Seen terminate = Next();
  ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  EXPECT_EQ(terminate.message.terminate_request().code(), bosh::Error::SHUTDOWN);
  EXPECT_EQ(terminate.message.terminate_request().rid(), payload.message.payload_request().rid() + 1);
  Reply(payload, boshtest::PayloadReply(std::nullopt));
  Reply(terminate, boshtest::TerminateReply(bosh::Error::SHUTDOWN_ACK));
  // A request made after these replies is the only other one: none followed.
  Outcome probe;
  connector_.connect("127.0.0.1", Port(), probe.Handler());
  Seen next = Next();
  EXPECT_EQ(next.message.type(), bosh::Request::INIT);
}

// An engine holds itself while its requests are out. A context that will
// never complete them, stopped for good or destroyed, must let it go.
struct ContextEndRow {
  const char* name;
  bool session_opened;  // else the INIT is still unanswered
  boshtest::EndingContext::Kind end;
};

void PrintTo(const ContextEndRow& row, std::ostream* out) { *out << row.name; }

class EngineContextEndTest : public ClientEngineTest, public ::testing::WithParamInterface<ContextEndRow> {};

TEST_P(EngineContextEndTest, EngineWithRequestsOutGoesWithItsContext) {
  const ContextEndRow& row = GetParam();
  boshtest::EndingContext context(row.end);
  auto engine = std::make_shared<bosh::client::engine>(context.io(), bosh::client::connection_options(),
                                                       http_client::http_proxy_options(), "127.0.0.1", Port(),
                                                       7000, "", "", false);
  std::weak_ptr<bosh::client::engine> weak = engine;
  auto opened = std::make_shared<std::promise<bosh::session>>();
  engine->send_init([opened, weak](const boost::system::error_code& e) {
    opened->set_value(e ? bosh::session() : bosh::session(weak.lock(), nullptr, 0));
  });
  engine.reset();
  Seen init = Next();
  ASSERT_EQ(init.message.type(), bosh::Request::INIT);
  if (row.session_opened) {
    Reply(init, boshtest::InitReply("S1", 2, 1));
    auto f = opened->get_future();
    ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
    {
      bosh::session session = f.get();
      ASSERT_TRUE(session);
      Seen poll = Next();
      ASSERT_EQ(poll.message.type(), bosh::Request::PAYLOAD);
    }
    // The session gone, its end goes out on the free connection; the poll
    // stays held.
    Seen terminate = Next();
    ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
    EXPECT_EQ(terminate.message.terminate_request().code(), bosh::Error::NO_USER);
  }
  EXPECT_FALSE(weak.expired());
  context.End();
  EXPECT_TRUE(weak.expired());
}

using Ending = boshtest::EndingContext::Kind;

INSTANTIATE_TEST_SUITE_P(
    Ends, EngineContextEndTest,
    ::testing::Values(ContextEndRow{"init_out_pool_stopped", false, Ending::pool_stopped},
                      ContextEndRow{"init_out_context_destroyed", false, Ending::context_destroyed},
                      ContextEndRow{"poll_and_end_out_pool_stopped", true, Ending::pool_stopped},
                      ContextEndRow{"poll_and_end_out_context_destroyed", true, Ending::context_destroyed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientEngineTest, TextPlainBodiesAreBase64BothWays) {
  bosh::client::connection_options options;
  options.content_type = "text/plain";
  auto engine =
      std::make_shared<bosh::client::engine>(pool_.io_service(), options, http_client::http_proxy_options(),
                                             "127.0.0.1", Port(), 1000, "", "", false);
  std::promise<bosh::session> opened;
  std::weak_ptr<bosh::client::engine> weak = engine;
  engine->send_init([&opened, weak](const boost::system::error_code& e) {
    EXPECT_FALSE(e) << e.message();
    opened.set_value(e ? bosh::session() : bosh::session(weak.lock(), nullptr, 0));
  });
  engine.reset();
  Seen init = Next(true);
  ASSERT_TRUE(init.parsed);
  EXPECT_EQ(init.http.Header("Content-Type"), "text/plain");
  EXPECT_EQ(init.message.init_request().rid(), 1000);
  EXPECT_EQ(init.message.init_request().content(), "text/plain");
  std::string reply = boshtest::InitReply("S", 2, 1);
  Base64EncodeInPlace(reply);
  Reply(init, reply);
  auto f = opened.get_future();
  ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
  bosh::session session = f.get();
  ASSERT_TRUE(session);
  Seen poll = Next(true);
  ASSERT_TRUE(poll.parsed);
  // Long enough for the Base64 text to break into lines.
  const std::string data(200, 'b');
  std::string body = boshtest::PayloadReply(data);
  Base64EncodeInPlace(body);
  ASSERT_NE(body.find('\n'), std::string::npos);
  Reply(poll, body);
  EXPECT_EQ(boshtest::ReadExactly(session, data.size()).data, data);
}

TEST_F(ClientEngineTest, UrlMonikerClientReachesTheResponder) {
  http_client::USE_URL_MON() = true;
  Outcome outcome;
  connector_.connect("127.0.0.1", Port(), outcome.Handler());
  Seen init = Next();
  ASSERT_TRUE(init.parsed);
  EXPECT_EQ(init.http.request_line.substr(0, 10), "POST /bosh");
  Reply(init, boshtest::InitReply("S", 2, 1));
  auto [session, error] = outcome.Get();
  ASSERT_FALSE(error) << error.message();
  Seen poll = Next();
  // A reply beyond the old 8 KiB cap still arrives whole.
  const std::string big(20000, 'u');
  Reply(poll, boshtest::PayloadReply(big));
  const std::string got = boshtest::ReadExactly(session, big.size()).data;
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST_F(ClientEngineTest, SocketClientGoesThroughTinyproxy) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Tinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  ProxyFixture::Options proxy_options;
  proxy_options.kind = ProxyFixture::Kind::Tinyproxy;
  proxy_options.basic = false;
  ProxyFixture proxy(proxy_options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = std::to_string(proxy.port());
  connector_.set_http_proxy_options(options);
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  ASSERT_TRUE(init.parsed) << proxy.Logs();
  Reply(poll, boshtest::PayloadReply(std::string("via proxy")));
  EXPECT_EQ(boshtest::ReadSome(session).data, "via proxy");
}

// squid asking for Negotiate alone, checked against a private Kerberos
// realm: with the user's ticket the socket client's requests pass; without
// one the session fails once with the proxy's refusal.
TEST_F(ClientEngineTest, SocketClientGoesThroughAKerberosProxy) {
  using testsupport::KerberosRealm;
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid) || !KerberosRealm::Available())
    GTEST_SKIP() << "squid or krb5-kdc is not installed";
  KerberosRealm realm;
  ASSERT_TRUE(realm.ok()) << realm.error();
  ASSERT_TRUE(realm.AddUser("poller", "kerberos-pass") && realm.Kinit("poller", "kerberos-pass"));
  ProxyFixture::Options proxy_options;
  proxy_options.basic = false;
  proxy_options.kerberos_keytab = realm.Keytab();
  proxy_options.kerberos_principal = realm.ServicePrincipal();
  ProxyFixture proxy(proxy_options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  http_client::http_proxy_options options;
  options.host = "localhost";
  options.port = std::to_string(proxy.port());
  connector_.set_http_proxy_options(options);
  Seen init;
  Seen poll;
  bosh::session session = Open(init, poll);
  ASSERT_TRUE(init.parsed) << proxy.Logs();
  Reply(poll, boshtest::PayloadReply(std::string("via kerberos")));
  EXPECT_EQ(boshtest::ReadSome(session).data, "via kerberos");
  EXPECT_TRUE(proxy.WaitForAccessLog("poller@NORV.TEST")) << proxy.AccessLog();

  // Without a ticket the connect fails with the proxy's refusal, and the
  // reason is in the log.
  realm.Kdestroy();
  testsupport::LogCapture log;
  bosh::client::connector other{pool_.io_service()};
  other.set_http_proxy_options(options);
  Outcome outcome;
  other.connect("127.0.0.1", Port(), outcome.Handler());
  auto [failed, error] = outcome.Get();
  EXPECT_TRUE(error);
  EXPECT_TRUE(log.Contains("[PROXY AUTHENTICATION][Negotiate] no Kerberos ticket")) << log.Dump();
}

namespace {

// The status squid gives a request for path, with the Basic login given, to
// a port nobody listens on: 407 when it refuses the login, else its own
// failure to reach the port.
int ProbeStatus(int proxy_port, const std::string& login, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(proxy_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  const std::string request = "GET http://" + target + path + " HTTP/1.1\r\nHost: " + target +
                              "\r\nProxy-Authorization: Basic " + http_client::Base64Encode(login) +
                              "\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[512];
    ssize_t n = 0;
    while (reply.find("\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t space = reply.find(' ');
  return space == std::string::npos ? -1 : std::atoi(reply.c_str() + space + 1);
}

// The proxy variable the URL-moniker client reads, set while it lives.
class ProxyVariable {
 public:
  explicit ProxyVariable(const std::string& value) { setenv("http_proxy", value.c_str(), 1); }
  ~ProxyVariable() { unsetenv("http_proxy"); }
  ProxyVariable(const ProxyVariable&) = delete;
  ProxyVariable& operator=(const ProxyVariable&) = delete;
};

// Lines of text that hold every fragment.
int CountLines(const std::string& text, const std::vector<std::string>& fragments) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (std::all_of(fragments.begin(), fragments.end(),
                    [&](const std::string& f) { return line.find(f) != std::string::npos; }))
      ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace

// The proxy's administrator changes the user's password during a session:
// once squid asks its helper again, the session's next request is refused.
// The session fails at once with the proxy's refusal, and the refused login
// is not sent again (each try would count against the user's account). The
// socket client takes the proxy and its login from its options, the
// URL-moniker client from the proxy variable.
TEST_F(ClientEngineTest, AProxyLoginRefusedMidSessionIsSentOnce) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid is not installed";
  for (const bool url_moniker : {false, true}) {
    SCOPED_TRACE(url_moniker ? "URL-moniker client" : "socket client");
    ProxyFixture::Options proxy_options;
    proxy_options.credentials_ttl_seconds = 1;
    ProxyFixture proxy(proxy_options);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    const std::string old_login = proxy_options.user + ":" + proxy_options.password;
    http_client::USE_URL_MON() = url_moniker;
    bosh::client::connector connector{pool_.io_service()};
    std::optional<ProxyVariable> variable;
    if (url_moniker) {
      variable.emplace("http://" + old_login + "@127.0.0.1:" + std::to_string(proxy.port()));
    } else {
      http_client::http_proxy_options options;
      options.host = "127.0.0.1";
      options.port = std::to_string(proxy.port());
      options.user = proxy_options.user;
      options.password = proxy_options.password;
      connector.set_http_proxy_options(options);
    }
    Outcome outcome;
    connector.connect("127.0.0.1", Port(), outcome.Handler());
    Seen init = Next();
    ASSERT_TRUE(init.parsed) << proxy.Logs();
    Reply(init, boshtest::InitReply("S1", 2, 1));
    auto [session, error] = outcome.Get();
    ASSERT_FALSE(error) << error.message();
    Seen poll = Next();

    ASSERT_TRUE(proxy.SetPassword(proxy_options.user, "changed-pass"));
    // Until squid's cached check of the old login has run out.
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (ProbeStatus(proxy.port(), old_login, "/probe") != 407) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << proxy.AccessLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // The poll's answer makes the session send its next request, which
    // squid now refuses.
    Reply(poll, boshtest::PayloadReply(std::string("before the change")));
    EXPECT_EQ(boshtest::ReadSome(session).data, "before the change");
    boshtest::ReadResult failed = boshtest::ReadSome(session);
    EXPECT_TRUE(failed.error);
    if (!url_moniker) {
      EXPECT_EQ(failed.error, bosh::make_error(bosh::proxy_auth_required)) << failed.error.message();
    }

    // squid logs a request once it has answered it: the marker's line comes
    // after every line of the session's.
    EXPECT_EQ(ProbeStatus(proxy.port(), old_login, "/marker"), 407);
    ASSERT_TRUE(proxy.WaitForAccessLog("/marker")) << proxy.AccessLog();
    const std::string log = proxy.AccessLog();
    EXPECT_EQ(CountLines(log, {"TCP_DENIED/407", " POST ", " " + proxy_options.user + " "}), 1) << log;
  }
}

// Requests are filled again once answered: each one, of whatever size and
// through a proxy that adds its own headers and target, must leave with
// exactly its own body and one set of headers.
TEST_F(ClientEngineTest, EveryRequestCarriesItsOwnBodyAndOneSetOfHeaders) {
  http_client::http_proxy_options options;
  options.host = "127.0.0.1";
  options.port = Port();
  options.user = "u";
  options.password = "p";
  connector_.set_http_proxy_options(options);
  Outcome outcome;
  connector_.connect("127.0.0.1", "5280", outcome.Handler());
  Seen init = Next();
  Reply(init, boshtest::InitReply("S1", 2, 1));
  auto [session, error] = outcome.Get();
  ASSERT_FALSE(error) << error.message();
  std::vector<Seen> seen{init};
  Seen held = Next();
  seen.push_back(held);
  const std::int64_t rid = held.message.payload_request().rid();
  // Large, small, empty and large again; after each, both requests are
  // answered and a new poll takes a connection.
  const std::vector<std::string> writes{std::string(10240, 'a'), "b", "", std::string(3000, 'c')};
  for (const std::string& bytes : writes) {
    EXPECT_FALSE(boshtest::WriteAll(session, std::make_shared<const std::string>(bytes)));
    Seen payload = Next();
    ASSERT_TRUE(payload.parsed);
    EXPECT_EQ(payload.message.payload_request().payload(), bytes);
    Reply(held, boshtest::PayloadReply(std::nullopt));
    Reply(payload, boshtest::PayloadReply(std::nullopt));
    seen.push_back(payload);
    held = Next();
    ASSERT_TRUE(held.parsed);
    EXPECT_FALSE(held.message.payload_request().has_payload());
    seen.push_back(held);
  }
  for (const Seen& s : seen) {
    ASSERT_TRUE(s.parsed) << s.http.request_line;
    EXPECT_EQ(s.http.request_line, "POST http://127.0.0.1:5280/bosh HTTP/1.0");
    for (const char* name :
         {"Host: ", "Connection: ", "Keep-Alive: ", "Proxy-Authorization: ", "Content-Type: "}) {
      std::size_t count = 0;
      for (std::size_t at = s.http.headers.find(name); at != std::string::npos;
           at = s.http.headers.find(name, at + 1))
        ++count;
      EXPECT_EQ(count, 1u) << name << " in " << s.http.headers;
    }
  }
  EXPECT_EQ(seen.back().message.payload_request().rid(), rid + 2 * static_cast<std::int64_t>(writes.size()));
}

}  // namespace
