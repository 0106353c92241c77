#pragma once
// Reads a 16-bit PCM WAV file whole, mixed down to mono.

#include <cstdint>
#include <string>
#include <vector>

namespace norv::voice {

class WavFileReader {
 public:
  // False when the file is missing or not 16-bit PCM with 1 or 2 channels.
  bool Open(const std::string& path);
  int sampleRate() const { return sampleRate_; }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  int sampleRate_ = 0;
  std::vector<int16_t> samples_;
};

}  // namespace norv::voice
