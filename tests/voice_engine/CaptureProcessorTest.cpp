/*
 * Checks a CaptureProcessor by reading its settings back and by measuring what it does to
 * synthetic 16 kHz signals. Audio goes through in 10 ms frames that the processor rewrites in
 * place, so input needed for comparison is copied before the call. The echo test hands over the
 * playout frame ahead of the capture frame in each round. Every test builds its own processor, so
 * neither settings nor adaptation carry over.
 */
#include "voice_engine/CaptureProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace {

using norv::voice::CaptureProcessor;

constexpr int kRate = 16000;
constexpr size_t kFrame = kRate / 100;

// Mean square rather than RMS, so a ratio of 4 is about 6 dB. The vector must not be empty, or the
// result is 0/0.
double Power(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * s;
  return sum / double(samples.size());
}

TEST(CaptureProcessorTest, ModesRoundTripAndUnchangedKeepsTheMode) {
  CaptureProcessor processor;
  // Starts as true so that the check below proves GetNs wrote to it.
  bool on = true;
  webrtc::NsModes ns;
  processor.GetNs(on, ns);
  EXPECT_FALSE(on);
  const webrtc::NsModes nsModes[] = {webrtc::kNsDefault,           webrtc::kNsConference,
                                     webrtc::kNsLowSuppression,    webrtc::kNsModerateSuppression,
                                     webrtc::kNsHighSuppression,   webrtc::kNsVeryHighSuppression};
  for (auto mode : nsModes) {
    ASSERT_EQ(0, processor.SetNs(true, mode));
    processor.GetNs(on, ns);
    EXPECT_TRUE(on);
    EXPECT_EQ(mode, ns);
  }
  // The flag and the mode are separate: this switches suppression off while the last mode set in
  // the loop stays stored.
  ASSERT_EQ(0, processor.SetNs(false, webrtc::kNsUnchanged));
  processor.GetNs(on, ns);
  EXPECT_FALSE(on);
  EXPECT_EQ(webrtc::kNsVeryHighSuppression, ns);

  webrtc::EcModes ec;
  for (auto mode : {webrtc::kEcDefault, webrtc::kEcConference, webrtc::kEcAec, webrtc::kEcAecm}) {
    ASSERT_EQ(0, processor.SetEc(true, mode)) << mode;
    processor.GetEc(on, ec);
    EXPECT_EQ(mode, ec);
  }
  ASSERT_EQ(0, processor.SetAecm(webrtc::kAecmLoudEarpiece, false));
  webrtc::AecmModes aecm;
  bool cng = true;
  processor.GetAecm(aecm, cng);
  EXPECT_EQ(webrtc::kAecmLoudEarpiece, aecm);
  EXPECT_FALSE(cng);

  webrtc::AgcModes agc;
  for (auto mode : {webrtc::kAgcAdaptiveAnalog, webrtc::kAgcAdaptiveDigital, webrtc::kAgcFixedDigital}) {
    ASSERT_EQ(0, processor.SetAgc(true, mode));
    processor.GetAgc(on, agc);
    EXPECT_EQ(mode, agc);
  }
  const webrtc::AgcConfig config{6, 12, false};
  ASSERT_EQ(0, processor.SetAgcConfig(config));
  const auto back = processor.GetAgcConfig();
  EXPECT_EQ(6, back.targetLeveldBOv);
  EXPECT_EQ(12, back.digitalCompressionGaindB);
  EXPECT_FALSE(back.limiterEnable);
}

TEST(CaptureProcessorTest, NoiseSuppressionLowersWhiteNoise) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 1500);
  auto run = [&](bool suppress) {
    CaptureProcessor processor;
    processor.SetHighPass(false);
    processor.SetNs(suppress, webrtc::kNsHighSuppression);
    // Restarts the generator, so the suppressed run is compared against the same noise sequence as
    // the plain one.
    random.seed(7);
    std::vector<int16_t> out;
    for (int frame = 0; frame < 300; ++frame) {
      int16_t samples[kFrame];
      for (auto& s : samples) s = static_cast<int16_t>(std::lround(noise(random)));
      int level = 128;
      EXPECT_TRUE(processor.ProcessCapture(samples, kFrame, kRate, level));
      // The first 100 frames, one second, are left out while the suppressor adapts; the remaining
      // two seconds are measured.
      if (frame >= 100) out.insert(out.end(), samples, samples + kFrame);
    }
    return Power(out);
  };
  const double plain = run(false), suppressed = run(true);
  EXPECT_LT(suppressed, plain / 4) << plain << " " << suppressed;  // more than 6 dB
}

TEST(CaptureProcessorTest, EchoCancellationRemovesADelayedEchoOfThePlayout) {
  CaptureProcessor processor;
  ASSERT_EQ(0, processor.SetEc(true, webrtc::kEcAec));
  ASSERT_EQ(0, processor.SetEcMetrics(true));
  processor.SetStreamDelayMs(40);
  std::mt19937 random(3);
  std::normal_distribution<double> speech(0, 4000);
  std::deque<int16_t> path(40 * kRate / 1000, 0);  // 40 ms of echo path
  std::vector<int16_t> echoIn, echoOut;
  for (int frame = 0; frame < 1000; ++frame) {
    int16_t far[kFrame], near[kFrame];
    for (size_t i = 0; i < kFrame; ++i) {
      far[i] = static_cast<int16_t>(std::lround(speech(random)));
      // The queue always holds 640 samples between rounds, so what comes off the front was played
      // 640 samples, or 40 ms, earlier. That matches the stream delay set above.
      path.push_back(far[i]);
      near[i] = static_cast<int16_t>(path.front() * 0.316);  // -10 dB
      path.pop_front();
    }
    processor.ProcessRender(far, kFrame, kRate);
    // Copied before ProcessCapture overwrites near. Only the last 300 frames count, after seven
    // seconds of adaptation.
    if (frame >= 700) echoIn.insert(echoIn.end(), near, near + kFrame);
    int level = 128;
    ASSERT_TRUE(processor.ProcessCapture(near, kFrame, kRate, level));
    if (frame >= 700) echoOut.insert(echoOut.end(), near, near + kFrame);
  }
  // The floor of 1.0 keeps the division defined when the canceller leaves pure silence.
  const double erle = 10 * std::log10(Power(echoIn) / std::max(Power(echoOut), 1.0));
  EXPECT_GT(erle, 10) << erle;
  webrtc::EchoStatistics stats{};
  EXPECT_TRUE(processor.EchoMetrics(stats));
}

TEST(CaptureProcessorTest, FramesOfTheWrongSizeAreRefusedUnchanged) {
  CaptureProcessor processor;
  processor.SetNs(true, webrtc::kNsHighSuppression);
  // One sample more than 10 ms, for the first refusal; the second has the right count but a rate
  // of zero.
  std::vector<int16_t> samples(kFrame + 1, 1234);
  int level = 100;
  EXPECT_FALSE(processor.ProcessCapture(samples.data(), samples.size(), kRate, level));
  EXPECT_FALSE(processor.ProcessCapture(samples.data(), kFrame, 0, level));
  for (int16_t s : samples) EXPECT_EQ(1234, s);
  EXPECT_EQ(100, level);
}

}  // namespace
