#pragma once
// Telephone events (RFC 4733) sent in the channel's RTP stream.

namespace webrtc {

class VoiceEngine;

class VoEDtmf {
 public:
  static VoEDtmf* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  // Event 0-16, out of band only, 100-2000 ms, attenuation 0-36 dB. Events
  // queue and are sent back to back while the channel sends.
  virtual int SendTelephoneEvent(int channel, int eventCode, bool outOfBand = true, int lengthMs = 160,
                                 int attenuationDb = 10) = 0;
  // The payload type of the events (101 unless changed), 96-127.
  virtual int SetSendTelephoneEventPayloadType(int channel, unsigned char type) = 0;

 protected:
  virtual ~VoEDtmf() = default;
};

}  // namespace webrtc
