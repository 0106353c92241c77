// Threads that meet in the engine: sending, receiving into the jitter
// buffer while it plays out, reading statistics and starting and stopping
// files and recordings at once; and a sub-interface released, with the engine
// deleted, while a delivery on another thread is still inside it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "EngineFixture.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"
#include "voice_engine/VoEFile.h"
#include "voice_engine/VoENetEqStats.h"

namespace voicetest {
namespace {

// Makes a packet of 172 bytes: a 12-byte RTP header (version 2, payload type 0) and 160 payload
// bytes, which is 20 ms of PCMU at 8 kHz. The sequence number goes in high byte first, so 299
// becomes 1, 43.
Bytes PeerRtp(uint16_t seq) {
  Bytes p(12 + 160, 0xd5);
  p[0] = 0x80;
  p[1] = 0;
  p[2] = seq >> 8;
  p[3] = seq & 0xff;
  p[5] = static_cast<uint8_t>(seq >> 3);
  p[6] = static_cast<uint8_t>(seq << 5);
  p[8] = 0x42;
  return p;
}

TEST_F(EngineFixture, SendReceiveAndStatisticsRunTogether) {
  const int ch = SendingChannel(120);
  ASSERT_EQ(0, rtcp->SetRTCPStatus(ch, true));
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, base->StartPlayout(ch));
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteTone(dir.File("tone.wav"), 600, 0.2));
  webrtc::VoEFile* file = webrtc::VoEFile::GetInterface(engine);
  webrtc::VoENetEqStats* neteq = webrtc::VoENetEqStats::GetInterface(engine);
  // The manual clock runs the engine's work on the thread that advances it, so this thread sends
  // and plays out 3 s of audio in 10 ms steps.
  std::thread sender([&] {
    for (int i = 0; i < 300; ++i) clock->AdvanceMs(10);
  });
  std::thread receiver([&] {
    for (uint16_t seq = 0; seq < 300; ++seq) {
      const Bytes p = PeerRtp(seq);
      network->ReceivedRTPPacket(ch, p.data(), p.size());
      // A sender report (type 200) without report blocks. Its length field counts 32-bit words
      // less one: 6 stands for 7 words, the 28 bytes here.
      const Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      network->ReceivedRTCPPacket(ch, sr.data(), sr.size());
    }
  });
  // Return values go unchecked in this thread, because what each call finds depends on how the
  // threads interleave.
  std::thread reader([&] {
    webrtc::CallStatistics stats;
    webrtc::NetworkStatisticsEx network{};
    const std::string tone = dir.File("tone.wav"), recorded = dir.File("spk.wav");
    webrtc::CodecInst l16{100, "L16", 16000, 320, 1, 320000};
    for (int i = 0; i < 300; ++i) {
      rtcp->GetRTCPStatistics(ch, stats);
      neteq->GetNetworkStatistics(ch, network);
      dtmf->SendTelephoneEvent(ch, i % 16, true, 100, 10);
      // Starts fall on 0, 10, ... 290 and stops on 5, 15, ... 295, so the last turn that touches
      // the files is a stop.
      if (i % 10 == 0) {
        file->StartPlayingFileLocally(ch, tone.c_str(), true, webrtc::kFileFormatWavFile);
        file->StartPlayingFileAsMicrophone(ch, tone.c_str(), false, true, webrtc::kFileFormatWavFile);
        file->StartRecordingPlayout(ch, recorded.c_str(), &l16);
      } else if (i % 10 == 5) {
        file->StopPlayingFileLocally(ch);
        file->StopPlayingFileAsMicrophone(ch);
        file->StopRecordingPlayout(ch);
      }
    }
  });
  // The threads use file, neteq and dir, so all three must end before the interfaces are released
  // and the totals read.
  sender.join();
  receiver.join();
  reader.join();
  file->Release();
  neteq->Release();
  webrtc::CallStatistics stats;
  ASSERT_EQ(0, rtcp->GetRTCPStatistics(ch, stats));
  // Sequence numbers 0 to 299 were each delivered once.
  EXPECT_EQ(300, stats.packetsReceived);
  EXPECT_FALSE(transport.rtp().empty());
  EXPECT_FALSE(transport.rtcp().empty());
}

// Holds the delivering thread inside the engine until told to go on.
class BlockingTrace : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel, const char*, int) override {
    // Only the first line blocks. Later ones return at once, as a second set_value on the promise
    // would throw.
    if (blocked_.exchange(true)) return;
    entered.set_value();
    // The wait is bounded, so a test that never gives the signal still ends.
    go.get_future().wait_for(testsupport::kHangLimit);
    left = true;
  }
  std::promise<void> entered, go;
  std::atomic<bool> left{false};  // set inside the delivery, before it returns

 private:
  std::atomic<bool> blocked_{false};
};

// One thread is held inside ReceivedRTPPacket while another releases all interfaces and deletes
// the engine; Delete must not return before the held call has gone on.
TEST_F(EngineFixture, AReleasedInterfaceStaysValidUntilItsDeliveryReturns) {
  BlockingTrace trace;
  webrtc::VoiceEngine::SetTraceCallback(&trace);
  // Lines below a warning are filtered out, so they cannot use up the single block.
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceWarning);
  const int ch = base->CreateChannel();
  std::thread delivery([&] {
    // Four bytes are too few for the 12-byte RTP header.
    const uint8_t bad[4] = {0x80, 0, 0, 0};  // a warning line on the way
    network->ReceivedRTPPacket(ch, bad, sizeof bad);
  });
  ASSERT_EQ(std::future_status::ready, trace.entered.get_future().wait_for(testsupport::kHangLimit));

  std::promise<void> deleting;
  std::atomic<bool> returnedBeforeDelete{false};
  std::thread owner([&] {
    EXPECT_EQ(0, network->Release());
    dtmf->Release();
    rtcp->Release();
    codec->Release();
    base->Release();
    // Signalled before Delete, not after it: Delete waits for the delivery, which goes on only
    // once the main thread has seen this signal.
    deleting.set_value();
    EXPECT_TRUE(webrtc::VoiceEngine::Delete(engine));
    // Read straight after Delete; false means that Delete came back while the delivery was still
    // held.
    returnedBeforeDelete = trace.left.load();
  });
  deleting.get_future().wait();
  trace.go.set_value();
  owner.join();
  delivery.join();
  // The callback is a local of this test, so it is taken out before it goes out of scope, after
  // both threads have ended.
  webrtc::VoiceEngine::SetTraceCallback(nullptr);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  EXPECT_TRUE(returnedBeforeDelete);
  // TearDown returns early once engine is null and then skips these two resets, so they are done
  // here.
  norv::voice::SetVoiceClockForTesting(nullptr);
  norv::voice::SetAudioDeviceFactoryForTesting({});
}

// Holds the first RTP packet inside SendPacket until go is set or the hang limit passes; later
// packets and RTCP pass straight through.
class BlockingTransport : public webrtc::Transport {
 public:
  int SendPacket(int, const void*, size_t len) override {
    if (!blocked_.exchange(true)) {
      entered.set_value();
      go.get_future().wait_for(testsupport::kHangLimit);
      returned = true;
    }
    return static_cast<int>(len);
  }
  int SendRTCPPacket(int, const void*, size_t len) override { return static_cast<int>(len); }
  std::promise<void> entered, go;
  std::atomic<bool> returned{false};

 private:
  std::atomic<bool> blocked_{false};
};

// Ways a caller lets go of its transport; each must wait for a send in flight.
class TransportReleaseTest : public EngineFixture, public ::testing::WithParamInterface<int> {};

// The transport is a local, destroyed before TearDown runs, so each way of letting go must leave
// no send inside it.
TEST_P(TransportReleaseTest, WaitsForTheSendInFlight) {
  BlockingTransport blocking;
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterExternalTransport(ch, blocking));
  ASSERT_EQ(0, base->StartSend(ch));
  // The send runs within AdvanceMs, so this thread stays stuck in SendPacket until go is set.
  std::thread ticking([&] { clock->AdvanceMs(20); });
  ASSERT_EQ(std::future_status::ready, blocking.entered.get_future().wait_for(testsupport::kHangLimit));
  std::promise<void> releasing;
  std::atomic<bool> returnedFirst{false};
  std::thread owner([&] {
    releasing.set_value();
    switch (GetParam()) {
      case 0: EXPECT_EQ(0, network->DeRegisterExternalTransport(ch)); break;
      case 1: EXPECT_EQ(0, base->DeleteChannel(ch)); break;
      default: EXPECT_EQ(0, base->Terminate()); break;
    }
    // SendPacket sets the flag just before it returns, so false means the release did not wait.
    returnedFirst = blocking.returned.load();
  });
  releasing.get_future().wait();
  blocking.go.set_value();
  owner.join();
  ticking.join();
  EXPECT_TRUE(returnedFirst);
}

// The names replace the bare numbers in the test's name: value 1 ends in /DeleteChannel.
INSTANTIATE_TEST_SUITE_P(Ways, TransportReleaseTest, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "DeRegisterExternalTransport" : info.param == 1 ? "DeleteChannel" : "Terminate");
});

}  // namespace
}  // namespace voicetest
