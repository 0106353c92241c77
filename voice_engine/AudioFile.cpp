/*
 * Plays a file as 48 kHz frames and records such frames to a file, converting by a whole factor
 * between 48 kHz and the file's rate. FilePlayer loads the chosen stretch into memory on Open, and
 * Read scales it and interpolates it up to one frame per call. FileRecorder decimates each frame
 * and passes it to the WAV writer until the size limit is reached. Its write failures all go
 * through TraceFailure, which logs the first one after each Open.
 */
#include "voice_engine/AudioFile.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

#include "log/LogFunctions.h"
#include "voice_engine/Decimator.h"
#include "voice_engine/VoEErrors.h"
#include "voice_engine/VoiceTrace.h"
#include "voice_engine/WavFileReader.h"

namespace norv::voice {
namespace {

// 10 ms at 48 kHz.
constexpr size_t kFrame = 480;

// The factor between 48 kHz and a rate the engine converts, or 0.
size_t Factor(int rate) { return rate == 8000 ? 6 : rate == 16000 ? 3 : rate == 48000 ? 1 : 0; }

}  // namespace

// Constructors and destructors are defined here because the header only declares Interpolator and
// Decimator, and unique_ptr needs the full type to delete them.
FilePlayer::FilePlayer() = default;
FilePlayer::~FilePlayer() = default;

int FilePlayer::Open(const std::string& path, webrtc::FileFormats format, bool loop, float scale, int startMs,
                     int stopMs) {
  // Phrased as a negated range so that a NaN scale, which fails both comparisons, is refused as
  // well.
  if (!(scale >= 0.0f && scale <= 10.0f) || startMs < 0 || stopMs < 0) return webrtc::kVoEInvalidArgument;
  WavFileReader reader;
  bool read = false;
  switch (format) {
    case webrtc::kFileFormatWavFile: read = reader.Open(path); break;
    case webrtc::kFileFormatPcm16kHzFile: read = reader.OpenRaw(path, 16000); break;
    case webrtc::kFileFormatPcm8kHzFile: read = reader.OpenRaw(path, 8000); break;
    default: return webrtc::kVoEInvalidArgument;
  }
  if (!read || reader.samples().empty()) return webrtc::kVoEFileError;
  factor_ = Factor(reader.sampleRate());
  if (factor_ == 0) return webrtc::kVoEFileError;
  const size_t perMs = static_cast<size_t>(reader.sampleRate() / 1000);
  const size_t total = reader.samples().size();
  const size_t start = static_cast<size_t>(startMs) * perMs;
  // A stop of 0 means the end of the file, and one past the end is cut back to it. At 8 kHz, 500
  // ms is sample 4000.
  const size_t stop = stopMs == 0 ? total : std::min(total, static_cast<size_t>(stopMs) * perMs);
  if (start >= stop) return webrtc::kVoEInvalidArgument;
  samples_.assign(reader.samples().begin() + static_cast<long>(start), reader.samples().begin() + static_cast<long>(stop));
  position_ = 0;
  loop_ = loop;
  scale_ = scale;
  // Made anew for each file, so no filter state of the previous one leaks into its start.
  interpolator_ = factor_ > 1 ? std::make_unique<Interpolator>(static_cast<int>(factor_)) : nullptr;
  return 0;
}

bool FilePlayer::Read(int16_t* frame) {
  const size_t need = kFrame / factor_;
  int16_t source[kFrame];
  size_t have = 0;
  // Wraps as often as a frame needs: a looped file of 50 samples at 8 kHz fills the 80 with 50 and
  // then 30.
  while (have < need && position_ < samples_.size()) {
    const size_t n = std::min(need - have, samples_.size() - position_);
    for (size_t i = 0; i < n; ++i) {
      const float value = static_cast<float>(samples_[position_ + i]) * scale_;
      // A scale of up to 10 can leave the 16-bit range: 10000 times 10 is held at 32767 instead of
      // wrapping.
      source[have + i] = static_cast<int16_t>(std::clamp(value, -32768.0f, 32767.0f));
    }
    have += n;
    position_ += n;
    if (position_ == samples_.size() && loop_) position_ = 0;
  }
  // A file that ends exactly on a frame boundary still returns true for that frame; the next call
  // returns false with no file samples left.
  const bool more = have == need;
  std::fill(source + have, source + need, 0);
  if (interpolator_)
    interpolator_->Process(source, need, frame);
  else
    std::copy(source, source + need, frame);
  return more;
}

FileRecorder::FileRecorder() = default;
FileRecorder::~FileRecorder() { Close(); }

int FileRecorder::Open(const std::string& path, const webrtc::CodecInst* codec, int maxBytes) {
  int rate = 16000;
  if (codec) {
    if (strcasecmp(codec->plname, "L16") != 0 || codec->channels != 1) return webrtc::kVoECodecNotSupported;
    rate = codec->plfreq;
  }
  factor_ = Factor(rate);
  if (factor_ == 0) return webrtc::kVoECodecNotSupported;
  path_ = path;
  failureTraced_ = false;
  if (!writer_.Open(path, rate, codec == nullptr)) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    NORV_VOICE_TRACE(webrtc::kTraceError, "file", "cannot record to " + path + ": " + FormatErrno(error));
    return webrtc::kVoEFileError;
  }
  decimator_ = factor_ > 1 ? std::make_unique<Decimator>(static_cast<int>(factor_)) : nullptr;
  maxBytes_ = maxBytes > 0 ? static_cast<uint32_t>(maxBytes) : 0;
  return 0;
}

void FileRecorder::Write(const int16_t* frame) {
  int16_t out[kFrame];
  const size_t count = kFrame / factor_;
  // Two bytes a sample, and a frame that would pass the limit is dropped whole. At 8 kHz a frame
  // is 160 bytes, so a limit of 1000 admits six, 960 bytes.
  if (maxBytes_ && writer_.dataBytes() + 2 * count > maxBytes_) return;
  if (decimator_)
    decimator_->Process(frame, kFrame, out);
  else
    std::copy(frame, frame + kFrame, out);
  if (!writer_.Write(out, count)) TraceFailure("the recording ends here");
}

void FileRecorder::Close() {
  // Closing can fail as well, so its result is traced like that of a write.
  if (!writer_.Close()) TraceFailure("the recording is cut short");
}

void FileRecorder::TraceFailure(const char* what) {
  // Once: a full disk fails every frame that follows.
  if (failureTraced_ || writer_.error() == 0) return;
  failureTraced_ = true;
  NORV_VOICE_TRACE(webrtc::kTraceError, "file",
                   "cannot write " + path_ + ": " + FormatErrno(writer_.error()) + "; " + what);
}

}  // namespace norv::voice
