/*
 * Answers lookups into one fixed table of codecs, by position or by payload type. The pointers
 * handed out lead into static storage, so they stay valid and need no freeing.
 */
#include "voice_engine/CodecList.h"

#include <cstring>
#include <strings.h>

namespace norv::voice {
namespace {

const webrtc::CodecInst kCodecs[] = {
    {0, "PCMU", 8000, 160, 1, 64000},
    {8, "PCMA", 8000, 160, 1, 64000},
    {9, "G722", 16000, 320, 1, 64000},
    {120, "opus", 48000, 960, 2, 64000},
    {13, "CN", 8000, 240, 1, 0},
    {101, "telephone-event", 8000, 240, 1, 0},
};

}  // namespace

size_t CodecList::Count() { return sizeof kCodecs / sizeof kCodecs[0]; }

const webrtc::CodecInst* CodecList::At(size_t index) { return index < Count() ? &kCodecs[index] : nullptr; }

const webrtc::CodecInst* CodecList::ByPayloadType(int payloadType) {
  for (const auto& codec : kCodecs)
    if (codec.pltype == payloadType) return &codec;
  return nullptr;
}

// G722 is listed with its 16000 Hz sampling rate, but 20 ms of it are 320 samples and only 160 RTP
// ticks.
int CodecList::RtpClock(const webrtc::CodecInst& codec) {
  return strcasecmp(codec.plname, "G722") == 0 ? 8000 : codec.plfreq;
}

bool CodecList::IsAudio(const webrtc::CodecInst& codec) {
  return strcasecmp(codec.plname, "CN") != 0 && strcasecmp(codec.plname, "telephone-event") != 0;
}

}  // namespace norv::voice
