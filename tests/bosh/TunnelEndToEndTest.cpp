// The tunnel end to end through the connection framework: a tunnelled
// listener and a tunnelled connector of one Transport, our own client and
// server ends between them, carrying ten megabytes each way intact: in clear
// and with TLS inside the tunnel, with either HTTP client, straight to the
// server, through squid and tinyproxy as forward proxies (squid also as an
// https:// one) and through nginx as a reverse proxy in front of the server.
#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "BoshLogCapture.h"
#include "ClientSupport.h"
#include "bosh/common/logger.h"
#include "bosh/framework/BOSHConnector.h"
#include "bosh/framework/BOSHListener.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionAcceptor.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/HttpClientSettings.h"
#include "net/ListenerTlsContext.h"
#include "net/TlsContext.h"
#include "net/Transport.h"
#include "support/HangLimit.h"
#include "support/NginxFixture.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "utilities/CByteStorage.h"

namespace {

// One end of the tunnel: collects what arrives, keeps the connection.
class End : public IConnectionAcceptor,
            public IConnectResultHandler,
            public IConnectionHandler,
            public std::enable_shared_from_this<End> {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    return shared_from_this();
  }
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>&) override {
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>& handler,
                const std::shared_ptr<IConnection>& connection) override {
    handler->Open(connection);
    connection->ResumeReceive();
  }
  void ConnectFailed() override { Note(kFailed); }
  void ProxyAuthenticationRequired() override { Note(kProxyAuth); }
  void Open(const std::shared_ptr<IConnection>& connection) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_ = connection;
    }
    Note(kOpen);
  }
  void ConnectionClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void HandleInput(const char* data, unsigned length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.append(data, length);
    changed_.notify_all();
  }

  enum Outcome { kNone, kOpen, kFailed, kProxyAuth };

  Outcome WaitOutcome() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return outcome_ != kNone; });
    return outcome_;
  }
  // True once open; false when the connect failed or nothing happened.
  bool WaitOpen() { return WaitOutcome() == kOpen; }
  // Gives up only when nothing more arrives for a while: megabytes through
  // a forking proxy may take long on a loaded machine, but keep moving.
  std::string WaitInput(std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const std::size_t before = input_.size();
      if (changed_.wait_for(lock, testsupport::kHangLimit,
                            [&] { return input_.size() >= size || closed_ || input_.size() != before; })) {
        if (input_.size() >= size || closed_) return input_;
      } else {
        return input_;
      }
    }
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return closed_; });
  }
  std::shared_ptr<IConnection> connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
  }

 private:
  void Note(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_ == kNone) outcome_ = outcome;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Outcome outcome_ = kNone;
  bool closed_ = false;
  std::string input_;
  std::shared_ptr<IConnection> connection_;
};

// Sends in pieces of the size a screen update might have, each after the
// previous one completed, as the framework's users do.
void SendAll(IConnection& connection, const std::string& bytes) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SendResult result = SEND_OK;
    connection.AsyncSend(std::make_shared<CByteStorage>(bytes.data() + at, static_cast<unsigned>(n)),
                         [&](SendResult r) {
                           std::lock_guard<std::mutex> lock(mutex);
                           result = r;
                           finished = true;
                           done.notify_all();
                         });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testsupport::kHangLimit, [&] { return finished; })) << "piece at " << at;
    ASSERT_EQ(result, SEND_OK) << "piece at " << at;
  }
}

// One authority for the whole program, trusted once by the process-wide
// client context: a second authority of the same name there would stand in
// the way of the first.
testsupport::TestCa& TrustedAuthority() {
  static testsupport::TestCa authority;
  static const bool trusted = net::TlsContext::Instance().LoadTrustedCa(authority.caPath().c_str(), nullptr);
  EXPECT_TRUE(trusted);
  return authority;
}

// A server context presenting a certificate that authority issues.
std::shared_ptr<SSL_CTX> ServerContext(testsupport::TestCa& authority,
                                       const testsupport::TestCa::LeafOptions& options = {}) {
  static int issued = 0;
  const testsupport::TestCa::Leaf leaf = authority.Issue("server" + std::to_string(++issued), options);
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (SSL_CTX_use_certificate_chain_file(context.get(), leaf.certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), leaf.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  return context;
}

// SquidHttps: squid spoken to over TLS, with a certificate for 127.0.0.1.
enum class Via { Direct, Squid, SquidHttps, Tinyproxy, Nginx };

struct TunnelCase {
  const char* name;
  int kind;  // 2 clear, 3 TLS inside the tunnel
  bool urlMoniker;
  Via via;
};

// Starts the listener (with the test CA's server certificate as the
// listeners' context) and the proxies a case asks for, and makes
// connectors that reach the listener through them.
class TunnelEndToEndFixture : public ::testing::Test {
 protected:
  TunnelEndToEndFixture() : transport_(0) {
    savedUrlMoniker_ = http_client::USE_URL_MON();
    transport::InstallBoshConnectors();
    transport::InstallBoshListeners();
    transport_.StartServiceThreads(false);
  }
  ~TunnelEndToEndFixture() override {
    if (listener_) listener_->Close();
    transport_.StopService();
    transport_.JoinServiceThreads();
    transport::Transport::SetBoshListenerFactory(nullptr);
    transport::Transport::SetBoshConnectorFactory(nullptr);
    transport::ListenerTlsContext::Set(nullptr);
    http_client::USE_URL_MON() = savedUrlMoniker_;
    // The Transport routed the tunnel's log into the application's.
    bosh::logger::instance().install(nullptr, 0);
  }

  // The listener on a free loopback port, TLS inside the tunnel offered
  // with the certificate of server.
  void Listen(const std::shared_ptr<SSL_CTX>& server) {
    ASSERT_TRUE(server);
    transport::ListenerTlsContext::Set(server.get());
    listener_ = transport_.CreateListener(2);
    ASSERT_TRUE(listener_);
    ASSERT_TRUE(listener_->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), server_.get()));
  }

  // A connector of the kind, through the forward proxy when one is given.
  std::shared_ptr<IConnector> Connector(int kind, const transport::BoshProxySettings* proxy = nullptr) {
    return transport_.CreateBoshConnector(kind, proxy, nullptr);
  }

  boshtest::UrlmonWorkersEnded urlmon_workers_ended_;  // first: destroyed last
  transport::Transport transport_;
  std::shared_ptr<End> server_ = std::make_shared<End>();
  std::shared_ptr<End> client_ = std::make_shared<End>();
  std::shared_ptr<IListener> listener_;
  bool savedUrlMoniker_ = true;
};

void PrintTo(const TunnelCase& c, std::ostream* out) { *out << c.name; }

class TunnelEndToEndTest : public TunnelEndToEndFixture, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(TunnelEndToEndTest, CarriesMegabytesBothWaysIntactAndCloses) {
  const TunnelCase& c = GetParam();
  using testsupport::ProxyFixture;
  std::unique_ptr<ProxyFixture> proxy;
  std::unique_ptr<testsupport::NginxFixture> nginx;
  const bool viaProxy = c.via == Via::Squid || c.via == Via::SquidHttps || c.via == Via::Tinyproxy;
  if (viaProxy) {
    const ProxyFixture::Kind kind =
        c.via == Via::Tinyproxy ? ProxyFixture::Kind::Tinyproxy : ProxyFixture::Kind::Squid;
    if (!ProxyFixture::Available(kind)) GTEST_SKIP() << "the proxy is not installed";
  }
  if (c.via == Via::Nginx && !testsupport::NginxFixture::Available()) GTEST_SKIP() << "nginx is not installed";

  http_client::USE_URL_MON() = c.urlMoniker;
  // Kind 3 builds its context from the process-wide client context, which
  // trusts the authority.
  Listen(ServerContext(TrustedAuthority()));
  std::string server = "127.0.0.1:" + std::to_string(listener_->GetPort());
  transport::BoshProxySettings proxySettings;
  if (viaProxy) {
    ProxyFixture::Options options;
    options.kind = c.via == Via::Tinyproxy ? ProxyFixture::Kind::Tinyproxy : ProxyFixture::Kind::Squid;
    // squid asks for Basic credentials; tinyproxy takes anyone.
    options.basic = options.kind == ProxyFixture::Kind::Squid;
    if (c.via == Via::SquidHttps) {
      const testsupport::TestCa::Leaf leaf = TrustedAuthority().Issue("proxy");
      options.tlsCertPath = leaf.certPath;
      options.tlsKeyPath = leaf.keyPath;
      proxySettings.tls = true;
    }
    proxy = std::make_unique<ProxyFixture>(options);
    ASSERT_TRUE(proxy->ok()) << proxy->error();
    proxySettings.address = "127.0.0.1:" + std::to_string(proxy->port());
    proxySettings.user = options.user;
    proxySettings.password = options.password;
  } else if (c.via == Via::Nginx) {
    nginx = std::make_unique<testsupport::NginxFixture>(listener_->GetPort());
    ASSERT_TRUE(nginx->ok()) << nginx->error();
    server = "127.0.0.1:" + std::to_string(nginx->port());
  }
  std::shared_ptr<IConnector> connector = Connector(c.kind, proxy ? &proxySettings : nullptr);
  ASSERT_TRUE(connector);
  connector->Connect(client_, server, "");
  ASSERT_TRUE(client_->WaitOpen()) << (proxy ? proxy->Logs() : std::string());
  ASSERT_TRUE(server_->WaitOpen());

  // More than the session's flow-control thresholds, so both ends block and
  // allow their peers on the way.
  const std::string up = boshtest::Pattern(10 * 1024 * 1024 + 17, 1);
  const std::string down = boshtest::Pattern(10 * 1024 * 1024 + 5, 2);
  SendAll(*client_->connection(), up);
  SendAll(*server_->connection(), down);
  const std::string atServer = server_->WaitInput(up.size());
  const std::string atClient = client_->WaitInput(down.size());
  ASSERT_EQ(atServer.size(), up.size());
  EXPECT_TRUE(atServer == up) << "the server's bytes differ";
  ASSERT_EQ(atClient.size(), down.size());
  EXPECT_TRUE(atClient == down) << "the client's bytes differ";

  // Closing one end ends the other.
  client_->connection()->Close();
  EXPECT_TRUE(server_->WaitClosed());
  // squid let the tunnel's requests in with the Basic login.
  if (proxy && c.via != Via::Tinyproxy) {
    EXPECT_TRUE(proxy->WaitForAccessLog(" tester ")) << proxy->AccessLog();
  }
  if (nginx) {
    nginx->Stop();
    const std::string log = nginx->ErrorLog();
    EXPECT_EQ(log.find("upstream sent"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, TunnelEndToEndTest,
    ::testing::Values(TunnelCase{"Clear", 2, false, Via::Direct}, TunnelCase{"Tls", 3, false, Via::Direct},
                      TunnelCase{"ClearUrlMoniker", 2, true, Via::Direct},
                      TunnelCase{"TlsUrlMoniker", 3, true, Via::Direct},
                      TunnelCase{"ClearThroughSquid", 2, false, Via::Squid},
                      TunnelCase{"TlsThroughSquid", 3, false, Via::Squid},
                      TunnelCase{"ClearThroughHttpsSquid", 2, false, Via::SquidHttps},
                      TunnelCase{"TlsThroughHttpsSquid", 3, false, Via::SquidHttps},
                      TunnelCase{"ClearThroughTinyproxy", 2, false, Via::Tinyproxy},
                      TunnelCase{"TlsThroughTinyproxy", 3, false, Via::Tinyproxy},
                      TunnelCase{"ClearBehindNginx", 2, false, Via::Nginx},
                      TunnelCase{"TlsBehindNginx", 3, false, Via::Nginx},
                      TunnelCase{"ClearUrlMonikerBehindNginx", 2, true, Via::Nginx}),
    [](const ::testing::TestParamInfo<TunnelCase>& info) { return std::string(info.param.name); });

struct RejectedPeerCase {
  const char* name;
  bool trustedAuthority;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
};

void PrintTo(const RejectedPeerCase& c, std::ostream* out) { *out << c.name; }

class TunnelTlsRejectionTest : public TunnelEndToEndFixture,
                               public ::testing::WithParamInterface<RejectedPeerCase> {};

// The client proves the server: a certificate from an authority it does not
// trust, or made out for another host, ends the tunnel before any of its
// bytes reach the far end.
TEST_P(TunnelTlsRejectionTest, ClientClosesAndNothingCrosses) {
  const RejectedPeerCase& c = GetParam();
  testsupport::TestCa::LeafOptions leaf;
  leaf.dnsNames = c.dnsNames;
  leaf.ipAddresses = c.ipAddresses;
  testsupport::TestCa untrusted;
  http_client::USE_URL_MON() = false;
  Listen(ServerContext(c.trustedAuthority ? TrustedAuthority() : untrusted, leaf));
  std::shared_ptr<IConnector> connector = Connector(3);
  connector->Connect(client_, "127.0.0.1:" + std::to_string(listener_->GetPort()), "");
  // The tunnel opens before TLS inside it does; the handshake then fails.
  ASSERT_TRUE(client_->WaitOpen());
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  SendResult result = SEND_OK;
  client_->connection()->AsyncSend(std::make_shared<CByteStorage>("secret", 6u), [&](SendResult r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = r;
    finished = true;
    done.notify_all();
  });
  EXPECT_TRUE(client_->WaitClosed());
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testsupport::kHangLimit, [&] { return finished; }));
    EXPECT_NE(result, SEND_OK);
  }
  // The server took the tunnel at its INIT, and loses it with the handshake.
  ASSERT_TRUE(server_->WaitOpen());
  EXPECT_TRUE(server_->WaitClosed());
  EXPECT_EQ(server_->WaitInput(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TunnelTlsRejectionTest,
    ::testing::Values(RejectedPeerCase{"UntrustedAuthority", false, {"localhost"}, {"127.0.0.1"}},
                      RejectedPeerCase{"OtherHost", true, {"other.example.org"}, {"192.0.2.7"}}),
    [](const ::testing::TestParamInfo<RejectedPeerCase>& info) { return std::string(info.param.name); });

// TLS the server is asked to add ends at the server, wherever the tunnel is
// routed: the client proves the server's name, not the destination's.
TEST_F(TunnelEndToEndFixture, TlsAddedByTheServerProvesTheServerNotTheRoute) {
  http_client::USE_URL_MON() = false;
  Listen(ServerContext(TrustedAuthority()));
  // clear: the server reaches the destination without TLS, so it is the
  // server that runs TLS with the client.
  const transport::BoshDestination server{"127.0.0.1:" + std::to_string(listener_->GetPort()), true};
  std::shared_ptr<IConnector> connector = transport_.CreateBoshConnector(3, nullptr, &server);
  ASSERT_TRUE(connector);
  connector->Connect(client_, "hub.example.org:5900", "");
  ASSERT_TRUE(client_->WaitOpen());
  ASSERT_TRUE(server_->WaitOpen());
  SendAll(*client_->connection(), "hello");
  SendAll(*server_->connection(), "welcome");
  EXPECT_EQ(server_->WaitInput(5), "hello");
  EXPECT_EQ(client_->WaitInput(7), "welcome");
}

// squid asking for credentials the connector does not have: the framework
// hears that the proxy wants authentication, not a plain failure.
TEST_F(TunnelEndToEndFixture, ProxyDemandingCredentialsIsReportedAsSuch) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid is not installed";
  http_client::USE_URL_MON() = false;
  Listen(ServerContext(TrustedAuthority()));
  ProxyFixture::Options options;
  options.kind = ProxyFixture::Kind::Squid;
  ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  transport::BoshProxySettings settings;
  settings.address = "127.0.0.1:" + std::to_string(proxy.port());
  std::shared_ptr<IConnector> connector = Connector(2, &settings);
  connector->Connect(client_, "127.0.0.1:" + std::to_string(listener_->GetPort()), "");
  EXPECT_EQ(client_->WaitOutcome(), End::kProxyAuth);
}

// An https:// proxy whose certificate names another host: the socket client
// ends the attempt with a line that says why, and nothing (not the request
// nor the login) goes to the proxy in plain text instead.
TEST_F(TunnelEndToEndFixture, HttpsProxyWhoseCertificateNamesAnotherHostFailsWithoutPlainText) {
  using testsupport::ProxyFixture;
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid is not installed";
  http_client::USE_URL_MON() = false;
  Listen(ServerContext(TrustedAuthority()));
  testsupport::TestCa::LeafOptions other;
  other.commonName = "other.example";
  other.dnsNames = {"other.example"};
  other.ipAddresses = {};
  const testsupport::TestCa::Leaf leaf = TrustedAuthority().Issue("other-proxy", other);
  ProxyFixture::Options options;
  options.tlsCertPath = leaf.certPath;
  options.tlsKeyPath = leaf.keyPath;
  ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  boshtest::BoshLogCapture log;
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  transport::BoshProxySettings settings{address, options.user, options.password, true};
  std::shared_ptr<IConnector> connector = Connector(2, &settings);
  connector->Connect(client_, "127.0.0.1:" + std::to_string(listener_->GetPort()), "");
  EXPECT_EQ(client_->WaitOutcome(), End::kFailed);
  EXPECT_GE(log.Count("TLS to the proxy https://" + address +
                      " failed (its certificate must verify for 127.0.0.1): "),
            1);
  EXPECT_GE(log.Count("; the proxy connection ends"), 1);
  EXPECT_FALSE(server_->connection());
  const std::string access = proxy.AccessLog();
  EXPECT_EQ(access.find("POST"), std::string::npos) << access;
  EXPECT_EQ(access.find("tester"), std::string::npos) << access;
}

}  // namespace
