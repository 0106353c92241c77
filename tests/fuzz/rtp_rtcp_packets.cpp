// A voice channel's packet parsers and statistics on a peer's datagrams:
// the input is a run of records (kind byte, 16-bit length, bytes), each an
// RTP or RTCP packet that arrives some milliseconds after the one before.
// Every packet must be taken or dropped without reading outside it, and the
// jitter buffer must decode and conceal whatever it took, a frame per packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "voice_engine/Channel.h"
#include "voice_engine/ManualVoiceClock.h"
#include "voice_engine/VoERTP_RTCP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::voice::ManualVoiceClock clock;
  norv::voice::Channel channel(0, clock);
  channel.SetReceiving(true);
  channel.SetRtcpStatus(true);
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t kind = data[at];
    const size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    const size_t take = length < size - at ? length : size - at;
    clock.AdvanceMs(kind & 0x3f);
    // Each packet in a block of its own, as a datagram arrives.
    const std::vector<uint8_t> packet(data + at, data + at + take);
    if (kind & 0x80)
      channel.ReceivedRtcp(packet.data(), packet.size());
    else
      channel.ReceivedRtp(packet.data(), packet.size());
    at += take;
    int16_t frame[norv::voice::JitterBuffer::kFrameSamples];
    channel.PullPlayout(frame, clock.NowUs());
  }
  webrtc::CallStatistics stats;
  channel.GetStatistics(stats);
  webrtc::NetworkStatisticsEx network;
  channel.GetNetworkStatistics(network);
  // Builds a report from whatever was taken.
  clock.AdvanceMs(2000);
  channel.OnTimer(clock.NowUs());
  return 0;
}
