// A voice call end to end with the real client under Xvfb and a private
// sound server. The web UI starts a call to baresip, which answers by
// itself with a sine of its own and dumps what it hears; a tone fed to the
// client's microphone must reach that dump, and baresip's sine the
// client's speaker (read on the sink's monitor), each told by its
// frequency. A peer frozen mid-call shows as growing dead seconds, and as
// none once it goes on. The web UI then stops the call and ends the client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CallingClient.h"
#include "ProcessHarness.h"
#include "controller/UiTestSupport.h"
#include "support/ChildProcess.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/KerberosRealm.h"
#include "support/LoopbackPort.h"
#include "support/Pacer.h"
#include "support/ProxyFixture.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TonePower.h"
#include "support/XvfbServer.h"

namespace {

using testsupport::kHangLimit;
using testsupport::PowerAt;
using testsupport::PulseAudioServer;

const char kAccessKey[] = "e2e-r00m-key";
// What the client's microphone hears, and what baresip's source plays.
constexpr double kOurTone = 1000;
constexpr double kPeerTone = 440;

struct CodecCase {
  const char* name;
  const char* clientCodecs;  // the client's [Audio] Codecs
  const char* peerModule;    // baresip's codec module
  const char* chosen;        // the client's log line of the call's codec
  // baresip is frozen mid-call (SIGSTOP), then let go on (SIGCONT).
  bool freeze = false;
  // UDP fails the probe: the media go through the relaying transport server.
  bool mux = false;
  // ... reached only through a proxy that wants the login its variable
  // names: https_proxy, http_proxy alone, or all_proxy alone.
  const char* proxyVariable = nullptr;
  // ... an https:// proxy, whose authority the client trusts as it trusts
  // its servers' ([Security] CAfile).
  bool proxyTls = false;
  // ... a proxy that asks for Negotiate alone, checked against a private
  // Kerberos realm in whose cache the user holds a ticket; the variable
  // names no login.
  bool kerberos = false;
};
void PrintTo(const CodecCase& row, std::ostream* os) { *os << row.name; }

std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}

// Whether the latest half second of samples carries the tone well above
// the other frequencies checked.
bool HoldsTone(const std::vector<int16_t>& samples, int rate, double hz) {
  const size_t window = size_t(rate) / 2;
  if (samples.size() < window) return false;
  const std::vector<int16_t> last(samples.end() - window, samples.end());
  const double tone = PowerAt(last, hz, rate);
  if (tone <= 0) return false;
  for (double other : {220.0, 340.0, 440.0, 540.0, 880.0, 1000.0, 1500.0}) {
    if (other != hz && tone <= 10 * PowerAt(last, other, rate)) return false;
  }
  return true;
}

// The first channel of a 16-bit WAV file as written so far (the header's
// sizes may not be final yet); empty when it has no data yet.
std::vector<int16_t> WavFirstChannel(const std::string& bytes, int* rate) {
  std::vector<int16_t> samples;
  const size_t format = bytes.find("fmt ");
  const size_t data = bytes.find("data");
  if (format == std::string::npos || data == std::string::npos || format + 24 > bytes.size()) return samples;
  uint16_t channels = 0;
  uint32_t frameRate = 0;
  uint16_t bits = 0;
  std::memcpy(&channels, bytes.data() + format + 10, 2);
  std::memcpy(&frameRate, bytes.data() + format + 12, 4);
  std::memcpy(&bits, bytes.data() + format + 22, 2);
  if (channels == 0 || bits != 16) return samples;
  *rate = int(frameRate);
  const size_t frame = size_t(channels) * 2;
  for (size_t at = data + 8; at + frame <= bytes.size(); at += frame) {
    int16_t sample = 0;
    std::memcpy(&sample, bytes.data() + at, 2);
    samples.push_back(sample);
  }
  return samples;
}

// baresip on 127.0.0.1 answering every call by itself: a sine as its
// microphone, ALSA's null device as its speaker, and what it hears dumped
// into its folder as WAV files.
class BaresipPeer {
 public:
  explicit BaresipPeer(const std::string& codecModule) : port_(testsupport::FreeLoopbackSipPort()) {
    dir_.Write("config", "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(port_) +
                             "\naudio_player alsa,null\naudio_alert alsa,null\naudio_source ausine," +
                             std::to_string(int(kPeerTone)) +
                             "\nausrc_srate 48000\nausrc_channels 2\nsnd_path " + dumps_.path() +
                             "\nmodule_path /usr/lib/baresip/modules\nmodule " + codecModule +
                             "\nmodule ausine.so\nmodule alsa.so\nmodule sndfile.so\n"
                             "module_app account.so\nmodule_app menu.so\n");
    dir_.Write("accounts", "<sip:bob@127.0.0.1>;regint=0;answermode=auto\n");
    process_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"stdbuf", "-oL", "baresip", "-f", dir_.path()});
    ready_ = process_->ok() && process_->ReadUntil("baresip is ready.", kHangLimit);
  }
  bool ready() const { return ready_; }
  std::string output() const { return process_->output(); }
  pid_t pid() const { return process_->pid(); }
  std::string Target() const { return "sip:bob@127.0.0.1:" + std::to_string(port_); }
  // What it heard so far (the decoding side's dump).
  std::vector<int16_t> Heard(int* rate) const {
    for (const auto& entry : std::filesystem::directory_iterator(dumps_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "-dec.wav") == 0)
        return WavFirstChannel(testsupport::ReadFile(entry.path().string()), rate);
    }
    return {};
  }

 private:
  testsupport::TempDir dir_;
  testsupport::TempDir dumps_;
  int port_;
  std::unique_ptr<testsupport::ChildProcess> process_;
  bool ready_ = false;
};

class VoiceCallEndToEndTest : public testing::TestWithParam<CodecCase>, protected apptest::CallingClient {
 protected:
  void SetUp() override { PrepareClient(); }

  std::unique_ptr<apptest::Program> StartClient(const std::map<std::string, std::string>& extraEnv = {}) {
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env[name] = "";
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return std::make_unique<apptest::Program>(std::vector<std::string>{client_, "-tray"}, env,
                                              dir_.File("client.txt"));
  }

  // Reads the web UI's messages until one holds fragment; "" when none did.
  std::string Await(uitest::UiClient& ui, const std::string& fragment) {
    return ui.ReadUntilContains(fragment, kHangLimit, &uiMessages_);
  }

  std::string uiMessages_;
  testsupport::TestCa proxyCa_;
};

TEST_P(VoiceCallEndToEndTest, TheWebUiCallsAPeerAndEachHearsTheOther) {
  BaresipPeer peer(GetParam().peerModule);
  ASSERT_TRUE(peer.ready()) << peer.output();
  std::string ini = std::string(
                        "[Tracking]\nlevel=4\n[Audio]\nStunServers=\nSipLocalIpAddr=127.0.0.1\n"
                        "RtpLocalIpAddr=127.0.0.1\nCodecs=") +
                    GetParam().clientCodecs + "\n";
  std::string more;
  std::unique_ptr<testsupport::FakeMuxServer> mux;
  std::unique_ptr<testsupport::ProxyFixture> squid;
  std::unique_ptr<testsupport::KerberosRealm> realm;
  std::map<std::string, std::string> env;
  if (GetParam().mux) {
    mux = std::make_unique<testsupport::FakeMuxServer>();
    mux->SetUdpRelay(true);
    // Plain TCP to the stand-in, which speaks no TLS: straight, or only
    // through the proxy.
    ini += GetParam().proxyVariable ? "VoIPProxyTransports=4\n" : "VoIPProxyTransports=1\n";
    more = "<voipProxyUri>127.0.0.1:" + std::to_string(mux->port()) + "</voipProxyUri>";
  }
  if (GetParam().proxyVariable) {
    if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid))
      GTEST_SKIP() << "squid not installed";
    testsupport::ProxyFixture::Options options;
    options.user = "caller";
    options.password = "ca11@pass";
    if (GetParam().proxyTls) {
      const testsupport::TestCa::Leaf leaf = proxyCa_.Issue("proxy");
      options.tlsCertPath = leaf.certPath;
      options.tlsKeyPath = leaf.keyPath;
      ini += "[Security]\nuse_ssl=yes\nCAfile=" + proxyCa_.caPath() + "\n";
    }
    if (GetParam().kerberos) {
      if (!testsupport::KerberosRealm::Available()) GTEST_SKIP() << "krb5-kdc not installed";
      realm = std::make_unique<testsupport::KerberosRealm>();
      ASSERT_TRUE(realm->ok()) << realm->error();
      ASSERT_TRUE(realm->AddUser("caller", "kerberos-pass") && realm->Kinit("caller", "kerberos-pass"));
      options.basic = false;
      options.kerberos_keytab = realm->Keytab();
      options.kerberos_principal = realm->ServicePrincipal();
      // The client finds the realm and the user's ticket as the test does.
      for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME"}) env[name] = std::getenv(name);
    }
    squid = std::make_unique<testsupport::ProxyFixture>(options);
    ASSERT_TRUE(squid->ok()) << squid->error();
    const std::string proxyPort = std::to_string(squid->port());
    env[GetParam().proxyVariable] = GetParam().kerberos ? "http://localhost:" + proxyPort
                                    : GetParam().proxyTls
                                        ? "https://caller:ca11%40pass@localhost:" + proxyPort
                                        : "http://caller:ca11%40pass@127.0.0.1:" + proxyPort;
  }
  ASSERT_TRUE(folders_.WriteIni(ini));
  auto client = StartClient(env);
  ASSERT_TRUE(client->ok());
  const int port = folders_.UiPort(client->pid());
  ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
  auto log = [&] { return folders_.LogOf(client->pid()); };

  // The microphone hears our tone at a sound card's pace from now on. The
  // source stops reading once nothing records from it: a full pipe drops
  // the frame instead of blocking the pacer.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } const fifo{::open(pulse_.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_GE(fifo.fd, 0);
  uint64_t written = 0;
  testsupport::Pacer microphone([&] {
    int16_t frame[PulseAudioServer::kRate / 100];
    for (auto& sample : frame)
      sample = static_cast<int16_t>(
          std::lround(8000 * std::sin(2 * M_PI * kOurTone * double(written++) / PulseAudioServer::kRate)));
    ssize_t ignored = ::write(fifo.fd, frame, sizeof frame);
    (void)ignored;
  });
  testsupport::ChildProcess speaker({"parec", "--device=" + std::string(PulseAudioServer::kSink) + ".monitor",
                                     "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                     "--latency-msec=20"});
  ASSERT_TRUE(speaker.ok());

  // The command socket is up before the start-up has installed the media
  // engine: a call is placed once the client says it is operational.
  ASSERT_TRUE(folders_.WaitForLog(client->pid(), "is entering operational state")) << log();
  uitest::UiClient ui(port);
  ui.Send(Command("VERSION"));
  ASSERT_NE(Await(ui, "<id>VERSION</id>"), "") << log();
  if (mux) {
    // Nobody answers on the loopback's discard port.
    ui.Send(Command("VOIP_PROXY_INFO", "<uri>127.0.0.1</uri><ports>9:10</ports>"));
    ASSERT_TRUE(folders_.WaitForLog(client->pid(), "Setting enforce_no_udp_ to true")) << log();
  }
  ui.Send(Command("START_VOIP_CALL", "<uri>" + peer.Target() + "</uri><auth_token>" + kAccessKey +
                                         "</auth_token><name>Ann</name>" + more));
  ASSERT_NE(Await(ui, "<id>VOIP_CALL_STARTED</id>"), "") << log() << peer.output();
  ASSERT_TRUE(folders_.WaitForLog(client->pid(), "Using RTP codecs: ")) << log();
  EXPECT_NE(log().find(GetParam().chosen), std::string::npos) << log();

  // baresip's sine comes out of the client's speaker, in samples from the
  // from-th on. The monitor delivers silence meanwhile: the wait is bounded
  // as a whole.
  auto speakerHears = [&](size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (std::chrono::steady_clock::now() < deadline &&
           speaker.ReadAtLeast(speaker.output().size() + 9600, kHangLimit)) {
      const std::string& bytes = speaker.output();
      const auto* begin = reinterpret_cast<const int16_t*>(bytes.data());
      const size_t count = bytes.size() / 2;
      if (count > from &&
          HoldsTone(std::vector<int16_t>(begin + from, begin + count), PulseAudioServer::kRate, kPeerTone))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(speakerHears(0)) << log() << peer.output();

  // Our tone reaches what baresip heard.
  bool heardUs = false;
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!heardUs && std::chrono::steady_clock::now() < until) {
    int rate = 0;
    heardUs = HoldsTone(peer.Heard(&rate), rate, kOurTone);
    if (!heardUs) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(heardUs) << log() << peer.output();

  if (mux) {
    // Both tones went through the relay's data channels.
    int carried = 0;
    for (const auto& segment : mux->Segments()) carried += segment.channel != 0;
    EXPECT_LT(0, carried);
    EXPECT_NE(log().find("Will send RTP over the transport library (MUX)"), std::string::npos) << log();
  }

  if (GetParam().freeze) {
    // A frozen peer sends nothing: the web UI hears of growing dead seconds.
    ASSERT_EQ(0, ::kill(peer.pid(), SIGSTOP));
    const std::string deadAction = "<action>OnChangeRtpTransport</action><param><seconds>";
    std::vector<int> dead;
    while (dead.size() < 2) {
      const std::string message = Await(ui, deadAction);
      if (message.empty()) break;
      dead.push_back(std::atoi(message.c_str() + message.find(deadAction) + deadAction.size()));
    }
    ASSERT_EQ(2u, dead.size()) << log();
    EXPECT_LT(0, dead[0]) << log();
    EXPECT_LT(dead[0], dead[1]) << log();
    // Let go on, it is alive again and heard again.
    ASSERT_EQ(0, ::kill(peer.pid(), SIGCONT));
    EXPECT_NE(Await(ui, deadAction + "0</seconds>"), "") << log();
    EXPECT_TRUE(speakerHears(speaker.output().size() / 2)) << log() << peer.output();
  }

  ui.Send(Command("STOP_VOIP_CALL"));
  EXPECT_NE(Await(ui, "<id>VOIP_CALL_STOPPED</id>"), "") << log() << peer.output();
  ui.Send(Command("END"));
  EXPECT_NE(Await(ui, "<id>ENDED</id>"), "") << log();
  EXPECT_EQ(client->Wait(kHangLimit), std::optional<int>(0)) << log();
  EXPECT_EQ(log().find(kAccessKey), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(dir_.File("client.txt")).find(kAccessKey), std::string::npos);
  if (squid) {
    // The proxy let the variable's user in (squid writes a tunnel's line
    // once it has closed), and the password shows nowhere.
    EXPECT_TRUE(squid->WaitForAccessLog(GetParam().kerberos ? "caller@NORV.TEST" : "caller"))
        << squid->AccessLog();
    EXPECT_EQ(log().find("ca11@pass"), std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(dir_.File("client.txt")).find("ca11@pass"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VoiceCallEndToEndTest,
    testing::Values(CodecCase{"Pcmu", "PCMU/8000", "g711.so", "Using RTP codecs: PCMU 8000"},
                    CodecCase{"G722", "G722/8000", "g722.so", "Using RTP codecs: G722 "},
                    CodecCase{"Opus", "opus/48000/2", "opus.so", "Using RTP codecs: opus 48000"},
                    CodecCase{"PcmuPeerFrozen", "PCMU/8000", "g711.so", "Using RTP codecs: PCMU 8000", true},
                    CodecCase{"PcmuOverTheTransportServer", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true},
                    CodecCase{"PcmuOverTheTransportServerThroughAProxy", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true, "https_proxy"},
                    CodecCase{"PcmuOverTheTransportServerThroughAnHttpsProxy", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true, "https_proxy", true},
                    CodecCase{"PcmuOverTheTransportServerThroughAnHttpProxy", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true, "http_proxy"},
                    CodecCase{"PcmuOverTheTransportServerThroughTheAllProxy", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true, "all_proxy"},
                    CodecCase{"PcmuOverTheTransportServerThroughAKerberosProxy", "PCMU/8000", "g711.so",
                              "Using RTP codecs: PCMU 8000", false, true, "https_proxy", false, true}),
    [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

}  // namespace
