#pragma once
// The engine's codec list and each channel's send codec.

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

class VoECodec {
 public:
  static VoECodec* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  virtual int NumOfCodecs() = 0;
  virtual int GetCodec(int index, CodecInst& codec) = 0;
  // Audio codecs only (not CN or telephone-event); sent in 20 ms packets.
  virtual int SetSendCodec(int channel, const CodecInst& codec) = 0;
  virtual int GetSendCodec(int channel, CodecInst& codec) = 0;
  // The codec of the last audio packet received.
  virtual int GetRecCodec(int channel, CodecInst& codec) = 0;
  // Voice activity detection is not offered: only enable=false succeeds, so
  // silence keeps the packet flow.
  virtual int SetVADStatus(int channel, bool enable, VadModes mode = kVadConventional, bool disableDTX = false) = 0;

 protected:
  virtual ~VoECodec() = default;
};

}  // namespace webrtc
