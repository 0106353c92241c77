#include "platform/kit/CvlTcpTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/KitTransportRecorder.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"

namespace {

class CvlTcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    ASSERT_NE(tcp_, nullptr);
  }
  void TearDown() override {
    for (auto& [socket, connection] : connections_) socket->ops->destroyConnection(socket, connection);
    for (CvlSocket* s : sockets_) tcp_->ops->destroySocket(tcp_, s);
    if (loop_.impl) CvlSocketTimerLoopDestruct(&loop_);
    CvlTcpTransportDestroy(tcp_);
  }
  CvlSocket* Socket(const char* local) {
    CvlTransportAddress address;
    if (local) {
      EXPECT_TRUE(CvlTransportAddressConstructFromText(&address, tcp_, local, nullptr)) << local;
    } else {
      CvlTransportAddressConstruct(&address, tcp_, nullptr);
    }
    CvlSocket* s = tcp_->ops->createSocket(tcp_, &address);
    CvlTransportAddressDestruct(&address);
    if (s) sockets_.push_back(s);
    return s;
  }
  // The address a socket listens on, as text.
  std::string Local(CvlSocket* s) {
    CvlTransportAddress address;
    EXPECT_TRUE(s->ops->localAddress(s, &address));
    char text[80] = {};
    CvlTransportAddressToText(&address, text, sizeof text);
    CvlTransportAddressDestruct(&address);
    return text;
  }
  CvlConnection* Connect(CvlSocket* from, const std::string& to, int* status) {
    CvlTransportAddress address;
    EXPECT_TRUE(CvlTransportAddressConstructFromText(&address, tcp_, to.c_str(), nullptr)) << to;
    CvlConnection* c = from->ops->createConnection(from, &address, this, status);
    CvlTransportAddressDestruct(&address);
    if (c) connections_.push_back({from, c});
    return c;
  }
  void Forget(CvlConnection* c) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
      if (it->second == c) {
        connections_.erase(it);
        return;
      }
  }

  CvlSocketTimerLoop loop_;
  CvlTransport* tcp_ = nullptr;
  KitTransportRecorder recorder_{&loop_};
  std::vector<CvlSocket*> sockets_;
  std::vector<std::pair<CvlSocket*, CvlConnection*>> connections_;
};

TEST_F(CvlTcpTransportTest, DescribesItself) {
  EXPECT_STREQ(tcp_->ops->name, "TCP");
  EXPECT_TRUE(tcp_->ops->connectionOriented);
  EXPECT_FALSE(tcp_->ops->preservesBoundaries);
}

TEST_F(CvlTcpTransportTest, BindsAnEphemeralPortAndRefusesAPortInUse) {
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    CvlSocket* first = Socket(any);
    ASSERT_NE(first, nullptr) << any;
    const std::string bound = Local(first);
    EXPECT_NE(bound.substr(bound.rfind(':')), ":0");
    EXPECT_EQ(Socket(bound.c_str()), nullptr) << bound;
  }
}

TEST_F(CvlTcpTransportTest, ConnectsAcceptsAndCarriesBytesInOrderBothWays) {
  size_t acceptedBefore = 0;
  for (const char* any : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(any);
    CvlSocket* server = Socket(any);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->ops->listen(server, recorder_.handler()));
    CvlSocket* client = Socket(nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
    const size_t connectsBefore = recorder_.Connects().size();
    int status = -1;
    CvlConnection* out = Connect(client, Local(server), &status);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(status == CVL_CONNECTION_CONNECTING || status == CVL_CONNECTION_CONNECTED);
    // Bytes sent while connecting wait for the connection.
    const CvlBuffer parts[] = {{"first,", 6}, {"second,", 7}, {"third", 5}};
    ASSERT_TRUE(out->ops->sendv(out, parts, 3));
    if (status == CVL_CONNECTION_CONNECTING) {
      ASSERT_TRUE(recorder_.Wait([&] { return recorder_.Connects().size() > connectsBefore; }));
      EXPECT_EQ(recorder_.Connects().back(), std::make_pair(out, true));
    }
    EXPECT_EQ(out->ops->state(out), CVL_CONNECTION_CONNECTED);
    ASSERT_TRUE(out->ops->send(out, "!", 1));
    CvlConnection* in = recorder_.WaitAccepted(acceptedBefore++);
    ASSERT_NE(in, nullptr);
    connections_.push_back({server, in});
    ASSERT_TRUE(recorder_.WaitData(in, 19));
    EXPECT_EQ(recorder_.Data(in), "first,second,third!");

    // Four megabytes back: they arrive in pieces, all of them, in order.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(in->ops->send(in, big.data(), big.size()));
    ASSERT_TRUE(recorder_.WaitData(out, big.size()));
    EXPECT_TRUE(recorder_.Data(out) == big);
    EXPECT_GT(recorder_.Pieces(out), 1);

    // The client goes: the server hears of it once.
    client->ops->destroyConnection(client, out);
    Forget(out);
    ASSERT_TRUE(recorder_.WaitClosed(in));
    EXPECT_EQ(in->ops->state(in), CVL_CONNECTION_CLOSED);
    EXPECT_FALSE(in->ops->send(in, "x", 1));
    EXPECT_EQ(recorder_.Closed(in), 1);
    server->ops->destroyConnection(server, in);
    Forget(in);
    recorder_.Forget(in);
    recorder_.Forget(out);
  }
  EXPECT_TRUE(recorder_.AllOnLoopThread());
}

TEST_F(CvlTcpTransportTest, AConnectionNobodyAcceptsFailsOnce) {
  CvlSocket* client = Socket(nullptr);
  ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  int status = -1;
  CvlConnection* c = Connect(client, "127.0.0.1:" + std::to_string(port), &status);
  if (status == CVL_CONNECTION_CLOSED) {
    EXPECT_EQ(c, nullptr);
    return;
  }
  ASSERT_EQ(status, CVL_CONNECTION_CONNECTING);
  ASSERT_TRUE(recorder_.Wait([&] { return !recorder_.Connects().empty(); }));
  EXPECT_EQ(recorder_.Connects(), (std::vector<std::pair<CvlConnection*, bool>>{{c, false}}));
  EXPECT_EQ(c->ops->state(c), CVL_CONNECTION_CLOSED);
}

TEST_F(CvlTcpTransportTest, ARefusedAcceptClosesThePeer) {
  CvlSocket* server = Socket("127.0.0.1:0");
  recorder_.Refuse(true);
  ASSERT_TRUE(server->ops->listen(server, recorder_.handler()));
  CvlSocket* client = Socket(nullptr);
  ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(recorder_.WaitClosed(out));
}

TEST_F(CvlTcpTransportTest, AConnectionDestroyedInItsOwnDataCallbackIsGone) {
  CvlSocket* server = Socket("127.0.0.1:0");
  ASSERT_TRUE(server->ops->listen(server, recorder_.handler()));
  CvlSocket* client = Socket(nullptr);
  ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
  recorder_.OnData([server](CvlConnection* c) {
    if (c->ops->state(c) == CVL_CONNECTION_CONNECTED) server->ops->destroyConnection(server, c);
  });
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->ops->send(out, "bye", 3));
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  // The server's side went inside its callback: the client sees the end.
  ASSERT_TRUE(recorder_.WaitClosed(out));
  EXPECT_EQ(recorder_.Closed(in), 0);
}

TEST_F(CvlTcpTransportTest, ExchangesWithSocatAsEchoPeer) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testsupport::ChildProcess socat(
      {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"});
  ASSERT_TRUE(socat.ReadUntil("listening on", testsupport::kHangLimit)) << socat.output();
  CvlSocket* client = Socket(nullptr);
  ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
  int status = -1;
  CvlConnection* c = Connect(client, "127.0.0.1:" + std::to_string(port), &status);
  ASSERT_NE(c, nullptr);
  const std::string text = "echo through socat";
  ASSERT_TRUE(c->ops->send(c, text.data(), text.size()));
  ASSERT_TRUE(recorder_.WaitData(c, text.size()));
  EXPECT_EQ(recorder_.Data(c), text);
}

TEST_F(CvlTcpTransportTest, ALoopEndedWithLiveConnectionsLeavesThemToBeDestroyed) {
  CvlSocket* server = Socket("127.0.0.1:0");
  ASSERT_TRUE(server->ops->listen(server, recorder_.handler()));
  CvlSocket* client = Socket(nullptr);
  ASSERT_TRUE(client->ops->listen(client, recorder_.handler()));
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  connections_.push_back({server, in});
  CvlSocketTimerLoopDestruct(&loop_);
  // No thread is left to report anything; sends still queue or fail cleanly.
  out->ops->send(out, "late", 4);
  EXPECT_EQ(recorder_.Closed(in), 0);
}

}  // namespace
