#include "platform/kit/CvlTcpTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/KitTransportFixture.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"

namespace {

using CvlTcpTransportTest = KitTransportFixture<CvlTcpTransportCreate, CvlTcpTransportDestroy>;

TEST_F(CvlTcpTransportTest, DescribesItself) {
  EXPECT_STREQ(transport_->ops->name, "TCP");
  EXPECT_TRUE(transport_->ops->connectionOriented);
  EXPECT_FALSE(transport_->ops->preservesBoundaries);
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
    CvlSocket* server = Listening(any);
    CvlSocket* client = Listening(nullptr);
    ASSERT_TRUE(server && client);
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
  CvlSocket* client = Listening(nullptr);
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
  recorder_.Refuse(true);
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(recorder_.WaitClosed(out));
}

TEST_F(CvlTcpTransportTest, AConnectionDestroyedInItsOwnDataCallbackIsGone) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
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

TEST_F(CvlTcpTransportTest, DestroyFromAnotherThreadWaitsForARunningCallback) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
  struct Gate {
    std::promise<void> entered, release;
    std::atomic<bool> finished{false};
  } gate;
  recorder_.OnData([&gate](CvlConnection*) {
    gate.entered.set_value();
    gate.release.get_future().wait();
    gate.finished = true;
  });
  int status = -1;
  CvlConnection* out = Connect(client, Local(server), &status);
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->ops->send(out, "x", 1));
  CvlConnection* in = recorder_.WaitAccepted();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(gate.entered.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  std::atomic<bool> finishedWhenDestroyed{false};
  std::promise<void> destroying;
  std::thread destroyer([&] {
    destroying.set_value();
    server->ops->destroyConnection(server, in);
    finishedWhenDestroyed = gate.finished.load();
  });
  destroying.get_future().wait();
  gate.release.set_value();
  destroyer.join();
  EXPECT_TRUE(finishedWhenDestroyed.load());
  recorder_.OnData(nullptr);
}

TEST_F(CvlTcpTransportTest, ExchangesWithSocatAsEchoPeer) {
  const int port = testsupport::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  testsupport::ChildProcess socat(
      {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr", "PIPE"});
  ASSERT_TRUE(socat.ReadUntil("listening on", testsupport::kHangLimit)) << socat.output();
  CvlSocket* client = Listening(nullptr);
  int status = -1;
  CvlConnection* c = Connect(client, "127.0.0.1:" + std::to_string(port), &status);
  ASSERT_NE(c, nullptr);
  const std::string text = "echo through socat";
  ASSERT_TRUE(c->ops->send(c, text.data(), text.size()));
  ASSERT_TRUE(recorder_.WaitData(c, text.size()));
  EXPECT_EQ(recorder_.Data(c), text);
}

TEST_F(CvlTcpTransportTest, ALoopEndedWithLiveConnectionsLeavesThemToBeDestroyed) {
  CvlSocket* server = Listening("127.0.0.1:0");
  CvlSocket* client = Listening(nullptr);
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
