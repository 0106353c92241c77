// The client transport against the fake transport server on 127.0.0.1: open
// requests with and without name resolution, the time-out, sharing and
// replacing of destinations, closing, the process-wide instance, probes and
// status requests.

#include "transport/ClientTransportImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log/Exception.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/PrivateResolver.h"
#include "support/TlsFront.h"
#include "transport/ClientTransportFixture.h"
#include "transport/ControlDocument.h"
#include "transport/IoBuffers.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/MuxConnection.h"
#include "transport/NorvTransportBridge.h"
#include "transport/ProbeParameters.h"
#include "transport/TcpConnectionImpl.h"

namespace {

using namespace transporttest;
using testsupport::FakeMuxServer;
using namespace std::chrono_literals;

// Checks that start with this prefix and a method name, such as "_OpenStep3: ", tie the text to
// the method that logs it. Checks without the prefix accept the text from any place.
constexpr char kPrefix[] = "norv::transport::client::impl::ClientTransportImpl::";

// Null comes back both for an answer without a connection and for a connection of another type, so
// a test asserts the result once and prints the reason to tell the cases apart.
std::shared_ptr<nt::NorvTransport::MuxConnection> AsChannel(const Answers::Answer& answer) {
  return std::dynamic_pointer_cast<nt::NorvTransport::MuxConnection>(answer.connection);
}

// Adds a fake server and helpers for reading what it received. The helpers work on copies of its
// command list, so a test first waits for the command it needs and then searches.
class ClientTransportImplTest : public ClientTransportFixture {
 protected:
  // The command of the server's first mux_request.
  FakeMuxServer::Command MuxRequest(FakeMuxServer& on) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // has one to return. On a time-out the test goes on with an empty command, whose id is empty.
    EXPECT_TRUE(on.WaitCommand("mux_request"));
    for (const auto& command : on.Commands()) {
      if (command.cmd == "mux_request") return command;
    }
    return {};
  }
  // Number of close_request documents for channel n the server received.
  static int CloseRequests(FakeMuxServer& on, int n) {
    int count = 0;
    for (const auto& command : on.Commands()) {
      // The closing quote is part of the pattern: for n = 1 it looks for channel="1", which
      // channel="10" does not contain.
      if (command.cmd == "close_request" && command.text.find("channel=\"" + std::to_string(n) + "\"") !=
                                                 std::string::npos) {
        ++count;
      }
    }
    return count;
  }
  // An open to a server that never answers, with a short open time-out: the
  // requester is told "Timeout" while the server still holds the request.
  void OpenToASilentServer(Answers& answers) {
    // The settings go in through Make, so the time-out has to be set before it, and the server
    // must be silent before Open or it could grant the channel in time. The method returns without
    // waiting; the caller waits with First().
    ClientTransportImpl::Settings settings;
    settings.openTimeout = 100ms;
    Make(settings);
    server.SetSilent(true);
    transport->Open(Request("127.0.0.1", server.port(), answers));
  }

  // gtest calls TearDown before it destroys the fixture, so the server is still there while the
  // transport is being stopped. The tests address its first connection as 0.
  FakeMuxServer server;
};

TEST_F(ClientTransportImplTest, NumericServerHostOpensWithoutNameResolution) {
  Make();
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  const auto answer = answers.First();
  const auto channel = AsChannel(answer);
  ASSERT_TRUE(channel) << answer.reason;
  EXPECT_EQ(answer.reason, "");
  // The requester is called on the pipeline's worker thread, not on the thread that called Open.
  EXPECT_EQ(answer.thread, WorkerId());
  EXPECT_EQ(channel->GetChannelId(), 1);
  EXPECT_EQ(channel->GetQos(), nt::QOS_SIGNALING);
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_OpenStep3: Will now find a destination for 127.0.0.1"));
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_OpenStep3: Creating MUX destination for 127.0.0.1"));
  EXPECT_FALSE(log.Contains("Failed to resolve the hostname"));
  // The tests ask FindDestination on the pipeline, so that the look-up takes its turn with the
  // transport's own work there.
  OnPipeline([&] { EXPECT_EQ(transport->FindDestination("127.0.0.1"), channel->GetMuxControl()); });

  // The channel carries data both ways.
  server.SetEcho(true);
  // Echo is switched on first, since the server has to send the written bytes back for the read to
  // complete. The read offers 64 bytes and gets the 5 of "hello", so count, not the buffer's size,
  // gives the string's length.
  std::promise<std::string> read;
  channel->Write(nt::ConstBuffer(std::string("hello"), true), nullptr);
  channel->Read(nt::Buffer(64), [&](const nt::Buffer& buffer, unsigned count, nt::IoStatus) {
    read.set_value(std::string(buffer.data(), count));
  });
  auto bytes = read.get_future();
  ASSERT_EQ(bytes.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(bytes.get(), "hello");
  // A second answer would still be on its way through the pipeline. Without the flush the count
  // could be taken too early and prove nothing.
  Flush();
  EXPECT_EQ(answers.All().size(), 1u);
}

TEST_F(ClientTransportImplTest, UnresolvableServerNameGoesOnUnresolved) {
  // Unset names are answered NXDOMAIN here: the machine's DNS may be slow or gone.
  testsupport::PrivateResolver dns;
  Make();
  Answers answers;
  // The .invalid domain is reserved and never resolves. The failed look-up does not end the
  // request: the name itself goes on to the connect, and the failure there gives the one answer.
  transport->Open(Request("no-such-host.invalid", server.port(), answers));
  const auto answer = answers.First();
  EXPECT_FALSE(answer.connection);
  EXPECT_EQ(answer.reason, "Failed to establish a MUX channel");
  // This is compared letter for letter with the logged text, so a change to the message in
  // _OnResolved has to be made here too.
  EXPECT_TRUE(log.Contains(std::string(kPrefix) +
                           "_OnResolved: Failed to establish a MUX channel to 10.0.0.5:5060. Failed to resolve the "
                           "hostname: no-such-host.invalid. I may suceed anyway if there is a local proxy-server "
                           "that canforward the traffic. Will try that option now!"));
  EXPECT_TRUE(log.Contains("Will now find a destination for no-such-host.invalid"));
  EXPECT_TRUE(log.Contains("Preparing TCP connection to server endpoint no-such-host.invalid"));
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_OpenStep4: Failed to establish a MUX channel to 10.0.0.5:5060"));
  EXPECT_EQ(server.Connections(), 0);
}

// The transport server by a name the resolver holds: the transport's close
// and end do not wait for the look-up.
TEST_F(ClientTransportImplTest, TheEndDoesNotWaitForAServerNameStillLookedUp) {
  // Without a private resolver the look-up can't be held, so the test is skipped with the
  // resolver's own reason rather than failed.
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "mux.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  Make();
  Answers answers;
  transport->Open(Request(name, server.port(), answers));
  // The look-up must be under way before the close begins. Otherwise Close could come first and
  // the test would pass without ever meeting a held name.
  ASSERT_TRUE(dns.WaitForQueries(name));
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  // The end runs on a thread of its own so that this one can time it. Both of the fixture's
  // references are dropped inside the timed part, so that a destructor that waits for the look-up
  // is noticed as well as a Close that does.
  std::thread closer([&] {
    transport->Close();
    transport.reset();
    pipeline.reset();
    ended.set_value();
  });
  // The result is only noted here. The name must be let go and the thread joined first, even on
  // failure: returning with the thread still joinable would end the whole process through
  // std::terminate.
  const bool early = done.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  dns.Set(name, testsupport::PrivateResolver::NxDomain());
  closer.join();
  EXPECT_TRUE(early) << "the end waited for the resolver";
}

// A name the resolver holds keeps no other request's look-up waiting.
TEST_F(ClientTransportImplTest, AHeldNameDelaysNoOtherRequest) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  dns.Set("held.resolver.test", testsupport::PrivateResolver::Held());
  dns.Set("mux.resolver.test", testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  Make();
  Answers held;
  transport->Open(Request("held.resolver.test", server.port(), held));
  // The held query has reached the resolver before the second request starts, so a look-up that
  // worked through names one at a time would be stuck at this point.
  ASSERT_TRUE(dns.WaitForQueries("held.resolver.test"));
  Answers answers;
  transport->Open(Request("mux.resolver.test", server.port(), answers));
  // Noted and not asserted, because a return here would leave the first name held and its request
  // open. The assertion follows once that request has been answered.
  const bool answered = answers.Wait();
  dns.Set("held.resolver.test", testsupport::PrivateResolver::NxDomain());
  // Its requester is told before it goes.
  EXPECT_TRUE(held.Wait());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answers.First().connection) << answers.First().reason;
}

TEST_F(ClientTransportImplTest, ChannelAfterTheTimeoutIsClosedAndTheRequesterSeesOnlyTimeout) {
  Answers answers;
  OpenToASilentServer(answers);
  const auto answer = answers.First();
  EXPECT_FALSE(answer.connection);
  EXPECT_EQ(answer.reason, "Timeout");
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_OnConnectTimeout: Connection to 10.0.0.5:5060 timed out"));

  // The server grants the channel late: it is closed at once.
  const auto command = MuxRequest(server);
  // The reply repeats the id of the request that timed out, which is how a late grant finds its
  // way back to it. The trace is: grant of channel 7, _OpenStep4 sees that nobody waits any more,
  // close_request with channel="7".
  ASSERT_TRUE(server.Send(0, 0, FakeMuxServer::Reply(command.id, "ok", 7, "127.0.0.1:7", "10.0.0.5:5060")));
  ASSERT_TRUE(server.WaitCommand("close_request"));
  EXPECT_EQ(CloseRequests(server, 7), 1);
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_OpenStep4: The MUX channel 7 is no longer required."));
  // Lets a second answer, caused by the late grant, arrive before the answers are counted.
  Flush();
  EXPECT_EQ(answers.All().size(), 1u);
}

// The late grant is let go only after the server has already closed that
// channel and handed its number to another request, all in one write: the
// other request's channel stays open.
TEST_F(ClientTransportImplTest, LateGrantLetGoLeavesTheChannelThatGotItsNumber) {
  // The request times out before the server replies, but its destination and server connection
  // stay up, and the second request uses them.
  Answers late;
  OpenToASilentServer(late);
  EXPECT_EQ(late.First().reason, "Timeout");
  const auto lateCommand = MuxRequest(server);

  // A request of the destination's own, which no time-out ends.
  auto granted = std::make_shared<std::promise<DestinationMuxImpl::ChannelPtr>>();
  OnPipeline([&] {
    // Still in the table: the time-out ended the request and not the destination. The ASSERT
    // returns from the lambda alone, so if it fails the test goes on and stops at the check for
    // the second command.
    const auto destination = transport->FindDestination("127.0.0.1");
    ASSERT_TRUE(destination);
    destination->CreateChannel("10.0.0.6", 80, nt::TRANSPORT_TCP, nt::QOS_NORMAL, {},
                               [granted](const DestinationMuxImpl::ChannelPtr& channel) { granted->set_value(channel); });
  });
  FakeMuxServer::Command other;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  // Both commands are called mux_request, so waiting for that name would be satisfied by the first
  // one. The loop polls until one with another id turns up, or the limit passes.
  while (other.id.empty() && std::chrono::steady_clock::now() < limit) {
    for (const auto& command : server.Commands()) {
      if (command.cmd == "mux_request" && command.id != lateCommand.id) other = command;
    }
    if (other.id.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(other.id.empty());
  // The order is the point: channel 3 granted to the late request, closed by the server, then
  // granted again to the other request. Sent apart, the first grant could be let go before its
  // number was used again, and the case would not arise.
  ASSERT_TRUE(server.SendRaw(0, FakeMuxServer::Frame(0, FakeMuxServer::Reply(lateCommand.id, "ok", 3, "a", "b")) +
                                    FakeMuxServer::Frame(0, FakeMuxServer::CloseNotification(3, "bye")) +
                                    FakeMuxServer::Frame(0, FakeMuxServer::Reply(other.id, "ok", 3, "c", "d"))));
  auto result = granted->get_future();
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const auto channel = result.get();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->GetChannelId(), 3);
  // The letting go is waited for, and the flush after it gives a close_request time to reach the
  // wire. Checked sooner, a missing close_request would say nothing.
  ASSERT_TRUE(log.WaitFor(std::string(kPrefix) + "_OpenStep4: The MUX channel 3 is no longer required."));
  Flush();

  EXPECT_TRUE(channel->IsOpen());
  // A close that went by number alone would show up here as a close_request for 3, and the other
  // requester's channel would be gone.
  EXPECT_EQ(CloseRequests(server, 3), 0);
  EXPECT_EQ(late.All().size(), 1u);
}

// A server that answers everything but a re-open: its caller (a call's
// media, held until the channel leads to the far end) is told false at the
// time-out rather than left waiting for good, and only once, whatever the
// late reply says.
TEST_F(ClientTransportImplTest, AReopenTheServerNeverAnswersFailsAtItsTimeOutOnce) {
  ClientTransportImpl::Settings settings;
  settings.reopenTimeout = 100ms;
  Make(settings);
  // An empty optional means that the server sends no reply. The other commands get the default
  // one, so the first open succeeds and the re-open is the one request left hanging.
  server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd == "mux_reopen_request") return std::nullopt;
    return server.DefaultReply(command);
  });
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  ASSERT_TRUE(answers.Wait());
  const auto channel = AsChannel(answers.First());
  ASSERT_TRUE(channel);

  std::mutex mutex;
  std::condition_variable changed;
  // A list and not a promise, because the test has to count the calls: a second set_value on a
  // promise would throw inside the transport's callback instead of being counted.
  std::vector<bool> results;
  channel->Connect("10.0.0.9", 4000, [&](bool ok) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(ok);
    changed.notify_all();
  });
  {
    // The lock lasts for this block only. Kept any longer, it would block a second callback on the
    // pipeline, and the flushes below would wait for that same pipeline.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testsupport::kHangLimit, [&] { return !results.empty(); }));
    EXPECT_FALSE(results.front());
  }
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "Connect: The server did not answer the re-open of"));

  // The late reply changes the channel's endpoints but answers nobody again.
  ASSERT_TRUE(server.WaitCommand("mux_reopen_request"));
  // The caller may have been told of the time-out before the server recorded the command, hence
  // the wait before its id is looked up. The late reply needs that id to be matched.
  std::string id;
  for (const auto& command : server.Commands()) {
    if (command.cmd == "mux_reopen_request") id = command.id;
  }
  ASSERT_TRUE(server.Send(0, 0, FakeMuxServer::Reply(id, "ok", channel->GetChannelId(), "127.0.0.1:9", "10.0.0.9:4000")));
  // The changed endpoint is the sign that the late reply has been handled. From then on, one flush
  // is enough to bring out a second callback.
  ASSERT_TRUE(FlushUntil([&] { return channel->GetRemoteEndpoint() == "10.0.0.9:4000"; }));
  Flush();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(ClientTransportImplTest, DirectRequestOverUdpOpensNothing) {
  Make();
  // Compared before and after, so destinations alive for other reasons do not matter. An equal
  // count means that the refused request left none behind.
  const int before = nt::client::impl::DestinationDirectImpl::LiveCount();
  Answers answers;
  auto request = Direct("127.0.0.1", server.port(), answers);
  request->protocol = nt::TRANSPORT_UDP;
  transport->Open(request);
  const auto answer = answers.First();
  EXPECT_FALSE(answer.connection);
  EXPECT_EQ(answer.reason, "Direct connection can not be establish over UDP.");
  EXPECT_EQ(log.LevelOf(std::string(kPrefix) + "_Open: Direct connection can not be establish over UDP."),
            norv::log::ERROR);
  EXPECT_TRUE(request->completed);
  Flush();
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_FALSE(log.Contains("Will now find a destination"));
  EXPECT_EQ(nt::client::impl::DestinationDirectImpl::LiveCount(), before);
}

TEST_F(ClientTransportImplTest, RequestsToOneServerShareItsDestination) {
  Make();
  Answers first;
  Answers second;
  transport->Open(Request("127.0.0.1", server.port(), first));
  // Sent without waiting for the first answer, so the destination may still be connecting when
  // this request arrives. It must join that destination and not start a second connection.
  transport->Open(Request("127.0.0.1", server.port(), second));
  const auto a = AsChannel(first.First());
  const auto b = AsChannel(second.First());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetChannelId(), b->GetChannelId());
  EXPECT_EQ(a->GetMuxControl(), b->GetMuxControl());
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(log.Count("Creating MUX destination for 127.0.0.1"), 1);
}

// The server answers a mux_request and sends segments in the same write, as
// a server does whose peer speaks at once: the reply first, then trailing.
class ReplyWithDataTest : public ClientTransportImplTest {
 protected:
  // trailing holds frames that are already complete and goes out behind the reply in a single
  // SendRaw. The replier then returns nothing, or the server would send a second reply of its own.
  // It holds granted and trailing by value because it is called after this method has returned.
  void ReplyWith(std::uint16_t granted, std::string trailing) {
    server.SetReplier([this, granted, trailing](const FakeMuxServer::Command& command) -> std::optional<std::string> {
      if (command.cmd != "mux_request") return server.DefaultReply(command);
      const std::string reply = FakeMuxServer::Reply(command.id, "ok", granted, "127.0.0.1:" + std::to_string(granted),
                                                     "10.0.0.5:5060");
      server.SendRaw(command.connection, FakeMuxServer::Frame(0, reply) + trailing);
      return std::nullopt;
    });
  }
  // Reads one segment of channel; "" with the status when the read fails.
  static std::string ReadOne(const std::shared_ptr<nt::NorvTransport::MuxConnection>& channel,
                             nt::IoStatus& status) {
    // Shared with the read's callback: after a time-out here the read is still open and may
    // complete later.
    auto read = std::make_shared<std::promise<std::pair<std::string, nt::IoStatus>>>();
    channel->Read(nt::Buffer(64), [read](const nt::Buffer& buffer, unsigned count, nt::IoStatus result) {
      read->set_value({std::string(buffer.data(), count), result});
    });
    auto done = read->get_future();
    if (done.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
      // A read that never completes gives an error status and a text no test expects, so it can't
      // pass for an empty segment.
      status = nt::IO_ERROR;
      return "(no read completion)";
    }
    const auto [bytes, result] = done.get();
    status = result;
    return bytes;
  }
};

TEST_F(ReplyWithDataTest, FirstSegmentsRightBehindTheReplyReachTheNewChannelInOrder) {
  Make();
  // Both segments belong to channel 5 and follow its grant directly, so they can arrive before the
  // requester has the channel, let alone a read on it. They must be kept for it.
  ReplyWith(5, FakeMuxServer::Frame(5, "first") + FakeMuxServer::Frame(5, "second"));
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  const auto channel = AsChannel(answers.First());
  ASSERT_TRUE(channel) << answers.First().reason;
  EXPECT_EQ(channel->GetChannelId(), 5);
  // Starts as an error, so the IO_OK checked below has to come from the read.
  nt::IoStatus status = nt::IO_ERROR;
  EXPECT_EQ(ReadOne(channel, status), "first");
  EXPECT_EQ(status, nt::IO_OK);
  // "first" and "second" would fit together into the 64 bytes, but each read yields one segment,
  // so their borders and their order can be checked.
  EXPECT_EQ(ReadOne(channel, status), "second");
  EXPECT_EQ(status, nt::IO_OK);

  // The MUX is still up: the channel carries data both ways.
  server.SetEcho(true);
  channel->Write(nt::ConstBuffer(std::string("again"), true), nullptr);
  EXPECT_EQ(ReadOne(channel, status), "again");
  EXPECT_FALSE(log.Contains("Invalid MUX channel"));
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(ReplyWithDataTest, SegmentOfAChannelNeverGrantedStillShutsTheMuxDown) {
  Make();
  // Channel 5 is granted and the data is for 6, a number the server never gave out. Keeping early
  // segments for a new channel must not extend to such numbers.
  ReplyWith(5, FakeMuxServer::Frame(6, "stray"));
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  // Grant and stray segment come in one write, so the test does not care which answer the
  // requester gets, just that there is one.
  ASSERT_TRUE(answers.Wait(1));
  EXPECT_TRUE(server.WaitClientClosed(0));
  EXPECT_TRUE(log.Contains("I think I saw an invalid MUX header: Totally Invalid MUX channel"));
}

// A channel whose read was too small is closed later, from the pipeline's
// queue. When the server has closed it meanwhile and handed its number to a
// new channel (all in one write), that close must not take the new channel.
TEST_F(ReplyWithDataTest, LateCloseOfAChannelLeavesTheChannelThatGotItsNumber) {
  Make();
  Answers first;
  transport->Open(Request("127.0.0.1", server.port(), first));
  const auto old = AsChannel(first.First());
  ASSERT_TRUE(old) << first.First().reason;
  ASSERT_EQ(old->GetChannelId(), 1);
  std::promise<nt::IoStatus> oldRead;
  // The read must be waiting before the data comes, hence the flush. Its 100 bytes are fewer than
  // the 200 the server will send, which makes the read fail with IO_ERROR and leads to the late
  // close.
  old->Read(nt::Buffer(100), [&](const nt::Buffer&, unsigned, nt::IoStatus status) { oldRead.set_value(status); });
  Flush();

  server.SetReplier([this](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd != "mux_request") return server.DefaultReply(command);
    // Handled in this order: 200 bytes fail the old channel's read and queue its close, the
    // notification frees number 1, and the reply gives 1 to the new request. The queued close then
    // runs while number 1 belongs to the new channel.
    server.SendRaw(command.connection, FakeMuxServer::Frame(1, std::string(200, 'x')) +
                                           FakeMuxServer::Frame(0, FakeMuxServer::CloseNotification(1, "bye")) +
                                           FakeMuxServer::Frame(0, FakeMuxServer::Reply(command.id, "ok", 1, "a", "b")));
    return std::nullopt;
  });
  Answers second;
  transport->Open(Request("127.0.0.1", server.port(), second));
  const auto fresh = AsChannel(second.First());
  ASSERT_TRUE(fresh) << second.First().reason;
  EXPECT_EQ(fresh->GetChannelId(), 1);
  auto oldStatus = oldRead.get_future();
  ASSERT_EQ(oldStatus.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(oldStatus.get(), nt::IO_ERROR);
  Flush();

  EXPECT_TRUE(fresh->IsOpen());
  EXPECT_EQ(CloseRequests(server, 1), 0);
  // The server can address the channel by its number alone, so data for 1 arriving here shows that
  // the number now leads to the new channel.
  ASSERT_TRUE(server.Send(0, 1, "for the new one"));
  nt::IoStatus status = nt::IO_ERROR;
  EXPECT_EQ(ReadOne(fresh, status), "for the new one");
  EXPECT_EQ(status, nt::IO_OK);
}

TEST_F(ClientTransportImplTest, ServersThatShareAnAddressGetDestinationsOfTheirOwn) {
  Make();
  // Same address, other port: a table that went by the address alone would send the second request
  // to the wrong server.
  FakeMuxServer other;
  Answers first;
  Answers otherPort;
  transport->Open(Request("127.0.0.1", server.port(), first));
  transport->Open(Request("127.0.0.1", other.port(), otherPort));
  const auto a = AsChannel(first.First());
  const auto b = AsChannel(otherPort.First());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetMuxControl(), b->GetMuxControl());
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(other.Connections(), 1);

  // The same server with other settings (here the kinds it may use) does
  // not inherit the first one's destination either; the same again does.
  Answers otherKinds;
  // The mask has one bit for each kind of connection. One more bit makes the settings differ, and
  // that is enough for a destination of its own.
  const std::uint32_t directOrTls = (1u << DestinationMuxImpl::C_DIRECT) | (1u << DestinationMuxImpl::C_TLS);
  transport->Open(Request("127.0.0.1", server.port(), otherKinds, directOrTls));
  const auto c = AsChannel(otherKinds.First());
  ASSERT_TRUE(c);
  EXPECT_NE(c->GetMuxControl(), a->GetMuxControl());
  Answers same;
  // Asks again with the first settings, after a newer destination for the same address has been
  // made. The older one must still be found.
  transport->Open(Request("127.0.0.1", server.port(), same));
  const auto d = AsChannel(same.First());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetMuxControl(), a->GetMuxControl());
  // Four requests but three destinations: the first server, the other port and the other mask. The
  // fourth request found the first one again.
  EXPECT_EQ(log.Count("Creating MUX destination for 127.0.0.1"), 3);
}

TEST_F(ClientTransportImplTest, KeepIfActiveLeavesADestinationWithDataChannels) {
  Make();
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  const auto channel = AsChannel(answers.First());
  ASSERT_TRUE(channel);
  const auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl());
  // With true as the second argument, a destination that still has a data channel stays. The same
  // call after the channel is closed removes it, so the channel alone makes the difference.
  transport->CloseDestination(destination, true);
  Flush();
  EXPECT_TRUE(log.Contains("Destination 127.0.0.1 is active, so I'll leave it intact."));
  OnPipeline([&] { EXPECT_EQ(transport->FindDestination("127.0.0.1"), destination); });

  channel->Close();
  // The channel's close has to be through before the destination is asked again, or it could still
  // count as active.
  Flush();
  transport->CloseDestination(destination, true);
  Flush();
  EXPECT_TRUE(log.Contains(std::string(kPrefix) + "_CloseDestination: Closing destination 127.0.0.1"));
  OnPipeline([&] { EXPECT_FALSE(transport->FindDestination("127.0.0.1")); });
}

TEST_F(ClientTransportImplTest, AfterCloseEveryRequestIsAnsweredWithAFailure) {
  Make();
  transport->Close();
  // A second Close is allowed and does nothing but log.
  transport->Close();
  EXPECT_EQ(log.Count(std::string(kPrefix) + "Close: Ignoring subsequent close request - already closed"), 1);
  EXPECT_THROW(transport->GetPipeline(), norv::ExceptionBase<ClientTransportImpl::NoPipeline>);

  Answers answers;
  // The request can no longer go through the pipeline, yet its requester must still be told, or a
  // caller waiting for the answer would hang.
  transport->Open(Request("127.0.0.1", server.port(), answers));
  ASSERT_TRUE(answers.Wait(1));
  EXPECT_FALSE(answers.First().connection);
  EXPECT_EQ(answers.First().reason, "Transport is closed");

  // TCP probes are answered false by an open transport too, so the UDP round is the one that shows
  // the effect of closing. Both must call back although there is no pipeline to post to.
  for (auto protocol : {nt::TRANSPORT_UDP, nt::TRANSPORT_TCP}) {
    std::promise<bool> probed;
    transport->Probe("127.0.0.1", 9, protocol, nt::ProbeParameters{26, 10, 0, 1, 1000},
                     [&](bool ok) { probed.set_value(ok); });
    auto result = probed.get_future();
    ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_FALSE(result.get());
  }
  EXPECT_TRUE(log.Contains("No pipeline. Aborting operation (Probe fail callback not posted."));
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(ClientTransportImplTest, RequestInFlightAtCloseIsAnsweredOnce) {
  Make();
  server.SetSilent(true);
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  // Called for its waiting, not its result: the request has to be at the server, or Close might
  // find it not yet sent.
  MuxRequest(server);
  transport->Close();
  ASSERT_TRUE(answers.Wait(1));
  EXPECT_FALSE(answers.First().connection);
  EXPECT_EQ(answers.All().size(), 1u);
  EXPECT_TRUE(server.WaitClientClosed(0));
}

TEST_F(ClientTransportImplTest, DestinationKilledByAnIoErrorMakesWayForAFreshOne) {
  Make();
  Answers first;
  transport->Open(Request("127.0.0.1", server.port(), first));
  const auto channel = AsChannel(first.First());
  ASSERT_TRUE(channel);
  // Holding the old destination also keeps its address taken. Otherwise the new one could be
  // created at the same address and the comparison below would fail for no reason.
  const auto old = channel->GetMuxControl();

  // The server goes away while the data channel is open.
  server.CloseConnection(0);
  // The transport learns of the loss from its socket on its own thread, so the test has to wait
  // for the log before it looks into the table.
  ASSERT_TRUE(log.WaitFor("Closing destination 127.0.0.1"));
  OnPipeline([&] { EXPECT_FALSE(transport->FindDestination("127.0.0.1")); });

  Answers second;
  transport->Open(Request("127.0.0.1", server.port(), second));
  const auto fresh = AsChannel(second.First());
  ASSERT_TRUE(fresh) << second.First().reason;
  EXPECT_NE(fresh->GetMuxControl(), old);
  EXPECT_EQ(server.Connections(), 2);
  server.SetEcho(true);
  std::promise<std::string> read;
  fresh->Write(nt::ConstBuffer(std::string("again"), true), nullptr);
  fresh->Read(nt::Buffer(64), [&](const nt::Buffer& buffer, unsigned count, nt::IoStatus) {
    read.set_value(std::string(buffer.data(), count));
  });
  auto bytes = read.get_future();
  ASSERT_EQ(bytes.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(bytes.get(), "again");
}

TEST_F(ClientTransportImplTest, UnusableDestinationInTheTableIsReplaced) {
  Make();
  Answers first;
  transport->Open(Request("127.0.0.1", server.port(), first));
  const auto channel = AsChannel(first.First());
  ASSERT_TRUE(channel);
  const auto old = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl());

  // In one step on the pipeline: the last channel closes over a server
  // connection that is not clear to send, which fails the destination and
  // only posts its removal; a request arriving right then must not get it.
  Answers second;
  // As separate tasks, the posted removal could run between the close and the new request. The
  // request would then find an empty table, and the replacement would go untested.
  OnPipeline([&] {
    old->GetCurrentConnection()->SetClearToSend(false);
    channel->Close();
    EXPECT_EQ(old->GetState(), DestinationMuxImpl::ST_FAILED);
    transport->Open(Request("127.0.0.1", server.port(), second));
  });
  EXPECT_TRUE(log.Contains("Replacing the unusable destination for 127.0.0.1"));
  const auto fresh = AsChannel(second.First());
  ASSERT_TRUE(fresh) << second.First().reason;
  EXPECT_NE(fresh->GetMuxControl(), old);
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(ClientTransportImplTest, ExceptionsOnThePipelineAreContained) {
  ClientTransportImpl::Settings settings;
  // Shared, because the factory belongs to the transport's settings and may outlive this test's
  // locals.
  auto makes = std::make_shared<std::atomic<int>>(0);
  settings.adjustFactories = [makes](DestinationMuxImpl::Factories& factories) {
    // The real factory is copied before it is replaced, or the new one would end up calling
    // itself.
    auto real = factories.server;
    factories.server = [makes, real](DestinationMuxImpl::Connections kind, const nt::TransportServerConfig& config,
                                     const std::shared_ptr<boost::asio::io_context>& io) {
      // fetch_add returns the value from before: 0 on the first call, which throws, and 1 or more
      // later, when the real factory is used.
      if (makes->fetch_add(1) == 0) throw std::runtime_error("no sockets left");
      return real(kind, config, io);
    };
  };
  Make(settings);
  Answers failed;
  transport->Open(Request("127.0.0.1", server.port(), failed));
  // The exception turns into an ordinary failed answer, so the requester is not left waiting.
  EXPECT_EQ(failed.First().reason, "Failed to establish a MUX channel");
  EXPECT_TRUE(log.Contains(std::string(kPrefix) +
                           "_OpenStep3: Caught exception while asking 127.0.0.1 for a channel: no sockets left"));

  // A requester whose callback throws does not disturb the next one.
  auto throwing = std::make_shared<nt::client::ClientTransport::CreateConnectionData>(
      *Request("127.0.0.1", server.port(), failed));
  throwing->callback = [](const std::shared_ptr<nt::NorvTransport::Connection>&, const std::string&) {
    throw std::runtime_error("requester trouble");
  };
  transport->Open(throwing);
  // This request has no Answers to wait on, so the logged exception is the sign that its callback
  // has run.
  ASSERT_TRUE(log.WaitFor("requester trouble"));
  Answers working;
  transport->Open(Request("127.0.0.1", server.port(), working));
  EXPECT_TRUE(AsChannel(working.First())) << working.First().reason;
  EXPECT_EQ(failed.All().size(), 1u);
}

TEST_F(ClientTransportImplTest, ProbeOfAnythingButUdpAnswersFalseOnThePipeline) {
  Make();
  std::promise<std::pair<bool, std::thread::id>> probed;
  transport->Probe("127.0.0.1", 9, nt::TRANSPORT_TCP, nt::ProbeParameters{26, 10, 0, 1, 1000},
                   [&](bool ok) { probed.set_value({ok, std::this_thread::get_id()}); });
  // The thread id is taken inside the callback, since that is the thread in question. The outcome
  // is stored because get() may be called only once on a future.
  auto result = probed.get_future();
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const auto outcome = result.get();
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second, WorkerId());
  EXPECT_EQ(log.LevelOf(std::string(kPrefix) + "Probe: Protocol type 1 is currently not supported for probing!"),
            norv::log::ERROR);
}

TEST_F(ClientTransportImplTest, GetStatusRefusesConnectionsWithoutADestination) {
  Make();
  // Never connected: all that matters is that it is a real Connection but not a MuxConnection.
  auto socket = std::make_shared<nt::impl::TcpConnectionImpl>(pipeline->GetIoService(), "TCP");
  const struct {
    std::shared_ptr<nt::NorvTransport::Connection> connection;
    const char* text;
  } cases[] = {{nullptr, "conn is empty"}, {socket, "conn is not derived from MuxConnection"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The empty callback does no harm here, as both cases must throw before there is anything to
      // call back.
      transport->GetStatus(c.connection, {}, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const norv::ExceptionBase<ClientTransportImpl>& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // The message goes on with the name of the source file, which the check leaves out so as not
    // to depend on the build's paths.
    EXPECT_TRUE(log.Contains(std::string("Throwing up at ") + kPrefix + "GetStatus in file "));
  }

  // A channel's status request reaches its server and the reply comes back.
  Answers answers;
  transport->Open(Request("127.0.0.1", server.port(), answers));
  const auto channel = AsChannel(answers.First());
  ASSERT_TRUE(channel);
  std::promise<std::pair<bool, std::string>> replied;
  transport->GetStatus(channel, {{"who", "test"}}, [&](bool ok, const std::string& reply) {
    replied.set_value({ok, reply});
  });
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(reply.get().first);
  ASSERT_TRUE(server.WaitCommand("status_request", "status"));
}

TEST_F(ClientTransportImplTest, LocalhostProxyIsMadeOnFirstUseAndListensOnLoopback) {
  Make();
  // The buffer holds two strings: the address at the start and the port as decimal digits from
  // offset 64. That is why the port is read at first + 64.
  char first[128] = {};
  ASSERT_TRUE(transport->GetLocalhostProxyAddress(first));
  EXPECT_STREQ(first, "127.0.0.1");
  const int port = std::atoi(first + 64);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(testsupport::IsListening(static_cast<std::uint16_t>(port)));
  char second[128] = {};
  ASSERT_TRUE(transport->GetLocalhostProxyAddress(second));
  // The same port on the second call means that the proxy was kept and not made anew.
  EXPECT_STREQ(second + 64, first + 64);
  nt::LocalhostPipeDefinition definition;
  definition.serverConfig = nt::TransportServerConfig("127.0.0.1", server.port());
  definition.host = "10.0.0.5";
  definition.port = 5060;
  const auto id = transport->DefineLocalhostPipe(definition);
  EXPECT_NE(id, nt::client::ClientTransport::PipeId{});
}

// ---------------------------------------------------------------------------
// The process-wide instance

class ProcessWideTransportTest : public ClientTransportImplTest {
 protected:
  // The process-wide instance would otherwise live on into the next test. It goes before the
  // base's TearDown, while the fixture's log and server are still in place.
  void TearDown() override {
    nt::ResetClientTransport();
    ClientTransportImplTest::TearDown();
  }
};

TEST_F(ProcessWideTransportTest, MadeOnFirstUseAndAgainAfterResetOrClose) {
  auto* first = nt::GetClientTransport();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(nt::GetClientTransport(), first);
  ASSERT_NE(dynamic_cast<nt::client::ClientTransport*>(first), nullptr);
  EXPECT_EQ(log.Count("Constructing a new Transport instance"), 1);

  nt::ResetClientTransport();
  EXPECT_TRUE(log.Contains("norv::transport::__GetNorvTransport: Deinitializing the current Transport instance"));
  auto* second = nt::GetClientTransport();
  ASSERT_NE(second, nullptr);
  // Instances are counted by their log line and not told apart by pointer, because a new one may
  // be placed at the address of the one just destroyed.
  EXPECT_EQ(log.Count("Constructing a new Transport instance"), 2);

  // Closed but not reset: the next caller gets a new one as well.
  second->Close();
  ASSERT_NE(nt::GetClientTransport(), nullptr);
  EXPECT_EQ(log.Count("Constructing a new Transport instance"), 3);
  EXPECT_TRUE(log.Contains("norv::transport::__GetNorvTransport: Called to get the Transport instance"));
}

TEST_F(ProcessWideTransportTest, RecursiveEntryGetsNothing) {
  auto* client = dynamic_cast<nt::client::ClientTransport*>(nt::GetClientTransport());
  ASSERT_NE(client, nullptr);
  // A request still waiting for its server when the instance is reset from
  // the pipeline: the reset answers it on that thread, inside the reset.
  FakeMuxServer silent;
  silent.SetSilent(true);
  Answers waiting;
  // Starts as true, so the false expected below shows that the callback ran and was given null.
  std::atomic<bool> nested{true};
  auto pending = Request("127.0.0.1", silent.port(), waiting);
  pending->callback = waiting.Callback([&](const Answers::Answer&) { nested = nt::GetClientTransport() != nullptr; });
  client->Open(pending);
  MuxRequest(silent);

  // A direct request has a destination of its own, whatever its address.
  Answers resetting;
  auto trigger = Direct("127.0.0.1", server.port(), resetting);
  // The reset is called from this request's callback, so on the pipeline's thread. The trace is:
  // trigger answered, reset begins, waiting told "Transport is closed", its callback asks for the
  // transport and gets null, reset ends.
  trigger->callback = resetting.Callback([](const Answers::Answer&) { nt::ResetClientTransport(); });
  client->Open(trigger);
  // Wait sees an answer after the callback's own function has returned, so by now the reset is
  // complete and the other requester has been told.
  ASSERT_TRUE(resetting.Wait(1));
  ASSERT_TRUE(waiting.Wait(1));
  EXPECT_EQ(waiting.First().reason, "Transport is closed");
  EXPECT_EQ(waiting.First().thread, resetting.First().thread);
  EXPECT_FALSE(nested);
  EXPECT_EQ(log.LevelOf("norv::transport::__GetNorvTransport: Detected recursing entry. Not allowed!"),
            norv::log::ERROR);
  // The reset went through: the next caller gets a new instance.
  ASSERT_NE(nt::GetClientTransport(), nullptr);
  // One instance from the start of the test and one from the line above: the nested call made
  // none.
  EXPECT_EQ(log.Count("Constructing a new Transport instance"), 2);
}

TEST_F(ProcessWideTransportTest, BridgeCallsFromAnotherThreadSurviveResets) {
  // The SIP stack's thread calls the bridge while the application resets the
  // transport; each call must keep its instance alive to the end.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread sip([&] {
    char address[128];
    while (!stop) {
      NorvTransportGetLocalhostProxyAddress(address);
      ++calls;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // The loop below waits for two more calls. The first may have begun before this count was
    // read, but the second surely began after it. The bound on the loop keeps a stuck thread from
    // hanging the round.
    const int before = calls.load();
    ASSERT_NE(nt::GetClientTransport(), nullptr);
    // Let the other thread be inside a call of this instance before the reset.
    for (int wait = 0; calls.load() < before + 2 && wait < 600000; ++wait) std::this_thread::yield();
    nt::ResetClientTransport();
  }
  // Has to come before the join, as the thread's loop ends on nothing else.
  stop = true;
  sip.join();
  EXPECT_GT(calls.load(), 0);
}

}  // namespace
