/*
 * Lets every open, capture and play hook succeed, so the paced base never finds a direction lost
 * and needs no sound hardware.
 */
#pragma once
// Silence in, playout discarded.

#include "voice_engine/PacedAudioDevice.h"

namespace norv::voice {

class NullAudioDevice : public PacedAudioDevice {
 public:
  NullAudioDevice() : PacedAudioDevice("null") {}

 protected:
  bool OpenCapture() override { return true; }
  bool Capture(int16_t* frame) override;
  bool OpenPlayout() override { return true; }
  bool Play(const int16_t*) override { return true; }
};

}  // namespace norv::voice
