#include "voice_engine/WavFileWriter.h"

namespace norv::voice {
namespace {

void PutLe(unsigned char* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void Header(unsigned char* h, int rate, uint32_t dataBytes) {
  const unsigned char fixed[] = "RIFF....WAVEfmt ....";
  for (int i = 0; i < 20; ++i) h[i] = fixed[i];
  PutLe(h + 4, 36 + dataBytes, 4);
  PutLe(h + 16, 16, 4);
  PutLe(h + 20, 1, 2);
  PutLe(h + 22, 1, 2);
  PutLe(h + 24, static_cast<uint32_t>(rate), 4);
  PutLe(h + 28, static_cast<uint32_t>(rate) * 2, 4);
  PutLe(h + 32, 2, 2);
  PutLe(h + 34, 16, 2);
  h[36] = 'd'; h[37] = 'a'; h[38] = 't'; h[39] = 'a';
  PutLe(h + 40, dataBytes, 4);
}

}  // namespace

bool WavFileWriter::Open(const std::string& path, int sampleRate, bool headerless) {
  Close();
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) return false;
  headerless_ = headerless;
  rate_ = sampleRate;
  dataBytes_ = 0;
  if (headerless) return true;
  unsigned char header[44];
  Header(header, sampleRate, 0);
  dataBytes_ = 0;
  if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) {
    Close();
    return false;
  }
  rate_ = sampleRate;
  return true;
}

bool WavFileWriter::Write(const int16_t* samples, size_t count) {
  if (!file_) return false;
  unsigned char buffer[2 * 960];
  while (count > 0) {
    const size_t n = count < 960 ? count : 960;
    for (size_t i = 0; i < n; ++i) PutLe(buffer + 2 * i, static_cast<uint16_t>(samples[i]), 2);
    if (std::fwrite(buffer, 2, n, file_) != n) return false;
    dataBytes_ += static_cast<uint32_t>(2 * n);
    samples += n;
    count -= n;
  }
  return true;
}

void WavFileWriter::Close() {
  if (!file_) return;
  if (!headerless_) {
    unsigned char header[44];
    Header(header, rate_, dataBytes_);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, file_);
  }
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace norv::voice
