// The plain-UDP media adapter between a channel and the UDP module, on real
// loopback sockets: registration and its refusal, the local receiver and its
// defaults, a port in use, the send destination, delivery into the channel,
// and the order of destruction.

#include "voice_engine/VoiceChannelTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "UdpPeer.h"
#include "support/UdpSocket.h"
#include "log/Exception.h"
#include "log/LogLevel.h"
#include "support/LogCapture.h"
#include "support/RecordingNetwork.h"

namespace voicetest {
namespace {

using testsupport::UdpSocket;

using testsupport::RecordingNetwork;
using webrtc::udp_transport::VoiceChannelTransport;
using webrtc::udp_transport::WebrtcUdpExceptionType;

// Sets the adapter between a RecordingNetwork, which plays the channel's side, and real sockets.
// Constructing an adapter registers its transport; what the engine sends then goes through
// network.transport() to the peer sockets, and datagrams sent to the local ports come back as
// recorded packets with their channel number. The network is declared before each adapter and
// outlives it, because the adapter's destructor still calls it to deregister.
TEST(VoiceChannelTransportTest, RegistersItsModuleAsTheChannelsTransport) {
  RecordingNetwork network;
  {
    // The inner scope ends the adapter's life, so that the deregistration can be checked while the
    // network still exists.
    VoiceChannelTransport adapter(&network, 4);
    EXPECT_EQ((std::vector<std::string>{"register 4"}), network.events());
    ASSERT_NE(nullptr, network.transport());
  }
  EXPECT_EQ((std::vector<std::string>{"register 4", "deregister 4"}), network.events());
}

TEST(VoiceChannelTransportTest, RefusedRegistrationThrows) {
  testsupport::LogCapture log;
  RecordingNetwork network;
  network.Refuse(true);
  try {
    // C++ does not run the destructor of an object whose constructor throws, so the constructor
    // has to release by itself whatever it had acquired.
    VoiceChannelTransport adapter(&network, 2);
    FAIL() << "no exception";
  } catch (const norv::ExceptionBase<WebrtcUdpExceptionType>& e) {
    EXPECT_STREQ("voe_network_->RegisterExternalTransport", e.what());
  }
  EXPECT_TRUE(log.Contains("Throwing up at", norv::log::TRACE1));
  // Never deregistered: it was never registered.
  EXPECT_EQ((std::vector<std::string>{"register 2"}), network.events());
}

TEST(VoiceChannelTransportTest, LocalReceiverOnAnyAddressTakesBothPortsAndFeedsTheChannel) {
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  RecordingNetwork network;
  VoiceChannelTransport adapter(&network, 3);
  // A null address means every interface and an RTCP port of 0 means the RTP port + 1; both show
  // in what GetLocalReceiver reports.
  ASSERT_EQ(0, adapter.SetLocalReceiver(nullptr, port, 0));
  EXPECT_TRUE(UdpPortBound(port));
  EXPECT_TRUE(UdpPortBound(uint16_t(port + 1)));
  uint16_t rtpPort = 0, rtcpPort = 0;
  char ip[64] = "";
  adapter.GetLocalReceiver(rtpPort, rtcpPort, ip);
  EXPECT_STREQ("0.0.0.0", ip);
  EXPECT_EQ(port, rtpPort);
  EXPECT_EQ(port + 1, rtcpPort);

  UdpSocket peer;
  // The length 5 is given because the second byte is zero; built from the literal alone, the
  // string would end after \x80.
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, std::string("\x80\x00rtp", 5)));
  // Waiting for the first packet before sending the second fixes their order. The two ports are
  // separate sockets, so packets sent together could be recorded either way round.
  ASSERT_TRUE(network.WaitPackets(1));
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port + 1, "rtcp"));
  ASSERT_TRUE(network.WaitPackets(2));
  const auto packets = network.packets();
  EXPECT_FALSE(packets[0].rtcp);
  EXPECT_EQ(3, packets[0].channel);
  EXPECT_EQ(std::string("\x80\x00rtp", 5), packets[0].bytes);
  EXPECT_TRUE(packets[1].rtcp);
  EXPECT_EQ("rtcp", packets[1].bytes);
}

TEST(VoiceChannelTransportTest, ExplicitRtcpPortIsUsedAsGiven) {
  const uint16_t port = FreeUdpPortPair(), other = FreeUdpPortPair();
  // Both draws are random and could give the same pair, so that is ruled out. Both ports are even,
  // so other can never equal port + 1 and pass for the default.
  ASSERT_TRUE(port != 0 && other != 0 && port != other);
  RecordingNetwork network;
  VoiceChannelTransport adapter(&network, 1);
  ASSERT_EQ(0, adapter.SetLocalReceiver("127.0.0.1", port, other));
  uint16_t rtpPort = 0, rtcpPort = 0;
  char ip[64] = "";
  adapter.GetLocalReceiver(rtpPort, rtcpPort, ip);
  EXPECT_STREQ("127.0.0.1", ip);
  EXPECT_EQ(other, rtcpPort);
  UdpSocket peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", other, "report"));
  ASSERT_TRUE(network.WaitPackets(1));
  EXPECT_TRUE(network.packets()[0].rtcp);
}

TEST(VoiceChannelTransportTest, PortInUseAnswersMinusOneAndReceivesNothing) {
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  // Holding just the RTCP half lets the RTP bind succeed first, so the failure has something to
  // give back.
  UdpSocket holder("0.0.0.0", uint16_t(port + 1));
  ASSERT_TRUE(holder.bound());
  RecordingNetwork network;
  VoiceChannelTransport adapter(&network, 1);
  EXPECT_EQ(-1, adapter.SetLocalReceiver(nullptr, port, 0));
  // Without a local receiver the query must leave its arguments alone; 11, 12 and "before" would
  // show any write.
  uint16_t rtpPort = 11, rtcpPort = 12;
  char ip[64] = "before";
  adapter.GetLocalReceiver(rtpPort, rtcpPort, ip);
  EXPECT_EQ(11, rtpPort);
  EXPECT_EQ(12, rtcpPort);
  EXPECT_STREQ("before", ip);
  EXPECT_FALSE(UdpPortBound(port)) << "the free port of the pair was kept";
  UdpSocket peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port + 1, "holder's"));
  // Once the holder has this datagram, the empty packet list below says that the adapter got no
  // share of it.
  EXPECT_EQ("holder's", holder.Receive().bytes);
  EXPECT_TRUE(network.packets().empty());
}

TEST(VoiceChannelTransportTest, EngineSendsReachTheDestinationAndBadAddressesFail) {
  RecordingNetwork network;
  VoiceChannelTransport adapter(&network, 1);
  UdpSocket rtpPeer, rtcpPeer;
  ASSERT_EQ(0, adapter.SetSendDestination("127.0.0.1", rtpPeer.port(), rtcpPeer.port()));
  // This is the object the adapter registered, and so the path the engine's own packets take.
  webrtc::Transport* transport = network.transport();
  ASSERT_NE(nullptr, transport);
  EXPECT_EQ(3, transport->SendPacket(1, "rtp", 3));
  EXPECT_EQ(4, transport->SendRTCPPacket(1, "rtcp", 4));
  EXPECT_EQ("rtp", rtpPeer.Receive().bytes);
  EXPECT_EQ("rtcp", rtcpPeer.Receive().bytes);
  EXPECT_EQ(-1, adapter.SetSendDestination("300.0.0.1", 5000, 5001));
  // A host name is refused like a malformed address: the destination has to be numeric.
  EXPECT_EQ(-1, adapter.SetSendDestination("example.invalid", 5000, 5001));
}

TEST(VoiceChannelTransportTest, DestructionDeregistersWhileTheModuleStillWorksThenLogs) {
  testsupport::LogCapture log;
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  RecordingNetwork network;
  UdpSocket destination;
  int sentDuringDeregistration = 0;
  // Runs in the middle of the deregistration and sends through the transport. This works only if
  // the adapter deregisters first and destroys its module afterwards; in the opposite order the
  // call would reach a destroyed object.
  network.OnDeregister([&](webrtc::Transport& transport) {
    sentDuringDeregistration = transport.SendPacket(1, "last", 4);
  });
  {
    // Held in an inner scope so that the destructor runs before the checks, while destination
    // stays open to read the last packet.
    auto adapter = std::make_unique<VoiceChannelTransport>(&network, 6);
    ASSERT_EQ(0, adapter->SetLocalReceiver(nullptr, port, 0));
    ASSERT_EQ(0, adapter->SetSendDestination("127.0.0.1", destination.port(), 0));
  }
  // 4 is the length of "last"; the 0 it starts with would mean the callback was not run, and -1
  // that the send failed.
  EXPECT_EQ(4, sentDuringDeregistration);
  EXPECT_EQ("last", destination.Receive().bytes);
  EXPECT_FALSE(UdpPortBound(port));
  EXPECT_EQ(norv::log::DEBUG, log.LevelOf("webrtc::udp_transport::VoiceChannelTransport::~VoiceChannelTransport: "
                                          "Have deregistered the UDP transport"));
}

}  // namespace
}  // namespace voicetest
