/*
 * Loads a whole sound file into memory and turns it into mono 16-bit samples. Open and OpenRaw
 * both get their bytes from ReadFile; Open hands them to Parse, which walks the chunks of a WAV,
 * while OpenRaw takes them as bare samples at the caller's rate. The rate and samples are meant to
 * be read after a call that returned true.
 */
#include "voice_engine/WavFileReader.h"

#include <cstring>
#include <fstream>

namespace norv::voice {
namespace {

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The whole file, when it is a regular file of at most kMaxBytes.
bool ReadFile(const std::string& path, std::vector<unsigned char>& bytes) {
  // Opened at the end, so that tellg gives the size before any memory is taken for it.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > WavFileReader::kMaxBytes) return false;
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(bytes.data()), size));
}

}  // namespace

bool WavFileReader::Open(const std::string& path) {
  std::vector<unsigned char> bytes;
  return ReadFile(path, bytes) && Parse(bytes.data(), bytes.size());
}

bool WavFileReader::OpenRaw(const std::string& path, int sampleRate) {
  std::vector<unsigned char> bytes;
  if (sampleRate <= 0 || !ReadFile(path, bytes) || bytes.empty() || bytes.size() % 2 != 0) return false;
  sampleRate_ = sampleRate;
  samples_.resize(bytes.size() / 2);
  for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<int16_t>(Le16(bytes.data() + 2 * i));
  return true;
}

bool WavFileReader::Parse(const uint8_t* data, size_t size) {
  samples_.clear();
  sampleRate_ = 0;
  struct {
    const uint8_t* at;
    size_t length;
    const uint8_t* data() const { return at; }
    size_t size() const { return length; }
  } bytes{data, size};
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  int channels = 0;
  size_t at = 12;
  // The check at the foot of the loop keeps at within the file, so this subtraction cannot wrap
  // below zero.
  while (bytes.size() - at >= 8) {
    const unsigned char* chunk = bytes.data() + at;
    const size_t size = Le32(chunk + 4);
    const size_t room = bytes.size() - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > room) return false;
      if (Le16(chunk + 8) != 1 || Le16(chunk + 22) != 16) return false;
      channels = Le16(chunk + 10);
      sampleRate_ = static_cast<int>(Le32(chunk + 12));
      // The block size and byte rate must agree with the channels and rate.
      if ((channels != 1 && channels != 2) || sampleRate_ <= 0 || sampleRate_ > 384000 ||
          Le16(chunk + 20) != 2 * channels || Le32(chunk + 16) != uint32_t(sampleRate_) * 2u * uint32_t(channels))
        return false;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The format chunk must come before the data: without the channel count there is no frame
      // size to divide by.
      if (channels == 0) return false;
      // Writers that never finished leave a size beyond the end: read what is there.
      const size_t usable = size > room ? room : size;
      // A frame cut short at the end is dropped: 10 usable bytes of stereo make 10 / 4 = 2 frames.
      const size_t frames = usable / (2u * channels);
      samples_.resize(frames);
      for (size_t i = 0; i < frames; ++i) {
        const unsigned char* frame = chunk + 8 + i * 2 * channels;
        int sum = static_cast<int16_t>(Le16(frame));
        // Summed as int, so two loud channels cannot overflow: 30000 and 20000 give 25000.
        if (channels == 2) sum = (sum + static_cast<int16_t>(Le16(frame + 2))) / 2;
        samples_[i] = static_cast<int16_t>(sum);
      }
      return true;
    }
    // A chunk and its pad byte must lie inside the file.
    if (size + (size & 1) > room) return false;
    at += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace norv::voice
