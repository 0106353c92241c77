/*
 * Reads the whole input into memory when capture opens, then copies it out frame by frame, while
 * playout writes each frame on to the output. Opening capture again starts from the beginning.
 */
#include "voice_engine/FileAudioDevice.h"

#include <algorithm>

#include "voice_engine/WavFileReader.h"

namespace norv::voice {

FileAudioDevice::FileAudioDevice(std::string inputWav, std::string outputWav)
    : PacedAudioDevice("file"), inputPath_(std::move(inputWav)), outputPath_(std::move(outputWav)) {}

bool FileAudioDevice::OpenCapture() {
  WavFileReader reader;
  if (!reader.Open(inputPath_) || reader.sampleRate() != static_cast<int>(kSampleRate)) return false;
  input_ = reader.samples();
  position_ = 0;
  return true;
}

bool FileAudioDevice::Capture(int16_t* frame) {
  // A count of 0 reports the loss; a negative one is not decremented, so it never gets there.
  if (captureFramesLeft_ == 0) return false;
  if (captureFramesLeft_ > 0) --captureFramesLeft_;
  // Once the input is used up n is 0 and the whole frame is silence.
  const size_t n = std::min(kFrameSamples, input_.size() - position_);
  std::copy(input_.begin() + position_, input_.begin() + position_ + n, frame);
  std::fill(frame + n, frame + kFrameSamples, 0);
  position_ += n;
  return true;
}

bool FileAudioDevice::OpenPlayout() { return outputPath_.empty() || output_.Open(outputPath_, kSampleRate); }

bool FileAudioDevice::Play(const int16_t* frame) {
  if (playoutFramesLeft_ == 0) return false;
  if (playoutFramesLeft_ > 0) --playoutFramesLeft_;
  if (!outputPath_.empty()) output_.Write(frame, kFrameSamples);
  return true;
}

}  // namespace norv::voice
