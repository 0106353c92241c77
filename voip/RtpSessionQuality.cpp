/*
 * Boils the voice engine's raw counters down to percentages and milliseconds, and logs or stores
 * them only where they moved enough to matter. A comparison runs first: it derives the values,
 * sets one bit per event, builds text for the sections whose bits are set and keeps bits and
 * derived values in the object. Recording then reads that kept state, so it needs the same figures
 * and must follow the comparison. Whether the observer is told again is decided separately, with
 * baselines of its own.
 */
#include "voip/RtpSessionQuality.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "voip/CallInfo.h"

namespace norv::impl {
namespace {

// Q14 means 16384 is 100%. Adding 8192, half a unit, rounds to the nearest percent: 82 gives 16392
// >> 14 = 1, while 81 gives 0, so a small loss can show as 0%.
unsigned PercentQ14(unsigned rate) { return (rate * 100 + 8192) >> 14; }
// The same rounding for RTCP's fraction in 256ths: 64 gives 6528 >> 8 = 25.
unsigned PercentQ8(unsigned fraction) { return (fraction * 100 + 128) >> 8; }

// Whether two values lie further apart than the limit, without overflow.
bool Apart(int64_t a, int64_t b, int64_t limit) { return std::llabs(a - b) > limit; }

void WriteStatVal(std::ostream& out, const webrtc::StatVal& value) {
  out << value.average << "/" << value.min << "/" << value.max << " (Avg/Min/Max)";
}

}  // namespace

RtpSessionQuality::Figures::Figures() : rtcp(), network(), rtt(), echo() { rtcp.rttMs = 0; }

unsigned RtpSessionQuality::SamplesPerMs(const webrtc::CodecInst& codec) {
  // The engine describes G.722 by its 16 kHz sampling rate, so the division below would give 16
  // and halve the reported jitter. The bound keeps the comparison inside the name array.
  if (strncmp(codec.plname, "G722", sizeof codec.plname) == 0) return 8;
  // An unknown rate would divide the jitter by zero.
  const int perMs = codec.plfreq / 1000;
  return perMs > 0 ? static_cast<unsigned>(perMs) : 8;
}

std::string RtpSessionQuality::Compare(const Figures& figures, unsigned samplesPerMs) {
  const webrtc::CallStatistics& rtcp = figures.rtcp;
  const webrtc::NetworkStatisticsEx& network = figures.network;
  Derived d;
  d.totalPct = PercentQ14(network.currentPacketLossRate);
  d.latePct = PercentQ14(network.currentDiscardRate);
  // Duplicates count as discarded but never as lost: on a path that
  // duplicates, the discard rate passes the loss rate and no loss is the network's.
  d.networkRate = network.currentPacketLossRate > network.currentDiscardRate
                      ? static_cast<uint16_t>(network.currentPacketLossRate - network.currentDiscardRate)
                      : 0;
  // Each share is rounded on its own, so the printed parts need not add up: a total of 164 with 82
  // late shows 1% total, 1% late and 1% network.
  d.networkPct = PercentQ14(d.networkRate);
  d.fractionPct = PercentQ8(rtcp.fractionLost);
  // 160 samples at 8 per millisecond are 20 ms. A zero divisor is replaced by 1, which leaves the
  // jitter in samples.
  d.jitterMs = rtcp.jitterSamples / (samplesPerMs ? samplesPerMs : 1);
  d.expandPct = PercentQ14(network.currentExpandRate);
  d.preemptivePct = PercentQ14(network.currentPreemptiveRate);
  d.acceleratePct = PercentQ14(network.currentAccelerateRate);
  // Only the sum is compared, so a shift from 3+1+0 to 1+3+0 percent raises no event.
  const unsigned concealment = d.expandPct + d.preemptivePct + d.acceleratePct;

  unsigned fired = 0;
  // The baseline moves only when the section is printed, so slow drift adds up: from 0, a round
  // trip of 40 ms stays quiet and a later 60 ms fires. A difference of exactly 50 does not.
  if (Apart(last_rtt_, rtcp.rttMs, 50)) fired |= kRtt;
  if (rtcp.cumulativeLost > last_cumulative_lost_) fired |= kCumulativeLoss;
  if (d.totalPct != last_total_loss_) fired |= kTotalLoss;
  if (Apart(last_jitter_buffer_, network.currentBufferSize, 50)) fired |= kJitterBuffer;
  // Packets flow if the count changed since the previous report. The event marks a flip of that
  // state, so a steady stream fires once, when it starts, and again when it stops.
  const bool outgoing = rtcp.packetsSent != last_packets_sent_;
  if (outgoing != outgoing_flow_) fired |= kOutgoingFlow;
  outgoing_flow_ = outgoing;
  const bool incoming = rtcp.packetsReceived != last_packets_received_;
  if (incoming != incoming_flow_) fired |= kIncomingFlow;
  incoming_flow_ = incoming;
  if (Apart(last_jitter_, d.jitterMs, 2)) fired |= kJitter;
  if (concealment != last_concealment_) fired |= kConcealment;
  if (Apart(last_erle_, figures.echo.erle.average, 10)) fired |= kErle;
  // Unlike the printed baselines, these move on every call; otherwise a stream that had stopped
  // would still differ from an old count and pass as flowing.
  last_packets_sent_ = rtcp.packetsSent;
  last_packets_received_ = rtcp.packetsReceived;

  std::ostringstream text;
  // The classic locale keeps a global locale from putting grouping separators into the numbers.
  text.imbue(std::locale::classic());
  if (fired & kRtt) {
    text << "\n  Round Trip    : " << rtcp.rttMs << " ms" << " - ";
    WriteStatVal(text, figures.rtt);
    last_rtt_ = rtcp.rttMs;
  }
  if (fired & kCumulativeLoss) {
    text << "\n  Packet Loss   : " << rtcp.fractionLost << "(" << d.fractionPct << "%)/" << rtcp.cumulativeLost
         << " (Fraction/Cumulative)";
    last_cumulative_lost_ = rtcp.cumulativeLost;
  }
  if (fired & kTotalLoss) {
    text << "\n  Packet Loss   : " << network.currentPacketLossRate << "(" << d.totalPct << "%)/"
         << network.currentDiscardRate << "(" << d.latePct << "%)/" << d.networkRate << "(" << d.networkPct
         << "%) (total/late/network) - " << network.consecutiveLossCount << " consecutive loss";
    last_total_loss_ = static_cast<uint16_t>(d.totalPct);
  }
  if (fired & kJitterBuffer) {
    text << "\n  Jitter Buffer : " << network.currentBufferSize << "ms (" << network.preferredBufferSize
         << "ms preferred, peaks " << (network.jitterPeaksFound ? "" : "not ") << "found)"
         << "\n  Waiting Time  : " << network.meanWaitingTimeMs << "/" << network.medianWaitingTimeMs << "/"
         << network.minWaitingTimeMs << "/" << network.maxWaitingTimeMs << " ms (Mean/Median/Min/Max)";
    last_jitter_buffer_ = network.currentBufferSize;
  }
  // A flip in either direction prints both, and the flow flags already hold the new state here.
  if (fired & (kOutgoingFlow | kIncomingFlow)) {
    text << "\n  Packets       : " << rtcp.packetsSent << "/" << rtcp.packetsReceived << " (Sent/Received)"
         << "\n  Bytes         : " << rtcp.bytesSent << "/" << rtcp.bytesReceived << " (Sent/Received)"
         << "\n  Rx/Tx Status  : " << (outgoing_flow_ ? "" : "NOT ") << "Sending / " << (incoming_flow_ ? "" : "NOT ")
         << "Receiving" << "\n  Extended Max  : " << rtcp.extendedMax;
  }
  if (fired & kJitter) {
    text << "\n  Jitter        : " << rtcp.jitterSamples << " samples (" << d.jitterMs << " ms)";
    last_jitter_ = static_cast<int>(d.jitterMs);
  }
  if (fired & kConcealment) {
    text << "\n  PLC Rate      : " << network.currentExpandRate << "(" << d.expandPct << "%)/"
         << network.currentPreemptiveRate << "(" << d.preemptivePct << "%)/" << network.currentAccelerateRate << "("
         << d.acceleratePct << "%) (Expand/Preemptive/Accelerate)";
    last_concealment_ = static_cast<uint16_t>(concealment);
  }
  if (fired & kErle) {
    text << "\n  Echo ERL      : ";
    WriteStatVal(text, figures.echo.erl);
    text << "\n       ERLE     : ";
    WriteStatVal(text, figures.echo.erle);
    text << "\n       RERL     : ";
    WriteStatVal(text, figures.echo.rerl);
    text << "\n       A_NLP    : ";
    WriteStatVal(text, figures.echo.a_nlp);
    last_erle_ = figures.echo.erle.average;
  }
  // Kept for Record, which has no other source for the events and the derived values.
  fired_ = fired;
  derived_ = d;
  return text.str();
}

void RtpSessionQuality::Record(const Figures& figures, CallInfo& info, int64_t secondsSinceStart) {
  const Derived& d = derived_;
  info.AddSample("PacketLossTotal", static_cast<int>(d.totalPct));
  info.AddSample("PacketLossNetwork", static_cast<int>(d.networkPct));
  // "Jitter-avg" stays the running average of the samples: readers take an
  // "-avg" key for an average.
  if (d.jitterMs > 0) info.AddSample("Jitter", static_cast<int>(d.jitterMs));
  // The values -100 here and -1 below are taken as no reading and leave their keys unwritten; a
  // round trip of 0 is still stored.
  if (figures.echo.erle.average != -100) info.Set("ERLE-avg", figures.echo.erle.average);
  if (figures.rtt.max != -1) info.Set("RTT-max", figures.rtt.max);
  if (figures.rtt.average != -1) info.Set("RTT-avg", figures.rtt.average);
  // Returning before the counter is raised keeps the numbering free of gaps: after "e1-", a report
  // where only concealment changed uses no number and the next counted one is "e2-".
  if (!(fired_ & kCounted)) return;
  const std::string prefix = "e" + std::to_string(++event_counter_) + "-";
  info.Set(prefix + "TimeOffset", secondsSinceStart);
  if (fired_ & kRtt) info.Set(prefix + "RTT", figures.rtcp.rttMs);
  if (fired_ & kTotalLoss) {
    const webrtc::NetworkStatisticsEx& network = figures.network;
    std::ostringstream loss;
    // Rates of 820 total and 164 late give "820(5%)|164(1%)|656(4%) (total|late|network)".
    loss << network.currentPacketLossRate << "(" << d.totalPct << "%)|" << network.currentDiscardRate << "("
         << d.latePct << "%)|" << d.networkRate << "(" << d.networkPct << "%) (total|late|network)";
    info.Set(prefix + "PacketLoss", loss.str());
    info.Set(prefix + "ConsecutiveLossCnt", network.consecutiveLossCount);
  }
  if (fired_ & kCumulativeLoss) info.Set(prefix + "CumulativeLost", figures.rtcp.cumulativeLost);
  if (fired_ & kJitter) info.Set(prefix + "Jitter", d.jitterMs);
  if (fired_ & (kOutgoingFlow | kIncomingFlow)) {
    info.Set(prefix + "RxTxStatus", std::string(outgoing_flow_ ? "" : "Not ") + "Sending|" +
                                        (incoming_flow_ ? "" : "Not ") + "Receiving");
  }
  if (fired_ & kJitterBuffer) info.Set(prefix + "JitterBuffer", figures.network.currentBufferSize);
}

bool RtpSessionQuality::DelaysChanged(const Figures& figures) {
  const int buffer = figures.network.currentBufferSize, loss = figures.network.currentPacketLossRate;
  // Any difference counts, even 1 ms, without the thresholds of Compare. Both values are stored at
  // once, so a caller that drops the notification gets no second true until one of them changes
  // again.
  const bool changed = buffer != notified_jitter_buffer_ || loss != notified_loss_rate_;
  notified_jitter_buffer_ = buffer;
  notified_loss_rate_ = loss;
  return changed;
}

}  // namespace norv::impl
