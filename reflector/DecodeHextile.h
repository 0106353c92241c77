#pragma once
// DecodeHextile: Hextile rectangles from a host (32-bit pixels in the
// framebuffer's format), decoded tile by tile straight into the
// reflector's framebuffer. The background and foreground colours carry
// over from tile to tile and from rectangle to rectangle, as the encoding
// allows. A subrectangle reaching outside its tile closes the host slot.
//
// One per reflector, a session part; called inside the reflector's locked
// entries with the host slot current.

#include <cstdint>

#include "reflector/FbRect.h"
#include "reflector/SessionParts.h"

class AsyncIO;
class HostIO;
class Reflector;
struct FB_INFO;

class DecodeHextile : public SessionPart {
 public:
  DecodeHextile(Reflector& reflector, HostIO& hostIO);
  ~DecodeHextile() override;

  // Decodes one Hextile rectangle (inside the framebuffer) from the host
  // slot, ending with HostIO::RectDone.
  void Start(const FB_RECT& rect);

 private:
  struct Tile {
    std::uint16_t x = 0, y = 0, w = 0, h = 0;
  };

  FB_RECT TileRect() const;
  void ArmTile();
  void OnSubencoding();
  void OnRawTile();
  void OnTileHeader();
  void OnSubrects();
  void NextTile();

  Reflector& reflector_;
  FB_INFO& fb_;
  HostIO& hostIO_;
  std::uint8_t flags_ = 0;
  std::uint8_t subrectCount_ = 0;
  std::uint32_t background_ = 0;
  std::uint32_t foreground_ = 0;
  FB_RECT rect_{};
  Tile tile_;
  // One raw tile of 16 x 16 pixels, a tile header, or its subrectangles
  // (255 x 6 bytes at most).
  std::uint8_t tileBuf_[16 * 16 * 4 + 8] = {};
  std::uint8_t subrectBuf_[255 * 6] = {};
  AsyncIO& aio_;
  const int sessId_;
};
