#pragma once
// DecodeTight: Tight rectangles from a host, decoded straight into the
// reflector's framebuffer: fills, JPEG images, and the copy, palette and
// gradient filters over four zlib streams that live across the rectangles
// of one host connection. Each step arms the next read of the host slot and
// returns; the rectangle ends with HostIO::RectDone, or a protocol error
// closes the host slot. A JPEG image that cannot be decoded skips its
// rectangle (the connection stays) and is dumped for inspection.
//
// Sizes the host names are checked before anything is allocated for them:
// the rectangle lies inside the framebuffer (HostIO checks it), inflated
// data is at most kMaxDataBytes, palette indices stay inside the palette,
// and what a short inflation or a truncated image leaves undecoded is
// painted black, never with stale memory.
//
// Received JPEG images also go, unchanged, to the Tight encoder's cache
// under the JPEG quality the reflector asked the host for.
//
// One per reflector, a session part; called inside the reflector's locked
// entries with the host slot current.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log/Exception.h"
#include "reflector/SessionParts.h"

class HostIO;
class Reflector;
struct FB_RECT;

class DecodeTight : public SessionPart {
 public:
  class Impl;
  struct JpegErr {};
  using JpegError = norv::ExceptionBase<JpegErr>;

  // Largest inflated rectangle: 16 MiB (a 2048 x 2048 true-colour area).
  static constexpr std::size_t kMaxDataBytes = std::size_t{16} << 20;

  // Where bad images go, and how many a process writes at most.
  struct DumpSettings {
    std::string folder = "/opt/TLQ/jpegdumps";
    int maxFiles = 16;
  };

  DecodeTight(Reflector& reflector, HostIO& hostIO, DumpSettings dump);
  // Ends the active inflate streams.
  ~DecodeTight() override;
  DecodeTight(const DecodeTight&) = delete;
  DecodeTight& operator=(const DecodeTight&) = delete;

  // Decodes one Tight rectangle (inside the framebuffer) from the host slot.
  void Start(const FB_RECT& rect);
  // A new host connection starts with fresh streams.
  void EndStreams();
  // The levels the reflector asks the host for; received images are cached
  // under jpegQuality.
  void SetHostLevels(int compressLevel, int jpegQuality);
  // Decodes a whole JPEG image into the framebuffer at (0, 0), sizing the
  // framebuffer to the image (within the reflector's maximum). False when
  // the image could not be decoded.
  bool DecodeJpegImage(const void* bytes, std::size_t length);

  // Bad images this process has dumped.
  static int DumpedFiles();

 private:
  std::unique_ptr<Impl> impl_;
};
