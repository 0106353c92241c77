// Writes the speaker test's sound: three rising notes, 16-bit PCM mono at
// 16 kHz, each note faded in and out so that it does not click.
// Usage: norv-make-testaudio OUTPUT.wav

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

void PutLe(std::string& out, uint32_t value, int bytes) {
  // Shifting puts the low byte first whatever the host's byte order: 16000 (0x3E80) in 4 bytes
  // becomes 80 3E 00 00.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::vector<int16_t> Notes() {
  const double frequencies[] = {523.25, 659.25, 783.99};
  // 7200 samples, 0.45 s; multiplying before dividing keeps the integer arithmetic exact. The fade
  // below is 320 samples, 20 ms.
  const uint32_t noteSamples = kRate * 45 / 100;
  const uint32_t fade = kRate / 50;
  std::vector<int16_t> samples;
  for (double frequency : frequencies) {
    for (uint32_t i = 0; i < noteSamples; ++i) {
      double envelope = 1.0;
      if (i < fade) envelope = static_cast<double>(i) / fade;
      // The last sample, i = 7199, gets 1/320, so the next note, whose phase restarts at zero,
      // joins without a jump.
      if (noteSamples - i < fade) envelope = static_cast<double>(noteSamples - i) / fade;
      // The factor 0.4 caps samples near 13107, well inside int16_t.
      const double value = 0.4 * envelope * std::sin(2.0 * kPi * frequency * i / kRate);
      samples.push_back(static_cast<int16_t>(std::lround(value * 32767.0)));
    }
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.wav\n", argv[0]);
    return 2;
  }
  const std::vector<int16_t> samples = Notes();
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::string wave = "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 43200 data bytes give 43236, in a file of
  // 43244.
  PutLe(wave, 36 + dataBytes, 4);
  wave += "WAVEfmt ";
  PutLe(wave, 16, 4);
  PutLe(wave, 1, 2);  // PCM
  PutLe(wave, 1, 2);  // mono
  PutLe(wave, kRate, 4);
  // Bytes per second, then bytes per sample frame; both must change with the sample width or
  // channel count.
  PutLe(wave, kRate * 2, 4);
  PutLe(wave, 2, 2);
  PutLe(wave, 16, 2);
  wave += "data";
  PutLe(wave, dataBytes, 4);
  for (int16_t sample : samples) PutLe(wave, static_cast<uint16_t>(sample), 2);

  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(wave.data(), 1, wave.size(), file) == wave.size();
  // fclose comes first so that the file is closed even after a short write; it also reports
  // buffered data that failed to reach the disk.
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
