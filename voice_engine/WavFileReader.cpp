#include "voice_engine/WavFileReader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace norv::voice {
namespace {

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

bool WavFileReader::Open(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  int channels = 0;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    const unsigned char* chunk = bytes.data() + at;
    const size_t size = Le32(chunk + 4);
    const size_t room = bytes.size() - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > room) return false;
      if (Le16(chunk + 8) != 1 || Le16(chunk + 22) != 16) return false;
      channels = Le16(chunk + 10);
      sampleRate_ = static_cast<int>(Le32(chunk + 12));
      if ((channels != 1 && channels != 2) || sampleRate_ <= 0) return false;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (channels == 0) return false;
      // Writers that never finished leave a size beyond the end: read what is there.
      const size_t usable = size > room ? room : size;
      const size_t frames = usable / (2u * channels);
      samples_.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = chunk + 8 + i * 2 * channels;
        int sum = static_cast<int16_t>(Le16(frame));
        if (channels == 2) sum = (sum + static_cast<int16_t>(Le16(frame + 2))) / 2;
        samples_[i] = static_cast<int16_t>(sum);
      }
      return true;
    }
    if (size > room) return false;
    at += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace norv::voice
