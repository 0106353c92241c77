// The RTP transport over the multiplexed transport, driven through a client
// transport whose completions the test runs by hand: the open requests, every
// completion order of the two opens and of the two reopens, the receive
// loops, sends, metadata, closing, and the proxy's lifetime.

#include "voip/TransportProxy.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ManualTransport.h"
#include "log/Exception.h"
#include "log/LogLevel.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/RecordingNetwork.h"
#include "transport/TransportServerConfig.h"
#include "voip/VoipEngineRtp.h"

namespace voiptest {
namespace {

using norv::impl::TransportProxy;
using testsupport::RecordingNetwork;
namespace log = norv::log;

const std::string kPrefix = "norv::impl::RtpImpl::TransportProxy::";
// StartThrows compares this with the whole exception text, so the two must match to the letter.
const std::string kCannotStart = "Cannot start RTP/RTCP flow. Some conditions are not met!";

// Holds one proxy on a transport that completes nothing by itself. A test calls the proxy, then
// completes opens, reopens and reads in the order it wants; the callbacks run inside those calls,
// so results can be checked on the next line without waiting.
class TransportProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 5 is the channel number expected later on each packet handed to the network.
    proxy = std::make_shared<TransportProxy>(&network, 5, &transport);
    rtp = std::make_shared<ManualConnection>("127.0.0.1:1");
    rtcp = std::make_shared<ManualConnection>("127.0.0.1:2");
  }
  void TearDown() override {
    // Dumped before the close below, so the log shown is the test's own, without the lines that
    // closing adds.
    if (HasFailure()) std::fprintf(stderr, "%s", capture.Dump().c_str());
    // As its owner does before letting go: outstanding reads hold the proxy
    // until its connections close.
    if (proxy) proxy->Close();
  }

  // Connect with an empty final host; results go to results.
  void Connect(const std::string& host = "", std::uint16_t rtcpPort = 0) {
    // Each answer is appended, so a callback that runs twice shows up as a second element and not
    // as an overwritten value.
    proxy->Connect(server, host, 4000, rtcpPort, "call-1", [this](bool ok) { results.push_back(ok); });
  }
  // Connected and open.
  void Open() {
    // Open 0 is the RTP request and open 1 the RTCP one, in the order Connect issues them.
    Connect();
    transport.CompleteOpen(0, rtp);
    transport.CompleteOpen(1, rtcp);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(std::vector<bool>{true}, results);
  }
  void Started() {
    Open();
    proxy->Start();
  }
  // True only for the expected exception type with the expected text. No exception, or another
  // text, gives false; an exception of another type passes through and fails the test.
  bool StartThrows() {
    try {
      proxy->Start();
    } catch (const norv::ExceptionBase<norv::impl::VoipEngineRtp>& e) {
      return e.what() == kCannotStart;
    }
    return false;
  }

  // Members are destroyed in reverse order. The network and the transport, which the proxy gets as
  // bare pointers, therefore stand before it and outlive the fixture's reference to it; the log
  // capture outlives them all.
  testsupport::LogCapture capture;
  norv::transport::TransportServerConfig server{"mux.example.invalid", 443};
  RecordingNetwork network;
  ManualClientTransport transport;
  std::shared_ptr<TransportProxy> proxy;
  std::shared_ptr<ManualConnection> rtp, rtcp;
  std::vector<bool> results;
};

struct RequestCase {
  const char* name;
  const char* host;
  const char* callId;
  std::uint16_t rtcpPort;
};

// Gives GoogleTest a readable name for the parameter in its messages, in place of a dump of the
// struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class TransportProxyRequestTest : public TransportProxyTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(TransportProxyRequestTest, TwoUdpVoiceRequestsThatDifferOnlyInPort) {
  const RequestCase param = GetParam();
  proxy->Connect(server, param.host, 4000, param.rtcpPort, param.callId, [](bool) {});
  const auto requests = transport.Requests();
  ASSERT_EQ(2u, requests.size());
  // An empty call id must give an empty map, not a call-id entry with an empty value.
  const std::map<std::string, std::string> metadata =
      *param.callId ? std::map<std::string, std::string>{{"call-id", param.callId}}
                    : std::map<std::string, std::string>{};
  for (const auto& request : requests) {
    EXPECT_EQ("mux.example.invalid", request->serverConfig.serverHost);
    EXPECT_EQ(443, request->serverConfig.serverPort);
    EXPECT_EQ(param.host, request->host);
    EXPECT_EQ(norv::transport::TRANSPORT_UDP, request->protocol);
    EXPECT_EQ(norv::transport::QOS_VOIP_RTP, request->qos);
    EXPECT_EQ(metadata, request->metadata);
    EXPECT_FALSE(request->direct);
  }
  EXPECT_EQ(4000, requests[0]->port);
  // Connect passes a zero RTCP port through unchanged, unlike FinalConnect, which turns 0 into the
  // RTP port plus one.
  EXPECT_EQ(param.rtcpPort, requests[1]->port) << "taken as given, 0 included";
  // Without a host the channels have no destination yet, so a final connect is still owed; with a
  // host nothing is pending.
  EXPECT_EQ(std::string(param.host).empty(), proxy->finalConnectPending_.load());
  if (*param.callId) {
    EXPECT_EQ(log::TRACE1, capture.LevelOf(kPrefix + "Connect: Adding call-id metadata: " + param.callId));
  } else {
    EXPECT_EQ(log::TRACE1, capture.LevelOf(kPrefix + "Connect: Call-id is unset"));
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, TransportProxyRequestTest,
                         ::testing::Values(RequestCase{"no_host_with_call_id", "", "a84b4c76e66710", 0},
                                           RequestCase{"host_without_call_id", "203.0.113.9", "", 4001},
                                           RequestCase{"host_with_call_id", "203.0.113.9", "x@y", 4003}),
                         [](const auto& info) { return std::string(info.param.name); });

// One step of a completion order: which open completes, and how.
struct OpenStep {
  enum What { RTP_OK, RTP_FAIL, RTCP_OK, RTCP_FAIL, CLOSE } what;
};

// The expected outcome of one order. The result list holds a single answer in each row, and the
// close counts tell which connections the proxy gave up by itself or through a CLOSE step.
struct OrderCase {
  const char* name;
  std::vector<OpenStep::What> steps;
  std::vector<bool> results;
  bool open;
  int rtpCloses;   // before the test closes the proxy itself
  int rtcpCloses;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class TransportProxyOrderTest : public TransportProxyTest, public ::testing::WithParamInterface<OrderCase> {};

// Plays the steps one by one, then checks the answer, the open state and the close counts, and
// closes once more to see that this neither repeats an answer nor closes a connection twice.
TEST_P(TransportProxyOrderTest, ExactlyOneResultAndNoHalfPairKept) {
  const OrderCase param = GetParam();
  Connect();
  for (std::size_t i = 0; i < param.steps.size(); ++i) {
    switch (param.steps[i]) {
      case OpenStep::RTP_OK: transport.CompleteOpen(0, rtp); break;
      case OpenStep::RTP_FAIL: transport.CompleteOpen(0, nullptr); break;
      case OpenStep::RTCP_OK: transport.CompleteOpen(1, rtcp); break;
      case OpenStep::RTCP_FAIL: transport.CompleteOpen(1, nullptr); break;
      case OpenStep::CLOSE: proxy->Close(); break;
    }
    // Looks for an early true in the orders that end open: after the first of their two steps
    // nothing may have been reported. Failing orders are checked by their final result list.
    if (param.open && i + 1 < param.steps.size()) {
      EXPECT_TRUE(results.empty()) << "true before the second open";
    }
  }
  EXPECT_EQ(param.results, results);
  EXPECT_EQ(param.open, proxy->IsOpen());
  EXPECT_EQ(param.rtpCloses, rtp->Closes());
  EXPECT_EQ(param.rtcpCloses, rtcp->Closes());
  // A pair that is not complete must refuse to start, even when one of its connections did open.
  if (!param.open) {
    EXPECT_TRUE(StartThrows());
  } else {
    EXPECT_EQ("127.0.0.1:1", proxy->GetRtpEndpoint());
    EXPECT_EQ("127.0.0.1:2", proxy->GetRtcpEndpoint());
  }
  proxy->Close();
  // At most one, not exactly one: a connection that never opened has no close, and one closed
  // during the steps must not be closed again.
  EXPECT_LE(rtp->Closes(), 1);
  EXPECT_LE(rtcp->Closes(), 1);
  EXPECT_EQ(param.results, results) << "nothing more after Close";
}

using S = OpenStep;
// The order decides the close counts. An RTCP connection that arrives after RTP has failed is
// closed on arrival, giving 0 and 1; one that was already there when RTP fails is kept for now,
// giving 0 and 0. After a Close, each late connection is closed as it arrives, giving 1 and 1.
INSTANTIATE_TEST_SUITE_P(
    Orders, TransportProxyOrderTest,
    ::testing::Values(
        OrderCase{"rtp_then_rtcp", {S::RTP_OK, S::RTCP_OK}, {true}, true, 0, 0},
        OrderCase{"rtcp_then_rtp", {S::RTCP_OK, S::RTP_OK}, {true}, true, 0, 0},
        OrderCase{"rtp_fails_then_rtcp_opens", {S::RTP_FAIL, S::RTCP_OK}, {false}, false, 0, 1},
        OrderCase{"rtcp_opens_then_rtp_fails", {S::RTCP_OK, S::RTP_FAIL}, {false}, false, 0, 0},
        OrderCase{"rtcp_fails_then_rtp_opens", {S::RTCP_FAIL, S::RTP_OK}, {false}, false, 1, 0},
        OrderCase{"both_fail", {S::RTP_FAIL, S::RTCP_FAIL}, {false}, false, 0, 0},
        OrderCase{"close_then_both_open", {S::CLOSE, S::RTP_OK, S::RTCP_OK}, {false}, false, 1, 1},
        OrderCase{"rtp_open_close_rtcp_open", {S::RTP_OK, S::CLOSE, S::RTCP_OK}, {false}, false, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the kept connection of the order table to its end: the failed RTP open leaves it alone
// and the proxy's Close closes it once.
TEST_F(TransportProxyTest, RtcpOpenedBeforeRtpFailedIsHeldUntilClose) {
  Connect();
  transport.CompleteOpen(1, rtcp);
  transport.CompleteOpen(0, nullptr);
  EXPECT_EQ(log::WARN, capture.LevelOf(kPrefix + "OnConnected: Failed to establish a RTP connection"));
  EXPECT_EQ(0, rtcp->Closes());
  proxy->Close();
  EXPECT_EQ(1, rtcp->Closes());
}

struct FinalCase {
  const char* name;
  std::uint16_t rtcpPort;
  // The port the RTCP reopen must carry: a given 0 becomes 40000 + 1 = 40001, while a given 40003
  // stays as it is.
  std::uint16_t expectedRtcpPort;
  bool rtpFirst;
  bool rtpOk, rtcpOk;
};

void PrintTo(const FinalCase& c, std::ostream* out) { *out << c.name; }

class TransportProxyFinalTest : public TransportProxyTest, public ::testing::WithParamInterface<FinalCase> {};

// Completes the two reopens in the row's order. The answer comes with the second one, even when
// the first has already failed, and is true only if both succeeded.
TEST_P(TransportProxyFinalTest, OneAnswerAfterBothReopens) {
  const FinalCase param = GetParam();
  Open();
  ASSERT_TRUE(proxy->finalConnectPending_);
  std::vector<bool> answers;
  proxy->FinalConnect("198.51.100.7", 40000, param.rtcpPort, [&](bool ok) { answers.push_back(ok); });
  ASSERT_EQ(1u, rtp->Reopens().size());
  ASSERT_EQ(1u, rtcp->Reopens().size());
  EXPECT_EQ("198.51.100.7", rtp->Reopens()[0].host);
  EXPECT_EQ(40000, rtp->Reopens()[0].port);
  EXPECT_EQ("198.51.100.7", rtcp->Reopens()[0].host);
  EXPECT_EQ(param.expectedRtcpPort, rtcp->Reopens()[0].port);
  (param.rtpFirst ? rtp : rtcp)->CompleteReopen(param.rtpFirst ? param.rtpOk : param.rtcpOk);
  EXPECT_TRUE(answers.empty()) << "answered before the second reopen";
  EXPECT_TRUE(proxy->finalConnectPending_);
  (param.rtpFirst ? rtcp : rtp)->CompleteReopen(param.rtpFirst ? param.rtcpOk : param.rtpOk);
  // Comparing with a one-element list also proves a single answer. With rtcp_fails_first, RTCP
  // gives false, nothing is reported, then RTP gives true, and the one answer is false.
  EXPECT_EQ(std::vector<bool>{param.rtpOk && param.rtcpOk}, answers);
  // Cleared after a failed move as well, so pending means unanswered, not unsuccessful.
  EXPECT_FALSE(proxy->finalConnectPending_);
}

INSTANTIATE_TEST_SUITE_P(Reopens, TransportProxyFinalTest,
                         ::testing::Values(FinalCase{"next_port_both_ok", 0, 40001, true, true, true},
                                           FinalCase{"given_port_both_ok", 40003, 40003, false, true, true},
                                           FinalCase{"rtp_fails_first", 0, 40001, true, false, true},
                                           FinalCase{"rtcp_fails_last", 0, 40001, true, true, false},
                                           FinalCase{"rtcp_fails_first", 0, 40001, false, true, false},
                                           FinalCase{"both_fail", 0, 40001, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportProxyTest, RtcpPortZeroAfterTheHighestRtpPortWrapsInSixteenBits) {
  Open();
  // 65535 + 1 = 65536, which does not fit in sixteen bits and leaves 0.
  proxy->FinalConnect("198.51.100.7", 65535, 0, [](bool) {});
  ASSERT_EQ(1u, rtcp->Reopens().size());
  EXPECT_EQ(0, rtcp->Reopens()[0].port);
}

TEST_F(TransportProxyTest, FinalConnectAfterCloseAnswersFalse) {
  Open();
  proxy->Close();
  std::vector<bool> answers;
  proxy->FinalConnect("198.51.100.7", 40000, 0, [&](bool ok) { answers.push_back(ok); });
  // The answer has to arrive before FinalConnect returns, since no reopen is issued that could
  // bring it later.
  EXPECT_EQ(std::vector<bool>{false}, answers);
  EXPECT_TRUE(rtp->Reopens().empty());
  EXPECT_EQ(log::DEBUG, capture.LevelOf(kPrefix + "FinalConnect: The show is over berfore it even began."));
}

TEST_F(TransportProxyTest, FinalConnectWithAMissingConnectionAnswersFalseAfterTheOther) {
  Connect();
  // RTCP must open first here. After an RTP failure it would be closed on arrival, and the case of
  // one connection present and one missing would not arise.
  transport.CompleteOpen(1, rtcp);
  transport.CompleteOpen(0, nullptr);
  std::vector<bool> answers;
  proxy->FinalConnect("198.51.100.7", 40000, 0, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(log::WARN, capture.LevelOf(kPrefix + "FinalConnect: No rtp_. The show is probably over"));
  // The missing connection counts as a failed reopen, but the answer still waits for the one under
  // way. Its success cannot turn the result into true.
  EXPECT_TRUE(answers.empty());
  rtcp->CompleteReopen(true);
  EXPECT_EQ(std::vector<bool>{false}, answers);
}

TEST_F(TransportProxyTest, FinalConnectWithNoConnectionAtAllAnswersFalseAtOnce) {
  Connect();
  transport.CompleteOpen(0, nullptr);
  transport.CompleteOpen(1, nullptr);
  std::vector<bool> answers;
  proxy->FinalConnect("198.51.100.7", 40000, 0, [&](bool ok) { answers.push_back(ok); });
  // With no reopen to wait for, the answer is given inside the call, once and not once for each
  // missing connection.
  EXPECT_EQ(std::vector<bool>{false}, answers);
  EXPECT_TRUE(capture.Contains(kPrefix + "FinalConnect: No rtp_. The show is probably over", log::WARN));
  EXPECT_TRUE(capture.Contains(kPrefix + "FinalConnect: No rtcp_. The show is probably over", log::WARN));
  EXPECT_FALSE(proxy->finalConnectPending_);
}

// Calls back into the proxy from both of its callbacks. If they ran while the proxy held a lock
// that SendPacket, SendRTCPPacket, Start or IsOpen needs, the test would hang here.
TEST_F(TransportProxyTest, CallbacksRunOutsideTheLockSoTheEngineMaySendFromThem) {
  // The session starts the flow from the final answer and the engine sends at
  // once; the same from the connect answer.
  int sentOnConnect = 0;
  proxy->Connect(server, "", 4000, 0, "", [&](bool) { sentOnConnect = proxy->SendPacket(0, "hi", 2); });
  transport.CompleteOpen(0, rtp);
  // The second open runs the connect callback on this thread, so sentOnConnect is already set when
  // the call returns.
  transport.CompleteOpen(1, rtcp);
  EXPECT_EQ(2, sentOnConnect);
  int sentOnFinal = 0;
  proxy->FinalConnect("198.51.100.7", 40000, 0, [&](bool ok) {
    // A failed ASSERT leaves only the lambda; sentOnFinal then stays 0 and the check below fails
    // too.
    ASSERT_TRUE(ok);
    proxy->Start();
    sentOnFinal = proxy->SendRTCPPacket(0, "rtcp", 4);
    EXPECT_TRUE(proxy->IsOpen());
  });
  rtp->CompleteReopen(true);
  rtcp->CompleteReopen(true);
  EXPECT_EQ(4, sentOnFinal);
  EXPECT_EQ(TransportProxy::kRtpBuffers, rtp->PendingReads());
}

// Walks one proxy through each state in which Start must throw: unconnected, no open completed,
// only RTP open, and closed after both had opened.
TEST_F(TransportProxyTest, StartRefusedInEveryForbiddenState) {
  EXPECT_TRUE(StartThrows()) << "before Connect";
  Connect();
  EXPECT_TRUE(StartThrows()) << "while connecting";
  transport.CompleteOpen(0, rtp);
  EXPECT_TRUE(StartThrows()) << "half open";
  transport.CompleteOpen(1, rtcp);
  proxy->Close();
  EXPECT_TRUE(StartThrows()) << "after Close";
  // A refused Start must throw before it issues a read; one left behind would be counted here.
  EXPECT_EQ(0u, rtp->PendingReads());
  EXPECT_TRUE(capture.Contains("Throwing up at", log::TRACE1));
}

TEST_F(TransportProxyTest, StartKeepsSeventyReadsOverTheWholeBuffers) {
  Started();
  EXPECT_EQ(log::DEBUG, capture.LevelOf(kPrefix + "Start: I will queue up 64 RTP buffers and 6 RTPC buffers."));
  // One read for each buffer: 64 for RTP and 6 for RTCP make the 70 loops that the closing tests
  // count.
  EXPECT_EQ(64u, rtp->PendingReads());
  EXPECT_EQ(6u, rtcp->PendingReads());
}

// Sends both kinds of segment through the loops, with empty ones, a full buffer and bytes that
// include zeros, and expects them in the order of delivery.
TEST_F(TransportProxyTest, EverySegmentReachesTheEngineByteExactAndIsRearmed) {
  Started();
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string largest(TransportProxy::kBufferSize, '\0');
  for (auto& c : largest) c = static_cast<char>(random());
  // The explicit length of 4 keeps the zero bytes; without it the string would end after the first
  // byte.
  const std::vector<std::pair<bool, std::string>> segments = {
      {true, std::string("\x80\x00\x00\x01", 4)}, {true, ""}, {true, largest}, {false, "rtcp report"},
      {false, ""}, {true, "after"}};
  for (const auto& [isRtp, bytes] : segments) ASSERT_TRUE((isRtp ? rtp : rtcp)->Deliver(bytes));
  const auto packets = network.packets();
  ASSERT_EQ(segments.size(), packets.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(!segments[i].first, packets[i].rtcp) << i;
    EXPECT_EQ(5, packets[i].channel);
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size and not 65536 random
    // bytes.
    EXPECT_TRUE(segments[i].second == packets[i].bytes) << i << ": " << packets[i].bytes.size() << " bytes";
  }
  // Four RTP and two RTCP reads were used up, so full counts mean that each was issued again,
  // after empty segments too.
  EXPECT_EQ(64u, rtp->PendingReads());
  EXPECT_EQ(6u, rtcp->PendingReads());
  EXPECT_TRUE(capture.Contains(kPrefix + "OnRead: Passing 65536 incoming bytes to WebRTC on channel 5 from "
                                         "{Connection \"MANUAL 127.0.0.1:1\"}",
                               log::TRACE3));
}

TEST_F(TransportProxyTest, AFailedReadEndsEveryLoopOfItsConnectionWithOneLineEach) {
  Started();
  // The failed read, then the 63 others as the transport closes the channel.
  ASSERT_TRUE(rtp->FailRead());
  EXPECT_EQ(1, capture.Count(kPrefix + "OnRead: IO Error 1", log::TRACE1));
  // 1 + 63 accounts for all 64 RTP loops; a loop that ended silently or logged twice would change
  // the sum.
  EXPECT_EQ(63, capture.Count(kPrefix + "OnRead: IO Error 2", log::TRACE1));
  EXPECT_EQ(0u, rtp->PendingReads());
  EXPECT_TRUE(network.packets().empty());
  // The RTCP loops still run.
  ASSERT_TRUE(rtcp->Deliver("still"));
  EXPECT_EQ(1u, network.packets().size());
  EXPECT_EQ(6u, rtcp->PendingReads());
}

TEST_F(TransportProxyTest, AReadThatCannotBeIssuedEndsItsLoopWithOneLine) {
  Started();
  // Refused only after Start, so the 64 reads already issued stay valid and just the re-arm after
  // a delivery fails.
  rtp->RefuseReads(true);
  ASSERT_TRUE(rtp->Deliver("delivered, then not re-armed"));
  EXPECT_EQ(1u, network.packets().size());
  EXPECT_EQ(1, capture.Count(kPrefix + "OnRead: Cannot receive. Caught exception: read refused", log::TRACE1));
  // The engine still got the packet, and only the loop that could not go on is lost: 64 - 1 = 63.
  EXPECT_EQ(63u, rtp->PendingReads());
}

TEST_F(TransportProxyTest, ClosingEndsEveryLoopWithOneLineAndReleasesTheEngineOnce) {
  Started();
  proxy->Close();
  EXPECT_EQ(1, rtp->Closes());
  EXPECT_EQ(1, rtcp->Closes());
  // The connections' closes complete every outstanding read.
  EXPECT_EQ(70, capture.Count(kPrefix + "OnRead: Not open.", log::DEBUG));
  // The proxy has to count as closed before its connections complete their reads; otherwise the
  // loops would report these endings as read errors.
  EXPECT_EQ(0, capture.Count("IO Error"));
  EXPECT_EQ(0u, rtp->PendingReads() + rtcp->PendingReads());
  EXPECT_TRUE(network.packets().empty());
  // A second Close must change nothing: it logs one line, and the engine and the connections are
  // not released or closed again.
  proxy->Close();
  EXPECT_EQ(1, capture.Count(kPrefix + "Close: Already closed", log::TRACE1));
  EXPECT_EQ(0, network.references());
  EXPECT_EQ(1, rtp->Closes());
}

TEST_F(TransportProxyTest, SendCopiesTheBytesAndFailsWhenNotOpen) {
  EXPECT_EQ(-1, proxy->SendPacket(0, "early", 5));
  EXPECT_EQ(log::TRACE1, capture.LevelOf(kPrefix + "Send: Not open. Cannot send"));
  Open();
  char packet[] = "first packet";
  // 12 is the length of the text without the array's terminating zero; a send returns the number
  // of bytes it took.
  EXPECT_EQ(12, proxy->SendPacket(0, packet, 12));
  // Overwrites the caller's buffer after the send. The written packet must keep its old text,
  // because the engine may reuse its memory as soon as the send returns.
  std::fill(std::begin(packet), std::end(packet), 'X');
  EXPECT_EQ(4, proxy->SendRTCPPacket(0, "rtcp", 4));
  EXPECT_EQ(std::vector<std::string>{"first packet"}, rtp->Written());
  EXPECT_EQ(std::vector<std::string>{"rtcp"}, rtcp->Written());
  rtp->RefuseWrites(true);
  // The connection's exception must not reach the engine; it becomes -1 and a log line.
  EXPECT_EQ(-1, proxy->SendPacket(0, "refused", 7));
  EXPECT_EQ(log::TRACE1, capture.LevelOf(kPrefix + "Send: Cannot send. Caught exception: write refused"));
  proxy->Close();
  EXPECT_EQ(-1, proxy->SendRTCPPacket(0, "late", 4));
  // Still only the packet sent while open: the late one never reached the connection.
  EXPECT_EQ(1u, rtcp->Written().size());
}

// Goes through three states: no RTP connection, where nothing is sent; an open one, whose status
// carries the metadata; and a transport that refuses. The failures end in a warning, not in an
// exception.
TEST_F(TransportProxyTest, MetadataGoesWithTheRtpConnection) {
  proxy->SendMetadataToServer({{"call-id", "c1"}});
  EXPECT_EQ(log::WARN, capture.LevelOf(kPrefix +
                                       "SendMetadataToServer: No rtp_: Cannot send metadata to the Transport Server!"));
  EXPECT_TRUE(transport.Statuses().empty());
  Open();
  proxy->SendMetadataToServer({{"call-id", "c1"}});
  ASSERT_EQ(1u, transport.Statuses().size());
  EXPECT_EQ(rtp, transport.Statuses()[0].connection);
  EXPECT_EQ((std::map<std::string, std::string>{{"call-id", "c1"}}), transport.Statuses()[0].metadata);
  EXPECT_TRUE(capture.Contains(kPrefix + "SendMetadataToServer: Sending metadata to the Transport Server.",
                               log::DEBUG));
  transport.RefuseStatus(true);
  proxy->SendMetadataToServer({{"call-id", "c1"}});
  EXPECT_EQ(log::WARN, capture.LevelOf(kPrefix + "SendMetadataToServer: Failed to send metadata to MUX server!"));
}

// Holds a delivery inside the engine on one thread while another calls Close, then checks by the
// order of events that the engine was released only after the delivery had ended.
TEST_F(TransportProxyTest, CloseWaitsForTheDeliveryInFlightBeforeReleasingTheEngine) {
  Started();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Set for a single delivery: a second one would call set_value again on the same promise, which
  // throws.
  network.OnReceive([&] {
    entered.set_value();
    released.wait();
  });
  std::thread worker([&] { rtp->Deliver("in flight"); });
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(testsupport::kHangLimit));
  std::promise<void> closed;
  std::thread closer([&] {
    proxy->Close();
    closed.set_value();
  });
  // A Close that does not wait releases the interface under the delivery.
  EXPECT_EQ(std::future_status::timeout, closed.get_future().wait_for(std::chrono::milliseconds(100)));
  release.set_value();
  // Both threads are joined before the events are read, so the list is complete and no longer
  // changes.
  closer.join();
  worker.join();
  const auto events = network.events();
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ((std::vector<std::string>{"rtp", "delivered", "release"}), events);
  // The close ended every loop, the one re-armed after the delivery too.
  EXPECT_EQ(0u, rtp->PendingReads() + rtcp->PendingReads());
  EXPECT_EQ(70, capture.Count(kPrefix + "OnRead: Not open.", log::DEBUG));
}

// Close runs on the thread that is making the delivery. Waiting for that delivery to end, as a
// Close from another thread must, would never finish; the engine is still released and all 70
// loops end, the delivering one included.
TEST_F(TransportProxyTest, CloseFromInsideADeliveryDoesNotWaitForItself) {
  Started();
  network.OnReceive([&] { proxy->Close(); });
  ASSERT_TRUE(rtp->Deliver("closing"));
  EXPECT_EQ(0, network.references());
  EXPECT_EQ(0u, rtp->PendingReads() + rtcp->PendingReads());
  EXPECT_EQ(70, capture.Count(kPrefix + "OnRead: Not open.", log::DEBUG));
}

// Holds back the completions that closing would bring, so that the proxy's remaining owners can be
// let go one group at a time.
TEST_F(TransportProxyTest, TheBuffersGoWithTheLastHandler) {
  Started();
  rtp->HoldCloseCompletions();
  rtcp->HoldCloseCompletions();
  std::weak_ptr<TransportProxy> weak = proxy;
  proxy->Close();
  proxy.reset();
  EXPECT_FALSE(weak.expired()) << "outstanding reads hold the proxy";
  // The number of reads completed. The six RTCP reads alone must still keep the proxy alive.
  EXPECT_EQ(64, rtp->CompleteClose());
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(6, rtcp->CompleteClose());
  EXPECT_TRUE(weak.expired());
  // Shows that the buffers lie inside the object, at least 70 * 65536 = 4587520 bytes, so they
  // cannot be freed while a read that writes into them still holds the proxy.
  EXPECT_GE(sizeof(TransportProxy), 70 * TransportProxy::kBufferSize);
}

}  // namespace
}  // namespace voiptest
