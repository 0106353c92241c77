// Plain TCP server connections against real loopback peers: connecting by
// address or name, the IP authentication hook, the connect deadline, and
// what reads and writes report around a close.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/HangLimit.h"
#include "support/PrivateResolver.h"
#include "transport/LoopbackPeer.h"
#include "transport/ServerConnectionFixture.h"
#include "transport/TcpConnectionImpl.h"

namespace {

using namespace norv::transport;
using norv::transport::impl::TcpConnectionImpl;
using transporttest::ConnectOutcomes;
using transporttest::HangingListener;
using transporttest::LoopbackPeer;
using transporttest::ServerConnectionFixture;

// A port nothing listens on.
std::uint16_t ClosedPort() {
  LoopbackPeer peer;
  return peer.port();
}

class TcpConnectionImplTest : public ServerConnectionFixture {
 protected:
  std::shared_ptr<TcpConnectionImpl> Make() { return std::make_shared<TcpConnectionImpl>(Io(), "TCP"); }

  // Reads once on the pipeline (an exact read with exact); the future gets
  // count and status.
  std::future<std::pair<unsigned, IoStatus>> ReadOnce(const std::shared_ptr<TcpConnectionImpl>& connection,
                                                      const Buffer& buffer, bool exact = false) {
    auto promise = std::make_shared<std::promise<std::pair<unsigned, IoStatus>>>();
    auto future = promise->get_future();
    OnPipeline([&] {
      const auto done = [promise](const Buffer&, unsigned count, IoStatus status) {
        promise->set_value({count, status});
      };
      if (exact) {
        connection->ReadExactely(buffer, done);
      } else {
        connection->Read(buffer, done);
      }
    });
    return future;
  }

  ConnectOutcomes outcomes;
};

TEST_F(TcpConnectionImplTest, NewConnectionAnswersItsDefaults) {
  auto connection = Make();
  EXPECT_FALSE(connection->IsOpen());
  EXPECT_EQ(connection->GetLocalEndpoint(), "");
  EXPECT_EQ(connection->GetRemoteEndpoint(), "");
  EXPECT_TRUE(connection->IsClearToSend());
  EXPECT_EQ(connection->GetQos(), QOS_NORMAL);
  EXPECT_EQ(connection->GetType(), TRANSPORT_TCP);
  EXPECT_EQ(connection->GetName(), "TCP");
}

// Connects by address or by name, then carries bytes both ways.
class TcpConnectTest : public TcpConnectionImplTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TcpConnectTest, ConnectsAndCarriesBytes) {
  LoopbackPeer peer;
  auto connection = Make();
  OnPipeline([&] { connection->Connect(GetParam(), peer.port(), outcomes.Callback()); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{true});
  EXPECT_TRUE(connection->IsOpen());
  EXPECT_EQ(connection->GetRemoteEndpoint(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(connection->GetLocalEndpoint().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(connection->ToString().rfind("TCP socket=", 0), 0u);
  EXPECT_EQ(log.Contains("I need to do a host-lookup for address"), std::string(GetParam()) == "localhost");

  std::promise<IoStatus> written;
  const std::string hello = "hello";
  OnPipeline([&] {
    connection->Write(ConstBuffer(hello, true), [&](const ConstBuffer&, IoStatus s) { written.set_value(s); });
  });
  EXPECT_EQ(peer.Read(5), "hello");
  EXPECT_EQ(written.get_future().get(), IO_OK);

  peer.Write("abc");
  Buffer target(3);
  auto read = ReadOnce(connection, target);
  ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(3u, IO_OK));
  EXPECT_EQ(std::string(target.data(), 3), "abc");
}

INSTANTIATE_TEST_SUITE_P(Hosts, TcpConnectTest, ::testing::Values("127.0.0.1", "localhost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Address" : "Name");
                         });

// Two connections of one pipeline: a name the resolver holds for the first
// keeps the second's look-up from waiting; the first, closed meanwhile,
// fails once when its answer comes.
TEST_F(TcpConnectionImplTest, AHeldNameKeepsNoOtherConnectionWaiting) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  dns.Set("held.resolver.test", testsupport::PrivateResolver::Held());
  dns.Set("tcp.resolver.test", testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  LoopbackPeer peer;
  auto held = Make();
  ConnectOutcomes heldOutcomes;
  OnPipeline([&] { held->Connect("held.resolver.test", peer.port(), heldOutcomes.Callback()); });
  ASSERT_TRUE(dns.WaitForQueries("held.resolver.test"));
  auto connection = Make();
  OnPipeline([&] { connection->Connect("tcp.resolver.test", peer.port(), outcomes.Callback()); });
  const bool accepted = peer.Accept();
  const bool connected = outcomes.WaitCount(1);
  OnPipeline([&] { held->Close(); });
  dns.Set("held.resolver.test", testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(connected);
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{true});
  ASSERT_TRUE(heldOutcomes.WaitCount(1));
  EXPECT_EQ(heldOutcomes.Results(), std::vector<bool>{false});
  EXPECT_FALSE(held->IsOpen());
}

TEST_F(TcpConnectionImplTest, FailuresReachTheCallbackOnce) {
  // Unset names are answered NXDOMAIN here: the machine's DNS may be slow or gone.
  testsupport::PrivateResolver dns;
  const std::uint16_t closed = ClosedPort();
  struct Case {
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"127.0.0.1", closed}, Case{"localhost", closed}, Case{"no-such-host.invalid", 443}}) {
    SCOPED_TRACE(c.host);
    ConnectOutcomes once;
    auto connection = Make();
    OnPipeline([&] { connection->Connect(c.host, c.port, once.Callback()); });
    ASSERT_TRUE(once.WaitCount(1));
    OnPipeline([] {});
    EXPECT_EQ(once.Results(), std::vector<bool>{false});
  }
}

TEST_F(TcpConnectionImplTest, DenyingIpAuthenticationFailsWithoutConnecting) {
  LoopbackPeer peer;
  auto connection = Make();
  std::vector<std::tuple<bool, std::string, unsigned short>> asked;
  connection->RegisterIpAuthCallback([&](bool tcp, const std::string& address, unsigned short port) {
    asked.emplace_back(tcp, address, port);
    return false;
  });
  OnPipeline([&] { connection->Connect("127.0.0.1", peer.port(), outcomes.Callback()); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_EQ(asked, (std::vector<std::tuple<bool, std::string, unsigned short>>{{true, "127.0.0.1", peer.port()}}));
  EXPECT_FALSE(connection->IsOpen());
  EXPECT_FALSE(peer.HasData(0));
}

TEST_F(TcpConnectionImplTest, DeadlineDuringConnectReportsFalseOnce) {
  HangingListener hanging;
  auto connection = Make();
  OnPipeline([&] { connection->ConnectWithTimeout("127.0.0.1", hanging.port(), outcomes.Callback(), 50); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_TRUE(log.Contains("norv::transport::impl::ConnectTimeoutConnectionImpl::_OnConnectionTimer: Connection "
                           "{Connection \"TCP socket="));
  EXPECT_EQ(log.Count("timed out."), 1);
  EXPECT_FALSE(connection->IsOpen());
}

TEST_F(TcpConnectionImplTest, DeadlineAfterSuccessDoesNothing) {
  LoopbackPeer peer;
  auto connection = Make();
  OnPipeline([&] { connection->ConnectWithTimeout("127.0.0.1", peer.port(), outcomes.Callback(), 500); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));
  ASSERT_TRUE(log.WaitFor("_OnConnectionTimer: Called with code system:0"));
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{true});
  EXPECT_FALSE(log.Contains("timed out."));
  EXPECT_TRUE(connection->IsOpen());
}

TEST_F(TcpConnectionImplTest, DeadlineOfAConnectionAlreadyGoneIsHarmless) {
  LoopbackPeer peer;
  // Made, connected and dropped in one go on the pipeline, so the deadline
  // cannot pass while the connection still lives.
  OnPipeline([&] {
    auto connection = Make();
    connection->RegisterIpAuthCallback([](bool, const std::string&, unsigned short) { return false; });
    connection->ConnectWithTimeout("127.0.0.1", peer.port(), outcomes.Callback(), 20);
  });
  // The connection is gone while its deadline is still armed; a later timer
  // on the same loop shows the deadline has passed.
  std::promise<void> later;
  pipeline->PostDelayed([&] { later.set_value(); }, 200);
  ASSERT_EQ(later.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_FALSE(log.Contains("timed out."));
}

TEST_F(TcpConnectionImplTest, PeerCloseReadsAsClosedAndCloseFailsAPendingRead) {
  LoopbackPeer peer;
  auto connection = Make();
  OnPipeline([&] { connection->Connect("127.0.0.1", peer.port(), outcomes.Callback()); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));

  auto pending = ReadOnce(connection, Buffer(8));
  OnPipeline([&] { connection->Close(); });
  ASSERT_EQ(pending.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(pending.get().second, IO_ERROR);

  LoopbackPeer closing;
  auto second = Make();
  ConnectOutcomes secondOutcome;
  OnPipeline([&] { second->Connect("127.0.0.1", closing.port(), secondOutcome.Callback()); });
  ASSERT_TRUE(closing.Accept());
  ASSERT_TRUE(secondOutcome.WaitCount(1));
  closing.Close();
  auto eof = ReadOnce(second, Buffer(8));
  ASSERT_EQ(eof.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(eof.get(), std::make_pair(0u, IO_CLOSED));
}

// One burst that holds several reads' bytes: exact reads take exactly theirs,
// in order, whatever one receive brought; a plain read gets what is left
// over first; an exact read longer than one receive goes on until it is
// whole; and one cut short by the peer's close reports an error with what
// it got.
TEST_F(TcpConnectionImplTest, ReadsOfOneBurstTakeTheirBytesInOrder) {
  LoopbackPeer peer;
  auto connection = Make();
  OnPipeline([&] { connection->Connect("127.0.0.1", peer.port(), outcomes.Callback()); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));

  std::string large(100000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  // More than the socket's buffers may hold: written beside the reads.
  auto writing = std::async(std::launch::async,
                            [&] { peer.Write("hdr1" + std::string("payload") + "xyz" + large + "tail"); });

  const auto expectExact = [&](std::size_t size, const std::string& expected) {
    Buffer target(size);
    auto read = ReadOnce(connection, target, true);
    ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(read.get(), std::make_pair(static_cast<unsigned>(size), IO_OK));
    EXPECT_EQ(std::string(target.data(), size), expected);
  };
  expectExact(4, "hdr1");
  expectExact(7, "payload");
  Buffer some(3);
  auto plain = ReadOnce(connection, some);
  ASSERT_EQ(plain.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(plain.get(), std::make_pair(3u, IO_OK));
  EXPECT_EQ(std::string(some.data(), 3), "xyz");
  expectExact(large.size(), large);
  ASSERT_EQ(writing.wait_for(testsupport::kHangLimit), std::future_status::ready);

  peer.Close();
  Buffer cut(10);
  auto read = ReadOnce(connection, cut, true);
  ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(4u, IO_ERROR));
  EXPECT_EQ(std::string(cut.data(), 4), "tail");
}

// A write and a read that completed before a close, but whose completions
// run after it, are still answered, once each, with what they did: their
// users may be waiting for them (a queued write behind the first, a
// channel's read already taken off its queue).
TEST_F(TcpConnectionImplTest, OperationsCompletedBeforeACloseAreAnsweredOnceAfterIt) {
  LoopbackPeer peer;
  auto connection = Make();
  OnPipeline([&] { connection->Connect("127.0.0.1", peer.port(), outcomes.Callback()); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));
  // The exact read of one byte receives the whole burst and holds the rest,
  // which the next read then takes without the socket.
  peer.Write("hello");
  auto first = ReadOnce(connection, Buffer(1), true);
  ASSERT_EQ(first.wait_for(testsupport::kHangLimit), std::future_status::ready);
  ASSERT_EQ(first.get(), std::make_pair(1u, IO_OK));

  std::atomic<int> writes{0};
  std::atomic<int> reads{0};
  std::promise<IoStatus> written;
  std::promise<std::pair<std::string, IoStatus>> read;
  const std::string bytes = "x";
  Buffer rest(8);
  OnPipeline([&] {
    // Written at once; its completion is queued behind this function.
    connection->Write(ConstBuffer(bytes, true), [&](const ConstBuffer&, IoStatus status) {
      if (++writes == 1) written.set_value(status);
    });
    connection->Read(rest, [&](const Buffer& target, unsigned count, IoStatus status) {
      if (++reads == 1) read.set_value({std::string(target.data(), count), status});
    });
    connection->Close();
  });
  EXPECT_EQ(peer.Read(1), "x");
  auto writeOutcome = written.get_future();
  auto readOutcome = read.get_future();
  ASSERT_EQ(writeOutcome.wait_for(testsupport::kHangLimit), std::future_status::ready);
  ASSERT_EQ(readOutcome.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(writeOutcome.get(), IO_OK);
  EXPECT_EQ(readOutcome.get(), std::make_pair(std::string("ello"), IO_OK));
  OnPipeline([] {});
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
