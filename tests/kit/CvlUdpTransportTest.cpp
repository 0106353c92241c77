/*
 * Sends datagrams over loopback between the kit's own sockets and to an external echo process,
 * then compares what the fixture's recorder received. Each recorded datagram pairs its bytes with
 * the sender's address. Receiving happens on the loop's thread, so a test has to wait for the
 * expected number of datagrams before it reads the recorder.
 */
#include "platform/kit/CvlUdpTransport.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/KitTransportFixture.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"

namespace {

// The fixture is given the UDP create and destroy functions and supplies transport_. SendTo
// resolves the destination afresh for each call and destroys the address once sendTo has returned.
class CvlUdpTransportTest : public KitTransportFixture<CvlUdpTransportCreate, CvlUdpTransportDestroy> {
 protected:
  bool SendTo(CvlSocket* s, const std::string& bytes, const std::string& to) {
    CvlTransportAddress address;
    EXPECT_TRUE(CvlTransportAddressConstructFromText(&address, transport_, to.c_str(), nullptr));
    const bool ok = s->ops->sendTo(s, bytes.data(), bytes.size(), &address);
    CvlTransportAddressDestruct(&address);
    return ok;
  }
};

TEST_F(CvlUdpTransportTest, DatagramsKeepTheirBoundariesAndCarryTheirSender) {
  EXPECT_STREQ(transport_->ops->name, "UDP");
  EXPECT_FALSE(transport_->ops->connectionOriented);
  EXPECT_TRUE(transport_->ops->preservesBoundaries);
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(any);
    // The recorder keeps its entries across both passes, so the IPv6 pass starts at 2 and reads
    // entries 2 and 3.
    const size_t before = recorder_.Datagrams().size();
    CvlSocket* a = Socket(any);
    CvlSocket* b = Listening(any);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Socket(Local(a).c_str()), nullptr);  // the port is taken
    ASSERT_TRUE(SendTo(a, "one", Local(b)));
    // Through a connection, as a gather list: still one datagram.
    CvlTransportAddress to;
    ASSERT_TRUE(CvlTransportAddressConstructFromText(&to, transport_, Local(b).c_str(), nullptr));
    int status = -1;
    // UDP has no handshake, so the connection is reported as connected by the create call itself.
    // The destination address is destroyed before anything is sent through it.
    CvlConnection* c = a->ops->createConnection(a, &to, nullptr, &status);
    CvlTransportAddressDestruct(&to);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(status, CVL_CONNECTION_CONNECTED);
    const CvlBuffer parts[] = {{"tw", 2}, {"o", 1}};
    ASSERT_TRUE(c->ops->sendv(c, parts, 2));
    a->ops->destroyConnection(a, c);
    // Must succeed before the indexing below, which would otherwise run past the end of the list.
    ASSERT_TRUE(recorder_.WaitDatagrams(before + 2));
    const auto got = recorder_.Datagrams();
    EXPECT_EQ(got[before], std::make_pair(std::string("one"), Local(a)));
    EXPECT_EQ(got[before + 1], std::make_pair(std::string("two"), Local(a)));
  }
  EXPECT_TRUE(recorder_.AllOnLoopThread());
}

TEST_F(CvlUdpTransportTest, ExchangesWithSocatAsEchoPeer) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  // RECVFROM with fork serves each datagram in a child process, and PIPE sends the same bytes
  // back.
  testsupport::ChildProcess socat(
      {"socat", "-d", "-d", "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "PIPE"});
  // A datagram sent before socat has bound its port would be lost, and UDP would not send it
  // again.
  ASSERT_TRUE(socat.ReadUntil("receiving on", testsupport::kHangLimit)) << socat.output();
  CvlSocket* s = Listening("127.0.0.1:0");
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(SendTo(s, "ping over udp", peer));
  ASSERT_TRUE(recorder_.WaitDatagrams(1));
  // The echo must carry socat's address as its sender, not the address of the test's own socket.
  EXPECT_EQ(recorder_.Datagrams()[0], std::make_pair(std::string("ping over udp"), peer));
}

}  // namespace
