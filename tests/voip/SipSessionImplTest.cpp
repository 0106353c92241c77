#include "voip/SipSessionImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sip_tag.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/Exception.h"
#include "net/TlsContext.h"
#include "platform/NetAddress.h"
#include "platform/UniqueFd.h"
#include "FolderEntries.h"
#include "support/BoundedWait.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/MediaCallLog.h"
#include "support/RecordingRtpEngine.h"
#include "voice_engine/UdpPeer.h"
#include "support/RunProgram.h"
#include "support/SmallDisk.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "voip/CallInfo.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImplStun.h"
#include "voip/VoipEngineConfig.h"
#include "voip/VoipEngineMgr.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::SipImpl;
using norv::impl::SipSession;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;
using norv::impl::VoipEngineSip;
using norv::impl::Waiter;
using Session = norv::impl::SipImpl::SipSessionImpl;
using SessionError = norv::ExceptionBase<SipSession>;
using SipError = norv::ExceptionBase<VoipEngineSip>;
using testsupport::kHangLimit;

// A UDP port of 127.0.0.1 that was free a moment ago.
uint16_t FreeUdpPort() {
  plat::UniqueFd socket(plat::net::OpenBoundUdpSocket("127.0.0.1", 0));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.sin_port);
}

// A TCP port of 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort() {
  plat::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t length = sizeof any;
  getsockname(socket.get(), reinterpret_cast<sockaddr*>(&any), &length);
  return ntohs(any.sin_port);
}

// A UDP peer on 127.0.0.1 that answers its first datagrams with garbage
// and swallows the rest.
class UdpPeer {
 public:
  explicit UdpPeer(int answers) : socket_(plat::net::OpenBoundUdpSocket("127.0.0.1", 0)) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    worker_ = std::thread([this, answers] {
      while (!stop_) {
        pollfd ready{socket_.get(), POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        char datagram[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(socket_.get(), datagram, sizeof datagram, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0) continue;
        if (++received_ > answers) continue;
        const char garbage[] = "\x01\x01\x00\x40not a stun message at all, just bytes";
        sendto(socket_.get(), garbage, sizeof garbage, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      }
    });
  }
  ~UdpPeer() {
    stop_ = true;
    worker_.join();
  }
  uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  plat::UniqueFd socket_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread worker_;
};

// coturn as a STUN-only server on 127.0.0.1, ready once it has answered a
// binding request.
class StunServer {
 public:
  StunServer() : port_(FreeUdpPort()) {
    // Only the UDP port is known free: a TCP listener on it would find it taken
    // by another test now and then, and the server then retries that bind for
    // good without answering anything.
    process_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        "turnserver", "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "-L", "127.0.0.1", "-p",
        std::to_string(port_), "--no-stdout-log", "--log-file", dir_.File("turn.log"), "--pidfile",
        dir_.File("turn.pid"), "--db", dir_.File("turn.db")});
    ready_ = process_->ok() && AnswersBindingRequests();
  }
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool AnswersBindingRequests() {
    plat::UniqueFd socket(plat::net::OpenBoundUdpSocket("127.0.0.1", 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Binding request, no attributes, magic cookie, transaction id.
    const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto limit = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < limit) {
      sendto(socket.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      pollfd ready{socket.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) > 0) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

class SipSessionImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    testsupport::RecordingRtpEngine::Install(media_);
    sip_ = std::static_pointer_cast<SipImpl>(VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  void TearDown() override {
    if (sip_) {
      sip_->Shutdown();
      EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
      sip_.reset();
    }
    testsupport::RecordingRtpEngine::Uninstall();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& fields) { fields = saved_; });
  }

  template <typename Change>
  void Configure(Change change) {
    VoipEngineConfig::Instance().Update(change);
  }
  // A session is refused while another lives, and dropping the test's last
  // reference is not always the end of one: the SIP event thread holds the
  // session for a moment while it hands it an event of its agent, and then
  // ends it there. So each one waits for the one before to be gone.
  std::shared_ptr<Session> Create(const std::string& hint, bool overTransportLib = false) {
    EXPECT_TRUE(AllGone()) << "a session made earlier in the test lives on";
    return std::static_pointer_cast<Session>(sip_->CreateSipSession(hint, overTransportLib));
  }
  static bool AllGone() {
    return testsupport::Eventually([] { return Session::InstanceCount() == 0; });
  }
  // Runs the STUN step and waits, bounded, until it goes on.
  bool Discover(const std::shared_ptr<Session>& session) {
    std::promise<std::thread::id> next;
    auto done = next.get_future();
    session->DiscoverPublicAddresses([&next] { next.set_value(std::this_thread::get_id()); });
    return done.wait_for(kHangLimit) == std::future_status::ready;
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  std::shared_ptr<testsupport::MediaCallLog> media_ = std::make_shared<testsupport::MediaCallLog>();
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>(false);
  std::shared_ptr<SipImpl> sip_;
};

TEST_F(SipSessionImplTest, SetUpChoosesAddressAndPortsAndCountsItself) {
  norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
  const int managed = manager.Count(manager.num_sip_sessions_);
  Configure([](VoipEngineSettings& f) { f.aec_off_devices_.clear(); });
  auto session = Create("sips:room@127.0.0.1:5061;transport=tls");
  EXPECT_EQ(1, Session::InstanceCount());
  EXPECT_EQ(managed + 1, manager.Count(manager.num_sip_sessions_));
  EXPECT_NE(nullptr, session->GetNua());
  EXPECT_EQ("127.0.0.1", session->GetLocalIp());
  EXPECT_EQ("127.0.0.1", session->GetRtpLocalIp());
  const uint16_t rtp = session->GetRtpPort();
  const uint16_t rtcp = session->GetRtcpPort();
  for (uint16_t port : {rtp, rtcp}) {
    EXPECT_EQ(0, port % 2) << port;
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 40000);
    // Only probed: nothing of ours holds it.
    plat::UniqueFd probe(plat::net::OpenBoundUdpSocket("127.0.0.1", port));
    EXPECT_GE(probe.get(), 0) << port;
  }
  EXPECT_NE(rtp, rtcp);
  EXPECT_TRUE(log_.Contains("norv::impl::SipImpl::SipSessionImpl::SipSessionImpl: I now have 1 instances of "
                            "SipSessionImpl",
                            norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("Binding to: sip:127.0.0.1:0 and sips:127.0.0.1:0", norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("Using UDP port " + std::to_string(rtp) + " on IP 127.0.0.1 for RTP"));
  EXPECT_TRUE(log_.Contains("Using UDP port " + std::to_string(rtcp) + " on IP 127.0.0.1 for RTCP"));
  EXPECT_TRUE(log_.Contains("Setting User-agent header to Olvarin/Norv Zederid-Windows", norv::log::TRACE3));
  EXPECT_EQ("Olvarin/Norv Zederid-Windows", session->GetUserAgent());
  EXPECT_EQ((std::list<std::string>{"Chat 150", "Chat 160", "Chat 170"}),
            VoipEngineConfig::Instance().Get(&VoipEngineSettings::aec_off_devices_));
  // The media session was made on the session's address and ports.
  const auto engineCalls = media_->CallsOf("engine");
  EXPECT_NE(engineCalls.end(), std::find(engineCalls.begin(), engineCalls.end(),
                                         "CreateSession(owner, 127.0.0.1, " + std::to_string(rtp) + ", " +
                                             std::to_string(rtcp) + ")"))
      << ::testing::PrintToString(engineCalls);
  EXPECT_NE(nullptr, session->GetRtpSession());
  EXPECT_FALSE(session->IsSipOverTransportLib());

  EXPECT_THROW(sip_->CreateSipSession("sip:other@127.0.0.1", false), norv::ExceptionBase<VoipEngineSip>);

  // The stack's shutdown ends the session's agent and then the loop, while
  // the session object still lives.
  sip_->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  EXPECT_EQ(SipSession::NUA_DEAD, session->GetSessionState());
  session.reset();
  EXPECT_EQ(0, Session::InstanceCount());
  EXPECT_EQ(managed, manager.Count(manager.num_sip_sessions_));
  EXPECT_TRUE(log_.Contains("I now have 0 instances of SipSessionImpl"));
  sip_.reset();
}

// The call's record learns who placed the call from its session.
TEST_F(SipSessionImplTest, CallInfoCarriesTheUserAgentAndTheSystem) {
  auto session = Create("sip:room@127.0.0.1");
  auto info = std::make_shared<norv::CallInfo>();
  session->SetCallInfo(info, nullptr);
  norv::CallInfo::Values values;
  info->CopyTo(values);
  EXPECT_EQ("Olvarin/Norv Zederid-Windows", values["UserAgent"]);
  EXPECT_EQ("Windows", values["Os"]);
  // No record: nothing to write.
  session->SetCallInfo(nullptr, nullptr);
}

// Sessions made and dropped one after the other leave no thread or
// descriptor behind (their pipeline, user agent and sockets go with them).
TEST_F(SipSessionImplTest, ADroppedSessionShutsItsAgentDownAndMakesRoomForTheNext) {
  // The process-wide transport and the certificate folder come with the first.
  Create("sip:room@127.0.0.1").reset();
  ASSERT_TRUE(AllGone());
  const int threads = voiptest::FolderEntries("/proc/self/task");
  const int descriptors = voiptest::FolderEntries("/proc/self/fd");
  for (int round = 0; round < 20; ++round) {
    auto session = Create("sip:room@127.0.0.1");
    EXPECT_EQ(1, Session::InstanceCount());
    session.reset();
    EXPECT_TRUE(AllGone());
  }
  EXPECT_EQ(threads, voiptest::FolderEntries("/proc/self/task"));
  EXPECT_EQ(descriptors, voiptest::FolderEntries("/proc/self/fd"));
}

// The event thread may hold a session's last reference and so end it there;
// its agent then shuts down only after the next session has been made. That
// late end is the old session's: the new one stays the live one, and the
// stack's shutdown still waits for the new one's agent.
TEST_F(SipSessionImplTest, AnEarlierAgentsLateEndLeavesTheNewSessionInPlace) {
  auto first = Create("sip:room@127.0.0.1");
  std::shared_ptr<SipSession> second;
  // Both on the event thread, before the first agent's shutdown can run there.
  sip_->PostTask([&] {
    first.reset();
    second = sip_->CreateSipSession("sip:other@127.0.0.1", false);
  });
  ASSERT_NE(nullptr, second);
  ASSERT_TRUE(log_.WaitFor("The user agent has shut down"));
  sip_->PostTask([] {});  // the rest of that end has run on the loop too
  try {
    sip_->CreateSipSession("sip:third@127.0.0.1", false);
    ADD_FAILURE() << "a session was made over a live one";
  } catch (const SipError& e) {
    EXPECT_STREQ("I already have a session instance", e.what());
  }
  sip_->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  EXPECT_EQ(2, log_.Count("The user agent has shut down"));
  EXPECT_EQ(SipSession::NUA_DEAD, second->GetSessionState());
  second.reset();
  EXPECT_TRUE(AllGone());
  EXPECT_FALSE(log_.Contains("The SIP event loop ended before the user agent shut down"));
  sip_.reset();
}

// A session asked for while the stack shuts down is refused at once, both
// while the loop is ending and after it has: set up on an ending loop, it
// would wait for that loop while the loop waits for the stack's lock.
TEST_F(SipSessionImplTest, ASessionAskedForWhileTheStackShutsDownIsRefused) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the event thread, so that the loop ends only after the request.
  sip_->PostTaskAsync([&entered, released] {
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(std::future_status::ready, entered.get_future().wait_for(kHangLimit));
  sip_->Shutdown();
  EXPECT_EQ(SipImpl::STOPPING, sip_->GetState());
  auto error = std::make_shared<std::string>();
  // Plain: the asking thread must not be the one that ends the stack.
  SipImpl* sip = sip_.get();
  const auto ask = [sip, error] {
    try {
      sip->CreateSipSession("sip:room@127.0.0.1", false).reset();
      *error = "made";
    } catch (const SipError& e) {
      *error = e.what();
    }
  };
  EXPECT_TRUE(testsupport::FinishesInTime(ask));
  release.set_value();
  EXPECT_EQ("The SIP stack is shutting down", *error);
  ASSERT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  EXPECT_EQ(SipImpl::DEAD, sip_->GetState());
  error->clear();
  ask();
  EXPECT_EQ("The SIP stack is shutting down", *error);
  EXPECT_EQ(0, Session::InstanceCount());
  sip_.reset();
}

// Callbacks run on the session's own pipeline: in order, off the caller's
// thread, and a throwing one does not stop the next.
TEST_F(SipSessionImplTest, CallbacksRunInOrderOnTheSessionsPipeline) {
  auto session = Create("sip:room@127.0.0.1");
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::promise<void> last;
  for (int i = 0; i < 5; ++i) {
    session->PostCallbackTask([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  }
  session->PostCallbackTask([] { throw std::runtime_error("callback broke"); });
  session->PostCallbackTask([&last] { last.set_value(); });
  ASSERT_EQ(std::future_status::ready, last.get_future().wait_for(kHangLimit));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
  ASSERT_EQ(1u, threads.size());
  EXPECT_NE(std::this_thread::get_id(), *threads.begin());
}

TEST_F(SipSessionImplTest, ConfiguredValuesAreUsedAsTheyAre) {
  const std::list<std::string> devices{"Headset A"};
  Configure([&](VoipEngineSettings& f) {
    f.rtp_local_port_ = 20000;
    f.rtcp_local_port_ = 20007;
    f.sip_local_ip_addr_ = "127.0.0.1";
    f.user_agent_.clear();
    f.aec_off_devices_ = devices;
  });
  // The hint would route elsewhere: the configured address wins.
  auto session = Create("sip:room@192.0.2.77");
  EXPECT_EQ("127.0.0.1", session->GetLocalIp());
  EXPECT_EQ(20000, session->GetRtpPort());
  EXPECT_EQ(20007, session->GetRtcpPort());
  EXPECT_FALSE(log_.Contains("Using UDP port "));
  EXPECT_FALSE(log_.Contains("Trying to bind to port "));
  EXPECT_TRUE(log_.Contains(
      "norv::impl::SipImpl::SipSessionImpl::SetLocalIp: Local IP overridden by configuration: 127.0.0.1",
      norv::log::WARN));
  EXPECT_FALSE(log_.Contains("Setting User-agent header to"));
  EXPECT_EQ("", session->GetUserAgent());
  EXPECT_EQ(devices, VoipEngineConfig::Instance().Get(&VoipEngineSettings::aec_off_devices_));
}

TEST_F(SipSessionImplTest, LocalAddressFromTheHint) {
  const std::string byName = plat::net::ResolveFirstIPv4(plat::net::HostName().value_or(""))
                                 .value_or(plat::net::HostName().value_or(""));
  struct Row {
    std::string hint;
    std::string expected;
  };
  const Row rows[] = {
      {"sips:user@127.0.0.1:5061;transport=tls", "127.0.0.1"},
      {"sip:127.0.0.1", "127.0.0.1"},
      {"sip:" + std::string(1 << 20, 'u') + "@127.0.0.1", "127.0.0.1"},
      // Names are not resolved from the hint: the host's own address.
      {"sip:room@localhost:5060", byName},
      {"tel:+123", byName},
      {"", byName},
  };
  for (const Row& row : rows) {
    auto session = Create(row.hint);
    EXPECT_EQ(row.expected, session->GetLocalIp()) << row.hint.substr(0, 64);
  }
  EXPECT_TRUE(log_.Contains("Will try to deduce primary IP from hostname: ", norv::log::DEBUG));
}

TEST_F(SipSessionImplTest, SipThroughTheTransportLibraryOnlyWithAServerAndTransports) {
  Configure([](VoipEngineSettings& f) {
    f.transport_server_address_ = "mux.example.org";
    f.transport_server_port_ = 443;
    f.tls_transport_server_address_ = "tls.example.org";
    f.tls_transport_server_port_ = 8443;
    f.proxy_host_ = "proxy.local";
    f.proxy_port_ = 3128;
    f.proxy_tls_ = true;
    f.transports_ = 5;
  });
  {
    auto session = Create("sip:room@192.0.2.77", true);
    EXPECT_TRUE(session->IsSipOverTransportLib());
    EXPECT_EQ("127.0.0.1", session->GetLocalIp());
    const auto config = session->GetTransportLibSipConfig();
    ASSERT_TRUE(config.has_value());
    EXPECT_STREQ("mux.example.org", config->server_host);
    EXPECT_EQ(443, config->server_port);
    EXPECT_STREQ("tls.example.org", config->tls_host);
    EXPECT_EQ(8443, config->tls_port);
    EXPECT_STREQ("proxy.local", config->proxy_host);
    EXPECT_EQ(3128, config->proxy_port);
    EXPECT_EQ(1u, config->proxy_tls);
    EXPECT_STREQ("", config->proxy_user);
    EXPECT_EQ(5u, config->allowed_kinds);
    EXPECT_TRUE(log_.Contains("I will use the Transport Library for SIP", norv::log::NOTICE));
  }
  struct Row {
    const char* what;
    std::function<void(VoipEngineSettings&)> change;
    bool asked;
  };
  const Row rows[] = {
      {"not asked for", [](VoipEngineSettings&) {}, false},
      {"no transports", [](VoipEngineSettings& f) { f.transports_ = 0; }, true},
      {"no server",
       [](VoipEngineSettings& f) {
         f.transports_ = 5;
         f.transport_server_address_.clear();
         f.tls_transport_server_address_.clear();
       },
       true},
  };
  for (const Row& row : rows) {
    Configure(row.change);
    auto session = Create("sip:room@127.0.0.1", row.asked);
    EXPECT_FALSE(session->IsSipOverTransportLib()) << row.what;
    EXPECT_FALSE(session->GetTransportLibSipConfig().has_value()) << row.what;
  }
  EXPECT_EQ(2, log_.Count("I will use the default, built-in transport for SIP", norv::log::NOTICE));
}

TEST_F(SipSessionImplTest, PortSearchGivesUpAfterItsAttempts) {
  auto session = Create("sip:room@127.0.0.1");
  // A one-port range whose port is taken, and an odd one for even ports.
  plat::UniqueFd taken(plat::net::OpenBoundUdpSocket("127.0.0.1", 0));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(taken.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const uint16_t port = ntohs(bound.sin_port);
  try {
    session->GetFreeUdpPort("127.0.0.1", port, port, false);
    ADD_FAILURE() << "a taken port was handed out";
  } catch (const SessionError& e) {
    EXPECT_STREQ("Unable to find any suatible UDP port to bind to", e.what());
  }
  EXPECT_EQ(120, log_.Count("Trying to bind to port " + std::to_string(port) + " on IP 127.0.0.1"));
  EXPECT_THROW(session->GetFreeUdpPort("127.0.0.1", 20001, 20001, true), SessionError);
  EXPECT_EQ(120, log_.Count("Skipping odd number 20001", norv::log::TRACE4));

  // A port handed out once is not handed out again in the session.
  const uint16_t free = session->GetRtpPort();
  EXPECT_THROW(session->GetFreeUdpPort("127.0.0.1", free, free, true), SessionError);
}

TEST_F(SipSessionImplTest, StunFindsBothPublicAddressesAndTheCallGoesOn) {
  StunServer server;
  ASSERT_TRUE(server.ready());
  Configure([&](VoipEngineSettings& f) { f.stun_servers_ = {"", server.address(), "192.0.2.1:3478"}; });
  auto session = Create("sip:room@127.0.0.1");
  ASSERT_TRUE(Discover(session));
  EXPECT_EQ("127.0.0.1", session->GetPublicRtp().ip);
  EXPECT_EQ(session->GetRtpPort(), session->GetPublicRtp().port);
  EXPECT_EQ("127.0.0.1", session->GetPublicRtcp().ip);
  EXPECT_EQ(session->GetRtcpPort(), session->GetPublicRtcp().port);
  EXPECT_EQ(2, log_.Count("STUN complete. Resolved 127.0.0.1:", norv::log::DEBUG));
  EXPECT_EQ(2, log_.Count("OnStunCompleteCb: Called with success", norv::log::DEBUG));
  EXPECT_TRUE(log_.Contains("Done with STUN. Will now go on caling the other party", norv::log::TRACE1));
  // The discovery sockets are closed: the media side can bind the ports.
  for (uint16_t port : {session->GetRtpPort(), session->GetRtcpPort()}) {
    plat::UniqueFd probe(plat::net::OpenBoundUdpSocket("127.0.0.1", port));
    EXPECT_GE(probe.get(), 0) << port;
  }
}

// A server that answers garbage (a binding response cut short) and then
// nothing ends both discoveries as failed at the library's time-out; the
// call goes on without public addresses.
TEST_F(SipSessionImplTest, StunWithoutAUsefulServerFailsAndTheCallGoesOn) {
  UdpPeer peer(2);
  Configure([&](VoipEngineSettings& f) { f.stun_servers_ = {"127.0.0.1:" + std::to_string(peer.port())}; });
  auto session = Create("sip:room@127.0.0.1");
  ASSERT_TRUE(Discover(session));
  EXPECT_GT(peer.received(), 2);
  EXPECT_EQ(-1, session->GetPublicRtp().port);
  EXPECT_EQ("", session->GetPublicRtp().ip);
  EXPECT_EQ(-1, session->GetPublicRtcp().port);
  EXPECT_EQ(2, log_.Count("STUN timed out!", norv::log::WARN));
  // The library's reader never sees a truncated message.
  EXPECT_TRUE(log_.Contains("Dropped a malformed STUN message of ", norv::log::DEBUG));
  EXPECT_EQ(2, log_.Count("OnStunCompleteCb: Called with faulure", norv::log::DEBUG));
  for (uint16_t port : {session->GetRtpPort(), session->GetRtcpPort()}) {
    plat::UniqueFd probe(plat::net::OpenBoundUdpSocket("127.0.0.1", port));
    EXPECT_GE(probe.get(), 0) << port;
  }
}

// sipp answers an OPTIONS request with 200 only when its User-Agent header
// begins with ours (the library adds its own product token after it);
// sipp's exit status says whether the check passed.
TEST_F(SipSessionImplTest, RequestsCarryTheUserAgent) {
  testsupport::TempDir dir;
  const std::string scenario = dir.Write("ua.xml", R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="user agent">
  <recv request="OPTIONS">
    <action>
      <ereg regexp="^ *Olvarin/Norv Zederid-Windows( |$)" search_in="hdr" header="User-Agent:" check_it="true"
            assign_to="agent"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]ua[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      X-Seen-Agent: [$agent]
      Content-Length: 0

    ]]>
  </send>
</scenario>
)xml");
  const uint16_t port = FreeUdpPort();
  auto sipp = std::async(std::launch::async, [&] {
    return testsupport::RunProgram({"sh", "-c",
                                    "exec sipp -sf '" + scenario + "' -i 127.0.0.1 -p " + std::to_string(port) +
                                        " -m 1 -timeout 60s -timeout_error -nostdin >'" + dir.File("sipp.out") +
                                        "' 2>&1"});
  });
  // A request that meets a closed port comes back as ICMP, which ends it at
  // once rather than having it sent again: send only once sipp is bound.
  ASSERT_TRUE(voicetest::WaitUdpBound(port)) << testsupport::ReadFile(dir.File("sipp.out"));
  auto session = Create("sip:ua@127.0.0.1");
  nua_handle_t* handle = nullptr;
  const std::string target = "sip:ua@127.0.0.1:" + std::to_string(port);
  sip_->PostTask([&] {
    handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
    nua_options(handle, TAG_END());
  });
  ASSERT_NE(nullptr, handle);
  ASSERT_EQ(std::future_status::ready, sipp.wait_for(kHangLimit));
  EXPECT_EQ(0, sipp.get()) << testsupport::ReadFile(dir.File("sipp.out"));
  EXPECT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_options 200 OK"));
  sip_->PostTask([&] { nua_handle_destroy(handle); });
}

// SIP over TLS to sipp behind socat's TLS listener: a server certificate is
// accepted only when a trusted authority signed it for the host called, the
// call's own ([Audio] SipTlsCaFile) or the client's ([Security] CAfile, in
// the process-wide TLS context, from its CA file or its hashed CApath
// folder).
TEST_F(SipSessionImplTest, TlsServersAreVerified) {
  testsupport::TestCa ca;
  // Loaded into the process-wide context for good: an authority of its own,
  // so that the rows of the call's authority stay apart.
  testsupport::TestCa clientCa;
  testsupport::TestCa::LeafOptions otherName;
  otherName.commonName = "sip.example.org";
  otherName.dnsNames = {"sip.example.org"};
  otherName.ipAddresses = {};
  // The library matches the host called against the certificate's DNS
  // names and common name only, so a server called by address carries it
  // there.
  testsupport::TestCa::LeafOptions byAddress;
  byAddress.commonName = "127.0.0.1";
  byAddress.dnsNames = {"127.0.0.1"};
  const auto good = ca.Issue("good", byAddress);
  const auto misnamed = ca.Issue("misnamed", otherName);
  const auto clientGood = clientCa.Issue("client-good", byAddress);
  const auto clientMisnamed = clientCa.Issue("client-misnamed", otherName);
  // An authority the client's settings name only through a folder.
  testsupport::TestCa folderCa;
  const auto folderGood = folderCa.Issue("folder-good", byAddress);
  testsupport::TempDir dir;
  const std::string folder = dir.path() + "/authorities";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(folderCa.caPath(), folder + "/ca.pem");
  ASSERT_EQ(0, testsupport::RunProgram({"openssl", "rehash", folder}));
  const std::string scenario =
      dir.Write("ok.xml", testsupport::sipp::Scenario("options", testsupport::sipp::kAnswerOptions));
  enum Trust { kNone, kCallsOwn, kClients, kClientsFolder };
  struct Row {
    const char* what;
    Trust trust;
    const testsupport::TestCa::Leaf* leaf;
    // The library's line that names the refusal; empty: accepted.
    std::string refusal;
  };
  // The client's authority last: once loaded it stays.
  const Row rows[] = {
      {"unknown authority", kNone, &good, "SOFIA: -Error with certificate at depth: 0"},
      {"certificate for another host", kCallsOwn, &misnamed, "Peer Subject Mismatch (127.0.0.1)"},
      {"trusted and named", kCallsOwn, &good, ""},
      {"client's authority, another host", kClients, &clientMisnamed, "Peer Subject Mismatch (127.0.0.1)"},
      {"client's authority, named", kClients, &clientGood, ""},
      {"client's authority in a folder, named", kClientsFolder, &folderGood, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.trust == kClients) {
      ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(clientCa.caPath().c_str(), nullptr));
    }
    if (row.trust == kClientsFolder) {
      ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(nullptr, folder.c_str()));
    }
    const uint16_t sippPort = FreeTcpPort();
    uint16_t tlsPort = FreeTcpPort();
    while (tlsPort == sippPort) tlsPort = FreeTcpPort();
    testsupport::ChildProcess sipp({"sh", "-c",
                                     "exec sipp -sf '" + scenario + "' -t t1 -i 127.0.0.1 -p " +
                                         std::to_string(sippPort) + " -m 1 -nostdin >/dev/null 2>&1"});
    ASSERT_TRUE(sipp.ok());
    testsupport::ChildProcess socat(
        {"socat", "-d", "-d",
         "OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,verify=0,cert=" +
             row.leaf->certPath + ",key=" + row.leaf->keyPath,
         "TCP:127.0.0.1:" + std::to_string(sippPort)});
    ASSERT_TRUE(socat.ok());
    ASSERT_TRUE(socat.ReadUntil("listening on", kHangLimit)) << socat.output();
    Configure([&](VoipEngineSettings& f) { f.sip_tls_ca_file_ = row.trust == kCallsOwn ? ca.caPath() : ""; });
    log_.Clear();
    const std::string target = "sips:ua@127.0.0.1:" + std::to_string(tlsPort);
    // Made for a TLS target: only such a session sets up TLS.
    auto session = Create(target);
    nua_handle_t* handle = nullptr;
    sip_->PostTask([&] {
      handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
      nua_options(handle, NUTAG_URL(target.c_str()), TAG_END());
    });
    ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_options ")) << log_.Dump();
    // 200 comes from sipp itself: the request went through the TLS link. A
    // refused link fails the request at once as a transport error, not at
    // its time-out as an unanswered one.
    if (row.refusal.empty()) {
      EXPECT_TRUE(log_.Contains("OnNuaEvent: nua_r_options 200 OK")) << log_.Dump();
    } else {
      EXPECT_TRUE(log_.Contains(row.refusal)) << log_.Dump();
      EXPECT_TRUE(log_.Contains("OnNuaEvent: nua_r_options 503 Service Unavailable")) << log_.Dump();
    }
    sip_->PostTask([&] { nua_handle_destroy(handle); });
    session.reset();
    socat.Kill();
    sipp.Kill();
  }
}

// Every state from the library's first error on, and a mapped address that
// cannot be read, end the discovery as failed at once; other states are
// only logged.
TEST_F(SipSessionImplTest, StunErrorsAndUnreadableAddressesEndTheDiscovery) {
  UdpPeer silent(0);
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  struct Row {
    int event;
    std::string line;
    bool ends;
  };
  const Row rows[] = {
      {2, "Unprocessed STUN event: 2", false},
      {8, "STUN discovery error!", true},
      {9, "STUN discovery error!", true},
      {10, "STUN discovery error!", true},
      {11, "STUN discovery error!", true},
      {12, "STUN discovery error!", true},
      {13, "STUN timed out!", true},
      {7, "Caught exception from OnStunCb: stun_discovery_get_address", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    log_.Clear();
    auto stun = std::make_shared<Session::Stun>(*sip_, server);
    auto done = std::make_shared<std::promise<bool>>();
    stun->Resolve("127.0.0.1", FreeUdpPort(), [done](const std::shared_ptr<Session::Stun>&, bool success) {
      done->set_value(success);
    });
    sip_->PostTask([&] { Session::Stun::OnStunCbTrampoline(stun.get(), nullptr, row.event); });
    EXPECT_TRUE(log_.Contains(row.line)) << log_.Dump();
    auto ended = done->get_future();
    if (row.ends) {
      ASSERT_EQ(std::future_status::ready, ended.wait_for(kHangLimit));
      EXPECT_FALSE(ended.get());
    } else {
      // Still running: its own time-out has not come.
      EXPECT_EQ(std::future_status::timeout, ended.wait_for(std::chrono::milliseconds(0)));
    }
    sip_->PostTask([&] { stun.reset(); });
  }
}

// The library may report on a discovery while its last owner, on another
// thread, is letting it go: the report finds no owner left. It is logged and
// dropped; nothing escapes into the library's loop.
TEST_F(SipSessionImplTest, AReportOnADiscoveryBeingReleasedIsDropped) {
  UdpPeer silent(0);
  const std::string server = "127.0.0.1:" + std::to_string(silent.port());
  for (const int event : {7, 8, 13}) {
    SCOPED_TRACE(event);
    log_.Clear();
    bool escaped = true;
    std::shared_ptr<Session::Stun> stun(new Session::Stun(*sip_, server), [&](Session::Stun* released) {
      // Owners gone, object not yet destroyed: the report comes now.
      sip_->PostTask([&] {
        try {
          Session::Stun::OnStunCbTrampoline(released, nullptr, event);
          escaped = false;
        } catch (...) {
        }
      });
      delete released;
    });
    stun.reset();
    EXPECT_FALSE(escaped);
    EXPECT_TRUE(log_.Contains("Caught exception from OnStunCb: No self", norv::log::ERROR)) << log_.Dump();
  }
}

// A SIP peer on one TCP connection of 127.0.0.1: it answers the first
// request with 200 OK, then notes the keep-alive pings ("\r\n\r\n") the
// connection carries and whether our side closes it.
class TcpSipPeer {
 public:
  TcpSipPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    listen(listener_.get(), 1);
    socklen_t length = sizeof any;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&any), &length);
    port_ = ntohs(any.sin_port);
    worker_ = std::thread([this] { Serve(); });
  }
  ~TcpSipPeer() {
    stop_ = true;
    worker_.join();
  }
  uint16_t port() const { return port_; }
  int pings() const { return pings_; }
  bool closed() const { return closed_; }
  bool answered() const { return answered_; }

 private:
  void Serve() {
    int accepted = -1;
    while (!stop_ && accepted < 0) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (poll(&ready, 1, 50) > 0) accepted = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    const plat::UniqueFd connection(accepted);
    std::string received;
    while (!stop_) {
      pollfd ready{connection.get(), POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char bytes[4096];
      const ssize_t got = recv(connection.get(), bytes, sizeof bytes, 0);
      if (got <= 0) {
        closed_ = true;
        return;
      }
      received.append(bytes, static_cast<size_t>(got));
      if (!answered_) {
        const size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        Answer(connection.get(), received.substr(0, end + 2));
        received.erase(0, end + 4);
        answered_ = true;
      }
      for (size_t at; (at = received.find("\r\n\r\n")) != std::string::npos;) {
        ++pings_;
        received.erase(0, at + 4);
      }
    }
  }
  static void Answer(int connection, const std::string& head) {
    std::string answer = "SIP/2.0 200 OK\r\n";
    size_t start = head.find("\r\n") + 2;
    while (start < head.size()) {
      const size_t end = head.find("\r\n", start);
      const std::string line = head.substr(start, end - start);
      for (const char* name : {"Via:", "From:", "Call-ID:", "CSeq:"}) {
        if (line.rfind(name, 0) == 0) answer += line + "\r\n";
      }
      if (line.rfind("To:", 0) == 0) answer += line + ";tag=peer\r\n";
      start = end + 2;
    }
    answer += "Content-Length: 0\r\n\r\n";
    send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  plat::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> pings_{0};
  std::thread worker_;
};

// The keep-alive and ping-pong seconds reach the SIP stack in milliseconds;
// a number of seconds whose milliseconds do not fit its 32 bits used to
// wrap into a short interval (4294968 s into 704 ms).
TEST_F(SipSessionImplTest, KeepAliveAndPingPongSecondsBeyondTheStacksRangeDoNotWrap) {
  struct Row {
    const char* what;
    int32_t keepAlive;
    int32_t pingPong;
    bool pinged;  // within the watch
    const char* warning;
  } rows[] = {
      {"a one-second keep-alive pings, the default pong wait keeps the link", 1, 45, true, nullptr},
      {"a keep-alive beyond the range pings no sooner than the default", 4294968, 45, false,
       "[Audio] SipKeepAlive of 4294968 seconds is outside 0-4294967; using 30"},
      {"a pong wait beyond the range does not close the link", 1, 4294968, true,
       "[Audio] SipPingPong of 4294968 seconds is outside 0-4294967; using 45"},
      {"a negative pong wait is the default one", 1, -1, true,
       "[Audio] SipPingPong of -1 seconds is outside 0-4294967; using 45"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Configure([&](VoipEngineSettings& f) {
      f.sip_keep_alive_ = row.keepAlive;
      f.sip_ping_pong_ = row.pingPong;
    });
    TcpSipPeer peer;
    const std::string target = "sip:ua@127.0.0.1:" + std::to_string(peer.port()) + ";transport=tcp";
    auto session = Create("sip:ua@127.0.0.1");
    nua_handle_t* handle = nullptr;
    sip_->PostTask([&] {
      handle = nua_handle(session->GetNua(), nullptr, SIPTAG_TO_STR(target.c_str()), TAG_END());
      nua_options(handle, NUTAG_URL(target.c_str()), TAG_END());
    });
    ASSERT_NE(nullptr, handle);
    ASSERT_TRUE(log_.WaitFor("OnNuaEvent: nua_r_options 200 OK")) << log_.Dump();
    if (row.pinged) {
      EXPECT_TRUE(testsupport::Eventually([&] { return peer.pings() > 0; })) << log_.Dump();
    }
    // Long enough for three pings at the wrapped 704 ms and a pong wait after them.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(row.pinged, peer.pings() > 0);
    EXPECT_FALSE(peer.closed());
    EXPECT_EQ(row.warning ? 1 : 0, log_.Count(" seconds is outside 0-4294967; using ", norv::log::WARN));
    if (row.warning) {
      EXPECT_TRUE(log_.Contains(row.warning, norv::log::WARN)) << log_.Dump();
    }
    sip_->PostTask([&] { nua_handle_destroy(handle); });
    session.reset();
    log_.Clear();
  }
}

TEST_F(SipSessionImplTest, WithoutAStunServerTheCallGoesOnAtOnce) {
  Configure([](VoipEngineSettings& f) { f.stun_servers_ = {"", ""}; });
  auto session = Create("sip:room@127.0.0.1");
  bool went = false;
  session->DiscoverPublicAddresses([&went] { went = true; });
  EXPECT_TRUE(went);
  EXPECT_EQ(-1, session->GetPublicRtp().port);
}

// Points XDG_RUNTIME_DIR at a folder of the test's own while it lives.
class ScopedRuntimeFolder {
 public:
  explicit ScopedRuntimeFolder(const std::string& path) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~ScopedRuntimeFolder() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// The certificate folders in a runtime folder, sorted.
std::vector<std::string> CertificateFolders(const std::string& runtime) {
  std::vector<std::string> folders;
  for (const auto& entry : std::filesystem::directory_iterator(runtime + "/norv-zederid")) {
    if (entry.is_directory() && entry.path().filename().string().rfind("sip-tls-", 0) == 0) {
      folders.push_back(entry.path().string());
    }
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<std::string> Sorted(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Each new bundle leaves one folder: the one before goes once no call uses
// it, as do those an earlier client left behind; a folder another running
// client holds stays.
TEST(SipCertificateFolderTest, OneFolderStaysPerLiveBundle) {
  testsupport::TempDir runtime;
  testsupport::TempDir extra;
  const ScopedRuntimeFolder scoped(runtime.path());
  const std::string base = runtime.path() + "/norv-zederid/";
  std::filesystem::create_directories(base + "sip-tls-0000000000000001");  // an earlier client's
  std::filesystem::create_directories(base + "sip-tls-0000000000000002");  // a running client's
  const plat::UniqueFd otherClient(
      ::open((base + "sip-tls-0000000000000002").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(otherClient.get(), 0);
  ASSERT_EQ(0, ::flock(otherClient.get(), LOCK_SH));
  const std::string held = base + "sip-tls-0000000000000002";

  const std::string first = Session::PrepareCertificateFolder(extra.Write("one.pem", "# one\n"));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({first, held}));

  // A second call with another bundle while the first call runs.
  const std::string second = Session::PrepareCertificateFolder(extra.Write("two.pem", "# two\n"));
  ASSERT_FALSE(second.empty());
  ASSERT_NE(first, second);
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({first, second, held}));
  Session::ReleaseCertificateFolder(first);
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({second, held}));

  // The current bundle's folder stays for the next call, until another
  // bundle comes.
  Session::ReleaseCertificateFolder(second);
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({second, held}));
  const std::string third = Session::PrepareCertificateFolder(extra.Write("three.pem", "# three\n"));
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({third, held}));
  EXPECT_EQ(Session::PrepareCertificateFolder(extra.path() + "/three.pem"), third);
  Session::ReleaseCertificateFolder(third);
  Session::ReleaseCertificateFolder(third);
  EXPECT_TRUE(std::filesystem::exists(third + "/cafile.pem"));
}

// A call holds the folder its user agent was made with until it ends.
TEST_F(SipSessionImplTest, ACallKeepsItsCertificateFolderUntilItEnds) {
  testsupport::TempDir runtime;
  testsupport::TempDir extra;
  const ScopedRuntimeFolder scoped(runtime.path());
  const std::string caFile = extra.Write("call.pem", "# the call's\n");
  Configure([&](VoipEngineSettings& f) { f.sip_tls_ca_file_ = caFile; });
  auto session = Create("sip:room@127.0.0.1");
  ASSERT_TRUE(session);
  const std::vector<std::string> during = CertificateFolders(runtime.path());
  ASSERT_EQ(during.size(), 1u);

  const std::string next = Session::PrepareCertificateFolder(extra.Write("next.pem", "# the next\n"));
  EXPECT_EQ(CertificateFolders(runtime.path()), Sorted({during[0], next}));
  session.reset();
  ASSERT_TRUE(AllGone());
  EXPECT_EQ(CertificateFolders(runtime.path()), std::vector<std::string>{next});
  Session::ReleaseCertificateFolder(next);
}

// A runtime folder without room for the TLS authorities: no folder is
// handed to the library, no cut file stays, and the log says why TLS calls
// will fail their verification.
TEST(SipCertificateFolderTest, AFullDiskIsLoggedAndLeavesNoFile) {
  testsupport::LogCapture log;
  testsupport::TempDir runtime;
  testsupport::TempDir extra;
  // A file of its own: an earlier test's folder must not be taken from the cache.
  const std::string extraCa = extra.Write("extra.pem", "# nothing but this test's own\n");
  const testsupport::SmallDiskOutcome outcome =
      testsupport::RunOnFullDisk(runtime.path(), [&](std::string& report) {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        const std::string folder = Session::PrepareCertificateFolder(extraCa);
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runtime.path()))
          if (!entry.is_directory() && entry.path().filename() != "filler") files.push_back(entry.path());
        const bool logged =
            log.Contains("PrepareCertificateFolder: Cannot write the TLS authorities to " + runtime.path() +
                             "/norv-zederid/sip-tls-",
                         norv::log::WARN) &&
            log.Contains("/cafile.pem: {errno " + std::to_string(ENOSPC) + ": No space left on device}");
        report = "folder \"" + folder + "\", " + std::to_string(files.size()) + " files left\n" + log.Dump();
        return folder.empty() && files.empty() && logged;
      });
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
}

}  // namespace
