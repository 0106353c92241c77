#pragma once
// A viewer's side of the reflector's encodings, for tests: reads raw,
// Hextile and Tight rectangles (zlib streams with their reset bits, JPEG
// through libjpeg) into a picture in the viewer's pixel format, and lists
// what it read. Written from the wire format, independent of the encoders.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reflector/FbRect.h"
#include "reflector/PixelFormat.h"

namespace testsupport {

struct ReadRect {
  explicit ReadRect(const FB_RECT& r) : rect(r) {}
  FB_RECT rect;
  int control = -1;           // Tight: the compression-control byte
  std::vector<uint8_t> data;  // Tight: the (inflated) data; a fill: its pixel
  std::vector<uint8_t> palette;  // Tight: the palette pixels as sent
};

class EncodedStreamReader {
 public:
  EncodedStreamReader(const PIXEL_FORMAT& format, int width, int height);
  ~EncodedStreamReader();
  EncodedStreamReader(const EncodedStreamReader&) = delete;
  EncodedStreamReader& operator=(const EncodedStreamReader&) = delete;

  // Reads every rectangle in bytes (no FramebufferUpdate header); false
  // with error() set at the first thing a viewer could not read.
  bool Read(const std::vector<uint8_t>& bytes);

  const std::vector<uint8_t>& picture() const { return picture_; }
  const std::vector<ReadRect>& rects() const { return rects_; }
  const std::string& error() const { return error_; }
  void ClearRects() { rects_.clear(); }
  // One rectangle whose header was read elsewhere, from bytes at *at (moved
  // past it): raw, Hextile, Tight, or CopyRect (its source position) copied
  // within the picture.
  bool ReadOne(const std::vector<uint8_t>& bytes, size_t* at, const FB_RECT& r);
  // A picture of a new size, black.
  void Resize(int width, int height);
  // What follows is in another pixel format (the zlib streams go on); the
  // picture starts black in it.
  void SetFormat(const PIXEL_FORMAT& format);
  const PIXEL_FORMAT& format() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Pixels of the picture in r, rows packed.
  std::vector<uint8_t> Pixels(const FB_RECT& r) const;

 private:
  bool ReadTight(const FB_RECT& r);
  bool ReadHextile(const FB_RECT& r);
  bool ReadRaw(const FB_RECT& r);
  bool ReadTPixel(std::vector<uint8_t>& pixel);
  bool ReadCompactLength(size_t* length);
  bool Take(size_t n, const uint8_t** p);
  bool Fail(const std::string& why);
  void Put(int x, int y, const uint8_t* pixel);
  bool DecodeJpeg(const uint8_t* bytes, size_t length, const FB_RECT& r);

  PIXEL_FORMAT format_;
  int width_;
  int height_;
  int pixelBytes_;
  bool tpixel24_;
  std::vector<uint8_t> picture_;
  std::vector<ReadRect> rects_;
  std::string error_;
  const std::vector<uint8_t>* in_ = nullptr;
  size_t at_ = 0;
  z_stream streams_[4];
  bool active_[4] = {false, false, false, false};
};

}  // namespace testsupport
