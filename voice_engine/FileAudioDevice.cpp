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

void FileAudioDevice::Capture(int16_t* frame) {
  const size_t n = std::min(kFrameSamples, input_.size() - position_);
  std::copy(input_.begin() + position_, input_.begin() + position_ + n, frame);
  std::fill(frame + n, frame + kFrameSamples, 0);
  position_ += n;
}

bool FileAudioDevice::OpenPlayout() { return outputPath_.empty() || output_.Open(outputPath_, kSampleRate); }

void FileAudioDevice::Play(const int16_t* frame) {
  if (!outputPath_.empty()) output_.Write(frame, kFrameSamples);
}

}  // namespace norv::voice
