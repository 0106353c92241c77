#pragma once
// What a receiver asks of a source it wants shown, in the media model's own
// record, and its conversions to and from the protocol's show parameters.
// A field counts only while its presence bit is set.

#include <cstdint>

struct CvlAllocator;
struct CvlProtocolShowParameters;

enum : uint32_t {
  CVL_SHOW_PREFERENCE = 0x001,
  CVL_SHOW_WINDOW_SIZE = 0x002,
  CVL_SHOW_FRAMES_PER_SEC = 0x004,
  CVL_SHOW_PIXEL_RATE = 0x008,
  CVL_SHOW_BANDWIDTH = 0x010,
  CVL_SHOW_MIN_WINDOW_SIZE = 0x020,
  CVL_SHOW_MIN_FRAMES_PER_SEC = 0x040,
  CVL_SHOW_MIN_PIXEL_RATE = 0x080,
  CVL_SHOW_MIN_BANDWIDTH = 0x100,
  CVL_SHOW_TEMPORAL_SPATIAL_TRADEOFF = 0x200,
};

struct CvlShowParameters {
  uint32_t presenceBits;
  uint32_t preference;
  int32_t windowWidth;
  int32_t windowHeight;
  uint32_t framesPerSec;
  uint32_t pixelRate;
  uint32_t bandwidth;
  int32_t minWindowWidth;
  int32_t minWindowHeight;
  uint32_t minFramesPerSec;
  uint32_t minPixelRate;
  uint32_t minBandwidth;
  uint32_t temporalSpatialTradeoff;
};

// Constructs protocol with exactly the elements whose bits are set; NULL
// when it cannot be constructed or an element cannot be stored.
CvlProtocolShowParameters* CvlProtocolShowParametersConstructFromGeneric(CvlProtocolShowParameters* protocol,
                                                                         const CvlShowParameters* generic,
                                                                         CvlAllocator* allocator);
// Sets the bits of the elements present in protocol (none for NULL) and
// their values; the other fields keep theirs. Answers generic.
CvlShowParameters* CvlShowParametersConstructFromProtocol(CvlShowParameters* generic,
                                                          const CvlProtocolShowParameters* protocol);
