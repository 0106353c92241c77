#pragma once
// Summaries of a call kept by the engine, and its report file.

#include <webrtc/common_types.h>

namespace webrtc {

class VoiceEngine;

class VoECallReport {
 public:
  static VoECallReport* GetInterface(VoiceEngine* engine);
  virtual int Release() = 0;

  // Channel -1: every channel.
  virtual int ResetCallReportStatistics(int channel) = 0;
  // Round-trip times (ms) from the peer's reports; all -1 before the first.
  virtual int GetRoundTripTimeSummary(int channel, StatVal& delaysMs) = 0;
  // The echo canceller's measures; every field -100 when it gives none (echo
  // cancellation or its metrics off, the mobile mode, or no module).
  virtual int GetEchoMetricSummary(EchoStatistics& stats) = 0;
  // The periods sampled dead and alive since the channel's sampling started or was reset.
  virtual int GetDeadOrAliveSummary(int channel, int& numOfDeadDetections, int& numOfAliveDetections) = 0;
  // Writes the summaries of every channel to a new or own regular file,
  // mode 0600; a symbolic link, another user's file or a missing folder fails.
  virtual int WriteReportToFile(const char* fileNameUTF8) = 0;

 protected:
  virtual ~VoECallReport() = default;
};

}  // namespace webrtc
