// A call of the real SIP session with the real media engine (the voice
// engine on its file device and a manual clock) to sipp, which echoes the
// call's RTP: what the call plays out is its own tone, for PCMU and G.722.
// Also with SIP and media through the stand-in transport server, whose
// connection drops mid-call, to a peer of the test's own that, unlike sipp,
// keeps its dialog when a TCP connection closes and takes the next one.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/BoundedWait.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"
#include "support/SippPeer.h"
#include "support/SippScenarios.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "transport/GetClientTransport.h"
#include "voice_engine/EngineFixture.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/ToolOutput.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voip/RtpImpl.h"
#include "voip/RtpSessionImpl.h"
#include "voip/SipImpl.h"
#include "voip/SipSessionImpl.h"
#include "voip/VoipEngineConfig.h"
#include "voip/Waiter.h"

namespace {

using norv::impl::RtpImpl;
using norv::impl::SipImpl;
using norv::impl::VoipEngineConfig;
using norv::impl::VoipEngineSettings;
using testsupport::Eventually;

// Answers the INVITE with one codec on sipp's media port, then takes the BYE.
std::string EchoAnswer(int payloadType, const std::string& rtpmap) {
  return testsupport::sipp::Scenario(
      "echo", "  <recv request=\"INVITE\"/>\n  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n"
              "      [last_From:]\n      [last_To:];tag=[pid]e[call_number]\n      [last_Call-ID:]\n"
              "      [last_CSeq:]\n      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
              "      Content-Type: application/sdp\n      Content-Length: [len]\n\n      v=0\n"
              "      o=- 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n"
              "      m=audio [media_port] RTP/AVP " +
                  std::to_string(payloadType) + "\n      a=rtpmap:" + std::to_string(payloadType) + " " + rtpmap +
                  "\n\n    ]]>\n  </send>\n  <recv request=\"ACK\"/>\n" + testsupport::sipp::kAnswerBye);
}

// A called party on 127.0.0.1 over SIP/TCP: it answers every INVITE (the
// first and any re-INVITE, on whichever connection it comes) with 200 and
// one codec on its own UDP port, which sends every RTP packet back to where
// it came from, and answers BYE and other requests with 200. A connection
// that closes ends nothing: the next one goes on with the same dialog.
class TcpSipEchoPeer {
 public:
  TcpSipEchoPeer(int payloadType, const std::string& rtpmap) : payloadType_(payloadType), rtpmap_(rtpmap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_, 8) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0 && ::pipe(wake_) == 0;
    port_ = ntohs(address.sin_port);
    if (!ok_) return;
    accepter_ = std::thread([this] { Accept(); });
    echoer_ = std::thread([this] { Echo(); });
  }
  ~TcpSipEchoPeer() {
    stopping_ = true;
    if (wake_[1] >= 0) {
      char byte = 0;
      ssize_t ignored = ::write(wake_[1], &byte, 1);
      (void)ignored;
    }
    if (accepter_.joinable()) accepter_.join();
    if (echoer_.joinable()) echoer_.join();
    // No connection is accepted any more.
    for (std::thread& thread : servers_) thread.join();
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return ok_; }
  std::string Target() const { return "sip:room@127.0.0.1:" + std::to_string(port_) + ";transport=tcp"; }
  int Invites() const { return invites_; }
  int Byes() const { return byes_; }

 private:
  // Until the socket has something (true) or the peer ends (false).
  bool Wait(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }
  void Accept() {
    while (Wait(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      servers_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }
  void Echo() {
    // The short wait only lets the destructor end the loop.
    while (!stopping_) {
      const testsupport::UdpSocket::Datagram datagram = media_.Receive(std::chrono::milliseconds(50));
      if (datagram.ok) media_.SendTo("127.0.0.1", datagram.fromPort, datagram.bytes);
    }
  }
  void Serve(int fd) {
    std::string buffer;
    char data[4096];
    while (Wait(fd)) {
      const ssize_t n = ::recv(fd, data, sizeof data, 0);
      if (n <= 0) return;
      buffer.append(data, size_t(n));
      for (;;) {
        const size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string head = buffer.substr(0, end + 2);
        const std::string length = Header(head, "Content-Length", "l");
        const size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length));
        if (buffer.size() < total) break;
        buffer.erase(0, total);
        const std::string reply = Answer(head);
        if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
          return;
      }
    }
  }
  // The value of the first header of that name (or compact form), "" if none.
  static std::string Header(const std::string& head, const std::string& name, const std::string& compact) {
    for (const std::string& header : Headers(head, name, compact)) return header;
    return "";
  }
  static std::vector<std::string> Headers(const std::string& head, const std::string& name,
                                          const std::string& compact) {
    std::vector<std::string> values;
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string key = line.substr(0, colon);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        if (strcasecmp(key.c_str(), name.c_str()) == 0 || strcasecmp(key.c_str(), compact.c_str()) == 0) {
          const size_t value = line.find_first_not_of(' ', colon + 1);
          values.push_back(value == std::string::npos ? "" : line.substr(value));
        }
      }
      at = next;
    }
    return values;
  }
  std::string Answer(const std::string& head) {
    if (head.rfind("SIP/2.0", 0) == 0 || head.rfind("ACK ", 0) == 0) return "";
    const bool invite = head.rfind("INVITE ", 0) == 0;
    if (head.rfind("BYE ", 0) == 0) ++byes_;
    std::string to = Header(head, "To", "t");
    if (to.find(";tag=") == std::string::npos) to += ";tag=echo";
    std::string reply = "SIP/2.0 200 OK\r\n";
    for (const std::string& via : Headers(head, "Via", "v")) reply += "Via: " + via + "\r\n";
    reply += "From: " + Header(head, "From", "f") + "\r\nTo: " + to +
             "\r\nCall-ID: " + Header(head, "Call-ID", "i") + "\r\nCSeq: " + Header(head, "CSeq", "") +
             "\r\n";
    std::string body;
    if (invite) {
      const int version = ++invites_;
      body = "v=0\r\no=- 1 " + std::to_string(version) +
             " IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
             std::to_string(media_.port()) + " RTP/AVP " + std::to_string(payloadType_) +
             "\r\na=rtpmap:" + std::to_string(payloadType_) + " " + rtpmap_ + "\r\n";
      reply += "Contact: <sip:room@127.0.0.1:" + std::to_string(port_) +
               ";transport=tcp>\r\nContent-Type: application/sdp\r\n";
    }
    return reply + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  const int payloadType_;
  const std::string rtpmap_;
  testsupport::UdpSocket media_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> invites_{0};
  std::atomic<int> byes_{0};
  std::thread accepter_;
  std::thread echoer_;
  std::vector<std::thread> servers_;  // one per connection, added by the accepting thread only
};

class SippEchoCallTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    saved_ = VoipEngineConfig::Instance().Snapshot();
    norv::voice::SetVoiceClockForTesting(clock_);
    ASSERT_TRUE(voicetest::WriteTone(dir_.File("tone.wav"), 600, 4));
    const std::string in = dir_.File("tone.wav"), out = dir_.File("out.wav");
    norv::voice::SetAudioDeviceFactoryForTesting(
        [in, out] { return std::make_unique<norv::voice::FileAudioDevice>(in, out); });
    RtpImpl::SetHooksForTesting({[](std::function<void()>) {}, [](std::function<void()>, uint32_t) {}, {}});
    RtpImpl::Install();
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) {
      f.stun_servers_.clear();
      f.sip_local_ip_addr_ = "127.0.0.1";
      f.rtp_local_ip_addr_ = "127.0.0.1";
      f.codecs_ = {GetParam()};
    });
    sip_ = std::static_pointer_cast<SipImpl>(norv::impl::VoipEngineSip::CreateInstance(nullptr, waiter_));
  }
  void TearDown() override {
    if (sip_) {
      sip_->Shutdown();
      EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
      sip_.reset();
    }
    // A later call opens its own connection to its own transport server.
    norv::transport::ResetClientTransport();
    norv::impl::VoipEngineRtp::SetMaker(nullptr);
    RtpImpl::SetHooksForTesting({});
    norv::voice::SetAudioDeviceFactoryForTesting({});
    norv::voice::SetVoiceClockForTesting(nullptr);
    VoipEngineConfig::Instance().Update([this](VoipEngineSettings& f) { f = saved_; });
  }
  // The call's media statistics; all -1 while its media are being replaced.
  webrtc::CallStatistics Statistics(const std::shared_ptr<norv::impl::SipSession>& session) {
    webrtc::CallStatistics stats;
    auto media = std::static_pointer_cast<RtpImpl::RtpSessionImpl>(session->GetRtpSession());
    if (!media) {
      stats.packetsSent = stats.packetsReceived = -1;
      return stats;
    }
    auto* engine = static_cast<RtpImpl*>(sip_->GetRtp());
    auto* rtcp = webrtc::VoERTP_RTCP::GetInterface(engine->voiceEngine());
    rtcp->GetRTCPStatistics(media->channel(), stats);
    rtcp->Release();
    return stats;
  }
  int Received(const std::shared_ptr<norv::impl::SipSession>& session) { return Statistics(session).packetsReceived; }

  // Advances the call's clock 20 ms at a time, each step once its packet
  // has come back from the echo.
  void HearsItsEchoes(const std::shared_ptr<norv::impl::SipSession>& session, int steps) {
    const int start = Received(session);
    for (int step = 1; step <= steps; ++step) {
      const int sent = Statistics(session).packetsSent;
      clock_->AdvanceMs(20);
      const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
      while (Received(session) - start < step) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no echo at step " << step << "\n"
                                                           << log_.Dump();
        // The log tells that sending starts before it has: a step taken
        // before then sent nothing, and is taken again.
        if (Statistics(session).packetsSent == sent) clock_->AdvanceMs(20);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  VoipEngineSettings saved_;
  testsupport::LogCapture log_;
  testsupport::TempDir dir_;
  std::shared_ptr<norv::voice::ManualVoiceClock> clock_ = std::make_shared<norv::voice::ManualVoiceClock>();
  std::shared_ptr<norv::impl::Waiter> waiter_ = std::make_shared<norv::impl::Waiter>(false);
  std::shared_ptr<SipImpl> sip_;
};

TEST_P(SippEchoCallTest, TheCallHearsItsOwnToneBack) {
  const std::string codec = GetParam();
  const int payloadType = codec.rfind("PCMU", 0) == 0 ? 0 : 9;
  const uint16_t mediaPort = voicetest::FreeUdpPortPair();
  testsupport::SippPeer sipp(dir_.Write("echo.xml", EchoAnswer(payloadType, codec)), false,
                             {"-rtp_echo", "-mp", std::to_string(mediaPort)});
  ASSERT_TRUE(sipp.ready());
  auto session = sip_->CreateSipSession(sipp.Target(), false);
  session->Call(sipp.Target(), {});
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ")) << log_.Dump();
  HearsItsEchoes(session, 75);
  if (HasFatalFailure()) return;
  session->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([session] { session->WaitForCallEnded(); }));
  session.reset();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
  sip_->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([this] { waiter_->Wait(); }));
  sip_.reset();
  // The played-out file, written once the engine is gone.
  const std::string text =
      voicetest::Output({"sox", dir_.File("out.wav"), "-n", "trim", "0.4", "stat"}, "Volume adjustment");
  EXPECT_LT(0.05, voicetest::Field(text, "RMS     amplitude")) << text;
  EXPECT_NEAR(600, voicetest::Field(text, "Rough   frequency"), 60) << text;
}

// The peer holds the call for a while with its media elsewhere (a music
// server that sends nothing), then resumes it on its echoing port: nothing
// is sent while held, the silence of a held call neither moves nor ends it,
// and after the resume the call hears its own tone again.
TEST_P(SippEchoCallTest, AHeldCallStaysUpAndHearsAgainOnResume) {
  namespace steps = testsupport::sipp;
  const std::string codec = GetParam();
  const std::string payloadType = codec.rfind("PCMU", 0) == 0 ? "0" : "9";
  const std::string echoing = "      m=audio [media_port] RTP/AVP " + payloadType +
                              "\n      a=rtpmap:" + payloadType + " " + codec + "\n";
  testsupport::UdpSocket holdSink;
  const std::string held = "      m=audio " + std::to_string(holdSink.port()) + " RTP/AVP " + payloadType +
                           "\n      a=rtpmap:" + payloadType + " " + codec + "\n      a=sendonly\n";
  const uint16_t mediaPort = voicetest::FreeUdpPortPair();
  testsupport::SippPeer sipp(
      dir_.Write(
          "hold.xml",
          steps::Scenario("hold", steps::kRecvInviteKeepParties +
                                      steps::AnswerInviteWith(steps::SdpWith(1, "[local_ip]", echoing)) +
                                      "  <recv request=\"ACK\"/>\n" +
                                      steps::PeerReinvite(1, steps::SdpWith(2, "[local_ip]", held)) +
                                      "  <recv request=\"INFO\"/>\n" +
                                      steps::PeerReinvite(2, steps::SdpWith(3, "[local_ip]", echoing)) +
                                      steps::kAnswerBye)),
      false, {"-rtp_echo", "-mp", std::to_string(mediaPort)});
  ASSERT_TRUE(sipp.ready());
  auto session = sip_->CreateSipSession(sipp.Target(), false);
  session->Call(sipp.Target(), {});
  // The answer, then the hold's offer and its ACK.
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 3)) << log_.Dump();
  // Each tick sends on this thread: what it sent has arrived when it returns.
  for (int step = 0; step < 1000; ++step) clock_->AdvanceMs(20);
  EXPECT_FALSE(holdSink.Receive(std::chrono::milliseconds(0)).ok) << "sent while held";
  // sipp resumes once it hears from the test, in the call's dialog.
  const std::string info =
      "INFO sip:sipp@127.0.0.1:" + std::to_string(sipp.port()) +
      " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(holdSink.port()) +
      ";branch=z9hG4bKresume\r\nFrom: <sip:test@127.0.0.1>;tag=t\r\nTo: <sip:sipp@127.0.0.1>\r\n"
      "Call-ID: " +
      session->GetCallId() + "\r\nCSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(holdSink.SendTo("127.0.0.1", sipp.port(), info));
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 5)) << log_.Dump();
  HearsItsEchoes(session, 25);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(log_.Contains("NOTIFY_NO_RTP_IN_CALL"));
  EXPECT_EQ(norv::impl::SipSession::NUA_ACTIVE, session->GetSessionState());
  session->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([session] { session->WaitForCallEnded(); }));
  session.reset();
  EXPECT_EQ(0, sipp.Wait()) << sipp.Messages();
}

// SIP and media both go through the transport server, and its connection
// drops mid-call. The SIP stack's re-INVITE brings the dialog back over a new
// connection; the media channels of the old one are gone with it, so the
// call's media move onto fresh channels of the new connection, which that
// re-INVITE announces: the call stays up and hears its echo again.
TEST_P(SippEchoCallTest, ACallOverTheTransportServerHearsItselfAgainAfterTheConnectionDrops) {
  const std::string codec = GetParam();
  TcpSipEchoPeer peer(codec.rfind("PCMU", 0) == 0 ? 0 : 9, codec);
  ASSERT_TRUE(peer.ok());
  testsupport::FakeMuxServer mux;
  mux.SetRelay(true);
  mux.SetUdpRelay(true);
  VoipEngineConfig::Instance().Update([&mux](VoipEngineSettings& f) {
    f.transport_server_address_ = "127.0.0.1";
    f.transport_server_port_ = mux.port();
    f.transports_ = 1;
    f.no_udp_at_all_ = true;
  });
  auto session = sip_->CreateSipSession(peer.Target(), true);
  session->Call(peer.Target(), {});
  // Sending starts once the transport server has moved the channels to the
  // peer; a clock step before it sends nothing.
  ASSERT_TRUE(log_.WaitFor("Starting to send RTP packages")) << log_.Dump();
  HearsItsEchoes(session, 10);
  if (HasFatalFailure()) return;

  // The server goes away for this client: every connection it has closes.
  const int before = mux.Connections();
  for (int connection = 0; connection < before; ++connection) mux.CloseConnection(connection);
  // The answer to the re-INVITE sent over the new connection.
  ASSERT_TRUE(log_.WaitFor("Using RTP codecs: ", 2)) << log_.Dump();
  ASSERT_TRUE(log_.WaitFor("Starting to send RTP packages", 2)) << log_.Dump();
  HearsItsEchoes(session, 25);
  if (HasFatalFailure()) return;
  // Our RTP went out on a new connection's own channels.
  bool sentOverTheNewConnection = false;
  for (const auto& segment : mux.Segments()) {
    sentOverTheNewConnection |= segment.connection >= before && segment.channel != 0 &&
                                segment.payload.size() >= 12 &&
                                (static_cast<unsigned char>(segment.payload[0]) >> 6) == 2;
  }
  EXPECT_TRUE(sentOverTheNewConnection);
  EXPECT_EQ(2, peer.Invites());
  EXPECT_EQ(norv::impl::SipSession::NUA_ACTIVE, session->GetSessionState());
  session->Shutdown();
  EXPECT_TRUE(testsupport::FinishesInTime([session] { session->WaitForCallEnded(); }));
  session.reset();
  EXPECT_EQ(1, peer.Byes());
}

INSTANTIATE_TEST_SUITE_P(Codecs, SippEchoCallTest, ::testing::Values("PCMU/8000", "G722/8000"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 4);
                         });

}  // namespace
