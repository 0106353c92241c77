#pragma once
// A file played in 10 ms frames of the engine's 48 kHz mono, and 48 kHz
// frames recorded to a file, both through the engine's WAV reader and
// writer. Not thread-safe; their owner locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <webrtc/common_types.h>

#include "voice_engine/WavFileWriter.h"

namespace norv::voice {

class Decimator;
class Interpolator;

class FilePlayer {
 public:
  FilePlayer();
  ~FilePlayer();
  // 0 or an engine error code: a file that is missing or not of the format,
  // a rate that is not 8, 16 or 48 kHz, a scaling outside 0-10, or points
  // outside the file.
  int Open(const std::string& path, webrtc::FileFormats format, bool loop, float scale, int startMs = 0,
           int stopMs = 0);
  // The next 480 samples; false once a file that does not loop has ended
  // (the rest of the frame is silence).
  bool Read(int16_t* frame);

 private:
  std::vector<int16_t> samples_;  // the file's rate, from the start to the stop point
  size_t position_ = 0;
  size_t factor_ = 1;
  bool loop_ = false;
  float scale_ = 1.0f;
  std::unique_ptr<Interpolator> interpolator_;
};

class FileRecorder {
 public:
  FileRecorder();
  ~FileRecorder();
  // 0 or an engine error code. No codec: headerless 16 kHz; L16 at 8, 16 or
  // 48 kHz: WAV at that rate. maxBytes <= 0: no limit. A file that cannot be
  // made, and a recording a failed write ends, are traced with the file and
  // the reason.
  int Open(const std::string& path, const webrtc::CodecInst* codec, int maxBytes);
  void Write(const int16_t* frame);  // 480 samples
  void Close();

 private:
  void TraceFailure(const char* what);

  WavFileWriter writer_;
  std::string path_;
  bool failureTraced_ = false;
  std::unique_ptr<Decimator> decimator_;
  size_t factor_ = 1;
  uint32_t maxBytes_ = 0;
};

}  // namespace norv::voice
