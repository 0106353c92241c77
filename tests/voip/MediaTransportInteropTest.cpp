// A voice channel's media through both transports against real peers: over
// the multiplexed path (the RTP proxy, the client transport and the stand-in
// server's UDP relay) and over plain UDP (the channel adapter). ffmpeg
// decodes our PCMU tone and sox measures it; tshark on lo sees our RTP and
// RTCP at their destinations; ffmpeg's PCMU tone comes back the same way and
// the file device plays it. The engine's clock follows the received packets'
// timestamps, so ffmpeg's pacing on a loaded machine changes nothing the
// test looks at. These tools come with the project's dependencies.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "support/UdpSocket.h"
#include "transport/ClientTransportImpl.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/GetClientTransport.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/EngineFixture.h"
#include "voice_engine/FileAudioDevice.h"
#include "voice_engine/ToolOutput.h"
#include "voice_engine/UdpPeer.h"
#include "voice_engine/VoiceChannelTransport.h"
#include "voip/TransportProxy.h"

namespace voiptest {
namespace {

using norv::impl::TransportProxy;
using norv::transport::client::impl::ClientTransportImpl;
using norv::transport::client::impl::DestinationMuxImpl;
using testsupport::ChildProcess;
using testsupport::FakeMuxServer;
using voicetest::Field;
using voicetest::Output;
using voicetest::OutputToEnd;
using voicetest::WaitUdpBound;
using testsupport::EndpointPort;
using webrtc::udp_transport::VoiceChannelTransport;

// The engine's network interface with the engine's clock moved to each RTP
// packet's arrival time (20 ms after its timestamp) before it is handed on.
class ClockedNetwork : public webrtc::VoENetwork {
 public:
  // rtpClock is the timestamp rate in ticks per second. It must be the codec's, 8000 for PCMU, or
  // the computed arrival times drift away from the media.
  ClockedNetwork(webrtc::VoENetwork* real, norv::voice::ManualVoiceClock& clock, int rtpClock)
      : real_(real), clock_(clock), rtpClock_(rtpClock) {}
  // The test holds the real interface.
  int Release() override { return 0; }
  int RegisterExternalTransport(int channel, webrtc::Transport& transport) override {
    return real_->RegisterExternalTransport(channel, transport);
  }
  int DeRegisterExternalTransport(int channel) override { return real_->DeRegisterExternalTransport(channel); }
  // Runs on whichever thread the path delivers from while the test waits in WaitTicks, so mutex_
  // covers the state the two share. The clock moves before the packet goes on, so that the engine
  // handles the packet at its arrival time.
  int ReceivedRTPPacket(int channel, const void* data, size_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (length >= 12) {
      const uint32_t timestamp = uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7];
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) first_ = timestamp;
      started_ = true;
      // The subtraction wraps modulo 2^32 and the cast makes it signed, so a stream may cross the
      // wrap: first_ 0xFFFFFFB0 and timestamp 0x50 give 160 ticks. A packet older than the first
      // gives a negative count.
      ticks_ = static_cast<int32_t>(timestamp - first_);
      // ticks_ is 64 bits wide, so the product does not overflow. The second packet of a 20 ms
      // stream is at 160 ticks: 20,000 + 160 * 1,000,000 / 8000 = 40,000 us.
      const int64_t arrivalUs = 20'000 + ticks_ * 1'000'000 / rtpClock_;
      // A reordered or repeated packet works out to a time already reached, and the clock then
      // stays where it is.
      if (arrivalUs > clock_.NowUs()) clock_.Advance(arrivalUs - clock_.NowUs());
    }
    const int result = real_->ReceivedRTPPacket(channel, data, length);
    changed_.notify_all();
    return result;
  }
  int ReceivedRTCPPacket(int channel, const void* data, size_t length) override {
    return real_->ReceivedRTCPPacket(channel, data, length);
  }
  int RegisterDeadOrAliveObserver(int channel, webrtc::VoEConnectionObserver& observer) override {
    return real_->RegisterDeadOrAliveObserver(channel, observer);
  }
  int DeRegisterDeadOrAliveObserver(int channel) override { return real_->DeRegisterDeadOrAliveObserver(channel); }
  int SetPeriodicDeadOrAliveStatus(int channel, bool enable, int seconds) override {
    return real_->SetPeriodicDeadOrAliveStatus(channel, enable, seconds);
  }
  // Until a packet this many RTP ticks after the first has been delivered.
  bool WaitTicks(int64_t ticks) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before the first wait, so packets that came before the call count
    // too. started_ is tested as well because ticks_ is 0 before the first packet. False means
    // that kHangLimit passed.
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return started_ && ticks_ >= ticks; });
  }

 private:
  webrtc::VoENetwork* real_;
  norv::voice::ManualVoiceClock& clock_;
  const int rtpClock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  uint32_t first_ = 0;
  int64_t ticks_ = 0;
};

// A call's media path: the multiplexed one or plain UDP.
class MediaPath {
 public:
  virtual ~MediaPath() = default;
  // Sends to peer:port (RTCP to port + 1); answers the local RTP and RTCP
  // ports the far end sends to.
  virtual std::pair<uint16_t, uint16_t> Open(uint16_t peerPort) = 0;
  // Ends the path for good: both implementations let go of the object that Open works on, so Open
  // may not follow, nor a second Close on the multiplexed path.
  virtual void Close() = 0;
};

// registrar is the interface the proxy is registered with as the channel's sender, network the one
// that takes the received packets. The sending test passes null as network and the engine's own
// interface as registrar; the receiving test passes its ClockedNetwork as both.
class MuxPath : public MediaPath {
 public:
  // network null: the proxy takes the engine's through the process-wide
  // client transport, as in a call.
  MuxPath(webrtc::VoiceEngine* engine, webrtc::VoENetwork* network, webrtc::VoENetwork* registrar, int channel)
      : registrar_(registrar), channel_(channel) {
    server_.SetUdpRelay(true);
    if (network == nullptr) {
      proxy_ = std::make_shared<TransportProxy>(engine, channel);
    } else {
      // A given network goes with a client transport of this object's own, so received packets
      // pass through that network. The proxy gets a bare pointer to the transport, which is why
      // Close lets the proxy go first.
      transport_ = std::make_shared<ClientTransportImpl>(nullptr);
      proxy_ = std::make_shared<TransportProxy>(network, channel, transport_.get());
    }
  }
  // Connect and FinalConnect answer through callbacks; a promise turns each answer into a wait of
  // at most kHangLimit. Failures are recorded with EXPECT, as ASSERT cannot be used in a function
  // that returns a value, so callers check HasFailure afterwards.
  std::pair<uint16_t, uint16_t> Open(uint16_t peerPort) override {
    const norv::transport::TransportServerConfig server("127.0.0.1", server_.port(), "", 0, "", 0, "", "",
                                                        1u << DestinationMuxImpl::C_DIRECT);
    std::promise<bool> connected, final;
    proxy_->Connect(server, "", 0, 0, "interop@example.invalid", [&](bool ok) { connected.set_value(ok); });
    auto connectedResult = connected.get_future();
    EXPECT_EQ(std::future_status::ready, connectedResult.wait_for(testsupport::kHangLimit));
    EXPECT_TRUE(connectedResult.get());
    // The session starts the flow and registers the proxy from the answer.
    proxy_->FinalConnect("127.0.0.1", peerPort, 0, [&](bool ok) {
      // Starting and registering come before the promise is set, so once Open returns the engine
      // can already send through the proxy.
      if (ok) {
        proxy_->Start();
        registrar_->RegisterExternalTransport(channel_, *proxy_);
      }
      final.set_value(ok);
    });
    auto finalResult = final.get_future();
    EXPECT_EQ(std::future_status::ready, finalResult.wait_for(testsupport::kHangLimit));
    EXPECT_TRUE(finalResult.get());
    return {EndpointPort(proxy_->GetRtpEndpoint()), EndpointPort(proxy_->GetRtcpEndpoint())};
  }
  // The order matters: the engine is first told to stop using the proxy, then the proxy closes and
  // is released, and the transport it runs on is closed last.
  void Close() override {
    registrar_->DeRegisterExternalTransport(channel_);
    proxy_->Close();
    proxy_.reset();
    // transport_ is null when the proxy used the process-wide transport. That one is reset, so
    // that the next test does not meet connections to this test's server.
    if (transport_) transport_->Close();
    else norv::transport::ResetClientTransport();
  }

 private:
  FakeMuxServer server_;
  std::shared_ptr<ClientTransportImpl> transport_;
  std::shared_ptr<TransportProxy> proxy_;
  webrtc::VoENetwork* registrar_;
  int channel_;
};

class UdpPath : public MediaPath {
 public:
  UdpPath(webrtc::VoENetwork* network, int channel) : adapter_(std::make_unique<VoiceChannelTransport>(network, channel)) {}
  std::pair<uint16_t, uint16_t> Open(uint16_t peerPort) override {
    const uint16_t local = voicetest::FreeUdpPortPair();
    EXPECT_EQ(0, adapter_->SetLocalReceiver(nullptr, local, 0));
    EXPECT_EQ(0, adapter_->SetSendDestination("127.0.0.1", peerPort, static_cast<uint16_t>(peerPort + 1)));
    uint16_t rtp = 0, rtcp = 0;
    char ip[64] = "";
    adapter_->GetLocalReceiver(rtp, rtcp, ip);
    return {rtp, rtcp};
  }
  void Close() override { adapter_.reset(); }

 private:
  std::unique_ptr<VoiceChannelTransport> adapter_;
};

enum class Path { MUX, UDP };
void PrintTo(Path path, std::ostream* out) { *out << (path == Path::MUX ? "mux" : "udp"); }

// Splits a program's output into its lines that hold fields.
std::vector<std::string> FieldLines(const std::vector<std::string>& argv) {
  std::vector<std::string> lines;
  std::istringstream in(OutputToEnd(argv));
  for (std::string line; std::getline(in, line);)
    if (line.find('|') != std::string::npos) lines.push_back(line);
  return lines;
}

class MediaTransportInteropTest : public voicetest::EngineFixture, public ::testing::WithParamInterface<Path> {
 protected:
  // Replaces the base fixture's set-up, as each test builds its engine itself with SetUpEngine and
  // its own sound file.
  void SetUp() override {}
  testsupport::TempDir dir;
};

// The receivers come up before the sender: the captures, then ffmpeg, then the channel. The test's
// clock drives the sending, and the results are examined after the programs have reported that
// they are done.
TEST_P(MediaTransportInteropTest, FfmpegDecodesOurToneAndTsharkSeesOurRtpAndRtcpAtTheDestination) {
  ASSERT_TRUE(voicetest::WriteTone(dir.File("tone.wav"), 1000, 5));
  const std::string tone = dir.File("tone.wav");
  SetUpEngine([tone] { return std::make_unique<norv::voice::FileAudioDevice>(tone, ""); });
  const uint16_t port = voicetest::FreeUdpPortPair();
  ASSERT_NE(0, port);
  std::ofstream(dir.File("call.sdp")) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                      << "m=audio " << port << " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  // One capture per destination, each ending after a count our stream
  // reaches: 100 of the 175 RTP packets, the first RTCP report.
  const std::string rtpCapture = dir.File("rtp.pcapng"), rtcpCapture = dir.File("rtcp.pcapng");
  ChildProcess rtpShark({"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-c", "100", "-w",
                         rtpCapture});
  ChildProcess rtcpShark({"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(port + 1), "-c", "1", "-w",
                          rtcpCapture});
  // tshark prints this once it is listening. Packets sent earlier would be missed, and the first
  // RTCP report with them.
  for (ChildProcess* tshark : {&rtpShark, &rtcpShark}) {
    ASSERT_TRUE(tshark->ok());
    ASSERT_TRUE(tshark->ReadUntil("Capture started.", testsupport::kHangLimit))
        << "tshark cannot capture on lo (needs root or capture rights): " << tshark->output();
  }
  const std::string out = dir.File("out.wav");
  // ffmpeg stops by itself after 2.5 s of audio, less than the 3.5 s sent. The whitelist is needed
  // because the SDP file makes it open udp and rtp inputs.
  ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-protocol_whitelist", "file,udp,rtp", "-i",
                       dir.File("call.sdp"), "-t", "2.5", "-ac", "1", "-ar", "16000", "-y", out});
  ASSERT_TRUE(ffmpeg.ok());
  ASSERT_TRUE(WaitUdpBound(port)) << ffmpeg.output();

  const int ch = base->CreateChannel();
  webrtc::CodecInst inst{};
  for (int i = 0; i < codec->NumOfCodecs(); ++i)
    if (codec->GetCodec(i, inst) == 0 && inst.pltype == 0) break;
  ASSERT_EQ(0, codec->SetSendCodec(ch, inst));
  ASSERT_EQ(0, rtcp->SetRTCP_CNAME(ch, "interop@norv.invalid"));
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  std::unique_ptr<MediaPath> path;
  if (GetParam() == Path::MUX)
    path = std::make_unique<MuxPath>(engine, nullptr, network, ch);
  else
    path = std::make_unique<UdpPath>(network, ch);
  path->Open(port);
  ASSERT_FALSE(HasFailure());
  // The loop below moves the clock 35 * 100 ms = 3.5 s, which is 175 packets of 20 ms.
  ASSERT_EQ(0, base->StartSend(ch));
  // Sent in short bursts so that a loaded machine's socket buffers keep up.
  for (int i = 0; i < 35; ++i) clock->AdvanceMs(100);
  ASSERT_TRUE(ffmpeg.ReadUntil("muxing overhead", testsupport::kHangLimit)) << ffmpeg.output();
  ASSERT_EQ(0, base->StopSend(ch));
  unsigned int ssrc = 0;
  rtcp->GetLocalSSRC(ch, ssrc);
  path->Close();
  ASSERT_TRUE(rtpShark.ReadUntil("100 packets captured", testsupport::kHangLimit)) << rtpShark.output();
  ASSERT_TRUE(rtcpShark.ReadUntil("1 packet captured", testsupport::kHangLimit)) << rtcpShark.output();

  const std::string whole = Output({"sox", out, "-n", "trim", "0.3", "stat"}, "Volume adjustment");
  // With the higher frequency first, sinc rejects the band from 800 to 1200 Hz, so what remains is
  // everything but the tone. Both measurements skip the first 0.3 s, where the stream starts up.
  const std::string residual =
      Output({"sox", out, "-n", "sinc", "-a", "90", "1200-800", "trim", "0.3", "stat"}, "Volume adjustment");
  const double signal = Field(whole, "RMS     amplitude");
  const double noise = Field(residual, "RMS     amplitude");
  EXPECT_NEAR(1000, Field(whole, "Rough   frequency"), 50) << whole;
  // A sine's RMS is its peak over the square root of 2: 8000 / 32768 = 0.244, and 0.244 * 0.707 =
  // 0.173.
  EXPECT_NEAR(8000.0 / 32768 * M_SQRT1_2, signal, 0.03) << "the tone's level";
  // 25 dB puts the rest below about 1/18 of the tone, here some 0.0097. The floor of 1e-9 keeps a
  // silent residual from dividing by zero.
  EXPECT_GT(20 * std::log10(signal / std::max(noise, 1e-9)), 25) << residual;

  char ssrcText[16];
  std::snprintf(ssrcText, sizeof ssrcText, "0x%08x", ssrc);
  const auto rtpLines = FieldLines({"tshark", "-r", rtpCapture, "-d", "udp.port==" + std::to_string(port) + ",rtp",
                                    "-Y", "rtp", "-T", "fields", "-E", "separator=|", "-e", "rtp.p_type", "-e",
                                    "rtp.ssrc", "-e", "rtp.seq"});
  ASSERT_EQ(100u, rtpLines.size());
  int previous = -1;
  for (const auto& line : rtpLines) {
    unsigned int type = 99, seq = 0;
    char ssrcField[16] = {};
    ASSERT_EQ(3, std::sscanf(line.c_str(), "%u|%15[^|]|%u", &type, ssrcField, &seq)) << line;
    EXPECT_EQ(0u, type);
    EXPECT_STREQ(ssrcText, ssrcField);
    if (previous >= 0) {
      // Sequence numbers are 16 bits wide: after 65535 the mask makes the expected value 0.
      EXPECT_EQ((previous + 1) & 0xffff, static_cast<int>(seq)) << "in order, none lost";
    }
    previous = static_cast<int>(seq);
  }
  const auto rtcpLines = FieldLines({"tshark", "-r", rtcpCapture, "-d",
                                     "udp.port==" + std::to_string(port + 1) + ",rtcp", "-Y", "rtcp", "-T", "fields",
                                     "-E", "separator=|", "-e", "rtcp.pt", "-e", "rtcp.senderssrc", "-e",
                                     "rtcp.sdes.text"});
  ASSERT_EQ(1u, rtcpLines.size());
  // Packet types 200 and 202 are a sender report and a source description in one datagram; the
  // text is the CNAME set above.
  EXPECT_EQ("200,202|" + std::string(ssrcText) + "|interop@norv.invalid", rtcpLines[0]);
}

TEST_P(MediaTransportInteropTest, FfmpegsToneComesBackAndPlays) {
  const std::string spk = dir.File("spk.wav");
  SetUpEngine([spk] { return std::make_unique<norv::voice::FileAudioDevice>("", spk); });
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, base->StartPlayout(ch));
  ClockedNetwork clocked(network, *clock, 8000);
  // farRtp has to come first, as farRtcp is bound to the port after it. They supply the far
  // address that Open needs; ffmpeg sends from sockets of its own.
  testsupport::UdpSocket farRtp, farRtcp("127.0.0.1", uint16_t(farRtp.port() + 1));
  std::unique_ptr<MediaPath> path;
  if (GetParam() == Path::MUX)
    path = std::make_unique<MuxPath>(engine, &clocked, &clocked, ch);
  else
    path = std::make_unique<UdpPath>(&clocked, ch);
  const auto local = path->Open(farRtp.port());
  ASSERT_FALSE(HasFailure());

  const double seconds = 3;
  ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-re", "-f", "lavfi", "-i",
                       "sine=frequency=1000:sample_rate=8000:samples_per_frame=160:duration=3", "-acodec",
                       "pcm_mulaw", "-payload_type", "0", "-f", "rtp",
                       "rtp://127.0.0.1:" + std::to_string(local.first) + "?rtcpport=" +
                           std::to_string(local.second)});
  ASSERT_TRUE(ffmpeg.ok());
  // (3 - 0.2) * 8000 = 22,400 ticks. The last 0.2 s is left as slack, so that a packet lost at the
  // very end does not make the test wait in vain.
  ASSERT_TRUE(clocked.WaitTicks(static_cast<int64_t>((seconds - 0.2) * 8000))) << ffmpeg.output();
  clock->AdvanceMs(200);
  ASSERT_EQ(0, base->StopPlayout(ch));  // closes spk.wav
  path->Close();

  // Measures from 0.3 s to 2.7 s, which lies inside the 2.8 s waited for above.
  const std::string whole =
      Output({"sox", spk, "-n", "rate", "16000", "trim", "0.3", "2.4", "stat"}, "Volume adjustment");
  const std::string residual = Output(
      {"sox", spk, "-n", "rate", "16000", "sinc", "-a", "90", "1200-800", "trim", "0.3", "2.4", "stat"},
      "Volume adjustment");
  const double signal = Field(whole, "RMS     amplitude");
  const double noise = Field(residual, "RMS     amplitude");
  EXPECT_NEAR(1000, Field(whole, "Rough   frequency"), 30) << whole;
  // ffmpeg's sine is at 1/8 of full scale.
  EXPECT_NEAR(0.125 * M_SQRT1_2, signal, 0.02) << whole;
  EXPECT_GT(20 * std::log10(signal / std::max(noise, 1e-9)), 30) << residual;
}

INSTANTIATE_TEST_SUITE_P(Paths, MediaTransportInteropTest, ::testing::Values(Path::MUX, Path::UDP),
                         [](const auto& info) { return info.param == Path::MUX ? "mux" : "udp"; });

}  // namespace
}  // namespace voiptest
