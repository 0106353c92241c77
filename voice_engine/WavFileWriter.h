#pragma once
// Writes a mono 16-bit PCM WAV file, the sizes in its header set on Close,
// or the bare samples (little-endian) without a header.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace norv::voice {

class WavFileWriter {
 public:
  WavFileWriter() = default;
  ~WavFileWriter() { Close(); }
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  bool Open(const std::string& path, int sampleRate, bool headerless = false);
  uint32_t dataBytes() const { return dataBytes_; }
  bool Write(const int16_t* samples, size_t count);
  void Close();

 private:
  std::FILE* file_ = nullptr;
  uint32_t dataBytes_ = 0;
  int rate_ = 0;
  bool headerless_ = false;
};

}  // namespace norv::voice
