#pragma once
// What a media session's quality report remembers between reports: the
// figures it printed last, the flow of packets, the event counter and what
// the call-quality observer was told. Compare turns one set of the voice
// engine's figures into the "Media Statistics" text of what changed
// noticeably; Record writes the call information of that comparison;
// DelaysChanged says whether the observer needs the jitter buffer and loss
// again. Used by one thread at a time (the SIP call's report timer, or the
// thread that ends the call); it locks nothing.

#include <cstdint>
#include <string>

#include <webrtc/common_types.h>

#include "voice_engine/VoENetEqStats.h"
#include "voice_engine/VoERTP_RTCP.h"

namespace norv {
class CallInfo;
}

namespace norv::impl {

class RtpSessionQuality {
 public:
  // One report's reading of the engine; a failed query leaves zeros.
  struct Figures {
    Figures();
    webrtc::CallStatistics rtcp;
    webrtc::NetworkStatisticsEx network;
    webrtc::StatVal rtt;
    webrtc::EchoStatistics echo;
  };

  // The receive codec's RTP clock in samples per millisecond: 8 for G.722
  // (its RTP clock runs at 8000 Hz) and for a rate below 1000 Hz.
  static unsigned SamplesPerMs(const webrtc::CodecInst& codec);

  // Compares with what was printed last and takes the new values as printed;
  // the text of the sections that changed, empty when none did.
  // samplesPerMs turns RTCP jitter into milliseconds and is at least 1.
  std::string Compare(const Figures& figures, unsigned samplesPerMs);
  // The running samples of the last comparison and, when one of its counting
  // events fired, the keys of the next event numbered "e<N>-".
  void Record(const Figures& figures, CallInfo& info, int64_t secondsSinceStart);
  // Whether the jitter buffer (ms) or the loss rate (Q14) differ from what
  // the observer was told last; both are taken as told. The first call
  // always answers true.
  bool DelaysChanged(const Figures& figures);

 private:
  enum Event : unsigned {
    kRtt = 1u << 0,
    kCumulativeLoss = 1u << 1,
    kTotalLoss = 1u << 2,
    kJitterBuffer = 1u << 3,
    kOutgoingFlow = 1u << 4,
    kIncomingFlow = 1u << 5,
    kJitter = 1u << 6,
    kConcealment = 1u << 7,
    kErle = 1u << 8,
  };
  // Concealment and ERLE are printed but not numbered as events.
  static constexpr unsigned kCounted =
      kRtt | kCumulativeLoss | kTotalLoss | kJitterBuffer | kOutgoingFlow | kIncomingFlow | kJitter;

  // Percentages and milliseconds of the last comparison.
  struct Derived {
    unsigned totalPct = 0, latePct = 0, networkPct = 0, fractionPct = 0;
    unsigned expandPct = 0, preemptivePct = 0, acceleratePct = 0;
    uint16_t networkRate = 0;
    unsigned jitterMs = 0;
  };

  int last_rtt_ = 0;
  unsigned last_cumulative_lost_ = 0;
  int last_packets_sent_ = 0;
  int last_packets_received_ = 0;
  bool outgoing_flow_ = false;
  bool incoming_flow_ = false;
  int last_jitter_ = 0;
  uint16_t last_total_loss_ = 0;
  uint16_t last_jitter_buffer_ = 0;
  uint16_t last_concealment_ = 0;
  int last_erle_ = -100;
  int notified_jitter_buffer_ = -1;
  int notified_loss_rate_ = -1;
  int event_counter_ = 0;
  unsigned fired_ = 0;
  Derived derived_;
};

}  // namespace norv::impl
