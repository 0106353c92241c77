// The program's sounds on a private PulseAudio server: what is played is on
// the sink's monitor, as long and as loud as the sound; without a server the
// sounds are dropped and the program runs on.

#include "voice_engine/PulseSoundSink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/PulseAudioServer.h"
#include "support/TempDir.h"

namespace {

using testsupport::PulseAudioServer;

// Low byte first, as WAVE fields are little-endian whatever the host's order: 0x1234 goes out as
// 34 12.
void Put16(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A mono 16-bit WAVE of a sine tone.
std::vector<std::uint8_t> ToneWave(int rate, double seconds, double hz, int amplitude) {
  // The fraction of a sample is cut off. 16000 Hz for 0.5 s gives 8000 samples, so the data chunk
  // is 16000 bytes and the RIFF size below 16036: the file without its first 8 bytes.
  const auto count = static_cast<std::uint32_t>(rate * seconds);
  std::vector<std::uint8_t> wave{'R', 'I', 'F', 'F'};
  Put32(wave, 36 + count * 2);
  wave.insert(wave.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(wave, 16);
  Put16(wave, 1);  // PCM
  Put16(wave, 1);  // mono
  Put32(wave, static_cast<std::uint32_t>(rate));
  Put32(wave, static_cast<std::uint32_t>(rate * 2));
  Put16(wave, 2);
  Put16(wave, 16);
  wave.insert(wave.end(), {'d', 'a', 't', 'a'});
  Put32(wave, count * 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const double value = amplitude * std::sin(2 * M_PI * hz * i / rate);
    // The amplitude must fit 16 bits. Negative samples go out in two's complement: -1 becomes
    // 0xFFFF.
    Put16(wave, static_cast<unsigned>(static_cast<std::int16_t>(std::lround(value))) & 0xFFFF);
  }
  return wave;
}

TEST(PulseSoundSinkTest, ASoundIsHeardOnTheSinkAsLongAndAsLoudAsItIs) {
  PulseAudioServer server;
  ASSERT_TRUE(server.ok()) << server.log();
  // Recording starts before Play, so the silence ahead of the tone is captured too and its start
  // has to be searched for.
  testsupport::ChildProcess monitor({"parec", "--device=" + std::string(PulseAudioServer::kSink) + ".monitor",
                                     "--raw", "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"});
  ASSERT_TRUE(monitor.ok());
  norv::voice::PulseSoundSink sink;
  const auto wave = ToneWave(16000, 0.5, 440, 16000);
  sink.Play(7, wave.data(), wave.size());
  ASSERT_TRUE(sink.WaitIdle(testsupport::kHangLimit));
  EXPECT_EQ(sink.played(), 1);

  // The monitor runs in real time: read until well past the sound's end.
  std::vector<std::int16_t> heard;
  std::size_t first = std::string::npos;
  for (;;) {
    // Another 4800 bytes, which is 2400 samples or 50 ms of mono at 48 kHz.
    ASSERT_TRUE(monitor.ReadAtLeast(monitor.output().size() + 4800, testsupport::kHangLimit));
    const auto* samples = reinterpret_cast<const std::int16_t*>(monitor.output().data());
    const std::size_t count = monitor.output().size() / 2;
    // The first loud sample is looked for only until found; later rounds keep it and just wait for
    // more.
    if (first == std::string::npos)
      for (std::size_t i = 0; i < count && first == std::string::npos; ++i)
        if (std::abs(samples[i]) > 1000) first = i;
    // One second from the tone's start, twice its length, so that a sound running on too long
    // would show.
    if (first != std::string::npos && count > first + 48000) {
      heard.assign(samples + first, samples + count);
      break;
    }
  }
  std::size_t last = 0;
  int peak = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (std::abs(heard[i]) > 1000) last = i;
    peak = std::max(peak, std::abs(static_cast<int>(heard[i])));
  }
  // Both ends use the same threshold, so silence on either side doesn't count. 0.5 s is sample
  // 24000, give or take 1440.
  EXPECT_NEAR(static_cast<double>(last) / 48000, 0.5, 0.03);
  EXPECT_NEAR(peak, 16000, 1600);
}

TEST(PulseSoundSinkTest, WithoutAServerSoundsAreDroppedAndNothingWaits) {
  testsupport::TempDir nowhere;
  const char* previous = getenv("PULSE_SERVER");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string saved = previous ? previous : "";
  // A socket path in a fresh directory where nothing listens.
  setenv("PULSE_SERVER", ("unix:" + nowhere.File("native")).c_str(), 1);
  {
    norv::voice::PulseSoundSink sink;
    const auto wave = ToneWave(16000, 0.2, 440, 16000);
    sink.Play(7, wave.data(), wave.size());
    // Ten bytes end inside the RIFF header, before any format or samples.
    sink.Play(8, wave.data(), 10);  // not a WAVE file
    EXPECT_TRUE(sink.WaitIdle(testsupport::kHangLimit));
    EXPECT_EQ(sink.played(), 0);
  }
  // Only tested for null here, which tells an unset variable from one set to an empty string; the
  // sink is already destroyed.
  if (previous) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
