// The hub connection's routes against loopback stand-ins: a plain hub, a TLS
// hub (openssl s_server with a test CA), real proxies (squid, tinyproxy), a
// scripted proxy, and the project's own BOSH server in this process. Route
// time limits are held timers the test fires.

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SessionDoubles.h"
#include "bosh/framework/BOSHConnector.h"
#include "bosh/framework/BOSHListener.h"
#include "net/HttpClientSettings.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/IOThread.h"
#include "net/TlsContext.h"
#include "net/Transport.h"
#include "support/ChildProcess.h"
#include "support/KerberosRealm.h"
#include "support/LogCapture.h"
#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "support/TlsFront.h"
#include "support/TunnelRelay.h"
#include "utilities/CByteStorage.h"
#include "utilities/TArgumentMap.h"
#include "vnc_server/HandshakeGenerator.h"
#include "vnc_server/IProxyManager.h"
#include "vnc_server/ProxyConnection.h"

namespace sessiontest {
namespace {

using testsupport::kHangLimit;

const char kHello[] = "HELLO";

// The manager's side: records every event; sends kHello when a route opens,
// as the manager sends its handshake request, and accepts a hub answer as
// the manager does. Until then a close or a time-out of the open route sends
// it on to the next route, as the manager does on a first start.
class RecordingOwner : public IProxyManager {
 public:
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>& connection) override {
    events.Add("closed");
    if (!Accepted()) connection->TryNextRoute();
  }
  void OnConnectionData(const std::shared_ptr<CByteStorage>& data,
                        const std::shared_ptr<ProxyConnection>& connection) override {
    bool accepted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(data->Data(), data->Length());
      if (!accepted_) {
        TArgumentMap values;
        std::size_t length = received_.size();
        accepted = accepted_ = HandshakeGenerator::ParseResponse(values, received_.data(), &length) ==
                               HandshakeGenerator::kAccepted;
      }
    }
    if (accepted) connection->HandshakeAccepted();
    events.Add("data");
  }
  bool Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  void OnSlotData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {
    events.Add("slot data");
  }
  void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>&) override { events.Add("failed"); }
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>& connection) override {
    events.Add("opened");
    connection->SendData(std::make_shared<CByteStorage>(kHello, 5));
  }
  void OnUpdateSent(std::function<void()> completion) override {
    events.Add("update sent");
    if (completion) completion();
  }
  std::shared_ptr<IReflector> GetReflector() override { return nullptr; }
  void OnUpdateComplete(int) override {}
  void OnUpdateRequest() override {}
  void HandleTimeout(const ACE_Time_Value&) override {}

  std::string Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // The count is read before the bytes are looked at: data that lands
  // between the two then ends the wait instead of being waited past.
  bool WaitReceived(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    for (;;) {
      const int seen = events.Count("data");
      if (Received().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      events.WaitFor("data", seen + 1);
    }
  }

  mutable Recorder events;

 private:
  mutable std::mutex mutex_;
  std::string received_;
  bool accepted_ = false;
};

// The far end of a tunnel the BOSH server accepted: the hub stand-in.
class TunnelHub : public SelfAcceptor {
 public:
  void Open(const std::shared_ptr<IConnection>& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = connection;
  }
  void ConnectionClosed() override {}
  void HandleInput(const char* data, unsigned length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      input_.append(data, length);
    }
    log.Add("input");
  }
  bool WaitInput(const std::string& text) {
    for (int n = 1;; ++n) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (input_.find(text) != std::string::npos) return true;
      }
      if (!log.WaitFor("input", n)) return false;
    }
  }
  void Write(const std::string& bytes) {
    std::shared_ptr<IConnection> connection;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection = connection_;
    }
    if (connection)
      connection->AsyncSend(std::make_shared<CByteStorage>(bytes.data(), bytes.size()), nullptr);
  }

  Recorder log;

 private:
  std::mutex mutex_;
  std::string input_;
  std::shared_ptr<IConnection> connection_;
};

// An attempt the test completes by hand.
class HeldConnector : public IConnector {
 public:
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const std::string&,
               const std::string&) override {
    Hold(handler);
  }
  void Connect(const std::shared_ptr<IConnectResultHandler>& handler, const ACE_INET_Addr&,
               const ACE_INET_Addr&) override {
    Hold(handler);
  }
  std::shared_ptr<IConnectResultHandler> WaitHandler(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kHangLimit, [&] { return handlers_.size() >= n; });
    return handlers_.size() >= n ? handlers_[n - 1] : nullptr;
  }

 private:
  void Hold(const std::shared_ptr<IConnectResultHandler>& handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handlers_.push_back(handler);
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<IConnectResultHandler>> handlers_;
};

class RecordingConnection : public IConnection {
 public:
  bool Send(const char*, unsigned) override { return true; }
  void AsyncSend(const SendPayload&, const SendCompletion&) override { ++sends; }
  void SuspendReceive() override {}
  void ResumeReceive() override {}
  void Close() override { ++closes; }
  const ACE_INET_Addr& GetRemoteAddress() const override { return address_; }
  const ACE_INET_Addr& GetLocalAddress() const override { return address_; }
  std::atomic<int> sends{0};
  std::atomic<int> closes{0};

 private:
  ACE_INET_Addr address_;
};

// openssl s_server on a free loopback port: what the client sends appears in
// its output, and what the test writes to it goes to the client.
class TlsHub {
 public:
  // On 127.0.0.1, or on ::1.
  explicit TlsHub(const testsupport::TestCa::Leaf& leaf, bool ipv6 = false) : ipv6_(ipv6) {
    // A free port may be taken before the server binds it (an outgoing
    // connection's own port comes from the same range): a server that could
    // not bind it ends, and another starts on another port.
    for (int attempt = 0; attempt < 10 && !Listening(); ++attempt) {
      port_ = testsupport::FreeLoopbackPort();
      server_ = std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{"openssl", "s_server", "-accept", Address(), "-cert", leaf.certPath,
                                   "-key", leaf.keyPath, "-quiet", "-naccept", "1"});
      const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
      while (!Listening() && !server_->Ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }
  bool ok() const { return server_ && server_->ok() && Listening(); }
  std::string Address() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  testsupport::ChildProcess& process() { return *server_; }

 private:
  bool Listening() const {
    return server_ && testsupport::ListensOn(server_->pid(), static_cast<std::uint16_t>(port_), ipv6_);
  }

  int port_ = 0;
  bool ipv6_;
  std::unique_ptr<testsupport::ChildProcess> server_;
};

// The tunnel's pool runs until the end of the program, as in the client,
// but stops before the process exits: OpenSSL's clean-up at exit frees
// locks that a pool thread dropping a tunnel's TLS may still be taking.
class ServicePoolEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    if (transport::Transport* transport = transport::Transport::Instance()) {
      transport->StopService();
      transport->JoinServiceThreads();
    }
  }
};
testing::Environment* const kServicePool = testing::AddGlobalTestEnvironment(new ServicePoolEnvironment);

class HubRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    io_ = StartIOThread(IOThread::REACTOR);
    transport::InstallBoshConnectors();
    transport::InstallBoshListeners();
    // The tunnel's pool runs until the process ends, as in the program.
    static std::once_flag started;
    std::call_once(started, [] { transport::Transport::Instance()->StartServiceThreads(false); });
    http_client::FORCE_BOSH() = false;
  }
  void TearDown() override {
    if (connection_) {
      connection_->MarkClosed();
      connection_->Close(true);
    }
    connection_.reset();
    if (listener_) listener_->Close();
    http_client::FORCE_BOSH() = false;
    io_->Stop();
  }

  HubNetwork Network() {
    HubNetwork network;
    network.connector = [this](bool tls) -> IConnector* {
      if (connector_) return connector_;
      transport::Transport* t = transport::Transport::Instance();
      return tls ? t->GetTLSConnector() : t->GetTCPConnector();
    };
    network.timers = [this] { return timers_.Factory(); };
    network.proxyFor = [this](const std::string& url, bool https) {
      lookups_.Add(url);
      return https ? httpsProxy_ : httpProxy_;
    };
    network.boshConnector = [this](int kind, const transport::BoshDestination& server,
                                   const transport::BoshProxySettings* proxy) {
      boshKinds_.Add(
          std::to_string(kind) + (server.clear ? " clear " : " tls ") + server.address +
          (proxy ? std::string(" via ") + (proxy->tls ? "https://" : "") + proxy->address : std::string()));
      return boshConnector_ ? boshConnector_
                            : transport::Transport::Instance()->CreateBoshConnector(kind, proxy, &server);
    };
    network.prepareBosh = [] {};
    return network;
  }

  // Index 0 BOSH, 1 hub address, 2/3 plain hub host and port, 4/5 proxy user.
  static HubConnectionData Data(const std::string& hub, const std::string& bosh = ":",
                                const std::string& user = "", const std::string& password = "") {
    HubConnectionData d;
    d.data[0] = bosh;
    d.data[1] = hub;
    const std::size_t colon = hub.rfind(':');
    d.data[2] = hub.substr(0, colon);
    d.data[3] = hub.substr(colon + 1);
    d.data[4] = user;
    d.data[5] = password;
    return d;
  }

  void Start(bool tls, const HubConnectionData& data) {
    connection_ = std::make_shared<ProxyConnection>(owner_, ProxyConnection::kHubId, Network());
    connection_->SetLogSink(nullptr);
    connection_->Connect(tls, data);
  }

  // A BOSH server in this process whose tunnels end at hub.
  std::string StartBoshServer(const std::shared_ptr<TunnelHub>& hub) {
    listener_ = transport::Transport::Instance()->CreateListener(2);
    if (!listener_ ||
        !listener_->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), hub.get())) {
      return std::string();
    }
    return "127.0.0.1:" + std::to_string(listener_->GetPort());
  }

  // Fires the running route's connect time-out.
  bool FireConnectTimeout(std::size_t armed) {
    return timers_.WaitForOtherThan(0, armed) && timers_.FireLastOtherThan(0);
  }

  testsupport::LogCapture log_;
  std::shared_ptr<IOThread> io_;
  HeldTimers timers_;
  std::shared_ptr<RecordingOwner> owner_ = std::make_shared<RecordingOwner>();
  std::shared_ptr<ProxyConnection> connection_;
  std::shared_ptr<IListener> listener_;
  IConnector* connector_ = nullptr;
  std::shared_ptr<IConnector> boshConnector_;
  std::string httpsProxy_;
  std::string httpProxy_;
  Recorder lookups_;
  Recorder boshKinds_;
};

TEST_F(HubRoutesTest, PlainHubGetsTheHandshakeAndTheRelayedBytes) {
  HubStandIn hub;
  Start(false, Data("127.0.0.1:" + std::to_string(hub.Port())));
  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(5), kHello);
  peer->Write(HubResponse(200, "OK") + "RFB 003.008\n");
  ASSERT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
  EXPECT_TRUE(log_.WaitFor("Connection id = -1 established"));

  // The reflector's bytes, with a completion once written.
  std::atomic<bool> done{false};
  connection_->Send("frame", 5, [&] { done = true; });
  EXPECT_EQ(peer->Read(5), "frame");
  ASSERT_TRUE(owner_->events.WaitFor("update sent"));
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(connection_->IsViaBosh());
  EXPECT_EQ(owner_->events.Count("failed"), 0);
}

// A hub given by its IPv6 address, in brackets or not, is reached directly.
TEST_F(HubRoutesTest, PlainHubAtAnIPv6AddressIsReachedDirectly) {
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    owner_ = std::make_shared<RecordingOwner>();
    HubStandIn hub(true);
    Start(false, Data(host + (":" + std::to_string(hub.Port()))));
    std::unique_ptr<HubPeer> peer = hub.Accept();
    ASSERT_TRUE(peer) << log_.Dump();
    EXPECT_EQ(peer->Read(5), kHello);
    peer->Write(HubResponse(200, "OK") + "RFB 003.008\n");
    ASSERT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
    EXPECT_FALSE(log_.Contains("Can not resolve HUB adress"));
    EXPECT_FALSE(log_.Contains("Connect to HUB using proxy"));
    connection_->MarkClosed();
    connection_->Close(true);
    connection_.reset();
    log_.Clear();
  }
}

TEST_F(HubRoutesTest, TlsHubAtAnIPv6AddressIsReachedAndVerifiedDirectly) {
  testsupport::TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  testsupport::TestCa::LeafOptions options;
  options.ipAddresses = {"::1"};
  TlsHub hub(ca.Issue("hub6", options), true);
  ASSERT_TRUE(hub.ok()) << hub.process().output();
  Start(true, Data(hub.Address()));
  ASSERT_TRUE(hub.process().ReadUntil(kHello, kHangLimit)) << hub.process().output() << log_.Dump();
  ASSERT_TRUE(hub.process().Write("RFB 003.008\n"));
  EXPECT_TRUE(owner_->WaitReceived("RFB 003.008\n")) << log_.Dump();
  EXPECT_FALSE(log_.Contains("Connect to HUB using proxy"));
}

TEST_F(HubRoutesTest, TlsHubWithATrustedCertificateGetsTheHandshake) {
  testsupport::TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  TlsHub hub(ca.Issue("hub"));
  ASSERT_TRUE(hub.ok());
  Start(true, Data(hub.Address()));
  ASSERT_TRUE(hub.process().ReadUntil(kHello, kHangLimit)) << hub.process().output();
  ASSERT_TRUE(hub.process().Write("RFB 003.008\n"));
  EXPECT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
}

TEST_F(HubRoutesTest, UntrustedCertificateFailsTheRouteAndTheChainEndsOnce) {
  testsupport::TestCa ca;
  testsupport::TestCa::LeafOptions options;
  options.selfSigned = true;
  TlsHub hub(ca.Issue("stranger", options));
  ASSERT_TRUE(hub.ok());
  Start(true, Data(hub.Address()));
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] no proxy settings"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] No BOSH address"));
  EXPECT_EQ(owner_->events.Names(), std::vector<std::string>{"failed"});
  EXPECT_EQ(hub.process().output().find(kHello), std::string::npos);
}

// The direct TLS route trusts the client's configured authority, checks the
// hub's name, and says in the log which hub it refused and why.
struct DirectTlsTrustRow {
  const char* name;
  bool configured;        // the test's authority loaded into the process-wide context
  bool certifiedForHub;   // the certificate names 127.0.0.1, the address called
  const char* reason;     // the refusal's reason; null: reached
};
void PrintTo(const DirectTlsTrustRow& row, std::ostream* out) { *out << row.name; }

class DirectTlsTrustTest : public HubRoutesTest, public testing::WithParamInterface<DirectTlsTrustRow> {};

TEST_P(DirectTlsTrustTest, HubIsReachedOrRefusedWithALineNamingIt) {
  const DirectTlsTrustRow& row = GetParam();
  testsupport::TestCa ca;
  if (row.configured) ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  testsupport::TestCa::LeafOptions options;
  if (!row.certifiedForHub) {
    options.commonName = "other.example";
    options.dnsNames = {"other.example"};
    options.ipAddresses = {};
  }
  TlsHub hub(ca.Issue("hub", options));
  ASSERT_TRUE(hub.ok());
  Start(true, Data(hub.Address()));
  if (row.reason == nullptr) {
    ASSERT_TRUE(hub.process().ReadUntil(kHello, kHangLimit)) << hub.process().output();
    EXPECT_FALSE(log_.Contains("refused: its certificate did not verify"));
    return;
  }
  ASSERT_TRUE(owner_->events.WaitFor("failed")) << log_.Dump();
  EXPECT_TRUE(log_.Contains(std::string("TLS to 127.0.0.1 refused: its certificate did not verify - ") + row.reason,
                            norv::log::WARN))
      << log_.Dump();
  EXPECT_EQ(hub.process().output().find(kHello), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Trust, DirectTlsTrustTest,
    testing::Values(DirectTlsTrustRow{"Configured", true, true, nullptr},
                    DirectTlsTrustRow{"NotConfigured", false, true, "unable to get local issuer certificate"},
                    DirectTlsTrustRow{"WrongName", true, false, "IP address mismatch"}),
    [](const testing::TestParamInfo<DirectTlsTrustRow>& info) { return std::string(info.param.name); });

TEST_F(HubRoutesTest, SilentHubTimesOutThenNoProxyThenNoBoshReportsOnce) {
  HubStandIn hub;
  Start(false, Data("127.0.0.1:" + std::to_string(hub.Port())));
  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(5), kHello);
  // Half an answer: the time limit bounds the whole handshake.
  peer->Write(std::string("\0\x05", 2));
  ASSERT_TRUE(owner_->events.WaitFor("data"));
  ASSERT_TRUE(FireConnectTimeout(1));
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] ProxyConnection::HandleTimeout"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] no https proxy settings. Try http"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] no proxy settings"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting to BOSH"));
  const std::string address = "127.0.0.1:" + std::to_string(hub.Port());
  EXPECT_EQ(lookups_.Names(), (std::vector<std::string>{"https://" + address, "http://" + address}));
  EXPECT_TRUE(peer->WaitForClose());
  EXPECT_EQ(owner_->events.Count("failed"), 1);
}

// Bytes that start an answer do not end the time limit: only an accepted
// answer does.
TEST_F(HubRoutesTest, AnAnswerStartedAndLeftTimesOutLikeSilence) {
  HubStandIn hub;
  Start(false, Data("127.0.0.1:" + std::to_string(hub.Port())));
  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(5), kHello);
  peer->Write(std::string("\x01", 1));
  ASSERT_TRUE(owner_->events.WaitFor("data"));
  ASSERT_TRUE(FireConnectTimeout(1));
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_TRUE(peer->WaitForClose());
  EXPECT_EQ(owner_->events.Count("failed"), 1);
}

// Once the owner has accepted the answer (which starts with a zero byte, as
// every short one does), a close is the owner's to handle: no other route.
TEST_F(HubRoutesTest, AHubClosingRightAfterItsAcceptedAnswerIsTheOwnersNotTheNextRoute) {
  HubStandIn hub;
  Start(false, Data("127.0.0.1:" + std::to_string(hub.Port())));
  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Read(5), kHello);
  peer->Write(HubResponse(200, "OK"));
  ASSERT_TRUE(owner_->events.WaitFor("data"));
  ASSERT_TRUE(owner_->Accepted());
  peer->Close();
  ASSERT_TRUE(owner_->events.WaitFor("closed"));
  EXPECT_TRUE(lookups_.Names().empty());
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Connect to HUB using proxy"));
  EXPECT_EQ(owner_->events.Count("failed"), 0);
  // The time limit ended with the acceptance.
  for (const HeldTimers::Armed& timer : timers_.Timers()) EXPECT_TRUE(*timer.cancelled);
}

TEST_F(HubRoutesTest, UnresolvableHubStartsAtTheProxyRoute) {
  testsupport::PrivateResolver dns;  // the name fails here, without the machine's DNS
  Start(false, Data("no-such-host.invalid:443"));
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Can not resolve HUB adress"));
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Direct connect to HUB"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connect to HUB using proxy"));
}

// A hub by a name the resolver answers late: Connect keeps its caller no
// longer than the call, the name is looked up once, and its answer starts
// the direct route to the address it gives.
TEST_F(HubRoutesTest, AHubNameAnsweredLateKeepsNoCallerWaitingAndIsLookedUpOnce) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "hub.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  HubStandIn hub;
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread caller([&] {
    Start(false, Data(name + ":" + std::to_string(hub.Port())));
    returned.set_value();
  });
  const bool asked = dns.WaitForQueries(name);
  const bool early = asked && done.wait_for(kHangLimit) == std::future_status::ready;
  dns.Set(name, testsupport::PrivateResolver::Addresses({"127.0.0.1"}));
  caller.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(early) << "Connect waited for the resolver";
  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer) << log_.Dump();
  EXPECT_EQ(peer->Read(5), kHello);
  EXPECT_EQ(dns.Queries(name), 1);
  EXPECT_FALSE(log_.Contains("Connect to HUB using proxy"));
}

// Closed while its hub's name is looked up: the answer that comes later
// starts no route.
TEST_F(HubRoutesTest, AnAnswerAfterTheCloseStartsNoRoute) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "closed.resolver.test";
  for (const auto& answer :
       {testsupport::PrivateResolver::Addresses({"127.0.0.1"}), testsupport::PrivateResolver::NxDomain()}) {
    SCOPED_TRACE(answer.nxdomain ? "NXDOMAIN" : "an address");
    log_.Clear();
    dns.Set(name, testsupport::PrivateResolver::Held());
    const int asked = dns.Queries(name);
    Start(false, Data(name + ":5900"));
    ASSERT_TRUE(dns.WaitForQueries(name, asked + 1));
    // The manager's CleanUp.
    connection_->MarkClosed();
    connection_->Close(true);
    dns.Set(name, answer);
    ASSERT_TRUE(log_.WaitFor("the hub's address came after the close")) << log_.Dump();
    EXPECT_FALSE(log_.Contains("Connecting to HUB"));
    EXPECT_FALSE(log_.Contains("Can not resolve HUB adress"));
    EXPECT_TRUE(owner_->events.Names().empty());
    EXPECT_TRUE(timers_.Timers().empty());
  }
}

struct ProxyCase {
  const char* name;
  testsupport::ProxyFixture::Kind kind;
  // An https:// proxy: TLS to the proxy, the CONNECT inside it.
  bool tls = false;
  // squid asking for Negotiate alone, checked against a private Kerberos
  // realm in whose cache the user holds a ticket; the proxy is "localhost",
  // the host of its service principal.
  bool kerberos = false;
};
void PrintTo(const ProxyCase& row, std::ostream* os) { *os << row.name; }

class HubThroughProxyTest : public HubRoutesTest, public testing::WithParamInterface<ProxyCase> {
 protected:
  bool Available() const {
    return testsupport::ProxyFixture::Available(GetParam().kind) &&
           (!GetParam().kerberos || testsupport::KerberosRealm::Available());
  }

  std::unique_ptr<testsupport::ProxyFixture> StartProxy(std::vector<int> connectPorts = {}) {
    testsupport::ProxyFixture::Options options;
    options.kind = GetParam().kind;
    options.connect_ports = std::move(connectPorts);
    if (GetParam().tls) {
      // Trusted as the client trusts its servers' authority; named as the
      // proxy setting names it.
      EXPECT_TRUE(net::TlsContext::Instance().LoadTrustedCa(proxyCa_.caPath().c_str(), nullptr));
      const testsupport::TestCa::Leaf leaf = proxyCa_.Issue("proxy");
      options.tlsCertPath = leaf.certPath;
      options.tlsKeyPath = leaf.keyPath;
    }
    if (GetParam().kerberos) {
      realm_ = std::make_unique<testsupport::KerberosRealm>();
      EXPECT_TRUE(realm_->ok()) << realm_->error();
      EXPECT_TRUE(realm_->AddUser("sharer", "kerberos-pass") && realm_->Kinit("sharer", "kerberos-pass"))
          << realm_->Logs();
      options.basic = false;
      options.kerberos_keytab = realm_->Keytab();
      options.kerberos_principal = realm_->ServicePrincipal();
    }
    auto proxy = std::make_unique<testsupport::ProxyFixture>(options);
    httpsProxy_ = (GetParam().tls        ? "https://localhost:"
                   : GetParam().kerberos ? "localhost:"
                                         : "127.0.0.1:") +
                  std::to_string(proxy->port());
    return proxy;
  }

  testsupport::TestCa proxyCa_;
  std::unique_ptr<testsupport::KerberosRealm> realm_;

  // Answers "no-such-host.invalid" at once: the machine's DNS may be slow or
  // gone, and the proxy must not start late.
  testsupport::PrivateResolver dns_;
};

TEST_P(HubThroughProxyTest, BasicAuthenticationOpensTheTunnelAndNoCredentialIsLogged) {
  if (!Available()) GTEST_SKIP() << "proxy not installed";
  HubStandIn hub;
  std::unique_ptr<testsupport::ProxyFixture> proxy = StartProxy();
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  // The direct route is held unanswered and timed out, as behind a firewall.
  HeldConnector held;
  connector_ = &held;
  const std::string address = "127.0.0.1:" + std::to_string(hub.Port());
  Start(false, Data(address, ":", "tester", "s3cret-pass"));
  ASSERT_TRUE(held.WaitHandler(1));
  connector_ = nullptr;
  ASSERT_TRUE(FireConnectTimeout(1));

  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer) << log_.Dump() << proxy->Logs();
  EXPECT_EQ(peer->Read(5), kHello);
  peer->Write("RFB 003.008\n");
  ASSERT_TRUE(owner_->WaitReceived("RFB 003.008\n")) << log_.Dump() << proxy->Logs();
  EXPECT_TRUE(log_.Contains("Proxy Connect Ok"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting to HUB " + address + " with proxy " + httpsProxy_));
  if (GetParam().kerberos) {
    EXPECT_TRUE(log_.Contains("Proxy-Authorization: Negotiate ***"));
  }
  // Neither the password nor its Basic form ("tester:s3cret-pass").
  EXPECT_FALSE(log_.Contains("s3cret-pass"));
  EXPECT_FALSE(log_.Contains("dGVzdGVyOnMzY3JldC1wYXNz"));
  EXPECT_EQ(owner_->events.Count("failed"), 0);
}

// A hub host given as an IPv6 address without brackets, as the web UI may
// send it: the CONNECT names it in brackets and the tunnel opens.
TEST_P(HubThroughProxyTest, PlainHubAtAnIPv6AddressOpensTheTunnel) {
  if (!Available()) GTEST_SKIP() << "proxy not installed";
  HubStandIn hub(true);
  std::unique_ptr<testsupport::ProxyFixture> proxy = StartProxy();
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  // Unresolvable, so the chain starts at the proxy route.
  HubConnectionData data =
      Data("no-such-host.invalid:" + std::to_string(hub.Port()), ":", "tester", "s3cret-pass");
  data.data[2] = "::1";
  Start(false, data);

  std::unique_ptr<HubPeer> peer = hub.Accept();
  ASSERT_TRUE(peer) << log_.Dump() << proxy->Logs();
  EXPECT_EQ(peer->Read(5), kHello);
  peer->Write("RFB 003.008\n");
  ASSERT_TRUE(owner_->WaitReceived("RFB 003.008\n")) << log_.Dump() << proxy->Logs();
  EXPECT_TRUE(log_.Contains("Proxy Connect Ok"));
  EXPECT_EQ(owner_->events.Count("failed"), 0);
}

TEST_P(HubThroughProxyTest, RefusedConnectMovesToTheBoshRoute) {
  if (!Available()) GTEST_SKIP() << "proxy not installed";
  HubStandIn hub;
  // tinyproxy refuses a CONNECT to a port it does not allow with a 403;
  // squid refuses a wrong password with another 407, and the Kerberos one a
  // user without a ticket.
  const bool squid = GetParam().kind == testsupport::ProxyFixture::Kind::Squid;
  std::unique_ptr<testsupport::ProxyFixture> proxy =
      StartProxy(squid ? std::vector<int>{} : std::vector<int>{1});
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  if (realm_) realm_->Kdestroy();
  // Unresolvable, so the chain starts at the proxy route.
  HubConnectionData data = Data("no-such-host.invalid:" + std::to_string(hub.Port()), ":", "tester",
                                squid ? "wrong-pass" : "s3cret-pass");
  data.data[2] = "127.0.0.1";
  Start(false, data);
  ASSERT_TRUE(owner_->events.WaitFor("failed")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Proxy Connect Failed"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting to BOSH"));
  EXPECT_EQ(owner_->events.Names(), std::vector<std::string>{"failed"});
  if (realm_) {
    EXPECT_TRUE(log_.Contains("[PROXY AUTHENTICATION][Negotiate] no Kerberos ticket")) << log_.Dump();
  }
}

TEST_P(HubThroughProxyTest, TlsHubThroughTheTunnelKeepsTlsEndToEnd) {
  if (!Available()) GTEST_SKIP() << "proxy not installed";
  testsupport::TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  TlsHub hub(ca.Issue("hub"));
  ASSERT_TRUE(hub.ok());
  std::unique_ptr<testsupport::ProxyFixture> proxy = StartProxy();
  ASSERT_TRUE(proxy->ok()) << proxy->error();
  // Index 1 is the TLS hub, 2/3 a plain hub that must not be used.
  HubConnectionData data = Data("no-such-host.invalid:1", ":", "tester", "s3cret-pass");
  data.data[1] = hub.Address();
  data.data[2] = "127.0.0.1";
  data.data[3] = "1";
  HeldConnector held;
  connector_ = &held;
  Start(true, data);
  ASSERT_TRUE(held.WaitHandler(1));
  connector_ = nullptr;
  ASSERT_TRUE(FireConnectTimeout(1));
  ASSERT_TRUE(hub.process().ReadUntil(kHello, kHangLimit)) << hub.process().output() << log_.Dump();
  ASSERT_TRUE(hub.process().Write("RFB 003.008\n"));
  EXPECT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
  EXPECT_TRUE(log_.Contains("with proxy " + httpsProxy_));
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, HubThroughProxyTest,
    testing::Values(ProxyCase{"squid", testsupport::ProxyFixture::Kind::Squid},
                    ProxyCase{"tinyproxy", testsupport::ProxyFixture::Kind::Tinyproxy},
                    ProxyCase{"squid_https", testsupport::ProxyFixture::Kind::Squid, true},
                    ProxyCase{"squid_kerberos", testsupport::ProxyFixture::Kind::Squid, false, true}),
    [](const testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

// An https:// proxy whose certificate names another host: the route ends
// with a line that says so, and nothing, not the CONNECT nor the login, goes
// to the proxy in plain text instead.
TEST_F(HubRoutesTest, HttpsProxyWhoseCertificateNamesAnotherHostFailsTheRouteWithoutPlainText) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid))
    GTEST_SKIP() << "no squid";
  testsupport::PrivateResolver dns;  // the name fails here, without the machine's DNS
  testsupport::TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  testsupport::TestCa::LeafOptions other;
  other.commonName = "other.example";
  other.dnsNames = {"other.example"};
  other.ipAddresses = {};
  const testsupport::TestCa::Leaf leaf = ca.Issue("other", other);
  testsupport::ProxyFixture::Options options;
  options.tlsCertPath = leaf.certPath;
  options.tlsKeyPath = leaf.keyPath;
  testsupport::ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  httpsProxy_ = "https://localhost:" + std::to_string(proxy.port());
  Start(false, Data("no-such-host.invalid:5900", ":", "tester", "s3cret-pass"));
  ASSERT_TRUE(owner_->events.WaitFor("failed")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] TLS to the proxy " + httpsProxy_ +
                            " failed (its certificate must verify for localhost): the proxy route ends"))
      << log_.Dump();
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting to BOSH"));
  EXPECT_EQ(proxy.AccessLog().find("CONNECT"), std::string::npos) << proxy.AccessLog();
  EXPECT_FALSE(log_.Contains("Proxy Connect Ok"));
  EXPECT_FALSE(log_.Contains("s3cret-pass"));
}

// A SOCKS proxy is no HTTP proxy: the proxy route says it cannot speak it
// and the next route runs; nothing is sent to it.
TEST_F(HubRoutesTest, SocksProxyIsRefusedWithALineAndTheNextRouteRuns) {
  testsupport::PrivateResolver dns;  // the name fails here, without the machine's DNS
  HubStandIn socks;
  httpsProxy_ = "socks5://127.0.0.1:" + std::to_string(socks.Port());
  Start(false, Data("no-such-host.invalid:5900", ":", "tester", "s3cret-pass"));
  ASSERT_TRUE(owner_->events.WaitFor("failed")) << log_.Dump();
  EXPECT_TRUE(
      log_.Contains("[SCREEN SHARE] The proxy " + httpsProxy_ +
                    " is a socks5 proxy, which this route cannot speak: the proxy route is not taken"))
      << log_.Dump();
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting to BOSH"));
  EXPECT_FALSE(log_.Contains("Proxy Connect Request"));
}

// A proxy stand-in: the first CONNECT gets a 407 and a close; the second,
// which must carry the answer to the challenge, opens the tunnel.
TEST_F(HubRoutesTest, ProxyClosingAfter407RestartsOnceWithTheNextRequest) {
  testsupport::PrivateResolver dns;  // the name fails here, without the machine's DNS
  HubStandIn proxy;
  httpsProxy_ = "127.0.0.1:" + std::to_string(proxy.Port());
  Start(false, Data("no-such-host.invalid:5900", ":", "tester", "s3cret-pass"));
  std::unique_ptr<HubPeer> first = proxy.Accept();
  ASSERT_TRUE(first);
  std::string request = first->ReadHead();
  EXPECT_EQ(request.rfind("CONNECT no-such-host.invalid:5900 HTTP/1.", 0), 0u) << request;
  first->Write(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n");
  first->Close();
  std::unique_ptr<HubPeer> second = proxy.Accept();
  ASSERT_TRUE(second) << log_.Dump();
  request = second->ReadHead();
  EXPECT_NE(request.find("Proxy-Authorization: Basic dGVzdGVyOnMzY3JldC1wYXNz"), std::string::npos)
      << request;
  second->Write("HTTP/1.1 200 Connection established\r\n\r\n");
  EXPECT_EQ(second->Read(5), kHello);
  second->Write("RFB 003.008\n");
  EXPECT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
  EXPECT_FALSE(log_.Contains("dGVzdGVyOnMzY3JldC1wYXNz"));
  EXPECT_EQ(owner_->events.Count("failed"), 0);
}

TEST_F(HubRoutesTest, EmptyUserNameLogsTheRequestRedacted) {
  testsupport::PrivateResolver dns;  // the name fails here, without the machine's DNS
  HubStandIn proxy;
  httpsProxy_ = "127.0.0.1:" + std::to_string(proxy.Port());
  Start(false, Data("no-such-host.invalid:5900"));
  std::unique_ptr<HubPeer> first = proxy.Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(log_.WaitFor("[SCREEN SHARE] SS Proxy Connect Request: CONNECT no-such-host.invalid:5900"));
  // A proxy that sends a challenge token back: its echo is masked too.
  first->Write(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAAAAAAAA==\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(log_.WaitFor("[SCREEN SHARE]  Proxy response "));
  EXPECT_FALSE(log_.Contains("TlRMTVNTUAACAAAAAAAAAA=="));
}

TEST_F(HubRoutesTest, ForcedBoshCarriesTheHandshakeAndRfbOverTheProjectsServer) {
  http_client::FORCE_BOSH() = true;
  auto hub = std::make_shared<TunnelHub>();
  const std::string server = StartBoshServer(hub);
  ASSERT_FALSE(server.empty());
  Start(false, Data("127.0.0.1:5900", server));
  ASSERT_TRUE(hub->WaitInput(kHello)) << log_.Dump();
  hub->Write("RFB 003.008\n");
  ASSERT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
  EXPECT_TRUE(connection_->IsViaBosh());
  connection_->Send("update bytes", 12, nullptr);
  EXPECT_TRUE(hub->WaitInput("update bytes"));
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Direct connect to HUB"));
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Connect to HUB using proxy"));
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] Connecting  through BOSH " + server + " to HUB 127.0.0.1:5900"));
  EXPECT_EQ(boshKinds_.Names(), std::vector<std::string>{"2 clear " + server});
}

TEST_F(HubRoutesTest, TlsHubOverBoshKeepsTlsEndToEnd) {
  http_client::FORCE_BOSH() = true;
  testsupport::TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  TlsHub hub(ca.Issue("hub"));
  ASSERT_TRUE(hub.ok());
  const std::string address = hub.Address();
  auto relay = std::make_shared<testsupport::TunnelRelay>(
      static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))));
  listener_ = transport::Transport::Instance()->CreateListener(2);
  ASSERT_TRUE(listener_);
  ASSERT_TRUE(listener_->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), relay.get()));
  const std::string server = "127.0.0.1:" + std::to_string(listener_->GetPort());
  Start(true, Data(address, server));
  // Only the hub, past the relay, sees the handshake in clear.
  ASSERT_TRUE(hub.process().ReadUntil(kHello, kHangLimit)) << hub.process().output() << log_.Dump();
  ASSERT_TRUE(hub.process().Write("RFB 003.008\n"));
  EXPECT_TRUE(owner_->WaitReceived("RFB 003.008\n"));
  EXPECT_EQ(boshKinds_.Names(), std::vector<std::string>{"3 tls " + server});
  connection_->MarkClosed();
  connection_->Close(true);
  listener_->Close();
  listener_.reset();
}

TEST_F(HubRoutesTest, ForcedBoshTriesOnlyTheTunnelThenFails) {
  http_client::FORCE_BOSH() = true;
  HeldConnector tunnel;
  boshConnector_ = std::shared_ptr<IConnector>(&tunnel, [](IConnector*) {});
  Start(true, Data("127.0.0.1:5901", "bosh.example.com:80"));
  std::shared_ptr<IConnectResultHandler> attempt = tunnel.WaitHandler(1);
  ASSERT_TRUE(attempt);
  attempt->ConnectFailed();
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_EQ(owner_->events.Names(), std::vector<std::string>{"failed"});
  EXPECT_FALSE(log_.Contains("[SCREEN SHARE] Direct connect to HUB"));
  // With TLS the tunnel carries TLS to the hub's TLS port itself.
  EXPECT_EQ(boshKinds_.Names(), std::vector<std::string>{"3 tls bosh.example.com:80"});
  boshConnector_.reset();
}

// The tunnel's socket HTTP client reads no proxy variable: it is told the
// proxy of the BOSH server's http:// address, which the URL-moniker client
// (the default) finds itself.
TEST_F(HubRoutesTest, TheTunnelsSocketClientIsToldTheProxyOfTheBoshServer) {
  http_client::FORCE_BOSH() = true;
  http_client::USE_URL_MON() = false;
  httpProxy_ = "proxy.example.com:3128";
  httpsProxy_ = "other.example.com:3129";
  HeldConnector tunnel;
  boshConnector_ = std::shared_ptr<IConnector>(&tunnel, [](IConnector*) {});
  Start(false, Data("127.0.0.1:5901", "bosh.example.com:80"));
  std::shared_ptr<IConnectResultHandler> attempt = tunnel.WaitHandler(1);
  http_client::USE_URL_MON() = true;
  ASSERT_TRUE(attempt);
  EXPECT_EQ(lookups_.Names(), std::vector<std::string>{"http://bosh.example.com:80"});
  EXPECT_EQ(boshKinds_.Names(),
            std::vector<std::string>{"2 clear bosh.example.com:80 via proxy.example.com:3128"});
  attempt->ConnectFailed();
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  boshConnector_.reset();
}

// An https:// proxy of the BOSH server goes to the socket client as one
// spoken to over TLS, with the login its settings give.
TEST_F(HubRoutesTest, TheTunnelsSocketClientIsToldAnHttpsProxyAsOne) {
  http_client::FORCE_BOSH() = true;
  http_client::USE_URL_MON() = false;
  httpProxy_ = "https://proxy.example.com:3129";
  HeldConnector tunnel;
  boshConnector_ = std::shared_ptr<IConnector>(&tunnel, [](IConnector*) {});
  Start(false, Data("127.0.0.1:5901", "bosh.example.com:80"));
  std::shared_ptr<IConnectResultHandler> attempt = tunnel.WaitHandler(1);
  http_client::USE_URL_MON() = true;
  ASSERT_TRUE(attempt) << log_.Dump();
  EXPECT_EQ(boshKinds_.Names(),
            std::vector<std::string>{"2 clear bosh.example.com:80 via https://proxy.example.com:3129"});
  attempt->ConnectFailed();
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  boshConnector_.reset();
}

// The socket client speaks HTTP to a proxy only: a SOCKS proxy of the BOSH
// server ends the route with a line, and the client is made neither with it
// nor round it.
TEST_F(HubRoutesTest, TheTunnelsSocketClientRefusesAProxyItCannotSpeak) {
  http_client::FORCE_BOSH() = true;
  http_client::USE_URL_MON() = false;
  httpProxy_ = "socks5://proxy.example.com:1080";
  Start(false, Data("127.0.0.1:5901", "bosh.example.com:80"));
  const bool failed = owner_->events.WaitFor("failed");
  http_client::USE_URL_MON() = true;
  ASSERT_TRUE(failed) << log_.Dump();
  EXPECT_TRUE(log_.Contains("[SCREEN SHARE] The tunnel's socket client cannot speak to the proxy " +
                            httpProxy_ + " (socks5): the BOSH route is not taken"))
      << log_.Dump();
  EXPECT_TRUE(boshKinds_.Names().empty());
}

TEST_F(HubRoutesTest, AbandonedAttemptRefusesItsLateConnection) {
  HeldConnector held;
  connector_ = &held;
  Start(false, Data("127.0.0.1:5902"));
  std::shared_ptr<IConnectResultHandler> attempt = held.WaitHandler(1);
  ASSERT_TRUE(attempt);
  // The manager's CleanUp.
  connection_->MarkClosed();
  connection_->Close(true);
  auto late = std::make_shared<RecordingConnection>();
  EXPECT_EQ(attempt->ConnectComplete(late), nullptr);
  attempt->Activate(nullptr, late);
  EXPECT_EQ(late->closes.load(), 1);
  attempt->ConnectFailed();
  EXPECT_TRUE(owner_->events.Names().empty());
  EXPECT_EQ(late->sends.load(), 0);
}

TEST_F(HubRoutesTest, TimeoutRacingAFailureRunsTheNextRouteOnce) {
  HeldConnector held;
  connector_ = &held;
  Start(false, Data("127.0.0.1:5903"));
  std::shared_ptr<IConnectResultHandler> attempt = held.WaitHandler(1);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(timers_.WaitForOtherThan(0, 1));
  std::thread failure([&] { attempt->ConnectFailed(); });
  timers_.FireLastOtherThan(0);
  failure.join();
  ASSERT_TRUE(owner_->events.WaitFor("failed"));
  EXPECT_EQ(log_.Count("[SCREEN SHARE] Connect to HUB using proxy"), 1);
  EXPECT_EQ(log_.Count("[SCREEN SHARE] Connecting to BOSH"), 1);
  EXPECT_EQ(owner_->events.Names(), std::vector<std::string>{"failed"});
}

}  // namespace
}  // namespace sessiontest
