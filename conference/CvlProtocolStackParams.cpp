/*
 * Fills a caller's parameter struct for stream or datagram remotes, writing every field, so the
 * struct needs no clearing first, and returning the same pointer.
 */
#include "conference/CvlProtocolStackParams.h"

namespace {
constexpr int64_t kMs = 1000000;
constexpr int64_t kSecond = 1000 * kMs;
}  // namespace

CvlProtocolStackParams* CvlProtocolStackStreamParamsConstruct(CvlProtocolStackParams* params) {
  params->resendWindow = 0;
  params->requestTimeout = 30 * kSecond;
  params->initialRtt = 0;
  params->minRto = 0;
  params->maxRto = 0;
  params->maxResends = 0;
  // One second under requestTimeout, 29 s against 30 s.
  params->appResponseTime = 29 * kSecond;
  params->keepResponseTime = 0;
  params->compactNames = true;
  params->sendDelay = 20 * kMs;
  // The largest uint32_t, in effect no limit; lengths compared with it must be summed in 64 bits.
  params->maxPacketSize = 4294967295u;
  params->maxContentsPerPacket = 16;
  return params;
}

CvlProtocolStackParams* CvlProtocolStackDatagramParamsConstruct(CvlProtocolStackParams* params) {
  params->resendWindow = 20 * kSecond;
  params->requestTimeout = 30 * kSecond;
  params->initialRtt = 2 * kSecond;
  params->minRto = 20 * kMs;
  params->maxRto = 5 * kSecond;
  params->maxResends = 3;
  params->appResponseTime = 29 * kSecond;
  params->keepResponseTime = 30 * kSecond;
  params->compactNames = true;
  params->sendDelay = 20 * kMs;
  params->maxPacketSize = 65536;
  params->maxContentsPerPacket = 16;
  return params;
}
