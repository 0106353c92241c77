#pragma once
// The Tight encoder proper, behind EncodeTight and its cache. Internal to
// the reflector's encoders.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "reflector/EncodeTight.h"

class EncodeTight::Impl {
 public:
  enum SubEncoding { kJpeg, kTrueColour, kPalette, kMonochrome, kSolid, kSubEncodings };
  struct Stats {
    std::uint64_t pixelCount = 0;
    std::uint64_t micros = 0;
    std::uint32_t byteCount = 0;
  };

  Impl(Translate::FrameSource frame, int sessId, bool jpegOnly);
  // Logs the statistics of every sub-encoding and level that was used.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void SetCache(Cache* cache) { cache_ = cache; }
  void SetJpegLimit(std::size_t bytes) { jpegLimit_ = bytes; }
  // Appends the Tight rectangles of r to out; false on failure, with out
  // holding part of the rectangle (the front discards it).
  bool Encode(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out);

  const Stats& GetStats(SubEncoding kind, int level) const { return stats_[kind][level]; }
  int SessId() const { return sessId_; }

 private:
  bool EncodeRegion(const FB_RECT& r);
  bool EncodeSplit(const FB_RECT& r);
  bool EncodeChunk(const FB_RECT& r);
  bool IsSolidBlock(int x, int y, int w, int h, std::uint32_t* colour, bool sameColour) const;
  void MeasureSolidArea(int x, int y, int w, int h, std::uint32_t colour, int* bestW, int* bestH) const;
  void GrowSolidArea(const FB_RECT& bounds, std::uint32_t colour, FB_RECT& area) const;
  template <typename T>
  void AnalyseColours(const T* pixels, int count, bool paletteAllowed);
  int PaletteAdd(std::uint32_t colour, int count);
  std::uint64_t SmoothnessScore(const FB_RECT& r) const;
  bool PreferJpeg(const FB_RECT& r) const;
  void WriteTightHeader(const FB_RECT& r);
  void WriteFill(std::uint32_t pixel);
  bool WriteTwoColour(const FB_RECT& r);
  bool WritePalette(const FB_RECT& r);
  template <typename T>
  bool MapToIndices(std::size_t count);
  bool WriteTrueColour(const FB_RECT& r);
  bool WriteJpeg(const FB_RECT& r, int q);
  bool CompressJpeg(const FB_RECT& r, int quality, const char** error);
  // A finished JPEG image: its control byte and compact data.
  void WriteJpegBytes(const std::uint8_t* bytes, std::size_t length);
  bool CompressAndWrite(int stream, std::size_t length, int level);
  void WriteCompactData(const std::uint8_t* bytes, std::size_t length);
  void WritePixel(std::uint32_t pixel);
  void WriteOut(const void* bytes, std::size_t length);
  int PixelBytes() const;
  bool EnsureBuffers(std::size_t pixels);

  struct PaletteNode {
    std::uint32_t colour;
    int count;
    int index;
    PaletteNode* next;
  };

  Translate::FrameSource frameSource_;
  const int sessId_;
  const bool jpegOnly_;
  Cache* cache_ = nullptr;

  // Per rectangle.
  const TightViewer* viewer_ = nullptr;
  std::vector<std::uint8_t>* out_ = nullptr;
  FrameView frame_;
  bool use24_ = false;
  int compressLevel_ = 6;
  int qualityLevel_ = -1;

  int numColors_ = 0;
  int maxColors_ = 0;
  std::uint32_t background_ = 0;
  std::uint32_t foreground_ = 0;
  PaletteNode nodes_[256];
  PaletteNode* entries_[256];  // ordered by count, largest first
  PaletteNode* buckets_[256];

  std::vector<std::uint8_t> beforeBuf_;
  std::vector<std::uint8_t> afterBuf_;
  std::vector<std::uint8_t> rowBuf_;
  // The JPEG destination: C heap, grown by the library's callback.
  std::uint8_t* jpegBuf_ = nullptr;
  std::size_t jpegCapacity_ = 0;
  std::size_t jpegSize_ = 0;
  std::size_t jpegLimit_ = 0;

  Stats stats_[kSubEncodings][10];
};
