// Screen sharing end to end with the real client under Xvfb. A scripted web
// UI starts sharing over the command socket; a hub stand-in answers the hub
// handshake, then views the screen through the client's reflector with
// libvncclient (an RFB client written elsewhere) until its picture equals
// the screen, and moves the X pointer once remote control is on; STOP
// closes the hub connection and END ends the client. The same conversation
// runs on every route to the hub: direct (plain, and TLS behind
// `openssl s_server` with a test CA), through squid (open, and asking for
// NTLM, which the client answers with the login's credentials from the
// NTLM mechanism's own file), and through the project's own BOSH server in
// this process. On a screen of several monitors the hub sees the shared
// monitor's part of it.

#include <gtest/gtest.h>
#include <poll.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HubViewer.h"
#include "ProcessHarness.h"
#include "ace/INET_Addr.h"
#include "app/RunNorvShare.h"
#include "bosh/framework/BOSHListener.h"
#include "controller/UiTestSupport.h"
#include "net/IListener.h"
#include "net/IOThread.h"
#include "net/Transport.h"
#include "support/HangLimit.h"
#include "support/InputRecorder.h"
#include "support/HubStandIn.h"
#include "support/LibVncViewer.h"
#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TlsFront.h"
#include "support/TunnelRelay.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using apptest::Command;
using apptest::HubViewer;
using apptest::Picture;
using testsupport::HubPeer;
using testsupport::HubRequest;
using testsupport::HubResponse;
using testsupport::HubStandIn;
using testsupport::kHangLimit;

const char kAppId[] = "e2e-app";
const char kHostId[] = "e2e-host";
// Resolvable only by the proxy, so the client starts at the proxy route.
const char kProxyOnlyHub[] = "hub.invalid";
// The same for the BOSH server.
const char kProxyOnlyBosh[] = "bosh.invalid";
// The login's NTLM credentials on the NTLM route.
const char kNtlmDomain[] = "NORVTEST";
const char kNtlmUser[] = "sharer";
const char kNtlmPassword[] = "ntlm-Pa55-word";
// What every NTLM message starts with ("NTLMSSP\0") in Base64: any token
// or challenge in a log line shows it.
const char kNtlmTokenStart[] = "TlRMTVNTUA";
// The login a Basic proxy takes, written into the proxy variable as the
// process's other HTTP clients read it ('@' percent-encoded).
const char kBasicUser[] = "tester";
const char kBasicPassword[] = "s3cret@pass";
const char kBasicPasswordInUrl[] = "s3cret%40pass";
// "tester:s3cret@pass" in Base64, as a Basic answer carries it.
const char kBasicToken[] = "dGVzdGVyOnMzY3JldEBwYXNz";

// The screen as the X server shows it, read with ImageMagick's import: xwd
// would read a 32-bit window's own pixels, black where the window's outline
// lets the desktop show.
bool GrabScreen(testsupport::XvfbServer& server, const std::string& path, Picture& out, std::string* why,
                int screen = 0) {
  testsupport::RootScreenshot shot;
  if (!testsupport::GrabRoot(server, path, shot, screen)) {
    *why = "no screenshot";
    return false;
  }
  out.width = shot.width;
  out.height = shot.height;
  out.pixels.resize(std::size_t(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x)
      out.pixels[std::size_t(y) * out.width + x] = std::uint32_t(shot.At(x, y));
  }
  return true;
}

// Whether each channel of two 0xRRGGBB pixels is within tolerance.
bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// Where two pictures differ (a channel by more than tolerance), for a
// failure message; "" when they are equal.
std::string Difference(const Picture& got, const Picture& want, int tolerance = 0) {
  if (got.width != want.width || got.height != want.height) {
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + " against " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  }
  std::size_t count = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    if (!Near(got.pixels[i], want.pixels[i], tolerance) && count++ == 0) first = i;
  }
  if (count == 0) return std::string();
  char text[160];
  std::snprintf(text, sizeof text, "%zu pixels differ, the first at %zu,%zu: %06x against %06x", count,
                first % got.width, first / got.width, got.pixels[first], want.pixels[first]);
  return text;
}

// The project's BOSH server in this process, each tunnel relayed to the hub
// stand-in's port.
class BoshServer {
 public:
  explicit BoshServer(unsigned short hubPort) : relay_(hubPort) {
    io_ = StartIOThread(IOThread::REACTOR);
    // A stopped tunnel pool never runs again: a later server of this test
    // program takes a transport of its own (the old one lives on, as each does).
    if (transport::Transport::Instance()->GetServiceIoContext().stopped()) transport::Transport::Create(0);
    transport::InstallBoshListeners();
    transport::Transport::Instance()->StartServiceThreads(false);
    listener_ = transport::Transport::Instance()->CreateListener(2);
    if (listener_ && listener_->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), &relay_)) {
      port_ = listener_->GetPort();
    }
  }
  ~BoshServer() {
    if (listener_) listener_->Close();
    listener_.reset();
    transport::Transport::Instance()->StopService();
    transport::Transport::Instance()->JoinServiceThreads();
    io_->Stop();
  }
  BoshServer(const BoshServer&) = delete;
  BoshServer& operator=(const BoshServer&) = delete;

  // 0 when it could not listen.
  int port() const { return port_; }

 private:
  testsupport::TunnelRelay relay_;
  std::shared_ptr<IOThread> io_;
  std::shared_ptr<IListener> listener_;
  int port_ = 0;
};

enum class Route {
  kPlain,
  kTls,
  kSquid,
  kSquidNtlm,
  kSquidBasicLogin,
  // A TLS hub reached only through an https:// proxy: TLS inside TLS.
  kTlsHubThroughHttpsSquid,
  kBosh,
  kBoshSocketClientThroughSquid
};

struct RouteCase {
  const char* name;
  Route route;
  bool endBySignal = false;       // SIGTERM while sharing, instead of STOP then END
  bool endByLostDisplay = false;  // the X server goes while sharing (the desktop session ended)
};
void PrintTo(const RouteCase& row, std::ostream* os) { *os << row.name; }

class ScreenShareEndToEndTest : public testing::TestWithParam<RouteCase> {
 protected:
  static testsupport::XvfbServer::Options Screen() {
    testsupport::XvfbServer::Options options;
    options.width = 1024;
    options.height = 768;
    return options;
  }

  void SetUp() override {
    // The hub and the viewer write to sockets the client may close at any
    // moment (STOP, END): that is an error to see, not a signal to die of.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(plat::fs::IsRegularFile(apptest::ClientBinary())) << apptest::ClientBinary();
    client_ = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
    // A plaid root, so that a misplaced or mis-scaled rectangle shows.
    ASSERT_EQ(xvfb_.Run({"xsetroot", "-mod", "7", "5", "-fg", "#e07010", "-bg", "#1040a0"}), 0);
  }

  std::unique_ptr<apptest::Program> StartClient(const std::map<std::string, std::string>& extraEnv) {
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env[name] = "";
    for (const auto& [name, value] : extraEnv) env[name] = value;
    // For the tray: the session then ends with the web UI's connection.
    return std::make_unique<apptest::Program>(std::vector<std::string>{client_, "-tray"}, env,
                                              dir_.File("client.txt"));
  }

  // Reads the web UI's messages until one holds fragment; "" when none did.
  // Every message read is kept in uiMessages_.
  std::string Await(uitest::UiClient& ui, const std::string& fragment) {
    return ui.ReadUntilContains(fragment, kHangLimit, &uiMessages_);
  }

  std::string PointerLocation() {
    std::string out;
    return xvfb_.Run({"xdotool", "getmouselocation"}, &out) == 0 ? out : std::string();
  }

  testsupport::XvfbServer xvfb_{Screen()};
  testsupport::TempDir dir_;
  apptest::ClientFolders folders_{dir_.path()};
  std::string client_;
  std::string uiMessages_;
};

TEST_P(ScreenShareEndToEndTest, WebUiSharesTheScreenWithTheHubThenStopsAndEnds) {
  const Route route = GetParam().route;
  HubStandIn hub;
  std::string ini = "[Tracking]\nlevel=4\n";
  std::map<std::string, std::string> env;
  std::string start = std::string("hubhost=127.0.0.1&hubport=") + std::to_string(hub.Port());
  std::string routeLine = "[SCREEN SHARE] Connecting to HUB 127.0.0.1:" + std::to_string(hub.Port());

  testsupport::TestCa ca;
  std::unique_ptr<testsupport::TlsFront> tlsHub;
  std::unique_ptr<testsupport::ProxyFixture> squid;
  // The client must fail to look up the names only the proxy knows, at once
  // and without the machine's DNS.
  std::unique_ptr<testsupport::PrivateResolver> dns;
  std::unique_ptr<BoshServer> bosh;
  switch (route) {
    case Route::kPlain:
      break;
    case Route::kTls: {
      // One connection only: when the client closes it, s_server ends and
      // the hub sees its plaintext side close.
      const testsupport::TestCa::Leaf leaf = ca.Issue("hub");
      testsupport::TlsFront::Options options;
      options.certPath = leaf.certPath;
      options.keyPath = leaf.keyPath;
      options.extra = {"-naccept", "1"};
      tlsHub = std::make_unique<testsupport::TlsFront>(options);
      ASSERT_TRUE(tlsHub->ok()) << tlsHub->error();
      start += "&ssl_hubhost=localhost&ssl_hubport=" + std::to_string(tlsHub->port());
      routeLine = "[SCREEN SHARE] Connecting to HUB localhost:" + std::to_string(tlsHub->port());
      ini += "[Security]\nuse_ssl=yes\nCAfile=" + ca.caPath() + "\n";
      break;
    }
    case Route::kSquid:
    case Route::kSquidNtlm:
    case Route::kSquidBasicLogin: {
      if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid))
        GTEST_SKIP() << "squid not installed";
      testsupport::ProxyFixture::Options options;
      // Basic only where the proxy variable carries the login.
      options.basic = route == Route::kSquidBasicLogin;
      options.user = kBasicUser;
      options.password = kBasicPassword;
      options.hosts = {{kProxyOnlyHub, "127.0.0.1"}};
      dns = std::make_unique<testsupport::PrivateResolver>();
      if (route == Route::kSquidNtlm) {
        // The login's credentials, as the NTLM mechanism keeps them.
        options.ntlm = true;
        env["NTLM_USER_FILE"] =
            dir_.Write("ntlm-users", std::string(kNtlmDomain) + ":" + kNtlmUser + ":" + kNtlmPassword + "\n");
      }
      squid = std::make_unique<testsupport::ProxyFixture>(options);
      ASSERT_TRUE(squid->ok()) << squid->error();
      const std::string proxy = "127.0.0.1:" + std::to_string(squid->port());
      env["https_proxy"] = route == Route::kSquidBasicLogin
                               ? std::string("http://") + kBasicUser + ":" + kBasicPasswordInUrl + "@" + proxy
                               : "http://" + proxy;
      start = std::string("hubhost=") + kProxyOnlyHub + "&hubport=" + std::to_string(hub.Port());
      routeLine = std::string("[SCREEN SHARE] Connecting to HUB ") + kProxyOnlyHub + ":" +
                  std::to_string(hub.Port()) + " with proxy " + proxy;
      break;
    }
    case Route::kTlsHubThroughHttpsSquid: {
      if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid))
        GTEST_SKIP() << "squid not installed";
      // The hub's certificate and the proxy's come from the authority the
      // client trusts for its servers.
      testsupport::TestCa::LeafOptions hubName;
      hubName.commonName = kProxyOnlyHub;
      hubName.dnsNames = {kProxyOnlyHub};
      hubName.ipAddresses = {};
      const testsupport::TestCa::Leaf hubLeaf = ca.Issue("hub", hubName);
      testsupport::TlsFront::Options front;
      front.certPath = hubLeaf.certPath;
      front.keyPath = hubLeaf.keyPath;
      front.extra = {"-naccept", "1"};
      tlsHub = std::make_unique<testsupport::TlsFront>(front);
      ASSERT_TRUE(tlsHub->ok()) << tlsHub->error();
      const testsupport::TestCa::Leaf proxyLeaf = ca.Issue("proxy");
      testsupport::ProxyFixture::Options options;
      options.user = kBasicUser;
      options.password = kBasicPassword;
      options.hosts = {{kProxyOnlyHub, "127.0.0.1"}};
      options.tlsCertPath = proxyLeaf.certPath;
      options.tlsKeyPath = proxyLeaf.keyPath;
      dns = std::make_unique<testsupport::PrivateResolver>();
      squid = std::make_unique<testsupport::ProxyFixture>(options);
      ASSERT_TRUE(squid->ok()) << squid->error();
      const std::string proxy = "localhost:" + std::to_string(squid->port());
      env["https_proxy"] = std::string("https://") + kBasicUser + ":" + kBasicPasswordInUrl + "@" + proxy;
      // use_ssl=no leaves the hub on TLS and the authority trusted: the
      // private authority counts for every TLS client whatever it says.
      ini += "[Security]\nuse_ssl=no\nCAfile=" + ca.caPath() + "\n";
      start = std::string("hubhost=") + kProxyOnlyHub + "&hubport=" + std::to_string(hub.Port()) +
              "&ssl_hubhost=" + kProxyOnlyHub + "&ssl_hubport=" + std::to_string(tlsHub->port());
      routeLine = std::string("[SCREEN SHARE] Connecting to HUB ") + kProxyOnlyHub + ":" +
                  std::to_string(tlsHub->port()) + " with proxy https://" + proxy;
      break;
    }
    case Route::kBoshSocketClientThroughSquid: {
      // The tunnel's own HTTP client, which reads no proxy variable itself,
      // reaches the BOSH server only through the proxy, with its login.
      if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid))
        GTEST_SKIP() << "squid not installed";
      bosh = std::make_unique<BoshServer>(hub.Port());
      ASSERT_NE(bosh->port(), 0);
      testsupport::ProxyFixture::Options options;
      options.user = kBasicUser;
      options.password = kBasicPassword;
      options.hosts = {{kProxyOnlyBosh, "127.0.0.1"}};
      dns = std::make_unique<testsupport::PrivateResolver>();
      squid = std::make_unique<testsupport::ProxyFixture>(options);
      ASSERT_TRUE(squid->ok()) << squid->error();
      env["http_proxy"] = std::string("http://") + kBasicUser + ":" + kBasicPasswordInUrl +
                          "@127.0.0.1:" + std::to_string(squid->port());
      ini += "[BOSH]\nFORCE_BOSH=yes\nuse_urlmon=no\n";
      start +=
          std::string("&bosh_hubhost=") + kProxyOnlyBosh + "&bosh_hubport=" + std::to_string(bosh->port());
      routeLine = std::string("[SCREEN SHARE] Connecting  through BOSH ") + kProxyOnlyBosh + ":" +
                  std::to_string(bosh->port()) + " to HUB 127.0.0.1:" + std::to_string(hub.Port());
      break;
    }
    case Route::kBosh: {
      bosh = std::make_unique<BoshServer>(hub.Port());
      ASSERT_NE(bosh->port(), 0);
      ini += "[BOSH]\nFORCE_BOSH=yes\n";
      start += "&bosh_hubhost=127.0.0.1&bosh_hubport=" + std::to_string(bosh->port());
      routeLine = "[SCREEN SHARE] Connecting  through BOSH 127.0.0.1:" + std::to_string(bosh->port()) +
                  " to HUB 127.0.0.1:" + std::to_string(hub.Port());
      break;
    }
  }
  start += std::string("&appid=") + kAppId + "&hostid=" + kHostId + "&sharer=Sam";
  ASSERT_TRUE(folders_.WriteIni(ini));

  auto client = StartClient(env);
  ASSERT_TRUE(client->ok());
  const int port = folders_.UiPort(client->pid());
  ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
  auto log = [&] { return folders_.LogOf(client->pid()); };
  // The update check runs at start and, with no network here, ends in ERROR
  // lines of its own: sharing starts after it.
  ASSERT_TRUE(folders_.WaitForLog(client->pid(), "UPDATER_FINISHED")) << log();

  uitest::UiClient ui(port);
  ui.Send(Command("VERSION"));
  ASSERT_NE(Await(ui, "<id>VERSION</id>"), "") << log();
  ui.Send(Command("START", start));

  std::unique_ptr<HubPeer> peer = tlsHub ? std::make_unique<HubPeer>(tlsHub->TakePlaintext()) : hub.Accept();
  ASSERT_TRUE(peer) << log();
  const std::string request = HubRequest(kAppId, kHostId);
  ASSERT_EQ(peer->Read(request.size()), request) << log();
  peer->Write(HubResponse(200, "OK"));
  HubViewer viewer(peer->Release());
  ASSERT_EQ(viewer.error(), "") << log();
  EXPECT_NE(Await(ui, "<id>STARTED</id>"), "") << log();
  EXPECT_NE(log().find(routeLine), std::string::npos) << log();

  // The screen, whatever the client's own bar does meanwhile, as the hub
  // sees it once it has settled.
  Picture screen;
  std::string difference = "no picture";
  const std::string shot = dir_.File("root.ppm");
  const bool same = viewer.ServeUntil([&] {
    if (!GrabScreen(xvfb_, shot, screen, &difference)) return false;
    difference = Difference(viewer.Current(), screen);
    return difference.empty();
  });
  EXPECT_TRUE(same) << viewer.error() << ": " << difference;

  if (GetParam().endByLostDisplay) {
    // The capture meets the loss on each of its connections, while the hub
    // still asks for updates; the client ends in order, before its
    // watchdog would.
    xvfb_.KillServer();
    EXPECT_TRUE(viewer.ServeUntilClosed()) << log();
    EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << log();
    EXPECT_NE(log().find("lost the connection to the X server"), std::string::npos) << log();
    EXPECT_NE(log().find("NORV Zederid Closed"), std::string::npos) << log();
    return;
  }

  // Remote control: the hub's pointer moves the X pointer.
  ui.Send(Command("RC_ENABLE", "Hub Viewer"));
  EXPECT_NE(Await(ui, "<id>RC_ENABLED</id>"), "") << log();
  ASSERT_TRUE(viewer.MovePointer(123, 234));
  std::string location;
  EXPECT_TRUE(viewer.ServeUntil([&] {
    location = PointerLocation();
    return location.rfind("x:123 y:234 ", 0) == 0;
  })) << viewer.error()
      << ": " << location;

  if (GetParam().endBySignal) {
    // Ended while sharing: the tunnel's pool stops before the session
    // closes, so the URL-moniker workers of its BOSH connections must be
    // ended by the teardown, their long poll given up.
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << log();
    EXPECT_NE(log().find("NORV Zederid Closed"), std::string::npos) << log();
    EXPECT_EQ(log().find("URL-moniker downloads still running at exit"), std::string::npos) << log();
    return;
  }
  ui.Send(Command("STOP"));
  EXPECT_NE(Await(ui, "<id>STOPPED</id>"), "") << log();
  EXPECT_TRUE(viewer.ServeUntilClosed()) << log();

  ui.Send(Command("END"));
  EXPECT_NE(Await(ui, "<id>ENDED</id>"), "") << log();
  EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(kExitNormal)) << log();
  // Nothing went wrong from the start of sharing on (before it, a command
  // port taken by a neighbour's client and the update check without network
  // are ERROR lines of their own).
  const std::string sharing = log().substr(std::min(log().find("Hub conncetion info"), log().size()));
  EXPECT_NE(sharing, "");
  EXPECT_EQ(sharing.find(" ERROR: "), std::string::npos) << sharing;

  if (route == Route::kSquidBasicLogin || route == Route::kBoshSocketClientThroughSquid ||
      route == Route::kTlsHubThroughHttpsSquid) {
    // The proxy let the variable's user in; the login shows nowhere.
    EXPECT_TRUE(squid->WaitForAccessLog(kBasicUser)) << squid->AccessLog();
    const std::string output = testsupport::ReadFile(dir_.File("client.txt"));
    for (const char* secret : {kBasicPassword, kBasicPasswordInUrl, kBasicToken}) {
      EXPECT_EQ(log().find(secret), std::string::npos) << secret;
      EXPECT_EQ(output.find(secret), std::string::npos) << secret;
      EXPECT_EQ(uiMessages_.find(secret), std::string::npos) << secret;
    }
  }
  if (route == Route::kSquidNtlm) {
    // The proxy let the login's user in, and the exchange shows in the log
    // only with its tokens masked: nowhere, the log, the client's output or
    // what the web UI was sent, carries a token or the password.
    // squid writes a tunnel's line once it has closed.
    EXPECT_TRUE(squid->WaitForAccessLog(kNtlmUser)) << squid->AccessLog();
    EXPECT_NE(log().find("SS Proxy Connect Request: CONNECT "), std::string::npos) << log();
    EXPECT_NE(log().find("Proxy-Authorization: NTLM ***"), std::string::npos) << log();
    const std::string output = testsupport::ReadFile(dir_.File("client.txt"));
    for (const char* secret : {kNtlmTokenStart, kNtlmPassword}) {
      EXPECT_EQ(log().find(secret), std::string::npos) << secret;
      EXPECT_EQ(output.find(secret), std::string::npos) << secret;
      EXPECT_EQ(uiMessages_.find(secret), std::string::npos) << secret;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ScreenShareEndToEndTest,
    testing::Values(RouteCase{"DirectPlain", Route::kPlain}, RouteCase{"DirectTls", Route::kTls},
                    RouteCase{"Squid", Route::kSquid}, RouteCase{"SquidNtlm", Route::kSquidNtlm},
                    RouteCase{"SquidBasicLoginOfTheProxyVariable", Route::kSquidBasicLogin},
                    RouteCase{"TlsHubThroughHttpsSquid", Route::kTlsHubThroughHttpsSquid},
                    RouteCase{"Bosh", Route::kBosh}, RouteCase{"BoshEndedBySignal", Route::kBosh, true},
                    RouteCase{"BoshSocketClientThroughSquid", Route::kBoshSocketClientThroughSquid},
                    RouteCase{"DirectPlainEndedByLostDisplay", Route::kPlain, false, true}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// Screen sharing on a screen of several monitors: the share is one
// monitor's part of the screen, and the viewers' pointer lands on it.
class MultiMonitorShareTest : public testing::Test {
 protected:
  using Monitor = testsupport::XvfbServer::Monitor;

  explicit MultiMonitorShareTest(testsupport::XvfbServer::Options screen = {1024, 768, 24}) : xvfb_(screen) {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    client_ = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
    // A plaid root: each monitor's part of it differs from the others'.
    ASSERT_EQ(xvfb_.Run({"xsetroot", "-mod", "7", "5", "-fg", "#e07010", "-bg", "#1040a0"}), 0);
  }

  // The client sharing with the hub's viewer; false (with a failure) when
  // any step failed.
  bool StartSharing() {
    if (!folders_.WriteIni("[Tracking]\nlevel=4\n")) return false;
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display() + (screen_ != 0 ? "." + std::to_string(screen_) : std::string());
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      env[name] = "";
    std::vector<std::string> argv = launch_;
    argv.insert(argv.end(), {client_, "-tray"});
    program_ = std::make_unique<apptest::Program>(argv, env, dir_.File("client.txt"));
    const int port = program_->ok() ? folders_.UiPort(program_->pid()) : 0;
    if (port == 0 || !folders_.WaitForLog(program_->pid(), "UPDATER_FINISHED")) {
      ADD_FAILURE() << "the client did not start: " << testsupport::ReadFile(dir_.File("client.txt"));
      return false;
    }
    ui_ = std::make_unique<uitest::UiClient>(port);
    ui_->Send(Command("START", "hubhost=127.0.0.1&hubport=" + std::to_string(hub_.Port()) +
                                   "&appid=" + kAppId + "&hostid=" + kHostId + "&sharer=Sam"));
    std::unique_ptr<HubPeer> peer = hub_.Accept();
    const std::string request = HubRequest(kAppId, kHostId);
    if (!peer || peer->Read(request.size()) != request) {
      ADD_FAILURE() << "no hub request: " << Log();
      return false;
    }
    peer->Write(HubResponse(200, "OK"));
    viewer_ = std::make_unique<HubViewer>(peer->Release());
    if (!viewer_->error().empty() || Await("<id>STARTED</id>").empty()) {
      ADD_FAILURE() << viewer_->error() << ": " << Log();
      return false;
    }
    return true;
  }

  // Serves the viewer until its picture is this monitor's part of the
  // screen; tolerance: a channel's rounding where the screen's channels
  // are not 8 bits wide (the screenshot rounds them another way).
  bool ViewerShows(const Monitor& m, int tolerance = 0) {
    Picture screen;
    std::string difference = "no picture";
    const std::string shot = dir_.File("root.ppm");
    const bool same = viewer_->ServeUntil([&] {
      if (!GrabScreen(xvfb_, shot, screen, &difference, screen_)) return false;
      Picture part;
      part.width = m.width;
      part.height = m.height;
      for (int y = m.y; y < m.y + m.height; ++y)
        for (int x = m.x; x < m.x + m.width; ++x)
          part.pixels.push_back(screen.pixels[std::size_t(y) * screen.width + x]);
      difference = Difference(viewer_->Current(), part, tolerance);
      return difference.empty();
    });
    EXPECT_TRUE(same) << m.name << ": " << viewer_->error() << ": " << difference;
    return same;
  }

  std::string Await(const std::string& fragment) {
    return ui_->ReadUntilContains(fragment, kHangLimit, &uiMessages_);
  }

  std::string PointerLocation() {
    std::string out;
    return xvfb_.Run({"xdotool", "getmouselocation"}, &out) == 0 ? out : std::string();
  }

  std::string Log() { return program_ ? folders_.LogOf(program_->pid()) : std::string(); }

  // STOP and END, and the client's orderly exit.
  void StopAndEnd() {
    ui_->Send(Command("STOP"));
    EXPECT_NE(Await("<id>STOPPED</id>"), "") << Log();
    ui_->Send(Command("END"));
    EXPECT_NE(Await("<id>ENDED</id>"), "") << Log();
    EXPECT_EQ(program_->Wait(kHangLimit), std::optional<int>(kExitNormal)) << Log();
  }

  testsupport::XvfbServer xvfb_;
  // What the client is started through (nothing: started itself).
  std::vector<std::string> launch_;
  // The X screen of the display the client runs on (:N.screen_).
  int screen_ = 0;
  testsupport::TempDir dir_;
  apptest::ClientFolders folders_{dir_.path()};
  std::string client_;
  HubStandIn hub_;
  std::unique_ptr<apptest::Program> program_;
  std::unique_ptr<uitest::UiClient> ui_;
  std::unique_ptr<HubViewer> viewer_;
  std::string uiMessages_;
};

struct Layout {
  const char* name;
  std::vector<testsupport::XvfbServer::Monitor> monitors;
  int primary;  // index in monitors
};
void PrintTo(const Layout& row, std::ostream* os) { *os << row.name; }

class MultiMonitorLayoutTest : public MultiMonitorShareTest, public testing::WithParamInterface<Layout> {};

TEST_P(MultiMonitorLayoutTest, ThePrimaryMonitorIsSharedAndTheViewersPointerLandsOnIt) {
  ASSERT_TRUE(xvfb_.SetMonitors(GetParam().monitors));
  const Monitor& primary = GetParam().monitors[GetParam().primary];
  ASSERT_TRUE(StartSharing());
  ViewerShows(primary);
  ui_->Send(Command("RC_ENABLE", "Hub Viewer"));
  EXPECT_NE(Await("<id>RC_ENABLED</id>"), "") << Log();
  ASSERT_TRUE(viewer_->MovePointer(123, 234));
  const std::string want =
      "x:" + std::to_string(primary.x + 123) + " y:" + std::to_string(primary.y + 234) + " ";
  std::string location;
  EXPECT_TRUE(viewer_->ServeUntil([&] {
    location = PointerLocation();
    return location.rfind(want, 0) == 0;
  })) << viewer_->error()
      << ": " << location;
  StopAndEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, MultiMonitorLayoutTest,
    testing::Values(
        Layout{"PrimaryRight", {{"L", 0, 0, 512, 768, false}, {"R", 512, 0, 512, 768, true}}, 1},
        Layout{"PrimaryLowerRight", {{"A", 0, 0, 400, 300, false}, {"B", 400, 300, 600, 460, true}}, 1}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// The user shares the left monitor, which is then unplugged: the monitor
// that takes its place in the list is not shown in its stead. The share
// pauses, and resumes on the primary monitor.
TEST_F(MultiMonitorShareTest, AnUnpluggedSharedMonitorIsNotReplacedByTheNextOne) {
  const Monitor left{"L", 0, 0, 512, 768, false};
  const Monitor right{"R", 512, 0, 512, 768, true};
  // The primary monitor takes the screen's output: the other goes in one
  // step, as an unplugged one does.
  ASSERT_TRUE(xvfb_.SetMonitors({right, left}));
  ASSERT_TRUE(StartSharing());
  ViewerShows(right);

  // "Monitor-1" from the bar's Sharing field, on the primary monitor.
  std::string bar;
  ASSERT_EQ(
      xvfb_.Run({"xdotool", "search", "--onlyvisible", "--class", "FancyGui", "getwindowgeometry", "--shell"},
                &bar),
      0);
  const auto value = [&bar](const std::string& key) {
    const auto at = bar.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(bar.c_str() + at + key.size() + 1);
  };
  const int fieldX = value("X") + 160;
  const int fieldY = value("Y") + 18;
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", std::to_string(fieldX), std::to_string(fieldY)}), 0);
  ASSERT_EQ(xvfb_.Run({"xdotool", "click", "1"}), 0);
  ASSERT_NE(xvfb_.FindWindow({"--onlyvisible", "--class", "Menu"}), 0u);
  ASSERT_EQ(xvfb_.Run({"xdotool", "key", "Down", "Return"}), 0);
  ViewerShows(left);

  ASSERT_EQ(xvfb_.Run({"xrandr", "--delmonitor", left.name}), 0);
  EXPECT_NE(Await("<id>PL_PAUSE_SS</id>"), "") << Log();
  ui_->Send(Command("UNPAUSE_SS"));
  ViewerShows(right);
  StopAndEnd();
}

// A controller types on a sharer whose keyboard layout is not its own: the
// text the sharer's focused window gets is the text typed, and the sharer's
// keyboard map is as it was once the client has ended.
struct TypingCase {
  const char* name;
  const char* layout;
  const char* text;  // UTF-8
};
void PrintTo(const TypingCase& row, std::ostream* os) { *os << row.name; }

class RemoteTypingTest : public MultiMonitorShareTest, public testing::WithParamInterface<TypingCase> {};

TEST_P(RemoteTypingTest, TheSharersWindowGetsTheTextTheControllerTyped) {
  ASSERT_EQ(xvfb_.Run({"setxkbmap", "-layout", GetParam().layout}), 0);
  std::string before;
  ASSERT_EQ(xvfb_.Run({"xmodmap", "-pke"}, &before), 0);
  ASSERT_TRUE(StartSharing());
  ui_->Send(Command("RC_ENABLE", "Hub Viewer"));
  ASSERT_NE(Await("<id>RC_ENABLED</id>"), "") << Log();
  testsupport::InputRecorder recorder(xvfb_.display(), 1024, 768);
  ASSERT_TRUE(recorder.ok());
  // As an application that has run a while: Xlib holds the keyboard map
  // and follows its changes, before the first key comes.
  XKeysymToKeycode(recorder.display(), XK_a);
  XSync(recorder.display(), False);

  // The code points of the text, sent as an X viewer sends them.
  std::vector<std::uint32_t> keysyms;
  const std::string text = GetParam().text;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0x3Fu >> (length - 1));
    for (int k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    keysyms.push_back(xkb_utf32_to_keysym(point));
    i += static_cast<std::size_t>(length);
  }
  for (const std::uint32_t keysym : keysyms) {
    ASSERT_TRUE(viewer_->Key(keysym, true));
    ASSERT_TRUE(viewer_->Key(keysym, false));
  }
  std::string typed;
  EXPECT_TRUE(viewer_->ServeUntil([&] {
    for (const KeySym keysym : recorder.TypedKeysyms()) {
      char utf8[8] = {};
      if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(keysym), utf8, sizeof utf8) > 1) typed += utf8;
    }
    // The last release follows the last press through the hub.
    return typed.size() >= text.size() && recorder.KeysDown().empty();
  })) << viewer_->error() << ": " << typed;
  EXPECT_EQ(typed, text);
  EXPECT_EQ(recorder.KeysDown(), std::vector<std::string>{});
  StopAndEnd();
  std::string after;
  ASSERT_EQ(xvfb_.Run({"xmodmap", "-pke"}, &after), 0);
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RemoteTypingTest,
                         testing::Values(TypingCase{"German", "de", "Zy, @{|}\\ €ß Ж"},
                                         TypingCase{"French", "fr", "Aq 123 @#é Ж"},
                                         TypingCase{"Russian", "ru", "Привет, mir @"}),
                         [](const testing::TestParamInfo<TypingCase>& info) { return std::string(info.param.name); });

// X servers unlike the usual 24-bit one with every extension: screens of
// other depths, and servers without shared memory (or that can't see the
// client's), the cursor extension, RandR or XTest. The viewer sees the screen as it is; remote control is
// granted where input can be injected, and refused where it can't.
struct DisplayCase {
  const char* name;
  testsupport::XvfbServer::Options screen;
  int tolerance = 0;  // a channel's rounding from other than 8 bits
  int xScreen = 0;    // the client runs on :N.xScreen
};
void PrintTo(const DisplayCase& row, std::ostream* os) { *os << row.name; }

testsupport::XvfbServer::Options Screen(void (*change)(testsupport::XvfbServer::Options&)) {
  testsupport::XvfbServer::Options options{1024, 768, 24};
  change(options);
  return options;
}

class DisplayShareTest : public MultiMonitorShareTest, public testing::WithParamInterface<DisplayCase> {
 protected:
  DisplayShareTest() : MultiMonitorShareTest(GetParam().screen) {
    // Out of the server's sight, as a display forwarded over ssh or a client
    // in a container is: the client's first segments have the ids of the
    // server's foreign ones.
    if (GetParam().screen.foreignSharedMemory) launch_ = {"/usr/bin/unshare", "--ipc"};
    screen_ = GetParam().xScreen;
  }
};

TEST_P(DisplayShareTest, TheViewerSeesTheScreenAndControlIsGrantedOnlyWhereInputCanBeInjected) {
  ASSERT_TRUE(StartSharing());
  ViewerShows(Monitor{"screen", 0, 0, 1024, 768, true}, GetParam().tolerance);
  // What a colour-map screen does not get is said once, and only there.
  EXPECT_EQ(Log().find("WARN: The X screen has a colour map") != std::string::npos,
            GetParam().screen.depth == 8)
      << Log();
  ui_->Send(Command("RC_ENABLE", "Hub Viewer"));
  if (!GetParam().screen.xtest) {
    EXPECT_NE(Await("<id>RC_DISABLED</id>"), "") << Log();
    EXPECT_EQ(uiMessages_.find("<id>RC_ENABLED</id>"), std::string::npos) << uiMessages_;
    EXPECT_NE(Log().find("Remote control refused: no X display with XTest to inject input into"),
              std::string::npos)
        << Log();
  } else {
    EXPECT_NE(Await("<id>RC_ENABLED</id>"), "") << Log();
    ASSERT_TRUE(viewer_->MovePointer(123, 234));
    const std::string screen = "screen:" + std::to_string(GetParam().xScreen) + " ";
    std::string location;
    EXPECT_TRUE(viewer_->ServeUntil([&] {
      location = PointerLocation();
      return location.rfind("x:123 y:234 ", 0) == 0 && location.find(screen) != std::string::npos;
    })) << viewer_->error()
        << ": " << location;
  }
  StopAndEnd();
}

INSTANTIATE_TEST_SUITE_P(
    Displays, DisplayShareTest,
    testing::Values(DisplayCase{"Depth16", Screen([](auto& o) { o.depth = 16; }), 1},
                    // A colour map (PseudoColor): the picture is in its colours.
                    DisplayCase{"Depth8", Screen([](auto& o) { o.depth = 8; }), 1},
                    DisplayCase{"Depth30", Screen([](auto& o) { o.depth = 30; }), 1},
                    DisplayCase{"NoSharedMemory", Screen([](auto& o) { o.sharedMemory = false; })},
                    DisplayCase{"ForeignSharedMemory", Screen([](auto& o) { o.foreignSharedMemory = true; })},
                    DisplayCase{"NoXFixes", Screen([](auto& o) { o.xfixes = false; })},
                    DisplayCase{"NoRandr", Screen([](auto& o) { o.randr = false; })},
                    DisplayCase{"NoXTest", Screen([](auto& o) { o.xtest = false; })},
                    DisplayCase{"SecondScreen", Screen([](auto& o) { o.secondScreen = true; }), 0, 1}),
    [](const testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.name); });

}  // namespace
