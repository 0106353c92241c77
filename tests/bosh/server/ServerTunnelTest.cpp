// The BOSH server listener and tunnels over loopback, driven by hand-built
// requests: negotiation, routing by SID, holding and draining, RID order,
// retransmission, closing, and the limits on tunnels and SIDs.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <limits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "../BoshLogCapture.h"
#include "RawHttpClient.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/error.h"
#include "bosh/common/logger.h"
#include "bosh/common/parse_message.h"
#include "bosh/common/session.h"
#include "bosh/protocol/bosh.pb.h"
#include "bosh/server/listener.h"
#include "bosh/server/tunnel.h"
#include "support/PrivateResolver.h"

namespace {

using boshtest::RawHttpClient;

std::string Http(const bosh::Request& request) {
  std::string body;
  request.SerializeToString(&body);
  return "POST /bosh HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bosh::Request Init(long rid, int wait, int hold, int major = 1, int minor = 0) {
  bosh::Request r;
  r.set_type(bosh::Request::INIT);
  auto* init = r.mutable_init_request();
  init->set_rid(rid);
  init->mutable_ver()->set_major(major);
  init->mutable_ver()->set_minor(minor);
  init->set_wait(wait);
  init->set_hold(hold);
  init->set_content("application/x-test");
  return r;
}

bosh::Request Payload(const std::string& sid, long rid, const std::string& data = "") {
  bosh::Request r;
  r.set_type(bosh::Request::PAYLOAD);
  auto* p = r.mutable_payload_request();
  p->set_rid(rid);
  p->set_sid(sid);
  if (!data.empty()) p->set_payload(data);
  return r;
}

bosh::Request Terminate(const std::string& sid, long rid) {
  bosh::Request r;
  r.set_type(bosh::Request::TERMINATE);
  auto* t = r.mutable_terminate_request();
  t->set_rid(rid);
  t->set_sid(sid);
  t->set_code(bosh::Error::SHUTDOWN);
  return r;
}

// A held-open request on its own connection.
class Exchange {
 public:
  Exchange(unsigned short port, const bosh::Request& request) : client_(port) { client_.Send(Http(request)); }
  Exchange(unsigned short port, const std::string& raw) : client_(port) { client_.Send(raw); }

  bosh::Response Answer() {
    boshtest::RawAnswer a = client_.ReadAnswer();
    head_ = a.head;
    bosh::Response r;
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(r.ParseFromString(a.body)) << a.head;
    return r;
  }
  const std::string& head() const { return head_; }
  RawHttpClient& client() { return client_; }

 private:
  RawHttpClient client_;
  std::string head_;
};

bool IsEmptyPayload(const bosh::Response& r) {
  return r.type() == bosh::Response::PAYLOAD && !r.payload_response().has_payload();
}
bool IsTerminate(const bosh::Response& r, bosh::Error::Code code) {
  return r.type() == bosh::Response::TERMINATE && r.terminate_response().code() == code;
}

class ServerTunnelTest : public ::testing::Test {
 protected:
  ServerTunnelTest() : pool_(4) { pool_.start(false); }
  ~ServerTunnelTest() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.clear();
    }
    listener_.reset();
    pool_.stop();
    pool_.join();
  }

  void Listen(bosh::server::listener::options opts = {}) {
    listener_ = std::make_unique<bosh::server::listener>(
        pool_.io_service(), "127.0.0.1", "0",
        [this](const bosh::session& s) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_.push_back(s);
          }
          changed_.notify_all();
        },
        nullptr, std::move(opts));
    port_ = listener_->local_endpoint().port();
  }

  bosh::session WaitSession(std::size_t index = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return sessions_.size() > index; });
    return sessions_.size() > index ? sessions_[index] : bosh::session();
  }

  // The INIT answer; the session it created is then sessions_[n].
  bosh::InitResponse Open(int wait, int hold, long rid = 100) {
    Exchange e(port_, Init(rid, wait, hold));
    bosh::Response r = e.Answer();
    EXPECT_EQ(r.type(), bosh::Response::INIT);
    sid_ = r.init_response().sid();
    return r.init_response();
  }

  // Bytes read, or "error:<category>:<value>".
  static std::string ReadSome(bosh::session s) {
    auto buffer = std::make_shared<std::array<char, 65536>>();
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    s.async_read_some(boost::asio::buffer(*buffer), [buffer, done](std::size_t n, boost::system::error_code e) {
      done->set_value(e ? "error:" + std::string(e.category().name()) + ":" + std::to_string(e.value())
                        : std::string(buffer->data(), n));
    });
    if (result.wait_for(testsupport::kHangLimit) != std::future_status::ready) return "hang";
    return result.get();
  }
  static std::string ReadExactly(bosh::session s, std::size_t n) {
    std::string out;
    while (out.size() < n) {
      std::string part = ReadSome(s);
      if (part.rfind("error:", 0) == 0 || part == "hang") return out + "|" + part;
      out += part;
    }
    return out;
  }
  static void Write(bosh::session s, const std::string& data) {
    auto keep = std::make_shared<std::string>(data);
    s.async_write(boost::asio::buffer(*keep), [keep](boost::system::error_code) {});
  }

  static std::string ProtocolError(bosh::Error::Code code) {
    return "error:" + std::string(bosh::get_protocol_error_category().name()) + ":" + std::to_string(code);
  }

  bosh::asio_thread_pool pool_;
  std::unique_ptr<bosh::server::listener> listener_;
  unsigned short port_ = 0;
  std::string sid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bosh::session> sessions_;
};

struct NegotiationCase {
  const char* name;
  int wait, hold, major, minor;
  int want_wait, want_hold, want_requests, want_inactivity, want_major, want_minor;
};

void PrintTo(const NegotiationCase& c, std::ostream* out) { *out << c.name; }

class NegotiationTest : public ServerTunnelTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, InitResponseCarriesTheNegotiatedValues) {
  Listen();
  const NegotiationCase& c = GetParam();
  Exchange e(port_, Init(7, c.wait, c.hold, c.major, c.minor));
  bosh::Response r = e.Answer();
  ASSERT_EQ(r.type(), bosh::Response::INIT);
  const bosh::InitResponse& init = r.init_response();
  EXPECT_EQ(init.sid().size(), 8u);
  EXPECT_EQ(init.wait(), c.want_wait);
  EXPECT_EQ(init.hold(), c.want_hold);
  EXPECT_EQ(init.requests(), c.want_requests);
  EXPECT_EQ(init.inactivity(), c.want_inactivity);
  EXPECT_EQ(init.ver().major(), c.want_major);
  EXPECT_EQ(init.ver().minor(), c.want_minor);
  EXPECT_EQ(init.polling(), 0);
  EXPECT_EQ(init.maxpause(), 300);
  EXPECT_FALSE(init.has_ack());
  EXPECT_NE(e.head().find("Content-Type: application/x-test\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NegotiationTest,
    ::testing::Values(NegotiationCase{"Capped", 100, 100, 1, 2, 30, 64, 128, 50, 1, 0},
                      NegotiationCase{"HoldZero", 20, 0, 1, 0, 20, 0, 1, 10, 1, 0},
                      NegotiationCase{"WaitSeven", 7, 1, 1, 0, 7, 1, 2, 3, 1, 0},
                      NegotiationCase{"OldVersion", 20, 1, 0, 9, 20, 1, 2, 10, 0, 9},
                      NegotiationCase{"NegativeClamped", -5, -3, 1, 0, 1, 0, 1, 1, 1, 0},
                      NegotiationCase{"ZeroWaitClamped", 0, 1, 1, 0, 1, 1, 2, 1, 1, 0}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.name); });

TEST_F(ServerTunnelTest, TlsWithoutContextIsRefusedAndTheSidForgotten) {
  Listen();
  bosh::Request init = Init(1, 20, 1);
  init.mutable_init_request()->set_ssl(true);
  Exchange e(port_, init);
  bosh::Response r = e.Answer();
  EXPECT_TRUE(IsTerminate(r, bosh::Error::SSL_NOT_SUPPORTED)) << r.ShortDebugString();
}

TEST_F(ServerTunnelTest, UnknownSidGetsExpired) {
  Listen();
  Exchange e(port_, Payload("12345678", 5));
  bosh::Response r = e.Answer();
  EXPECT_TRUE(IsTerminate(r, bosh::Error::EXPIRED)) << r.ShortDebugString();
  EXPECT_EQ(e.head().substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(ServerTunnelTest, UnparsableBodyGets400AndTheConnectionGoesOn) {
  Listen();
  Exchange e(port_, std::string("POST /bosh HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"));
  boshtest::RawAnswer a = e.client().ReadAnswer();
  EXPECT_EQ(a.head.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  e.client().Send(Http(Payload("nosuchid", 1)));
  EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::EXPIRED));
}

// A body that lacks a required field is the peer's fault: it is answered,
// and the protobuf library writes nothing of its own to stderr.
TEST_F(ServerTunnelTest, BodyMissingRequiredFieldsLeavesStderrAlone) {
  Listen();
  bosh::Request partial;
  partial.mutable_payload_request()->set_rid(1);  // no type, no sid
  const std::string body = partial.SerializePartialAsString();
  ::testing::internal::CaptureStderr();
  Exchange e(port_, "POST /bosh HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  boshtest::RawAnswer a = e.client().ReadAnswer();
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.head.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  EXPECT_EQ(written.find("libprotobuf"), std::string::npos) << written;
}

TEST(ParseMessageTest, RefusesWhatLacksRequiredFieldsWithoutWritingToStderr) {
  bosh::Response partial;
  partial.set_type(bosh::Response::TERMINATE);
  partial.mutable_terminate_response();  // its code is required
  bosh::Response whole;
  whole.set_type(bosh::Response::TERMINATE);
  whole.mutable_terminate_response()->set_code(bosh::Error::EXPIRED);
  ::testing::internal::CaptureStderr();
  bosh::Response parsed;
  const bool partial_ok = bosh::parse_message(parsed, partial.SerializePartialAsString());
  const bool garbage_ok = bosh::parse_message(parsed, "\xff\xff\xff");
  const bool whole_ok = bosh::parse_message(parsed, whole.SerializeAsString());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(partial_ok);
  EXPECT_FALSE(garbage_ok);
  EXPECT_TRUE(whole_ok);
  EXPECT_EQ(parsed.terminate_response().code(), bosh::Error::EXPIRED);
}

TEST_F(ServerTunnelTest, InitTypeCarryingOnlyPayloadIsRoutedAsPayload) {
  Listen();
  bosh::Request r = Payload("nosuchid", 1);
  r.set_type(bosh::Request::INIT);
  Exchange e(port_, r);
  EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::EXPIRED));
}

TEST_F(ServerTunnelTest, TerminateTypeCarryingOnlyInitGets400) {
  Listen();
  bosh::Request r = Init(1, 20, 1);
  r.set_type(bosh::Request::TERMINATE);
  Exchange e(port_, r);
  EXPECT_EQ(e.client().ReadAnswer().head.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
}

TEST_F(ServerTunnelTest, NewRequestAnswersTheOlderHeldOneWithHoldOne) {
  Listen();
  Open(20, 1);
  bosh::session s = WaitSession();
  Exchange first(port_, Payload(sid_, 101, "a"));
  EXPECT_EQ(ReadSome(s), "a");
  Exchange second(port_, Payload(sid_, 102, "b"));
  EXPECT_TRUE(IsEmptyPayload(first.Answer()));
  EXPECT_EQ(ReadSome(s), "b");
  Write(s, "reply");
  bosh::Response r = second.Answer();
  EXPECT_EQ(r.payload_response().payload(), "reply");
}

TEST_F(ServerTunnelTest, HeldRequestGetsEmptyPayloadAfterTheWait) {
  Listen();
  Open(1, 1);
  Exchange held(port_, Payload(sid_, 101));
  EXPECT_TRUE(IsEmptyPayload(held.Answer()));
}

TEST_F(ServerTunnelTest, EarlyRequestsAreDeliveredInRidOrder) {
  Listen();
  Open(20, 2);
  bosh::session s = WaitSession();
  // One connection keeps the arrival order 103, 102, 101.
  RawHttpClient c(port_);
  c.Send(Http(Payload(sid_, 103, "c")) + Http(Payload(sid_, 102, "b")) + Http(Payload(sid_, 101, "a")));
  EXPECT_EQ(ReadExactly(s, 3), "abc");
}

// An early request repeated on another connection while the first copy
// waits: the first copy's connection answers it and goes on with the
// answers behind it instead of waiting for it for ever.
TEST_F(ServerTunnelTest, RepeatedEarlyRequestLeavesTheFirstConnectionAnswering) {
  Listen();
  Open(20, 2);  // a window of 4: RIDs up to 104 wait for their turn
  bosh::session s = WaitSession();
  RawHttpClient first(port_);
  // 101 behind 103 on one connection: its payload shows that 103 waits.
  first.Send(Http(Payload(sid_, 103, "c")) + Http(Payload(sid_, 101, "a")));
  EXPECT_EQ(ReadSome(s), "a");
  RawHttpClient repeat(port_);
  repeat.Send(Http(Payload(sid_, 103, "c")));
  // The replaced 103 has nothing for it; 101 goes once 103 comes to be held.
  auto expect_empty = [&first](const char* which) {
    boshtest::RawAnswer a = first.ReadAnswer();
    ASSERT_TRUE(a.ok) << which << " unanswered";
    bosh::Response r;
    ASSERT_TRUE(r.ParseFromString(a.body)) << which;
    EXPECT_TRUE(IsEmptyPayload(r)) << which << ": " << r.ShortDebugString();
    EXPECT_NE(a.head.find("Content-Type: application/x-test\r\n"), std::string::npos) << a.head;
  };
  expect_empty("replaced 103");
  if (HasFatalFailure()) return;
  // Sent once the repeat has taken the first copy's place.
  RawHttpClient gap(port_);
  gap.Send(Http(Payload(sid_, 102, "b")));
  EXPECT_EQ(ReadExactly(s, 2), "bc");
  expect_empty("101");
  // The copy that took its place is held in its turn, after 102.
  Write(s, "r2");
  bosh::Response r;
  ASSERT_TRUE(r.ParseFromString(gap.ReadAnswer().body));
  EXPECT_EQ(r.payload_response().payload(), "r2");
  Write(s, "r3");
  ASSERT_TRUE(r.ParseFromString(repeat.ReadAnswer().body));
  EXPECT_EQ(r.payload_response().payload(), "r3");
  // The first connection still carries requests.
  first.Send(Http(Payload("unknown!", 1)));
  ASSERT_TRUE(r.ParseFromString(first.ReadAnswer().body));
  EXPECT_TRUE(IsTerminate(r, bosh::Error::EXPIRED)) << r.ShortDebugString();
}

TEST_F(ServerTunnelTest, RequestBeyondTheWindowEndsWithBadPacket) {
  Listen();
  Open(20, 1);
  bosh::session s = WaitSession();
  Exchange e(port_, Payload(sid_, 103, "x"));
  EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::BAD_PACKET));
  EXPECT_EQ(ReadSome(s), ProtocolError(bosh::Error::BAD_PACKET));
}

TEST_F(ServerTunnelTest, RepeatedRidIsAnsweredFromTheStoredReply) {
  Listen();
  Open(20, 1);
  bosh::session s = WaitSession();
  Exchange first(port_, Payload(sid_, 101, "x"));
  EXPECT_EQ(ReadSome(s), "x");
  Write(s, "r1");
  EXPECT_EQ(first.Answer().payload_response().payload(), "r1");
  Exchange again(port_, Payload(sid_, 101, "x"));
  bosh::Response r = again.Answer();
  EXPECT_EQ(r.payload_response().payload(), "r1");
  EXPECT_EQ(again.head().find("Content-Type"), again.head().rfind("Content-Type"));
  // An older RID than the stored ones ends the session.
  Exchange old(port_, Payload(sid_, 98));
  EXPECT_TRUE(IsTerminate(old.Answer(), bosh::Error::BAD_PACKET));
  EXPECT_EQ(ReadSome(s), ProtocolError(bosh::Error::BAD_PACKET));
}

// The answer to 101 was lost while the peer's next request, 102, is held:
// the repeated 101 is answered with 101's reply, and 102 keeps its place for
// the data written next. Answered in each other's place, the peer would read
// the two replies in the wrong order.
TEST_F(ServerTunnelTest, RepeatedRidWhileALaterRequestIsHeldKeepsEachAnswerWithItsRequest) {
  Listen();
  Open(30, 1);
  bosh::session s = WaitSession();
  Exchange first(port_, Payload(sid_, 101, "x"));
  EXPECT_EQ(ReadSome(s), "x");
  Write(s, "r1");
  EXPECT_EQ(first.Answer().payload_response().payload(), "r1");
  Exchange next(port_, Payload(sid_, 102, "y"));
  EXPECT_EQ(ReadSome(s), "y");
  Exchange again(port_, Payload(sid_, 101, "x"));
  bosh::Response repeated = again.Answer();
  EXPECT_EQ(repeated.payload_response().payload(), "r1") << repeated.ShortDebugString();
  Write(s, "r2");
  bosh::Response second = next.Answer();
  EXPECT_EQ(second.payload_response().payload(), "r2") << second.ShortDebugString();
  // Nothing delivered twice, and the session goes on.
  Exchange third(port_, Payload(sid_, 103, "z"));
  EXPECT_EQ(ReadSome(s), "z");
}

TEST_F(ServerTunnelTest, InactivityExpiresTheSession) {
  Listen();
  Open(2, 1);
  bosh::session s = WaitSession();
  EXPECT_EQ(ReadSome(s), ProtocolError(bosh::Error::EXPIRED));
  Exchange after(port_, Payload(sid_, 101));
  EXPECT_TRUE(IsTerminate(after.Answer(), bosh::Error::EXPIRED));
}

TEST_F(ServerTunnelTest, TerminateRequestEmptiesHeldRequestsThenAcknowledges) {
  Listen();
  Open(20, 2);
  bosh::session s = WaitSession();
  RawHttpClient c(port_);
  c.Send(Http(Payload(sid_, 101)) + Http(Payload(sid_, 102)) + Http(Terminate(sid_, 103)));
  for (int i = 0; i < 2; ++i) {
    boshtest::RawAnswer a = c.ReadAnswer();
    bosh::Response r;
    ASSERT_TRUE(r.ParseFromString(a.body));
    EXPECT_TRUE(IsEmptyPayload(r)) << r.ShortDebugString();
  }
  boshtest::RawAnswer a = c.ReadAnswer();
  bosh::Response r;
  ASSERT_TRUE(r.ParseFromString(a.body));
  EXPECT_TRUE(IsTerminate(r, bosh::Error::SHUTDOWN_ACK)) << r.ShortDebugString();
  EXPECT_EQ(ReadSome(s), ProtocolError(bosh::Error::SHUTDOWN_ACK));
}

TEST_F(ServerTunnelTest, SessionCloseAnswersOlderEmptyAndNewerWithItsCode) {
  Listen();
  Open(20, 2);
  bosh::session s = WaitSession();
  RawHttpClient c(port_);
  c.Send(Http(Payload(sid_, 101, "1")) + Http(Payload(sid_, 102, "2")));
  EXPECT_EQ(ReadExactly(s, 2), "12");
  s.close(bosh::Error::NO_USER);
  bosh::Response older, newer;
  ASSERT_TRUE(older.ParseFromString(c.ReadAnswer().body));
  ASSERT_TRUE(newer.ParseFromString(c.ReadAnswer().body));
  EXPECT_TRUE(IsEmptyPayload(older));
  EXPECT_TRUE(IsTerminate(newer, bosh::Error::NO_USER)) << newer.ShortDebugString();
}

// An early request still waiting for its turn when the session ends is
// never processed; it is answered all the same, or its connection, which
// answers in request order, would hold back every answer behind it.
enum class SessionEnd { kLocalClose, kPeerTerminate, kInactivity };

struct EarlyAtCloseCase {
  const char* name;
  SessionEnd end;
  int wait;
  bosh::Error::Code code;  // with which the session ends
};

class EarlyAtCloseTest : public ServerTunnelTest, public ::testing::WithParamInterface<EarlyAtCloseCase> {};

TEST_P(EarlyAtCloseTest, EarlyRequestIsAnsweredAndItsConnectionGoesOn) {
  const EarlyAtCloseCase& param = GetParam();
  Listen();
  Open(param.wait, 2);  // a window of 4: 104 is early, and stays so while 102 does not come
  bosh::session s = WaitSession();
  RawHttpClient c(port_);
  // 101 behind 104 on one connection: its payload shows that 104 waits.
  c.Send(Http(Payload(sid_, 104, "d")) + Http(Payload(sid_, 101, "a")));
  EXPECT_EQ(ReadSome(s), "a");
  switch (param.end) {
    case SessionEnd::kLocalClose:
      s.close(param.code);
      break;
    case SessionEnd::kPeerTerminate:
      c.Send(Http(Terminate(sid_, 102)));
      break;
    case SessionEnd::kInactivity:
      // 101 is answered once its wait is over; 102 never comes.
      break;
  }
  bosh::Response r;
  boshtest::RawAnswer early = c.ReadAnswer();
  ASSERT_TRUE(early.ok) << "104 unanswered";
  ASSERT_TRUE(r.ParseFromString(early.body));
  EXPECT_EQ(r.type(), bosh::Response::TERMINATE) << r.ShortDebugString();
  // 101's answer: what the end gave it, or the empty one of its wait.
  ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
  if (param.end == SessionEnd::kLocalClose) {
    EXPECT_TRUE(IsTerminate(r, param.code)) << r.ShortDebugString();
  } else {
    EXPECT_TRUE(IsEmptyPayload(r)) << r.ShortDebugString();
  }
  if (param.end == SessionEnd::kPeerTerminate) {
    ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
    EXPECT_TRUE(IsTerminate(r, param.code)) << r.ShortDebugString();
  }
  if (param.end != SessionEnd::kLocalClose) {
    EXPECT_EQ(ReadSome(s), ProtocolError(param.code));
  }
  // The connection still carries requests.
  c.Send(Http(Payload("unknown!", 1)));
  ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
  EXPECT_TRUE(IsTerminate(r, bosh::Error::EXPIRED)) << r.ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyAtCloseTest,
    ::testing::Values(EarlyAtCloseCase{"LocalClose", SessionEnd::kLocalClose, 20, bosh::Error::NO_USER},
                      EarlyAtCloseCase{"PeerTerminate", SessionEnd::kPeerTerminate, 20, bosh::Error::SHUTDOWN_ACK},
                      // Waits of 2 s and 1 s of inactivity pass in real time.
                      EarlyAtCloseCase{"Inactivity", SessionEnd::kInactivity, 2, bosh::Error::EXPIRED}),
    [](const ::testing::TestParamInfo<EarlyAtCloseCase>& info) { return info.param.name; });

TEST_F(ServerTunnelTest, InitsBeyondTheTunnelCapAreDenied) {
  bosh::server::listener::options opts;
  opts.max_tunnels = 1;
  Listen(opts);
  Open(20, 1);
  Exchange second(port_, Init(5, 20, 1));
  EXPECT_TRUE(IsTerminate(second.Answer(), bosh::Error::DENIED));
}

TEST_F(ServerTunnelTest, FailingRandomSourceRefusesTheInit) {
  bosh::server::listener::options opts;
  opts.random = [](unsigned char*, std::size_t) { return false; };
  Listen(opts);
  Exchange e(port_, Init(5, 20, 1));
  EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::DENIED));
}

TEST_F(ServerTunnelTest, SidsOfOpenTunnelsDifferEvenWhenTheSourceRepeats) {
  auto draws = std::make_shared<int>(0);
  bosh::server::listener::options opts;
  // Draws A, A, B: the second INIT must skip the SID already in use.
  opts.random = [draws](unsigned char* out, std::size_t n) {
    const int k = (*draws)++;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(k < 2 ? 'A' : 'B');
    return true;
  };
  Listen(opts);
  const std::string first = Open(20, 1, 100).sid();
  const std::string second = Open(20, 1, 100).sid();
  EXPECT_EQ(first, std::string(8, 'A'));
  EXPECT_EQ(second, std::string(8, 'B'));
}

TEST_F(ServerTunnelTest, UnresolvableAddressThrows) {
  // Unset names are answered NXDOMAIN here: the machine's DNS may be slow or gone.
  testsupport::PrivateResolver dns;
  EXPECT_THROW(bosh::server::listener(pool_.io_service(), "no-such-host.invalid", "0", nullptr, nullptr),
               boost::system::system_error);
}

TEST_F(ServerTunnelTest, BusyPortThrows) {
  Listen();
  EXPECT_THROW(bosh::server::listener(pool_.io_service(), "127.0.0.1", std::to_string(port_), nullptr, nullptr),
               boost::system::system_error);
}

TEST_F(ServerTunnelTest, DestroyingTheListenerLeavesSessionsAndConnectionsSafe) {
  Listen();
  Open(20, 1);
  bosh::session s = WaitSession();
  RawHttpClient c(port_);
  c.Send(Http(Payload(sid_, 101, "a")));
  EXPECT_EQ(ReadSome(s), "a");
  listener_.reset();
  // The open tunnel still answers its held request.
  Write(s, "late");
  bosh::Response r;
  ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
  EXPECT_EQ(r.payload_response().payload(), "late");
  // New requests on the old connection find no listener.
  c.Send(Http(Payload(sid_, 102)));
  ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
  EXPECT_TRUE(IsTerminate(r, bosh::Error::EXPIRED));
}

struct ContentTypeCase {
  const char* name;
  std::string content;
  bool accepted;
};

void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.name; }

class InitContentTypeTest : public ServerTunnelTest, public ::testing::WithParamInterface<ContentTypeCase> {};

// The content type goes into every reply head of the tunnel: one that could
// end a header line, or is not type/subtype, refuses the INIT.
TEST_P(InitContentTypeTest, OnlyTypeSlashSubtypeReachesTheReplyHead) {
  const ContentTypeCase& c = GetParam();
  Listen();
  bosh::Request init = Init(100, 10, 1);
  init.mutable_init_request()->set_content(c.content);
  Exchange e(port_, init);
  bosh::Response r = e.Answer();
  if (c.accepted) {
    EXPECT_EQ(r.type(), bosh::Response::INIT);
    EXPECT_NE(e.head().find("Content-Type: " + c.content + "\r\n"), std::string::npos) << e.head();
    return;
  }
  EXPECT_TRUE(IsTerminate(r, bosh::Error::BAD_PACKET)) << r.DebugString();
  EXPECT_EQ(e.head().find("Content-Type"), std::string::npos) << e.head();
  // Nothing forged follows the one answer: the next one on the connection
  // is that of the next request.
  e.client().Send(Http(Payload("unknown!", 101)));
  EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::EXPIRED)) << e.head();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InitContentTypeTest,
    ::testing::Values(
        ContentTypeCase{"Smuggled", "x/y\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nX-Smuggled: 1", false},
        ContentTypeCase{"LineFeed", "text/plain\n", false},
        ContentTypeCase{"ControlByte", "x/y\x01", false},
        ContentTypeCase{"NulByte", std::string("x/y\0z", 5), false},
        ContentTypeCase{"HighByte", "caf\xc3\xa9/x", false},
        ContentTypeCase{"NoSlash", "text", false}, ContentTypeCase{"NoType", "/plain", false},
        ContentTypeCase{"NoSubtype", "text/", false}, ContentTypeCase{"BlankInType", "te xt/plain", false},
        ContentTypeCase{"TextAfterSubtype", "text/plain x", false},
        ContentTypeCase{"Overlong", "a/" + std::string(300, 'b'), false},
        ContentTypeCase{"Plain", "application/norvshare", true}, ContentTypeCase{"Base64", "text/plain", true},
        ContentTypeCase{"WithParameter", "text/plain; charset=utf-8", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTunnelTest, InitRidsOutsideTheBoundAreRefused) {
  Listen();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t rid : {kMax - 1, kMax, std::int64_t(-1), std::numeric_limits<std::int64_t>::min(),
                           bosh::server::tunnel::max_rid + 1}) {
    Exchange e(port_, Init(rid, 10, 1));
    EXPECT_TRUE(IsTerminate(e.Answer(), bosh::Error::BAD_PACKET)) << rid;
  }
  // Requests after a refused INIT name no tunnel.
  RawHttpClient c(port_);
  c.Send(Http(Payload("whatever", kMax)) + Http(Payload("whatever", kMax)));
  for (int i = 0; i < 2; ++i) {
    bosh::Response r;
    ASSERT_TRUE(r.ParseFromString(c.ReadAnswer().body));
    EXPECT_TRUE(IsTerminate(r, bosh::Error::EXPIRED));
  }
}

TEST_F(ServerTunnelTest, RidPastTheBoundEndsTheSession) {
  Listen();
  Open(10, 1, bosh::server::tunnel::max_rid);
  bosh::session s = WaitSession();
  Exchange next(port_, Payload(sid_, bosh::server::tunnel::max_rid + 1, "x"));
  EXPECT_TRUE(IsTerminate(next.Answer(), bosh::Error::BAD_PACKET));
  EXPECT_EQ(ReadSome(s), ProtocolError(bosh::Error::BAD_PACKET));
}

// A held poll and a request for an unknown SID on one connection: the
// answers come in the order of the requests, not of their readiness.
TEST_F(ServerTunnelTest, PipelinedRequestsAreAnsweredInRequestOrder) {
  Listen();
  Open(20, 1);
  bosh::session s = WaitSession();
  RawHttpClient c(port_);
  c.Send(Http(Payload(sid_, 101)) + Http(Payload("unknown!", 5)));
  Write(s, "held answer");
  bosh::Response first;
  ASSERT_TRUE(first.ParseFromString(c.ReadAnswer().body));
  EXPECT_EQ(first.type(), bosh::Response::PAYLOAD);
  EXPECT_EQ(first.payload_response().payload(), "held answer");
  bosh::Response second;
  ASSERT_TRUE(second.ParseFromString(c.ReadAnswer().body));
  EXPECT_TRUE(IsTerminate(second, bosh::Error::EXPIRED));
}

// The lowest descriptor number not in use: with the limit there, no new
// descriptor can be had.
int LowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// Out of descriptors, accept fails; the server warns, pauses and accepts
// again once descriptors are free instead of never accepting again.
TEST_F(ServerTunnelTest, AcceptRecoversAfterRunningOutOfDescriptors) {
  boshtest::BoshLogCapture log;
  Listen();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  boost::system::error_code connected;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, connected);
  const bool warned = log.WaitUntil([&] { return log.Count("accept failed", 2) > 0; });
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(connected) << connected.message();
  EXPECT_TRUE(warned);
  boost::asio::write(socket, boost::asio::buffer(Http(Payload("unknown!", 1))));
  // Waited for with poll: a blocking read would not give up.
  pollfd readable{socket.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)), 1) << "no answer";
  char answer[16] = {};
  ASSERT_GE(::recv(socket.native_handle(), answer, 15, MSG_WAITALL), 15);
  EXPECT_EQ(std::string(answer, 15), "HTTP/1.1 200 OK");
}

// Destroying the listener frees its port at once, also when no thread runs
// its io_context any more.
TEST(BoshListenerCloseTest, PortIsFreeWhenTheListenerIsGoneEvenWithoutThreads) {
  boost::asio::io_context idle;
  unsigned short port = 0;
  {
    bosh::server::listener l(idle, "127.0.0.1", "0", nullptr, nullptr);
    port = l.local_endpoint().port();
  }
  boost::asio::ip::tcp::acceptor again(idle);
  again.open(boost::asio::ip::tcp::v4());
  again.set_option(boost::asio::socket_base::reuse_address(true));
  boost::system::error_code bound;
  again.bind({boost::asio::ip::make_address("127.0.0.1"), port}, bound);
  EXPECT_FALSE(bound) << bound.message();
}

}  // namespace
