#pragma once
// Writes a mono 16-bit PCM WAV file, the sizes in its header set on Close,
// or the bare samples (little-endian) without a header.
//
// A write that fails (a full disk, a file size limit) ends the recording
// there: later writes are refused, and Close cuts the file to the whole
// samples it holds and gives the header their size, so the file stays a
// true WAV of what was recorded.

#include <cstddef>
#include <cstdint>
#include <string>

namespace norv::voice {

class WavFileWriter {
 public:
  WavFileWriter() = default;
  ~WavFileWriter() { Close(); }
  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  // False with errno set when the file cannot be made or its header written.
  bool Open(const std::string& path, int sampleRate, bool headerless = false);
  // The sample bytes in the file so far.
  uint32_t dataBytes() const { return dataBytes_; }
  // False once a write has failed (error() tells why); nothing more is written.
  bool Write(const int16_t* samples, size_t count);
  // False when a write failed, or the header or the file could not be
  // finished; true when nothing is open.
  bool Close();
  // The errno of the first failure since Open, else 0.
  int error() const { return error_; }

 private:
  bool Fail(int error);

  int fd_ = -1;
  uint32_t dataBytes_ = 0;
  int rate_ = 0;
  bool headerless_ = false;
  int error_ = 0;
};

}  // namespace norv::voice
