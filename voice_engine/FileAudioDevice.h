#pragma once
// Capture from a 48 kHz WAV file (then silence when it ends), playout to a
// 48 kHz WAV file. An input that does not open makes recording fail to
// start; an empty output path discards playout. Either direction can be
// made to vanish after a number of 10 ms frames, as an unplugged device does.

#include <string>
#include <vector>

#include "voice_engine/PacedAudioDevice.h"
#include "voice_engine/WavFileWriter.h"

namespace norv::voice {

class FileAudioDevice : public PacedAudioDevice {
 public:
  FileAudioDevice(std::string inputWav, std::string outputWav);
  // Set before the engine starts the device; -1 never.
  void LoseCaptureAfter(int frames) { captureFramesLeft_ = frames; }
  void LosePlayoutAfter(int frames) { playoutFramesLeft_ = frames; }

 protected:
  bool OpenCapture() override;
  bool Capture(int16_t* frame) override;
  bool OpenPlayout() override;
  void ClosePlayout() override { output_.Close(); }
  bool Play(const int16_t* frame) override;

 private:
  const std::string inputPath_, outputPath_;
  std::vector<int16_t> input_;
  size_t position_ = 0;
  WavFileWriter output_;
  int captureFramesLeft_ = -1, playoutFramesLeft_ = -1;
};

}  // namespace norv::voice
