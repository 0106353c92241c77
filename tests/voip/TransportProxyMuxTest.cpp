// The RTP transport over the real client transport and a stand-in transport
// server that relays UDP channels on 127.0.0.1: the open requests as they go
// on the wire, the final connect moving both relays, packets both ways, the
// largest segment, a channel the server closes, an open the server refuses,
// and the proxy freed once its last handler has run, after its Close or
// after the transport ended its channels.

#include "voip/TransportProxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "support/UdpSocket.h"
#include "log/LogLevel.h"
#include "support/BoundedWait.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/RecordingNetwork.h"
#include "transport/ClientTransportImpl.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/TransportServerConfig.h"

namespace voiptest {
namespace {

using norv::impl::TransportProxy;
using norv::transport::client::impl::ClientTransportImpl;
using norv::transport::client::impl::DestinationMuxImpl;
using testsupport::FakeMuxServer;
using testsupport::RecordingNetwork;
using testsupport::EndpointPort;
using testsupport::UdpSocket;

const std::string kPrefix = "norv::impl::RtpImpl::TransportProxy::";

// A callback's one answer, waited for with the hang limit.
class Answer {
 public:
  std::function<void(bool)> Callback() {
    return [this](bool ok) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      if (count_ == 1) promise_.set_value(ok);
    };
  }
  bool Get() {
    auto future = promise_.get_future();
    EXPECT_EQ(std::future_status::ready, future.wait_for(testsupport::kHangLimit));
    return future.get();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::promise<bool> promise_;
  int count_ = 0;
};

class TransportProxyMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetUdpRelay(true);
    transport = std::make_shared<ClientTransportImpl>(nullptr);
    proxy = std::make_shared<TransportProxy>(&network, 3, transport.get());
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "%s", capture.Dump().c_str());
    if (proxy) proxy->Close();
    proxy.reset();
    transport->Close();
  }
  norv::transport::TransportServerConfig Server() {
    return norv::transport::TransportServerConfig("127.0.0.1", server.port(), "", 0, "", 0, "", "",
                                                  1u << DestinationMuxImpl::C_DIRECT);
  }
  // Opened with no destination, then moved to the two peers, then started.
  void Running(UdpSocket& rtpPeer, UdpSocket& rtcpPeer) {
    Answer connected, final;
    proxy->Connect(Server(), "", 0, 0, "call-77@example.invalid", connected.Callback());
    ASSERT_TRUE(connected.Get());
    proxy->FinalConnect("127.0.0.1", rtpPeer.port(), rtcpPeer.port(), final.Callback());
    ASSERT_TRUE(final.Get());
    proxy->Start();
  }
  // The channel that carried a payload the client sent.
  std::uint16_t ChannelOf(const std::string& payload) {
    EXPECT_TRUE(server.WaitSegment([&](const FakeMuxServer::Segment& s) { return s.payload == payload; }));
    for (const auto& segment : server.Segments())
      if (segment.payload == payload) return segment.channel;
    return 0;
  }
  // Receive loops ended so far, each with its one line.
  int LoopsEnded() {
    return capture.Count(kPrefix + "OnRead: Not open.") + capture.Count(kPrefix + "OnRead: IO Error ");
  }

  testsupport::LogCapture capture;
  FakeMuxServer server;
  RecordingNetwork network;
  std::shared_ptr<ClientTransportImpl> transport;
  std::shared_ptr<TransportProxy> proxy;
};

TEST_F(TransportProxyMuxTest, OpensTwoUdpChannelsWithTheCallIdAndMovesThemToTheFarEnd) {
  UdpSocket rtpPeer, rtcpPeer;
  Running(rtpPeer, rtcpPeer);
  int opens = 0, reopens = 0;
  for (const auto& command : server.Commands()) {
    if (command.cmd == "mux_request") {
      ++opens;
      EXPECT_NE(std::string::npos, command.text.find("protocol=\"UDP\"")) << command.text;
      EXPECT_NE(std::string::npos, command.text.find("qos=\"QOS_VOIP_RTP\"")) << command.text;
      EXPECT_NE(std::string::npos,
                command.text.find("<metadata name=\"call-id\" value=\"call-77@example.invalid\"")) << command.text;
      EXPECT_NE(std::string::npos, command.text.find("port=\"0\"")) << command.text;
    }
    if (command.cmd == "mux_reopen_request") {
      ++reopens;
      EXPECT_NE(std::string::npos, command.text.find("host=\"127.0.0.1\"")) << command.text;
    }
  }
  EXPECT_EQ(2, opens);
  EXPECT_EQ(2, reopens);
  EXPECT_FALSE(proxy->finalConnectPending_);

  // Our packets leave the relays towards the peers, from the relays' ports.
  ASSERT_EQ(4, proxy->SendPacket(0, "rtp!", 4));
  ASSERT_EQ(5, proxy->SendRTCPPacket(0, "rtcp!", 5));
  const auto rtp = rtpPeer.Receive(), rtcp = rtcpPeer.Receive();
  EXPECT_EQ("rtp!", rtp.bytes);
  EXPECT_EQ(EndpointPort(proxy->GetRtpEndpoint()), rtp.fromPort);
  EXPECT_EQ("rtcp!", rtcp.bytes);
  EXPECT_EQ(EndpointPort(proxy->GetRtcpEndpoint()), rtcp.fromPort);

  // The peers' packets come back through the relays into the engine.
  ASSERT_TRUE(rtpPeer.SendTo("127.0.0.1", EndpointPort(proxy->GetRtpEndpoint()), "from far rtp"));
  ASSERT_TRUE(network.WaitPackets(1));
  ASSERT_TRUE(rtcpPeer.SendTo("127.0.0.1", EndpointPort(proxy->GetRtcpEndpoint()), "from far rtcp"));
  ASSERT_TRUE(network.WaitPackets(2));
  const auto packets = network.packets();
  EXPECT_FALSE(packets[0].rtcp);
  EXPECT_EQ("from far rtp", packets[0].bytes);
  EXPECT_EQ(3, packets[0].channel);
  EXPECT_TRUE(packets[1].rtcp);
  EXPECT_EQ("from far rtcp", packets[1].bytes);
}

TEST_F(TransportProxyMuxTest, TheLargestSegmentArrivesByteExact) {
  UdpSocket rtpPeer, rtcpPeer;
  Running(rtpPeer, rtcpPeer);
  ASSERT_EQ(6, proxy->SendPacket(0, "marker", 6));
  const std::uint16_t channel = ChannelOf("marker");
  std::string largest(65535, '\0');
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(server.Send(0, channel, largest));
  ASSERT_TRUE(server.Send(0, channel, "next"));
  ASSERT_TRUE(network.WaitPackets(2));
  EXPECT_TRUE(largest == network.packets()[0].bytes) << network.packets()[0].bytes.size();
  EXPECT_EQ("next", network.packets()[1].bytes);
}

TEST_F(TransportProxyMuxTest, AChannelTheServerClosesEndsEachOfItsLoopsWithOneLine) {
  UdpSocket rtpPeer, rtcpPeer;
  Running(rtpPeer, rtcpPeer);
  ASSERT_EQ(6, proxy->SendPacket(0, "marker", 6));
  const std::uint16_t channel = ChannelOf("marker");
  ASSERT_TRUE(server.SendCloseNotification(0, channel, "gone"));
  // Each loop ends with one line: the transport completes the reads of a
  // channel the server closed as closed reads.
  testsupport::Eventually([&] { return LoopsEnded() >= 64; });
  ASSERT_EQ(64, LoopsEnded());
  // The RTCP loops still run.
  ASSERT_TRUE(rtcpPeer.SendTo("127.0.0.1", EndpointPort(proxy->GetRtcpEndpoint()), "still here"));
  ASSERT_TRUE(network.WaitPackets(1));
  EXPECT_TRUE(network.packets()[0].rtcp);
  EXPECT_EQ(64, LoopsEnded());
}

TEST_F(TransportProxyMuxTest, AnOpenTheServerRefusesAnswersFalseOnce) {
  server.SetReplier([](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd == "mux_request") return FakeMuxServer::Reply(command.id, "error");
    return FakeMuxServer::Reply(command.id, "ok");
  });
  Answer connected;
  proxy->Connect(Server(), "", 0, 0, "", connected.Callback());
  EXPECT_FALSE(connected.Get());
  ASSERT_TRUE(capture.WaitFor("Failed to establish a RTCP connection"));
  ASSERT_TRUE(capture.WaitFor("Failed to establish a RTP connection"));
  EXPECT_EQ(1, connected.count());
  EXPECT_FALSE(proxy->IsOpen());
}

// A server that opens the two channels but never answers their move to
// the far end: the final connect fails at the transport's time-out, once,
// and the call learns that no media will come instead of waiting for good.
TEST_F(TransportProxyMuxTest, AMoveTheServerNeverAnswersFailsTheFinalConnectOnce) {
  proxy->Close();
  transport->Close();
  ClientTransportImpl::Settings settings;
  settings.reopenTimeout = std::chrono::milliseconds(100);
  transport = std::make_shared<ClientTransportImpl>(nullptr, settings);
  proxy = std::make_shared<TransportProxy>(&network, 3, transport.get());
  server.SetReplier([this](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd == "mux_reopen_request") return std::nullopt;
    return server.DefaultReply(command);
  });
  Answer connected, final;
  proxy->Connect(Server(), "", 0, 0, "", connected.Callback());
  ASSERT_TRUE(connected.Get());
  proxy->FinalConnect("127.0.0.1", 4000, 4001, final.Callback());
  EXPECT_FALSE(final.Get());
  EXPECT_EQ(1, final.count());
}

TEST_F(TransportProxyMuxTest, TheProxyIsFreedWithItsLastHandler) {
  UdpSocket rtpPeer, rtcpPeer;
  Running(rtpPeer, rtcpPeer);
  std::weak_ptr<TransportProxy> weak = proxy;
  proxy->Close();
  proxy.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(0, network.references());
}

// The transport ends a channel without being asked: the server closes both
// channels, or its connection breaks. Every read completes and the transport
// keeps none of the handlers, so the proxy goes once its owner lets go, even
// without a Close of its own.
struct EndCase {
  const char* name;
  std::function<void(FakeMuxServer&, std::uint16_t rtp, std::uint16_t rtcp)> end;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class TransportProxyMuxEndTest : public TransportProxyMuxTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TransportProxyMuxEndTest, EveryLoopEndsAndTheTransportLetsGoOfTheProxy) {
  UdpSocket rtpPeer, rtcpPeer;
  Running(rtpPeer, rtcpPeer);
  ASSERT_EQ(3, proxy->SendPacket(0, "rtp", 3));
  ASSERT_EQ(4, proxy->SendRTCPPacket(0, "rtcp", 4));
  const std::uint16_t rtp = ChannelOf("rtp"), rtcp = ChannelOf("rtcp");
  GetParam().end(server, rtp, rtcp);
  testsupport::Eventually([&] { return LoopsEnded() >= 70; });
  ASSERT_EQ(70, LoopsEnded());

  std::weak_ptr<TransportProxy> weak = proxy;
  proxy.reset();
  EXPECT_TRUE(testsupport::Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(0, network.references()) << "the proxy's own close released the engine";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TransportProxyMuxEndTest,
    ::testing::Values(EndCase{"server_closes_both_channels",
                              [](FakeMuxServer& server, std::uint16_t rtp, std::uint16_t rtcp) {
                                ASSERT_TRUE(server.SendCloseNotification(0, rtp, "gone"));
                                ASSERT_TRUE(server.SendCloseNotification(0, rtcp, "gone"));
                              }},
                      EndCase{"server_connection_breaks",
                              [](FakeMuxServer& server, std::uint16_t, std::uint16_t) { server.CloseConnection(0); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voiptest
