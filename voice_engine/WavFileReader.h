#pragma once
// Reads a 16-bit PCM WAV file whole, mixed down to mono, or a headerless
// file of 16-bit little-endian samples. Files are checked before they are
// read: the chunk sizes must fit, the format must be 16-bit PCM with one or
// two channels, a raw file must hold whole samples, and a file may hold at
// most kMaxBytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norv::voice {

class WavFileReader {
 public:
  static constexpr size_t kMaxBytes = 256u << 20;

  // False when the file is missing, too big or not a WAV file as above.
  bool Open(const std::string& path);
  bool Parse(const uint8_t* bytes, size_t size);
  // False when the file is missing, too big, empty or of odd length.
  bool OpenRaw(const std::string& path, int sampleRate);
  int sampleRate() const { return sampleRate_; }
  const std::vector<int16_t>& samples() const { return samples_; }

 private:
  int sampleRate_ = 0;
  std::vector<int16_t> samples_;
};

}  // namespace norv::voice
