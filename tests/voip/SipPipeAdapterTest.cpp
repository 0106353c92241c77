#include "voip/SipPipeAdapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sofia-sip/nua.h>
#include <sofia-sip/sip_tag.h>
#include <sofia-sip/soa_tag.h>

#include "FolderEntries.h"
#include "platform/UniqueFd.h"
#include "support/BoundedWait.h"
#include "support/ChildExit.h"
#include "support/ChildProcess.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/OtherUserClient.h"
#include "support/RecordingRtpEngine.h"
#include "support/ResourceLimits.h"
#include "support/RunProgram.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "transport/GetClientTransport.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {
// Every accept of this program, to count the attempts of a listener that
// has no descriptor left.
std::atomic<int> acceptsOutOfDescriptors{0};
std::atomic<int> acceptsDone{0};
}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  const long result = ::syscall(SYS_accept4, fd, address, length, flags);
  if (result >= 0) ++acceptsDone;
  if (result < 0 && errno == EMFILE) ++acceptsOutOfDescriptors;
  return static_cast<int>(result);
}

namespace {

using norv::impl::SipImpl;
using norv::impl::SipPipeAdapter;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;
using Session = norv::impl::SipImpl::SipSessionImpl;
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
    if (!socket.ConnectTo(port)) return Socket(-1);
    return socket;
  }
  // For a socket made before: whether it connected to 127.0.0.1:port.
  bool ConnectTo(uint16_t port) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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
  enum End { kOpen, kClosed, kReset };
  // How the other end ended the connection (whatever came before is dropped).
  End WaitEnd() const {
    char data[4096];
    for (;;) {
      pollfd ready{get(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) != 1) return kOpen;
      const ssize_t n = ::recv(get(), data, sizeof data, 0);
      if (n == 0) return kClosed;
      if (n < 0) return errno == ECONNRESET ? kReset : kClosed;
    }
  }
  bool WaitClosed() const { return WaitEnd() != kOpen; }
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
    config_.server_host = serverHost_.c_str();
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
  std::string serverHost_ = "127.0.0.1";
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
  // The adapter keeps its own copy of the settings' texts.
  serverHost_.assign("192.0.2.9");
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

// Whatever connects to the adapter's port goes out through this user's
// transport: a process of another user is closed before a byte is relayed,
// no pipe is asked for, and the stack's own connections go on as before.
TEST_F(SipPipeAdapterTest, AConnectionOfAnotherUserIsRefusedBeforeAnyPipe) {
  auto adapter = Make();
  const std::string request = Request("OPTIONS", "other@x");
  testsupport::OtherUserClient other(adapter->Port(), request);
  const testsupport::OtherUserClient::Result result = other.Wait();
  if (result.outcome == testsupport::OtherUserClient::CANNOT_CHANGE_UID) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  EXPECT_EQ(testsupport::OtherUserClient::CLOSED_BY_SERVER, result.outcome);
  EXPECT_EQ("", result.received);
  EXPECT_TRUE(log_.Contains("Refusing a connection: it belongs to uid 65534, not to this user")) << log_.Dump();

  Socket stack = Socket::Connect(adapter->Port());
  const std::string own = Request("OPTIONS", "own@x");
  ASSERT_TRUE(stack.Send(own));
  auto target = peer_.Accept();
  ASSERT_TRUE(target);
  // The target's first bytes are the stack's: nothing of the other user's
  // came before them on any pipe.
  EXPECT_EQ(own, target->Read(own.size())) << log_.Dump();
  int requests = 0;
  for (const auto& command : server_.Commands()) requests += command.cmd == "mux_request";
  EXPECT_EQ(1, requests);
  stack.Close();
  EXPECT_TRUE(WaitNoLinks(*adapter));
}

// The target ending a connection it has answered on is a hang-up; ending
// it before a single byte came back is a failed connection, which the
// stack learns of by a reset.
TEST_F(SipPipeAdapterTest, TheTargetClosingHangsUpOrFailsTheConnection) {
  struct Row {
    const char* what;
    std::string answer;
    Socket::End end;
  };
  const Row rows[] = {
      {"after an answer", "SIP/2.0 200 OK\r\nCall-ID: a@x\r\nContent-Length: 0\r\n\r\n", Socket::kClosed},
      {"without a word", "", Socket::kReset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log_.Clear();
    hangups_ = std::promise<void>();
    auto adapter = Make();
    Socket stack = Socket::Connect(adapter->Port());
    const std::string request = Request("OPTIONS", "a@x");
    ASSERT_TRUE(stack.Send(request));
    auto target = peer_.Accept();
    ASSERT_TRUE(target);
    // The target answers the request, as a SIP peer does: bytes it sent
    // before the client transport has taken in the channel's "ok" would end
    // the whole MUX there.
    ASSERT_EQ(request, target->Read(request.size())) << log_.Dump();
    ASSERT_TRUE(target->Send(row.answer));
    EXPECT_EQ(row.answer, stack.Read(row.answer.size())) << log_.Dump();
    target->Close();
    EXPECT_EQ(row.end, stack.WaitEnd());
    EXPECT_TRUE(WaitNoLinks(*adapter));
    adapter.reset();
    const bool hungUp = hangups_.get_future().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(row.end == Socket::kClosed, hungUp);
    EXPECT_EQ(hungUp, log_.Contains("The SIP connection to peer.invalid:5060 was closed by the remote end"));
  }
}

// A channel the server refuses leaves the stack with a closed connection
// that carried nothing back, and nothing of the adapter's open.
TEST_F(SipPipeAdapterTest, ARefusedPipeClosesTheStacksConnection) {
  auto adapter = Make(0, "nowhere.invalid");
  Socket stack = Socket::Connect(adapter->Port());
  ASSERT_TRUE(stack.Send(Request("OPTIONS", "a@x")));
  EXPECT_EQ(Socket::kReset, stack.WaitEnd());
  EXPECT_TRUE(server_.WaitCommand("mux_request"));
  EXPECT_TRUE(log_.Contains("The localhost pipe to nowhere.invalid:5060 closed before it carried anything"));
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
    if (row.held > 0) {
      EXPECT_TRUE(log_.Contains(line)) << log_.Dump();
    }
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

// The limits below are lowered in a child process of the test's own, which
// reports through its exit code and standard error.
class SipPipeAdapterLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static SipPipeAdapter Adapter() {
    return SipPipeAdapter(NorvTransportServerConfig{}, SipPipeAdapter::Target{"peer.invalid", 5060, false}, [] {}, 0);
  }
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    testsupport::ChildExit(1);
  }
};

// Out of descriptors, the stack's connection stays pending; the adapter
// retries it after a pause rather than at once and for as long as it lasts,
// and takes it once a descriptor is free again.
TEST_F(SipPipeAdapterLimitsTest, NoDescriptorLeftPausesAcceptingAndTheConnectionIsTakenLater) {
  EXPECT_EXIT(
      {
        auto adapter = Adapter();
        if (!adapter.Start()) Fail("Start failed");
        // The socket is made first and connects once no descriptor is left,
        // so the adapter cannot take it in between.
        const Socket stack(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        testsupport::LoweredLimit noDescriptor(RLIMIT_NOFILE, testsupport::LowestFreeDescriptor());
        if (!stack.ConnectTo(adapter.Port())) Fail("no connection");
        if (!Eventually([] { return acceptsOutOfDescriptors > 0; })) Fail("no accept attempt");
        // Pauses of 100 and 200 ms leave room for three attempts or four on
        // a slow machine; a listener that retries at once makes thousands.
        ::poll(nullptr, 0, 500);
        const int attempts = acceptsOutOfDescriptors;
        noDescriptor.Restore();
        if (attempts > 5) Fail(std::to_string(attempts) + " attempts in 500 ms");
        if (!Eventually([] { return acceptsDone > 0; })) Fail("the connection was never taken");
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without memory for one more thread's stack, a connection of the stack is
// closed with a reset (a failed connection to the stack) and the adapter
// goes on; an adapter that cannot start its thread reports that it could
// not start.
TEST_F(SipPipeAdapterLimitsTest, NoMemoryForAThreadFailsTheConnectionOrTheStart) {
  EXPECT_EXIT(
      {
        auto adapter = Adapter();
        if (!adapter.Start()) Fail("Start failed");
        if (testsupport::AddressSpaceInUse() == 0) Fail("no VmSize");
        testsupport::LoweredLimit noThread(RLIMIT_AS, testsupport::AddressSpaceWithoutRoomForAThread());
        for (int i = 0; i < 2; ++i) {
          const Socket stack = Socket::Connect(adapter.Port());
          if (stack.get() < 0) Fail("no connection");
          if (stack.WaitEnd() != Socket::kReset) Fail("the connection was not reset");
        }
        if (adapter.OpenLinks() != 0) Fail("a link without a relay is left");
        auto second = Adapter();
        if (second.Start()) Fail("a second adapter started without its thread");
        noThread.Restore();
        testsupport::ChildExit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A SIP session whose SIP runs over the transport library, against sipp
// behind the test transport server, which relays each channel to the name
// the pipe gives; no name of the target has an address.
class SipPipeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    testsupport::RecordingRtpEngine::Install(media_);
    server_.SetRelay(true);
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) {
      f.transport_server_address_ = "127.0.0.1";
      f.transport_server_port_ = server_.port();
      f.tls_transport_server_address_.clear();
      f.transports_ = 1;  // plain TCP to the transport server
      f.sip_tls_reconnect_ = true;
    });
    sip_ = std::static_pointer_cast<SipImpl>(
        norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  void TearDown() override {
    if (sip_) {
      sip_->Shutdown();
      EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
      sip_.reset();
    }
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& fields) { fields = saved_; });
    norv::transport::ResetClientTransport();
  }

  // sipp on a free TCP port of 127.0.0.1, answering calls OPTIONS requests
  // (one per call) with 200.
  std::unique_ptr<testsupport::ChildProcess> StartSipp(int calls) {
    const std::string scenario =
        dir_.Write("options.xml", testsupport::sipp::Scenario("options", testsupport::sipp::kAnswerOptions));
    sippPort_ = Socket::Listen().port();
    auto sipp = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "sipp", "-sf", scenario, "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(sippPort_), "-m", std::to_string(calls),
        "-nostdin", "-trace_err", "-error_file", dir_.File("sipp.err")});
    EXPECT_TRUE(sipp->ok());
    // Ready once it accepts a connection.
    EXPECT_TRUE(Eventually([&] { return Socket::Connect(sippPort_).get() >= 0; }));
    return sipp;
  }
  std::shared_ptr<Session> Create(const std::string& hint) {
    return std::static_pointer_cast<Session>(sip_->CreateSipSession(hint, true));
  }
  // Sends OPTIONS to target on the session's agent, count times one after
  // the other, each on a handle of its own; true when each got its 200.
  bool Options(const std::shared_ptr<Session>& session, const std::string& target, int count) {
    for (int i = 1; i <= count; ++i) {
      nua_handle_t* handle = nullptr;
      sip_->PostTask([&] {
        handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
        nua_options(handle, NUTAG_URL(target.c_str()), TAG_END());
      });
      const bool ok = handle != nullptr && log_.WaitFor("OnNuaEvent: nua_r_options ", i) &&
                      log_.Count("OnNuaEvent: nua_r_options 200 OK") == i;
      sip_->PostTask([&] { nua_handle_destroy(handle); });
      if (!ok) return false;
    }
    return true;
  }
  int MuxRequestsFor(const std::string& host, const std::string& port) const {
    int count = 0;
    for (const auto& command : server_.Commands()) {
      if (command.cmd != "mux_request") continue;
      const std::string request = command.text.substr(command.text.find("<mux_request"));
      count += FakeMuxServer::Attribute(request, "host") == host && FakeMuxServer::Attribute(request, "port") == port &&
               FakeMuxServer::Attribute(request, "protocol") == "TCP";
    }
    return count;
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  FakeMuxServer server_;
  uint16_t sippPort_ = 0;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<norv::impl::Waiter> waiter_ = std::make_shared<norv::impl::Waiter>(false);
  std::shared_ptr<SipImpl> sip_;
};

// Two requests to a name without an address reach sipp over one pipe; when
// sipp goes, the hang-up reaches the SIP stack object.
TEST_F(SipPipeSessionTest, RequestsOverTcpReachThePeerThroughOnePipe) {
  auto sipp = StartSipp(2);
  server_.MapTarget("sipp.invalid", 5060, sippPort_);
  auto session = Create("sip:room@sipp.invalid;transport=tcp");
  EXPECT_TRUE(log_.Contains("SIP to sipp.invalid:5060 goes through sip:127.0.0.1:")) << log_.Dump();
  EXPECT_TRUE(Options(session, "sip:ua@sipp.invalid;transport=tcp", 2))
      << log_.Dump() << testsupport::ReadFile(dir_.File("sipp.err"));
  EXPECT_EQ(1, MuxRequestsFor("sipp.invalid", "5060")) << log_.Dump();
  EXPECT_TRUE(log_.Contains(" to sipp.invalid:5060 proto 1 QoS QOS_SIGNALING via 127.0.0.1:")) << log_.Dump();
  EXPECT_FALSE(log_.Contains("OnTportHupEvent"));
  sipp->Kill();
  EXPECT_TRUE(log_.WaitFor("norv::impl::SipImpl::OnTportHupEvent: Reieived HUP-event from Sofia SIP transport layer"))
      << log_.Dump();
}

// A target no pipe can reach fails the request at once rather than by its
// time-out; the session ends cleanly afterwards.
TEST_F(SipPipeSessionTest, ARefusedPipeFailsTheRequest) {
  auto session = Create("sip:room@nowhere.invalid;transport=tcp");
  nua_handle_t* handle = nullptr;
  const std::string target = "sip:ua@nowhere.invalid;transport=tcp";
  sip_->PostTask([&] {
    handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_options(handle, NUTAG_URL(target.c_str()), TAG_END());
  });
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_options ")) << log_.Dump();
  // The stack's own answer to a connection that failed, not a time-out.
  EXPECT_TRUE(log_.Contains("OnNuaEvent: nua_r_options 503")) << log_.Dump();
  EXPECT_EQ(1, MuxRequestsFor("nowhere.invalid", "5060"));
  sip_->PostTask([&] { nua_handle_destroy(handle); });
  session.reset();
  EXPECT_EQ(0, Session::InstanceCount());
}

// UDP targets keep the stack's own route: no adapter, no pipe, and so no
// delay of incoming INVITEs, which is said once.
TEST_F(SipPipeSessionTest, UdpTargetsGoDirect) {
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.remote_reinvite_delay_ms_ = 100; });
  auto session = Create("sip:room@127.0.0.1");
  EXPECT_FALSE(log_.Contains("goes through")) << log_.Dump();
  EXPECT_TRUE(session->IsSipOverTransportLib());
  EXPECT_EQ(1, log_.Count("RemoteReinviteDelay is not available for this call", norv::log::WARN));
  // The library's creation trace, in order.
  const std::vector<std::string> lines = log_.Texts();
  std::vector<std::string> trace;
  for (const std::string& line : lines) {
    if (line.find("Custom Sofia Sip Build: ") != std::string::npos) trace.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"SOFIA: Custom Sofia Sip Build: calling nua_create",
                                      "SOFIA: Custom Sofia Sip Build: calling tl_adup",
                                      "SOFIA: Custom Sofia Sip Build: done with tl_adup"}),
            trace);
}

// TLS runs from the stack to the server through the pipe: the server's
// certificate is checked against the target's name, not the loopback
// address the stack connects to.
TEST_F(SipPipeSessionTest, TlsIsCheckedAgainstTheTargetNameEndToEnd) {
  testsupport::TestCa ca;
  testsupport::TestCa::LeafOptions named;
  named.commonName = "sipp.invalid";
  named.dnsNames = {"sipp.invalid"};
  named.ipAddresses = {};
  testsupport::TestCa::LeafOptions loopback;
  loopback.commonName = "127.0.0.1";
  loopback.dnsNames = {"127.0.0.1", "localhost"};
  const auto good = ca.Issue("good", named);
  const auto local = ca.Issue("local", loopback);
  VoipEngineConfig::Instance().Update([&](VoipEngineSettings& f) { f.sip_tls_ca_file_ = ca.caPath(); });
  struct Row {
    const char* what;
    const testsupport::TestCa::Leaf* leaf;
    bool accepted;
  };
  const Row rows[] = {{"named for the target", &good, true}, {"named for the loopback address", &local, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log_.Clear();
    auto sipp = StartSipp(1);
    const uint16_t tlsPort = Socket::Listen().port();
    testsupport::ChildProcess socat(
        {"socat", "-d", "-d",
         "OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,verify=0,cert=" +
             row.leaf->certPath + ",key=" + row.leaf->keyPath,
         "TCP:127.0.0.1:" + std::to_string(sippPort_)});
    ASSERT_TRUE(socat.ReadUntil("listening on", kHangLimit)) << socat.output();
    server_.MapTarget("sipp.invalid", 5061, tlsPort);
    auto session = Create("sips:room@sipp.invalid");
    EXPECT_TRUE(log_.Contains(";maddr=127.0.0.1;transport=tls")) << log_.Dump();
    const bool answered = Options(session, "sips:ua@sipp.invalid", 1);
    EXPECT_EQ(row.accepted, answered) << log_.Dump();
    if (!row.accepted) {
      EXPECT_TRUE(log_.Contains("Peer Subject Mismatch (sipp.invalid)")) << log_.Dump();
    }
    // The handshake went through the pipe defined for the target.
    EXPECT_TRUE(log_.Contains(" to sipp.invalid:5061 proto 1 QoS QOS_SIGNALING via 127.0.0.1:")) << log_.Dump();
    session.reset();
    socat.Kill();
    sipp->Kill();
  }
}

// sipp answers the stack's INVITE, then re-INVITEs in the same dialog over
// the same connection: the re-INVITE reaches the stack after the configured
// delay and is answered; sipp's exit status says the dialog went through.
TEST_F(SipPipeSessionTest, APeersReInviteIsHeldBackAndAnswered) {
  namespace scenarios = testsupport::sipp;
  const std::string scenario = dir_.Write("reinvite.xml", scenarios::Scenario("re-invite", R"xml(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="caller"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="callee"/>
      <ereg regexp="sips?:[^&gt;]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
)xml" + scenarios::kAnswerInvite + R"xml(  <recv request="ACK"/>
  <send>
    <![CDATA[
      INVITE [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$callee];tag=[pid]b[call_number]
      To: [$caller]
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

)xml" + scenarios::Sdp(2) + R"xml(
    ]]>
  </send>
  <recv response="200"/>
  <send>
    <![CDATA[
      ACK [$contact] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$callee];tag=[pid]b[call_number]
      To: [$caller]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)xml" + scenarios::kAnswerBye));
  sippPort_ = Socket::Listen().port();
  auto sipp = std::async(std::launch::async, [&] {
    return testsupport::RunProgram({"sh", "-c",
                                    "exec sipp -sf '" + scenario + "' -t t1 -i 127.0.0.1 -p " +
                                        std::to_string(sippPort_) + " -m 1 -timeout 60s -timeout_error -nostdin -trace_msg -message_file '" + dir_.File("sipp.msg") + "' >'" +
                                        dir_.File("sipp.out") + "' 2>&1"});
  });
  ASSERT_TRUE(Eventually([&] {
    return Socket::Connect(sippPort_).get() >= 0 || sipp.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_EQ(std::future_status::timeout, sipp.wait_for(std::chrono::seconds(0)))
      << testsupport::ReadFile(dir_.File("sipp.out"));
  server_.MapTarget("sipp.invalid", 5060, sippPort_);
  VoipEngineConfig::Instance().Update([](VoipEngineSettings& f) { f.remote_reinvite_delay_ms_ = 300; });
  auto session = Create("sip:room@sipp.invalid;transport=tcp");
  const std::string target = "sip:ua@sipp.invalid;transport=tcp";
  const char sdp[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  nua_handle_t* handle = nullptr;
  sip_->PostTask([&] {
    handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_invite(handle, NUTAG_URL(target.c_str()), SOATAG_USER_SDP_STR(sdp), TAG_END());
  });
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_invite 200")) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_i_invite")) << testsupport::ReadFile(dir_.File("sipp.msg"));
  EXPECT_EQ(1, log_.Count("Holding an INVITE of the call back for 300 ms")) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_i_ack")) << log_.Dump();
  sip_->PostTask([&] { nua_bye(handle, TAG_END()); });
  ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_bye 200")) << log_.Dump();
  sip_->PostTask([&] { nua_handle_destroy(handle); });
  ASSERT_EQ(std::future_status::ready, sipp.wait_for(kHangLimit));
  EXPECT_EQ(0, sipp.get()) << testsupport::ReadFile(dir_.File("sipp.out"));
}

}  // namespace
