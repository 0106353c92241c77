#pragma once
// The process's voice engine. Sub-interfaces are taken with
// <SubAPI>::GetInterface(engine), each counting one reference, and given back
// with Release(). Delete refuses (false) while any reference is held, and
// waits for calls still running on other threads.

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine {
 public:
  static VoiceEngine* Create();
  // Deletes the engine and sets the pointer to null; false while any
  // sub-interface is still held.
  static bool Delete(VoiceEngine*& engine);

  // Process-wide trace sink (null removes it); returns after any line in
  // flight has been delivered. Lines pass when their level bits meet the filter.
  static int SetTraceCallback(TraceCallback* callback);
  static int SetTraceFilter(unsigned int filter);

  // Called with the channel after each RTP packet its transport accepted.
  static void SetRtpOnSendCallback(void (*callback)(int channel));

 protected:
  VoiceEngine() = default;
  virtual ~VoiceEngine() = default;
};

}  // namespace webrtc
