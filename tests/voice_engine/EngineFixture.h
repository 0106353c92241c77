/*
 * Builds a fresh engine for each test and gives the tests helpers to read packets and write tone
 * files. The clock and the device factory go into global hooks before the engine is created, and
 * TearDown clears them after it is deleted, so nothing carries over to the next test. Packets flow
 * from the engine into the capturing transport, whose mutex lets a test look while another thread
 * sends.
 */
#pragma once
// An initialised engine on a manual clock with a chosen device, its
// sub-interfaces, and a transport that keeps every packet.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/NullAudioDevice.h"
#include "voice_engine/Transport.h"
#include "voice_engine/VoEBase.h"
#include "voice_engine/VoECodec.h"
#include "voice_engine/VoEDtmf.h"
#include "voice_engine/VoENetwork.h"
#include "voice_engine/VoERTP_RTCP.h"
#include "voice_engine/VoiceEngine.h"
#include "voice_engine/VoiceEngineTestHooks.h"
#include "voice_engine/WavFileWriter.h"

namespace voicetest {

using Bytes = std::vector<uint8_t>;

class CapturingTransport : public webrtc::Transport {
 public:
  int SendPacket(int channel, const void* data, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(channel);
    rtp_.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    // A refused packet is still kept, so a test can see what the engine tried to send.
    return refuse_ ? -1 : static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void* data, size_t len) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    return static_cast<int>(len);
  }
  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
  }
  // Returns a copy made under the lock, so the caller can walk it while more packets arrive.
  std::vector<Bytes> rtp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtp_;
  }
  std::vector<Bytes> rtcp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtcp_;
  }
  std::vector<int> channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }

 private:
  std::mutex mutex_;
  bool refuse_ = false;
  std::vector<Bytes> rtp_, rtcp_;
  std::vector<int> channels_;
};

// Reads network byte order: bytes 1, 43 give 299. The caller makes sure that both bytes exist, as
// the index is not checked.
inline uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t Be32(const Bytes& b, size_t at) {
  // The bytes are widened first, since shifting one of 0x80 or more by 24 would overflow an int.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A tone WAV at 48 kHz mono for the file device.
inline bool WriteTone(const std::string& path, double hz, double seconds, double amplitude = 8000) {
  norv::voice::WavFileWriter writer;
  if (!writer.Open(path, 48000)) return false;
  // For example, 0.2 s gives 9600 samples.
  const size_t count = static_cast<size_t>(seconds * 48000);
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i)
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000)));
  return writer.Write(samples.data(), count);
}

class EngineFixture : public ::testing::Test {
 protected:
  // Every engine of the test runs on this clock and device.
  void SetUpEngine(norv::voice::AudioDeviceFactory factory = {}) {
    clock = std::make_shared<norv::voice::ManualVoiceClock>();
    norv::voice::SetVoiceClockForTesting(clock);
    // An empty factory falls back to the null device, which needs no audio hardware.
    norv::voice::SetAudioDeviceFactoryForTesting(
        factory ? factory : [] { return std::make_unique<norv::voice::NullAudioDevice>(); });
    engine = webrtc::VoiceEngine::Create();
    base = webrtc::VoEBase::GetInterface(engine);
    network = webrtc::VoENetwork::GetInterface(engine);
    codec = webrtc::VoECodec::GetInterface(engine);
    rtcp = webrtc::VoERTP_RTCP::GetInterface(engine);
    dtmf = webrtc::VoEDtmf::GetInterface(engine);
    ASSERT_EQ(0, base->Init());
  }
  // A derived fixture that needs another device overrides this and calls SetUpEngine with its own
  // factory.
  void SetUp() override { SetUpEngine(); }
  void TearDown() override {
    // A test that deleted the engine itself leaves nothing to release here.
    if (!engine) return;
    // The result is not checked, since a test may have terminated the engine already.
    base->Terminate();
    dtmf->Release();
    rtcp->Release();
    codec->Release();
    network->Release();
    base->Release();
    EXPECT_TRUE(webrtc::VoiceEngine::Delete(engine));
    norv::voice::SetVoiceClockForTesting(nullptr);
    norv::voice::SetAudioDeviceFactoryForTesting({});
  }

  // A sending channel on the capturing transport with the codec of that payload type.
  int SendingChannel(int payloadType) {
    const int ch = base->CreateChannel();
    // EXPECT rather than ASSERT, which works only in functions that return void.
    EXPECT_GE(ch, 0);
    webrtc::CodecInst inst{};
    // Looks the codec up by payload type, so 0 picks PCMU; inst keeps the entry at which the loop
    // stopped.
    for (int i = 0; i < codec->NumOfCodecs(); ++i) {
      codec->GetCodec(i, inst);
      if (inst.pltype == payloadType) break;
    }
    EXPECT_EQ(0, codec->SetSendCodec(ch, inst));
    EXPECT_EQ(0, network->RegisterExternalTransport(ch, transport));
    EXPECT_EQ(0, base->StartSend(ch));
    return ch;
  }

  std::shared_ptr<norv::voice::ManualVoiceClock> clock;
  webrtc::VoiceEngine* engine = nullptr;
  webrtc::VoEBase* base = nullptr;
  webrtc::VoENetwork* network = nullptr;
  webrtc::VoECodec* codec = nullptr;
  webrtc::VoERTP_RTCP* rtcp = nullptr;
  webrtc::VoEDtmf* dtmf = nullptr;
  // A member rather than a local of the test, so it outlives TearDown, where the engine lets go of
  // it.
  CapturingTransport transport;
};

}  // namespace voicetest
