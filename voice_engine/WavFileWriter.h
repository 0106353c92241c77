#pragma once
// Writes a mono 16-bit PCM WAV file; the sizes in its header are set on Close.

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

  bool Open(const std::string& path, int sampleRate);
  bool Write(const int16_t* samples, size_t count);
  void Close();

 private:
  std::FILE* file_ = nullptr;
  uint32_t dataBytes_ = 0;
  int rate_ = 0;
};

}  // namespace norv::voice
