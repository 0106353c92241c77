/*
 * Builds raw and CopyRect rectangle messages in heap blocks. A raw rectangle is sized and checked
 * first, then given a block, then filled by the viewer's translator. Whoever receives a finished
 * block owns it; a failed encoding leaves nothing to release.
 */
#include "reflector/RectOutput.h"

#include <cstdlib>
#include <limits>

#include "log/Log.h"

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Room for the block's two words, the message and the slack the encoders
// have always reserved.
OUT_BLOCK* NewBlock(size_t messageBytes) {
  // The contents start uninitialised, and malloc matches the free() that later releases the block.
  return static_cast<OUT_BLOCK*>(std::malloc(sizeof(OUT_BLOCK) + messageBytes + 4));
}

}  // namespace

int WriteRectHeader(const ViewerOutput& viewer, uint8_t* dst, const FB_RECT& r) {
  if (IsLogEnabled(norv::log::TRACE1, norv::log::GENERAL)) {
    LogTrace("Sending rectangle %dx%d at %d,%d enc=%d for %d (sessId = %d)", r.w, r.h, r.x, r.y, r.enc,
             viewer.id, viewer.sessId);
  }
  Put16(dst, r.x);
  Put16(dst + 2, r.y);
  Put16(dst + 4, r.w);
  Put16(dst + 6, r.h);
  // The cast keeps the bit pattern of a negative encoding, so -1 goes out as FF FF FF FF.
  Put32(dst + 8, static_cast<uint32_t>(r.enc));
  return kRectHeaderBytes;
}

size_t RawMessageBytes(const ViewerOutput& viewer, const FB_RECT& r) {
  const int pixelBytes = viewer.format.bpp / 8;
  // A translator that writes another pixel size than the block is sized for
  // would run past it; the viewer protocol should never let one through.
  const RectTranslator& translate = viewer.translateRect;
  // The empty-translator test must come before the calls on it.
  if ((viewer.format.bpp != 8 && viewer.format.bpp != 16 && viewer.format.bpp != 32) || !translate ||
      translate.pixelBytes() != pixelBytes || (translate.needsTable() && viewer.transTable == nullptr)) {
    LogError("Raw rectangle refused: translation does not match %d bpp for %d (sessId = %d)",
             viewer.format.bpp, viewer.id, viewer.sessId);
    return 0;
  }
  // Widened to size_t first: 1920x1080 at 4 bytes gives 8294400 + 12 = 8294412. An empty rectangle
  // still gives 12, so 0 can only mean refusal.
  const size_t messageBytes = kRectHeaderBytes + size_t{r.w} * r.h * static_cast<size_t>(pixelBytes);
  // The block's size field has 32 bits, so a longer message is refused.
  return messageBytes > std::numeric_limits<uint32_t>::max() ? 0 : messageBytes;
}

bool EncodeRawInto(const ViewerOutput& viewer, const FB_RECT& r, OUT_BLOCK* block, size_t messageBytes) {
  uint8_t* bytes = OutBlockBytes(block);
  WriteRectHeader(viewer, bytes, r);
  // On failure the header is already written but size is not set, so the block must not be sent;
  // its memory stays with the caller.
  if (!viewer.translateRect(bytes + kRectHeaderBytes, r, viewer.transTable)) {
    LogError("Raw rectangle %dx%d at %d,%d lies outside the framebuffer for %d (sessId = %d)", r.w, r.h, r.x,
             r.y, viewer.id, viewer.sessId);
    return false;
  }
  block->size = static_cast<uint32_t>(messageBytes);
  return true;
}

OUT_BLOCK* EncodeRaw(const ViewerOutput& viewer, const FB_RECT& r) {
  const size_t messageBytes = RawMessageBytes(viewer, r);
  if (messageBytes == 0) return nullptr;
  OUT_BLOCK* block = NewBlock(messageBytes);
  if (block == nullptr) return nullptr;
  if (!EncodeRawInto(viewer, r, block, messageBytes)) {
    std::free(block);
    return nullptr;
  }
  return block;
}

OUT_BLOCK* EncodeCopyRect(const ViewerOutput& viewer, const FB_RECT& r) {
  // 12 header bytes plus two 16-bit source coordinates.
  OUT_BLOCK* block = NewBlock(16);
  if (block == nullptr) return nullptr;
  uint8_t* bytes = OutBlockBytes(block);
  // A copy, because the encoding is forced to 1 whatever r carries.
  FB_RECT header = r;
  header.enc = 1;
  WriteRectHeader(viewer, bytes, header);
  Put16(bytes + 12, static_cast<uint16_t>(r.src_x));
  Put16(bytes + 14, static_cast<uint16_t>(r.src_y));
  block->size = 16;
  return block;
}
