#pragma once
// Rectangle output toward a viewer: the 12-byte FramebufferUpdate rectangle
// header (x, y, w, h, encoding; big-endian), the output block an encoded
// rectangle travels in, and the raw and CopyRect encodings.

#include <cstddef>
#include <cstdint>

#include "reflector/FbRect.h"
#include "reflector/PixelFormat.h"
#include "reflector/Translate.h"

// An encoded rectangle on its way to a viewer's slot: one C-heap block of
// a reserved word, the number of message bytes (host order) and then the
// message bytes. The slot layer's write takes it over and frees it with
// free().
struct OUT_BLOCK {
  uint32_t reserved;
  uint32_t size;
};
inline uint8_t* OutBlockBytes(OUT_BLOCK* block) { return reinterpret_cast<uint8_t*>(block + 1); }

// What the writers need of one viewer: its ids for log lines and its pixel
// format with the translation bound to it.
struct ViewerOutput {
  int id = 0;      // the viewer's slot id
  int sessId = 0;  // the reflector's session id
  PIXEL_FORMAT format;
  const void* transTable = nullptr;
  RectTranslator translateRect;
};

constexpr int kRectHeaderBytes = 12;

// Writes the header of r at dst and returns 12; the trace line "Sending
// rectangle ..." is built only when trace level is on.
int WriteRectHeader(const ViewerOutput& viewer, uint8_t* dst, const FB_RECT& r);

// Header and the rectangle's pixels in the viewer's format, written straight
// into the block. Null when memory is short, and (logged) when the viewer's
// translator does not write bpp / 8 bytes per pixel or lacks its table, or
// the rectangle lies outside the framebuffer.
OUT_BLOCK* EncodeRaw(const ViewerOutput& viewer, const FB_RECT& r);
// The same in two steps, for callers that reuse their blocks: the message
// bytes a raw rectangle takes (0, logged, when it would be refused), then
// the rectangle written into a block with room for them (false, logged,
// when it lies outside the framebuffer).
size_t RawMessageBytes(const ViewerOutput& viewer, const FB_RECT& r);
bool EncodeRawInto(const ViewerOutput& viewer, const FB_RECT& r, OUT_BLOCK* block, size_t messageBytes);

// Header with encoding 1, then src_x and src_y: 16 message bytes. Null when
// memory is short.
OUT_BLOCK* EncodeCopyRect(const ViewerOutput& viewer, const FB_RECT& r);
