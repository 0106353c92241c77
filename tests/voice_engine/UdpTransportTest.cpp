// The voice engine's UDP transport module on real loopback sockets: receive
// ports and their defaults on IPv4 and IPv6, a port in use (also when its
// holder allows address reuse), send destinations, bad addresses, and
// destruction waiting for a packet in delivery.

#include "voice_engine/UdpTransport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UdpPeer.h"
#include "support/ChildExit.h"
#include "support/ResourceLimits.h"
#include "support/UdpSocket.h"
#include "voice_engine/UdpTransportData.h"

namespace voicetest {
namespace {

using testsupport::UdpSocket;

using webrtc::udp_transport::UdpTransport;
using webrtc::udp_transport::UdpTransportData;

// Exchanges real loopback datagrams with the module and checks what comes out on either side.
// Incoming packets run from a peer socket through the module into a Receiver, which copies them
// under its mutex; the test thread waits for a count before it reads the copies. Receive tests
// keep the order the module needs: initialise the sockets, start receiving, then send. Receivers
// are declared before the module that calls them, so they are still alive while the module is
// being destroyed. Prefilled output variables show whether a call wrote to them or left them
// alone.
struct Received {
  bool rtcp;
  std::string bytes;
  std::string fromIp;
  uint16_t fromPort;
};

// Deliveries come in while the test thread waits or reads, so both callbacks go through Keep and
// packets_ is touched under mutex_ alone.
class Receiver : public UdpTransportData {
 public:
  void IncomingRTPPacket(const int8_t* data, int32_t length, const char* ip, uint16_t port) override {
    Keep(false, data, length, ip, port);
  }
  void IncomingRTCPPacket(const int8_t* data, int32_t length, const char* ip, uint16_t port) override {
    Keep(true, data, length, ip, port);
  }
  // The predicate is checked before sleeping, so packets that came before the call count too, and
  // more than count also satisfies it. False means the hang limit passed with too few packets.
  bool Wait(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return packets_.size() >= count; });
  }
  // Returns a copy, so the caller can walk the list without the lock while further deliveries are
  // added to the original.
  std::vector<Received> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  // The bytes are copied by length, not up to a zero byte, so binary data keeps its size and a
  // datagram of length 0 becomes an empty string that still counts as a packet.
  void Keep(bool rtcp, const int8_t* data, int32_t length, const char* ip, uint16_t port) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back({rtcp, std::string(reinterpret_cast<const char*>(data), size_t(length)), ip, port});
    }
    // Notifying after the inner scope has released the mutex lets the woken waiter take it at
    // once.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> packets_;
};

// A module ends through the static Destroy that pairs with Create, so a plain unique_ptr, which
// would call delete, does not fit.
struct ModuleDeleter {
  void operator()(UdpTransport* module) const { UdpTransport::Destroy(module); }
};
using Module = std::unique_ptr<UdpTransport, ModuleDeleter>;

Module MakeModule() {
  // Starts at 3 so that the 1 expected below can only have been written by Create, which takes the
  // count by reference.
  uint8_t threads = 3;
  Module module(UdpTransport::Create(7, threads));
  EXPECT_EQ(1, threads);
  return module;
}

// A null and an empty bindIp both stand for every address and are reported as 0.0.0.0. The peer
// needs a concrete address to send to, hence the separate sendTo.
struct AddressCase {
  const char* name;
  const char* bindIp;     // given to the module
  const char* reported;   // what the module reports back
  const char* sendTo;     // where the test's peer sends
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name; without it a
// failure would print the struct's raw bytes.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

class UdpTransportReceiveTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(UdpTransportReceiveTest, RtpAndRtcpArriveOnTheirPortsAndRtcpDefaultsToTheNext) {
  const AddressCase param = GetParam();
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  // Declared before the module so that it is destroyed after it: the module holds this pointer and
  // may deliver until Destroy has returned.
  Receiver receiver;
  Module module = MakeModule();
  // The final 0 leaves the RTCP port to its default. For a port of 20000 the module then has to
  // report 20001, which is checked below.
  ASSERT_EQ(0, module->InitializeReceiveSockets(&receiver, port, param.bindIp, nullptr, 0));
  char ip[64] = "unchanged", multicast[64] = "unchanged";
  uint16_t rtpPort = 0, rtcpPort = 0;
  ASSERT_EQ(0, module->ReceiveSocketInformation(ip, rtpPort, rtcpPort, multicast));
  EXPECT_STREQ(param.reported, ip);
  EXPECT_EQ(port, rtpPort);
  EXPECT_EQ(port + 1, rtcpPort);
  EXPECT_STREQ("", multicast);
  ASSERT_EQ(0, module->StartReceiving(500));
  EXPECT_TRUE(module->Receiving());

  UdpSocket peer(param.sendTo);
  // 65507 is the 65535 bytes an IPv4 packet can hold, less 20 for the IP header and 8 for the UDP
  // header. A receive buffer any smaller would cut the packet and fail the comparison.
  const std::string big(65507, 'x');  // the largest IPv4 datagram
  ASSERT_TRUE(peer.SendTo(param.sendTo, port, "rtp one"));
  ASSERT_TRUE(peer.SendTo(param.sendTo, port + 1, "rtcp one"));
  // An empty datagram is legal in UDP and has to reach the receiver like any other; if it were
  // dropped, Wait(4) would run into its limit.
  ASSERT_TRUE(peer.SendTo(param.sendTo, port, ""));
  ASSERT_TRUE(peer.SendTo(param.sendTo, port, big));
  ASSERT_TRUE(receiver.Wait(4));
  std::vector<Received> rtp, rtcp;
  // RTP and RTCP arrive on two sockets, whose order relative to each other is not fixed. Splitting
  // the packets by kind leaves just the order within one socket to compare.
  for (const auto& packet : receiver.packets()) (packet.rtcp ? rtcp : rtp).push_back(packet);
  ASSERT_EQ(3u, rtp.size());
  ASSERT_EQ(1u, rtcp.size());
  EXPECT_EQ("rtp one", rtp[0].bytes);
  EXPECT_EQ("", rtp[1].bytes);
  EXPECT_EQ(big, rtp[2].bytes);
  EXPECT_EQ("rtcp one", rtcp[0].bytes);
  EXPECT_EQ(param.sendTo, rtp[0].fromIp);
  EXPECT_EQ(peer.port(), rtp[0].fromPort);
}

// The generator turns name into the end of the test's name, so a new case needs a unique one made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Addresses, UdpTransportReceiveTest,
                         ::testing::Values(AddressCase{"any", nullptr, "0.0.0.0", "127.0.0.1"},
                                           AddressCase{"empty", "", "0.0.0.0", "127.0.0.1"},
                                           AddressCase{"loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
                                           AddressCase{"ipv6", "::1", "::1", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InUseCase {
  const char* name;
  bool rtcpHeld;  // the held port is the RTCP one
  bool holderReuses;
};

void PrintTo(const InUseCase& c, std::ostream* out) { *out << c.name; }

class UdpTransportPortInUseTest : public ::testing::TestWithParam<InUseCase> {};

TEST_P(UdpTransportPortInUseTest, AnswersMinusOneAndNeverTakesThePortOver) {
  const InUseCase param = GetParam();
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  // With the pair 20000 and 20001, rtcpHeld makes the holder sit on 20001. The module can then
  // still bind 20000 and has to undo that when its second bind fails.
  const uint16_t held = param.rtcpHeld ? uint16_t(port + 1) : port;
  // The holder and the module both bind the wildcard address, so they collide. With holderReuses
  // the holder permits sharing, and the refusal then depends on how the module binds its own
  // sockets.
  UdpSocket holder("0.0.0.0", held, param.holderReuses);
  ASSERT_TRUE(holder.bound());
  Receiver receiver;
  Module module = MakeModule();
  EXPECT_EQ(-1, module->InitializeReceiveSockets(&receiver, port, nullptr, nullptr, 0));
  char ip[64] = "unchanged";
  // 1 and 2 are marks: a failed query must leave the caller's RTP port as it was. ip can serve as
  // both text outputs because the query is expected to fail.
  uint16_t rtpPort = 1, rtcpPort = 2;
  EXPECT_EQ(-1, module->ReceiveSocketInformation(ip, rtpPort, rtcpPort, ip));
  EXPECT_EQ(1, rtpPort);
  EXPECT_EQ(-1, module->StartReceiving(500));
  EXPECT_FALSE(module->Receiving());

  // The holder still gets its traffic, and the other port was let go.
  UdpSocket peer;
  // Had the module bound the port beside the holder, this datagram could have gone to the module
  // instead.
  ASSERT_TRUE(peer.SendTo("127.0.0.1", held, "for the holder"));
  EXPECT_EQ("for the holder", holder.Receive().bytes);
  // This bind works only if the failed initialisation closed the socket it had opened for the
  // other port.
  UdpSocket other("0.0.0.0", param.rtcpHeld ? port : uint16_t(port + 1));
  EXPECT_TRUE(other.bound());
}

INSTANTIATE_TEST_SUITE_P(Holders, UdpTransportPortInUseTest,
                         ::testing::Values(InUseCase{"rtp", false, false}, InUseCase{"rtcp", true, false},
                                           InUseCase{"rtp_reusing_holder", false, true},
                                           InUseCase{"rtcp_reusing_holder", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpTransportSendTest, PacketsLeaveFromTheReceivePortsToTheirDestinations) {
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  Receiver receiver;
  Module module = MakeModule();
  ASSERT_EQ(0, module->InitializeReceiveSockets(&receiver, port, "127.0.0.1", nullptr, 0));
  UdpSocket rtpPeer, rtcpPeer;
  ASSERT_EQ(0, module->InitializeSendSockets("127.0.0.1", rtpPeer.port(), rtcpPeer.port()));
  // A successful send answers the number of bytes, here the 5 of "media".
  EXPECT_EQ(5, module->SendPacket(0, "media", 5));
  EXPECT_EQ(6, module->SendRTCPPacket(0, "report", 6));
  const auto rtp = rtpPeer.Receive(), rtcp = rtcpPeer.Receive();
  EXPECT_EQ("media", rtp.bytes);
  // Packets go out through the bound receive sockets, so the far side sees the module's own
  // receive port as the source and can answer to it.
  EXPECT_EQ(port, rtp.fromPort);
  EXPECT_EQ("report", rtcp.bytes);
  EXPECT_EQ(port + 1, rtcp.fromPort);

  // RTCP port 0 is the RTP port + 1; a new destination replaces the old.
  UdpSocket pairRtp("127.0.0.1", 0);
  UdpSocket pairRtcp("127.0.0.1", uint16_t(pairRtp.port() + 1));
  // The system chose pairRtp's port, and its neighbour may belong to someone else; the test stops
  // here then, instead of waiting for a packet that cannot come.
  ASSERT_TRUE(pairRtcp.bound());
  ASSERT_EQ(0, module->InitializeSendSockets("127.0.0.1", pairRtp.port(), 0));
  EXPECT_EQ(4, module->SendRTCPPacket(0, "next", 4));
  EXPECT_EQ("next", pairRtcp.Receive().bytes);
}

TEST(UdpTransportSendTest, SendsToIpv6WithoutReceiveSockets) {
  Module module = MakeModule();
  UdpSocket peer("::1");
  ASSERT_TRUE(peer.bound());
  // No InitializeReceiveSockets came before, so sending must not depend on receive sockets, nor
  // may the module assume IPv4.
  ASSERT_EQ(0, module->InitializeSendSockets("::1", peer.port(), 0));
  EXPECT_EQ(3, module->SendPacket(0, "six", 3));
  EXPECT_EQ("six", peer.Receive().bytes);
}

TEST(UdpTransportSendTest, BadDestinationsAnswerMinusOneAndNothingIsSent) {
  Module module = MakeModule();
  EXPECT_EQ(-1, module->SendPacket(0, "x", 1)) << "no destination yet";
  EXPECT_EQ(-1, module->SendRTCPPacket(0, "x", 1));
  // Each entry misses being a numeric address in its own way: empty, an octet above 255, a host
  // name, three parts, two "::" and a trailing space. The host name shows that no lookup is made.
  for (const char* bad : {"", "256.1.1.1", "localhost", "1.2.3", "::1::2", "127.0.0.1 "})
    EXPECT_EQ(-1, module->InitializeSendSockets(bad, 5004, 0)) << "'" << bad << "'";
  EXPECT_EQ(-1, module->InitializeSendSockets(nullptr, 5004, 0));
  // The refused addresses must leave the module as it began, without a destination.
  EXPECT_EQ(-1, module->SendPacket(0, "x", 1));
  Receiver receiver;
  // Port 0 rules out a clash over ports, so the -1 can only come from the address. In the next
  // call the address is good and the multicast group is what gets refused.
  EXPECT_EQ(-1, module->InitializeReceiveSockets(&receiver, 0, "not an address", nullptr, 0));
  EXPECT_EQ(-1, module->InitializeReceiveSockets(&receiver, 0, "127.0.0.1", "239.1.1.1", 0));
}

// Blocks inside the first delivery until released.
class BlockingReceiver : public UdpTransportData {
 public:
  // A promise can be set once, so this receiver is good for a single RTP packet; a second would
  // throw from set_value inside the module's delivery.
  void IncomingRTPPacket(const int8_t*, int32_t, const char*, uint16_t) override {
    entered.set_value();
    release.get_future().wait();
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back("delivery done");
  }
  void IncomingRTCPPacket(const int8_t*, int32_t, const char*, uint16_t) override {}
  std::promise<void> entered, release;
  std::mutex mutex;
  std::vector<std::string> order;
};

TEST(UdpTransportReceivePortsTest, PortZeroLetsTheSystemChooseBothPorts) {
  Receiver receiver;
  Module module = MakeModule();
  ASSERT_EQ(0, module->InitializeReceiveSockets(&receiver, 0, "127.0.0.1", nullptr, 0));
  char ip[64] = "", multicast[64] = "";
  uint16_t rtpPort = 0, rtcpPort = 0;
  ASSERT_EQ(0, module->ReceiveSocketInformation(ip, rtpPort, rtcpPort, multicast));
  // The usual default of RTP port + 1 would give port 1 for a requested 0, which this range check
  // would catch.
  EXPECT_GE(rtpPort, 1024);
  EXPECT_GE(rtcpPort, 1024);
  EXPECT_NE(rtpPort, rtcpPort);
  ASSERT_EQ(0, module->StartReceiving(500));
  UdpSocket peer;
  // Sending to the reported port proves that it is the port really bound, not just a number.
  ASSERT_TRUE(peer.SendTo("127.0.0.1", rtcpPort, "rtcp"));
  ASSERT_TRUE(receiver.Wait(1));
  EXPECT_TRUE(receiver.packets()[0].rtcp);
}

// Without memory for the receive thread (lowered in a child process of the
// test's own), receiving fails with -1 like any receive that cannot start,
// keeps no descriptor, and starts once memory is back.
void StartWithoutMemoryThenWithIt() {
  // Runs in the child, where a failed GoogleTest assertion would not reach the parent's result.
  // The exit code carries the verdict instead and stderr the reason.
  const auto fail = [](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    testsupport::ChildExit(1);
  };
  Receiver receiver;
  Module module = MakeModule();
  if (module->InitializeReceiveSockets(&receiver, 0, "127.0.0.1", nullptr, 0) != 0) fail("no sockets");
  char ip[64] = "", multicast[64] = "";
  uint16_t rtpPort = 0, rtcpPort = 0;
  module->ReceiveSocketInformation(ip, rtpPort, rtcpPort, multicast);
  // A new descriptor takes the lowest free number, so if the failed start left one open, the same
  // question asked afterwards would give a higher answer.
  const int freeBefore = testsupport::LowestFreeDescriptor();
  // Declared outside the block so that the result outlives the lowered limit; checks and messages
  // run with memory available again.
  int32_t started = 0;
  {
    testsupport::LoweredLimit memory(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
    started = module->StartReceiving(500);
  }
  if (started != -1) fail("started without memory");
  if (module->Receiving()) fail("reported receiving");
  if (testsupport::LowestFreeDescriptor() != freeBefore) fail("a descriptor was kept");
  if (module->StartReceiving(500) != 0) fail("no start with memory back");
  UdpSocket peer;
  if (!peer.SendTo("127.0.0.1", rtpPort, "after") || !receiver.Wait(1)) fail("nothing received");
  testsupport::ChildExit(0);
}

TEST(UdpTransportReceivePortsTest, NoMemoryForTheReceiveThreadAnswersMinusOneAndTheNextStartWorks) {
  // The "threadsafe" style starts the test program afresh for the child instead of only forking,
  // so no threads or locks of earlier tests are carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithoutMemoryThenWithIt(), ::testing::ExitedWithCode(0), "");
}

TEST(UdpTransportLifetimeTest, DestroyReturnsOnlyAfterTheDeliveryInFlight) {
  const uint16_t port = FreeUdpPortPair();
  ASSERT_NE(0, port);
  BlockingReceiver receiver;
  uint8_t threads = 1;
  // A raw pointer rather than Module, because the destroyer thread below calls Destroy itself and
  // a deleter would do it a second time.
  UdpTransport* module = UdpTransport::Create(1, threads);
  ASSERT_EQ(0, module->InitializeReceiveSockets(&receiver, port, "127.0.0.1", nullptr, 0));
  ASSERT_EQ(0, module->StartReceiving(500));
  UdpSocket peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "held"));
  // Destroy must not start before the delivery is inside the receiver; otherwise the module could
  // end without having anything to wait for.
  ASSERT_EQ(std::future_status::ready, receiver.entered.get_future().wait_for(testsupport::kHangLimit));
  std::promise<void> destroyed;
  std::thread destroyer([&] {
    UdpTransport::Destroy(module);
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.order.push_back("destroyed");
    destroyed.set_value();
  });
  // A module that does not wait would be gone while the delivery still runs.
  EXPECT_EQ(std::future_status::timeout, destroyed.get_future().wait_for(std::chrono::milliseconds(100)));
  // Comes after the timeout check, since releasing earlier would let Destroy finish legitimately,
  // and before the join, which would otherwise wait forever.
  receiver.release.set_value();
  destroyer.join();
  // The join has ended the other writer, so order can be read here without the mutex.
  EXPECT_EQ((std::vector<std::string>{"delivery done", "destroyed"}), receiver.order);
  // The ports are free again.
  UdpSocket again("127.0.0.1", port);
  // Binding succeeds only if Destroy closed the RTP socket before it returned.
  EXPECT_TRUE(again.bound());
}

}  // namespace
}  // namespace voicetest
