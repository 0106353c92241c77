#include "voip/SipPipeAdapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FolderEntries.h"
#include "platform/UniqueFd.h"
#include "support/BoundedWait.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "transport/GetClientTransport.h"

namespace {

using norv::impl::SipPipeAdapter;
using testsupport::FakeMuxServer;
using testsupport::kHangLimit;

// A connected loopback TCP socket, or a listening one, with bounded reads.
// Polls a state that other threads change until it holds; false only when
// the hang limit is reached.
bool Eventually(const std::function<bool()>& holds) {
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(std::make_shared<plat::UniqueFd>(fd)) {}
  static Socket Listen() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket.get(), 4);
    return socket;
  }
  static Socket Connect(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket(-1);
    return socket;
  }
  int get() const { return fd_->get(); }
  uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  std::optional<Socket> Accept() const {
    pollfd ready{get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1) return std::nullopt;
    return Socket(::accept4(get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  bool Send(const std::string& bytes) const {
    return ::send(get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly size bytes, or fewer when the other end closed first.
  std::string Read(std::size_t size) const {
    std::string got;
    char data[4096];
    while (got.size() < size) {
      pollfd ready{get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1) break;
      const ssize_t n = ::recv(get(), data, std::min(sizeof data, size - got.size()), 0);
      if (n <= 0) break;
      got.append(data, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True once the other end has closed (whatever came before is dropped).
  bool WaitClosed() const {
    char data[4096];
    for (;;) {
      pollfd ready{get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1) return false;
      if (::recv(get(), data, sizeof data, 0) <= 0) return true;
    }
  }
  // Ends the connection for every copy; the descriptor goes with the last.
  void Close() const { ::shutdown(get(), SHUT_RDWR); }

 private:
  std::shared_ptr<plat::UniqueFd> fd_;
};

std::string Request(const std::string& method, const std::string& callId, const std::string& body = "") {
  return method + " sip:ua@peer.invalid SIP/2.0\r\nCall-ID: " + callId +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SipPipeAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetRelay(true);
    server_.MapTarget("peer.invalid", 5060, peer_.port());
    config_.server_host = "127.0.0.1";
    config_.server_port = server_.port();
    config_.allowed_kinds = 1;  // plain TCP
  }
  void TearDown() override { norv::transport::ResetClientTransport(); }

  std::unique_ptr<SipPipeAdapter> Make(int delayMs = 0, std::string host = "peer.invalid") {
    auto adapter = std::make_unique<SipPipeAdapter>(
        config_, SipPipeAdapter::Target{std::move(host), 5060, false}, [this] { hangups_.set_value(); }, delayMs);
    EXPECT_TRUE(adapter->Start());
    return adapter;
  }
  bool WaitNoLinks(const SipPipeAdapter& adapter) {
    return Eventually([&] { return adapter.OpenLinks() == 0; });
  }

  testsupport::LogCapture log_;
  FakeMuxServer server_;
  Socket peer_ = Socket::Listen();
  NorvTransportServerConfig config_{};
  std::promise<void> hangups_;
};

TEST(SipPipeAdapterTargetTest, TakesTcpAndTlsTargetsOnly) {
  struct Row {
    const char* uri;
    std::optional<SipPipeAdapter::Target> target;
  };
  const Row rows[] = {
      {"sip:room@sip.example.invalid;transport=tcp", SipPipeAdapter::Target{"sip.example.invalid", 5060, false}},
      {"sip:room@sip.example.invalid:5070;transport=TCP", SipPipeAdapter::Target{"sip.example.invalid", 5070, false}},
      {"sips:room@sip.example.invalid", SipPipeAdapter::Target{"sip.example.invalid", 5061, true}},
      {"sip:10.1.2.3:5071;transport=tls", SipPipeAdapter::Target{"10.1.2.3", 5071, true}},
      {"sips:room@[2001:db8::1]:5062", SipPipeAdapter::Target{"2001:db8::1", 5062, true}},
      {"sip:room@sip.example.invalid", std::nullopt},
      {"sip:room@sip.example.invalid;transport=udp", std::nullopt},
      {"sip:room@sip.example.invalid:70000;transport=tcp", std::nullopt},
      {"http://sip.example.invalid", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    const auto target = SipPipeAdapter::TargetOf(row.uri);
    ASSERT_EQ(row.target.has_value(), target.has_value());
    if (!target) continue;
    EXPECT_EQ(row.target->host, target->host);
    EXPECT_EQ(row.target->port, target->port);
    EXPECT_EQ(row.target->tls, target->tls);
  }
}

// The stack's bytes reach the target through one pipe per connection,
// defined for the target's name (resolved by no one here), and the
// target's answer comes back.
TEST_F(SipPipeAdapterTest, RelaysAConnectionThroughOnePipeToTheNamedTarget) {
  auto adapter = Make();
  EXPECT_EQ("sip:127.0.0.1:" + std::to_string(adapter->Port()) + ";transport=tcp", adapter->ProxyUri());
  Socket stack = Socket::Connect(adapter->Port());
  const std::string first = Request("OPTIONS", "a@x");
  const std::string second = Request("MESSAGE", "b@x", "hello");
  ASSERT_TRUE(stack.Send(first));
  auto target = peer_.Accept();
  ASSERT_TRUE(target) << log_.Dump();
  // The id went to the proxy, not further: the target's first byte is SIP.
  EXPECT_EQ(first, target->Read(first.size())) << log_.Dump();
  ASSERT_TRUE(stack.Send(second));
  EXPECT_EQ(second, target->Read(second.size()));
  const std::string answer = "SIP/2.0 200 OK\r\nCall-ID: a@x\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(target->Send(answer));
  EXPECT_EQ(answer, stack.Read(answer.size()));
  int requests = 0;
  for (const auto& command : server_.Commands()) {
    if (command.cmd != "mux_request") continue;
    ++requests;
    const std::string request = command.text.substr(command.text.find("<mux_request"));
    EXPECT_EQ("peer.invalid", FakeMuxServer::Attribute(request, "host"));
    EXPECT_EQ("5060", FakeMuxServer::Attribute(request, "port"));
    EXPECT_EQ("TCP", FakeMuxServer::Attribute(request, "protocol"));
  }
  EXPECT_EQ(1, requests);
  EXPECT_TRUE(log_.Contains(" to peer.invalid:5060 proto 1 QoS QOS_SIGNALING via 127.0.0.1:")) << log_.Dump();
  // The stack closing is no hang-up.
  stack.Close();
  EXPECT_TRUE(target->WaitClosed());
  EXPECT_TRUE(WaitNoLinks(*adapter));
  adapter.reset();
  EXPECT_EQ(std::future_status::timeout, hangups_.get_future().wait_for(std::chrono::seconds(0)));
}

TEST_F(SipPipeAdapterTest, TheTargetClosingHangsUpAndClosesTheStacksConnection) {
  auto adapter = Make();
  Socket stack = Socket::Connect(adapter->Port());
  ASSERT_TRUE(stack.Send(Request("OPTIONS", "a@x")));
  auto target = peer_.Accept();
  ASSERT_TRUE(target);
  target->Close();
  EXPECT_TRUE(stack.WaitClosed());
  EXPECT_EQ(std::future_status::ready, hangups_.get_future().wait_for(kHangLimit));
  EXPECT_TRUE(log_.Contains("The SIP connection to peer.invalid:5060 was closed by the remote end"));
  EXPECT_TRUE(WaitNoLinks(*adapter));
}

// A channel the server refuses leaves the stack with a closed connection
// that carried nothing back, and nothing of the adapter's open.
TEST_F(SipPipeAdapterTest, ARefusedPipeClosesTheStacksConnection) {
  auto adapter = Make(0, "nowhere.invalid");
  Socket stack = Socket::Connect(adapter->Port());
  ASSERT_TRUE(stack.Send(Request("OPTIONS", "a@x")));
  EXPECT_EQ("", stack.Read(1));
  EXPECT_TRUE(server_.WaitCommand("mux_request"));
  EXPECT_TRUE(WaitNoLinks(*adapter));
  EXPECT_EQ(0, server_.OpenRelays());
}

// Only an INVITE of a call the stack itself has invited is held back, by
// at most two seconds; what follows it keeps its order.
TEST_F(SipPipeAdapterTest, HoldsBackOnlyReInvitesOfTheCall) {
  struct Row {
    int configured;
    int held;  // 0: nothing held
  };
  const Row rows[] = {{0, 0}, {40, 40}, {60000, SipPipeAdapter::kMaxInviteDelayMs}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.configured);
    log_.Clear();
    auto adapter = Make(row.configured);
    Socket stack = Socket::Connect(adapter->Port());
    const std::string invite = Request("INVITE", "call@x", "v=0\r\n");
    ASSERT_TRUE(stack.Send(invite));
    auto target = peer_.Accept();
    ASSERT_TRUE(target);
    ASSERT_EQ(invite, target->Read(invite.size()));
    const std::string incoming = Request("INVITE", "call@x", "v=0\r\n") + Request("INVITE", "other@x") +
                                 "SIP/2.0 100 Trying\r\nCall-ID: call@x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(target->Send(incoming));
    EXPECT_EQ(incoming, stack.Read(incoming.size()));
    const std::string line = "Holding an INVITE of the call back for " + std::to_string(row.held) + " ms";
    EXPECT_EQ(row.held > 0 ? 1 : 0, log_.Count("Holding an INVITE of the call back")) << log_.Dump();
    if (row.held > 0) EXPECT_TRUE(log_.Contains(line)) << log_.Dump();
    EXPECT_EQ(row.configured > SipPipeAdapter::kMaxInviteDelayMs, log_.Contains("is cut to 2000 ms"));
  }
}

// Stop ends relays in the middle and leaves no thread or descriptor.
TEST_F(SipPipeAdapterTest, StopClosesOpenRelaysAndLeavesNothingBehind) {
  {
    // The process-wide transport comes with the first pipe.
    auto warm = Make();
    Socket stack = Socket::Connect(warm->Port());
    ASSERT_TRUE(stack.Send(Request("OPTIONS", "w@x")));
    auto target = peer_.Accept();
    ASSERT_TRUE(target);
    stack.Close();
    ASSERT_TRUE(target->WaitClosed());
  }
  ASSERT_TRUE(Eventually([&] { return server_.OpenRelays() == 0; }));
  const int threads = voiptest::FolderEntries("/proc/self/task");
  const int descriptors = voiptest::FolderEntries("/proc/self/fd");
  {
    auto adapter = Make();
    std::vector<Socket> stacks;
    std::vector<Socket> targets;
    for (int i = 0; i < 3; ++i) {
      stacks.push_back(Socket::Connect(adapter->Port()));
      ASSERT_TRUE(stacks.back().Send(Request("OPTIONS", "s" + std::to_string(i) + "@x")));
      auto target = peer_.Accept();
      ASSERT_TRUE(target);
      targets.push_back(*target);
    }
    EXPECT_EQ(3, adapter->OpenLinks());
    EXPECT_TRUE(testsupport::FinishesInTime([&] { adapter->Stop(); }));
    for (const Socket& stack : stacks) EXPECT_TRUE(stack.WaitClosed());
    for (const Socket& target : targets) EXPECT_TRUE(target.WaitClosed());
  }
  // The server's side of the relays ends on its own threads (one of the
  // first relay's may still have been ending when counted).
  EXPECT_TRUE(Eventually([&] {
    return voiptest::FolderEntries("/proc/self/task") <= threads &&
           voiptest::FolderEntries("/proc/self/fd") <= descriptors;
  })) << threads << " " << descriptors << " -> " << voiptest::FolderEntries("/proc/self/task") << " "
       << voiptest::FolderEntries("/proc/self/fd");
  EXPECT_EQ(std::future_status::timeout, hangups_.get_future().wait_for(std::chrono::seconds(0)));
}

}  // namespace
