/*
 * Converts show parameters between the media model's flat record, where a bit marks a field as
 * present, and the protocol record, where a getter's NULL marks an element as absent. Outbound,
 * set bits choose the setters to call, and one failure discards the whole protocol record.
 * Inbound, the bits are rebuilt from the elements found. Width and height travel together under
 * one bit in both directions.
 */
#include "conference/media/CvlShowParameters.h"

#include "conference/CvlProtocol.h"

namespace {

bool Has(const CvlShowParameters* g, uint32_t bit) { return (g->presenceBits & bit) != 0; }

// The protocol carries a window size as a resolution record of its own.
bool SetSize(CvlProtocolShowParameters* p, int32_t width, int32_t height, CvlAllocator* allocator,
             CvlProtocolResolution* (*set)(CvlProtocolShowParameters*, const CvlProtocolResolution*)) {
  // The temporary resolution is destroyed whether or not the setter succeeded, so a function
  // passed as set has to keep its own copy.
  CvlProtocolResolution r;
  if (!CvlProtocolResolutionConstruct(&r, width, height, allocator)) return false;
  const bool stored = set(p, &r) != nullptr;
  CvlProtocolResolutionDestruct(&r);
  return stored;
}

void TakeSize(CvlShowParameters* g, uint32_t bit, const CvlProtocolResolution* r, int32_t* width, int32_t* height) {
  // An absent size leaves width, height and bit untouched.
  if (!r) return;
  *width = r->width;
  *height = r->height;
  g->presenceBits |= bit;
}

void TakeValue(CvlShowParameters* g, uint32_t bit, const uint32_t* value, uint32_t* field) {
  // The pointer, not the number, decides presence: a preference of 0 that is present still sets
  // its bit.
  if (!value) return;
  *field = *value;
  g->presenceBits |= bit;
}

}  // namespace

CvlProtocolShowParameters* CvlProtocolShowParametersConstructFromGeneric(CvlProtocolShowParameters* protocol,
                                                                         const CvlShowParameters* generic,
                                                                         CvlAllocator* allocator) {
  if (!CvlProtocolShowParametersConstruct(protocol, allocator)) return nullptr;
  CvlProtocolShowParameters* p = protocol;
  const CvlShowParameters* g = generic;
  // Once ok turns false, the && in the later lines skips their setters, so the first failure
  // carries down to the single cleanup at the end.
  bool ok = true;
  // With presenceBits 0x013, the preference (0x001), window size (0x002) and bandwidth (0x010) are
  // stored and the other setters are not called.
  if (Has(g, CVL_SHOW_PREFERENCE)) ok = ok && CvlProtocolShowParametersSetPreference(p, g->preference);
  if (Has(g, CVL_SHOW_WINDOW_SIZE))
    ok = ok && SetSize(p, g->windowWidth, g->windowHeight, p->allocator, CvlProtocolShowParametersSetWindowSize);
  if (Has(g, CVL_SHOW_FRAMES_PER_SEC)) ok = ok && CvlProtocolShowParametersSetFramesPerSec(p, g->framesPerSec);
  if (Has(g, CVL_SHOW_PIXEL_RATE)) ok = ok && CvlProtocolShowParametersSetPixelRate(p, g->pixelRate);
  if (Has(g, CVL_SHOW_BANDWIDTH)) ok = ok && CvlProtocolShowParametersSetBandwidth(p, g->bandwidth);
  if (Has(g, CVL_SHOW_TEMPORAL_SPATIAL_TRADEOFF))
    ok = ok && CvlProtocolShowParametersSetTemporalSpatialTradeoff(p, g->temporalSpatialTradeoff);
  if (Has(g, CVL_SHOW_MIN_WINDOW_SIZE))
    ok = ok && SetSize(p, g->minWindowWidth, g->minWindowHeight, p->allocator,
                       CvlProtocolShowParametersSetMinWindowSize);
  if (Has(g, CVL_SHOW_MIN_FRAMES_PER_SEC))
    ok = ok && CvlProtocolShowParametersSetMinFramesPerSec(p, g->minFramesPerSec);
  if (Has(g, CVL_SHOW_MIN_PIXEL_RATE)) ok = ok && CvlProtocolShowParametersSetMinPixelRate(p, g->minPixelRate);
  if (Has(g, CVL_SHOW_MIN_BANDWIDTH)) ok = ok && CvlProtocolShowParametersSetMinBandwidth(p, g->minBandwidth);
  if (ok) return protocol;
  // Elements stored before the failure go with the record, so the caller has nothing to destroy
  // after NULL.
  CvlProtocolShowParametersDestruct(protocol);
  return nullptr;
}

CvlShowParameters* CvlShowParametersConstructFromProtocol(CvlShowParameters* generic,
                                                          const CvlProtocolShowParameters* protocol) {
  CvlShowParameters* g = generic;
  const CvlProtocolShowParameters* p = protocol;
  // Must come before the helpers, which just add bits; a bit left from earlier use would make an
  // absent element look present. With preference and minimum bandwidth present, the result is
  // 0x001 | 0x100 = 0x101.
  g->presenceBits = 0;
  TakeValue(g, CVL_SHOW_PREFERENCE, CvlProtocolShowParametersGetPreference(p), &g->preference);
  TakeSize(g, CVL_SHOW_WINDOW_SIZE, CvlProtocolShowParametersGetWindowSize(p), &g->windowWidth, &g->windowHeight);
  TakeValue(g, CVL_SHOW_FRAMES_PER_SEC, CvlProtocolShowParametersGetFramesPerSec(p), &g->framesPerSec);
  TakeValue(g, CVL_SHOW_PIXEL_RATE, CvlProtocolShowParametersGetPixelRate(p), &g->pixelRate);
  TakeValue(g, CVL_SHOW_BANDWIDTH, CvlProtocolShowParametersGetBandwidth(p), &g->bandwidth);
  TakeValue(g, CVL_SHOW_TEMPORAL_SPATIAL_TRADEOFF, CvlProtocolShowParametersGetTemporalSpatialTradeoff(p),
            &g->temporalSpatialTradeoff);
  TakeSize(g, CVL_SHOW_MIN_WINDOW_SIZE, CvlProtocolShowParametersGetMinWindowSize(p), &g->minWindowWidth,
           &g->minWindowHeight);
  TakeValue(g, CVL_SHOW_MIN_FRAMES_PER_SEC, CvlProtocolShowParametersGetMinFramesPerSec(p), &g->minFramesPerSec);
  TakeValue(g, CVL_SHOW_MIN_PIXEL_RATE, CvlProtocolShowParametersGetMinPixelRate(p), &g->minPixelRate);
  TakeValue(g, CVL_SHOW_MIN_BANDWIDTH, CvlProtocolShowParametersGetMinBandwidth(p), &g->minBandwidth);
  return generic;
}
