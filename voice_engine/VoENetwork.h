#pragma once
// Packets in and out of a channel. Received packets may arrive on any thread.

#include <cstddef>

namespace webrtc {

class Transport;
class VoiceEngine;

class VoEConnectionObserver {
 public:
  // On the engine's timer thread, once per sample period: alive when at
  // least one RTP packet arrived in it.
  virtual void OnPeriodicDeadOrAlive(int channel, bool alive) = 0;

 protected:
  virtual ~VoEConnectionObserver() = default;
};

class VoENetwork {
 public:
  static VoENetwork* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  virtual int RegisterExternalTransport(int channel, Transport& transport) = 0;
  // Returns once no packet of the channel is inside the transport.
  virtual int DeRegisterExternalTransport(int channel) = 0;
  // Bad packets (short, wrong version, wrong lengths, unknown payload type)
  // are dropped, counted and answered with -1.
  virtual int ReceivedRTPPacket(int channel, const void* data, size_t length) = 0;
  virtual int ReceivedRTCPPacket(int channel, const void* data, size_t length) = 0;
  virtual int RegisterDeadOrAliveObserver(int channel, VoEConnectionObserver& observer) = 0;
  virtual int DeRegisterDeadOrAliveObserver(int channel) = 0;
  virtual int SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds = 2) = 0;

 protected:
  virtual ~VoENetwork() = default;
};

}  // namespace webrtc
