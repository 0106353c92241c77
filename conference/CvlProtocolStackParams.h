#pragma once
// The transaction parameter set of a listener or tunnel: how its remotes'
// transactions retransmit, time out and keep responses, and how their
// packets are coalesced. Times are monotonic nanoseconds. Plain data; a
// remote shares its set read-only.

#include <cstdint>

struct CvlProtocolStackParams {
  int64_t resendWindow;       // retransmissions only while within this time after the first send
  int64_t requestTimeout;     // a request fails this long after its transaction was created
  int64_t initialRtt;         // round-trip estimate before the first measurement
  int64_t minRto;
  int64_t maxRto;
  uint32_t maxResends;        // 0 also means responses are not acknowledged
  int64_t appResponseTime;    // time the owner has to answer a received request
  int64_t keepResponseTime;   // 0: a sent response is not kept
  bool compactNames;
  int64_t sendDelay;          // coalescing delay of a pending packet; 0 sends at once
  uint32_t maxPacketSize;
  uint32_t maxContentsPerPacket;
};

// Reliable byte streams: one send, no acknowledgements, nothing kept.
CvlProtocolStackParams* CvlProtocolStackStreamParamsConstruct(CvlProtocolStackParams* params);
// Datagrams: retransmissions, acknowledged and kept responses.
CvlProtocolStackParams* CvlProtocolStackDatagramParamsConstruct(CvlProtocolStackParams* params);
