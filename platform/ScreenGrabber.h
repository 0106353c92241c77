#pragma once
// Pictures of the screen: a rectangle of the root window copied into a
// frame of 32-bit pixels whose bytes are blue, green, red and 0, top row
// first. One object holds an X connection of its own and is used by one
// thread (or task sequencer) at a time. It grabs through a shared-memory
// image (MIT-SHM) and falls back to plain image requests when the server
// refuses shared memory (a remote display). A frame that lies in a
// SharedFrameMemory segment, with rows of exactly the grabbed width, is
// written by the server itself: no copy (see GrabRaw). A large rectangle
// can be asked for in bands of rows, all at once, and each band worked on
// as it arrives while the server writes the next (GrabRawInBands).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Rect.h"

namespace plat {

class XConnection;

class IScreenGrabber {
 public:
  virtual ~IScreenGrabber() = default;
  // Makes ready for grabs of up to width x height pixels; false when the
  // server can't give a picture of that size.
  virtual bool Prepare(int width, int height) = 0;
  // Copies the screen rectangle r (within the screen, at most the prepared
  // size) into frame: rows of stride bytes, r's width x 4 bytes of each
  // written. False when r does not fit or the server refused.
  virtual bool Grab(const Rect& r, std::uint8_t* frame, std::size_t stride) = 0;
  // As Grab, but the fourth byte of each pixel may be left as the server
  // keeps it: clean tells whether it is 0 already. Otherwise the caller
  // clears it (ClearFourthBytes) before anyone reads the frame, typically
  // in the pass that compares it anyway.
  virtual bool GrabRaw(const Rect& r, std::uint8_t* frame, std::size_t stride, bool& clean) {
    clean = true;
    return Grab(r, frame, stride);
  }
  // rows: how many of r's rows, from its top, are in the frame now; clean
  // as GrabRaw's, the same in every call.
  using RowsReady = std::function<void(int rows, bool clean)>;
  // As GrabRaw, with r asked for in bands of bandRows rows: ready is
  // called as each band has arrived, last with r's height, so the caller
  // can work on those rows while the server writes the next. A grab that
  // fails on the way leaves the bands before in the frame.
  virtual bool GrabRawInBands(const Rect& r, std::uint8_t* frame, std::size_t stride, int /*bandRows*/,
                              const RowsReady& ready) {
    bool clean = true;
    if (!GrabRaw(r, frame, stride, clean)) return false;
    ready(static_cast<int>(r.Height()), clean);
    return true;
  }
  // False after the connection broke.
  virtual bool Alive() = 0;
  // Whether grabs go through shared memory (else plain image requests).
  virtual bool SharedMemory() const = 0;
  // The screen rectangles drawn on since the last call, or since Prepare
  // for the first: nothing outside them has changed. False when the server
  // can't tell; then anything may have changed.
  virtual bool TakeDamage(std::vector<Rect>&) { return false; }
  // As TakeDamage, and in the same breath asks for the first rows of r
  // (whole bands of bandRows, about rows of them) into frame as
  // GrabRawInBands would, so that they arrive while the caller works out
  // what to grab. asked: how many of r's rows were asked for (0: none, the
  // frame is untouched). A GrabRawInBands of a rectangle with r's left,
  // top and width, at least asked rows high, into the same frame and with
  // the same stride and bandRows takes them up; any other grab, Prepare or
  // the grabber's end first waits for them, so the caller must grab those
  // rows before it reads or hands on the frame.
  virtual bool TakeDamageAnticipating(std::vector<Rect>& out, const Rect& /*r*/, std::uint8_t* /*frame*/,
                                      std::size_t /*stride*/, int /*bandRows*/, int /*rows*/, int& asked) {
    asked = 0;
    return TakeDamage(out);
  }
};

class ScreenGrabber : public IScreenGrabber {
 public:
  // name empty: $DISPLAY. Null when no display can be opened.
  static std::unique_ptr<ScreenGrabber> Open(const std::string& name = {});
  ~ScreenGrabber() override;

  bool Prepare(int width, int height) override;
  bool Grab(const Rect& r, std::uint8_t* frame, std::size_t stride) override;
  bool GrabRaw(const Rect& r, std::uint8_t* frame, std::size_t stride, bool& clean) override;
  bool GrabRawInBands(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                      const RowsReady& ready) override;
  bool Alive() override;
  bool SharedMemory() const override { return useShm_; }
  bool TakeDamage(std::vector<Rect>& out) override;
  bool TakeDamageAnticipating(std::vector<Rect>& out, const Rect& r, std::uint8_t* frame, std::size_t stride,
                              int bandRows, int rows, int& asked) override;

 private:
  class Image;
  class Segments;
  struct Bands;
  explicit ScreenGrabber(std::unique_ptr<XConnection> connection);
  void StopDamage();
  // Into the frame's own segment; false with handled false when that path
  // does not apply.
  bool GrabDirect(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                  const RowsReady& ready, bool& handled);
  // Through the grabber's own image (or a fresh one) and a converting copy.
  bool GrabCopy(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows, const RowsReady& ready);
  // Asks for rows [from, to) of r in bands of bandRows rows, written into
  // the attached segment at offset (r's top row) with rows of
  // bytesPerLine, appended to bands; not sent yet. False when the offsets
  // do not fit a request.
  bool AskBands(const Rect& r, int from, int to, unsigned long segment, std::size_t offset,
                std::size_t bytesPerLine, int bandRows, Bands& bands);
  // Waits for bands in order; arrived(rows of r there) as each is. False on
  // the first band refused; those not waited for are dropped.
  bool AwaitBands(Bands& bands, const std::function<void(int rows)>& arrived);
  // Asks for r in bands and waits for them.
  bool FetchBands(const Rect& r, unsigned long segment, std::size_t offset, std::size_t bytesPerLine,
                  int bandRows, const std::function<void(int rows)>& arrived);
  // Waits for anticipated bands that no grab took up.
  void SettleAnticipated();
  // Where a direct grab of r into frame goes; false when that path does
  // not apply.
  bool DirectTarget(const Rect& r, std::uint8_t* frame, std::size_t stride, unsigned long& segment,
                    std::size_t& offset);

  std::unique_ptr<XConnection> connection_;
  std::unique_ptr<Image> image_;
  // The frame segments the server has attached, by id.
  std::unique_ptr<Segments> segments_;
  bool useShm_ = false;
  // Whether the server's images are this process's frame layout, so that it
  // may write frames directly.
  bool direct_ = false;
  bool hasDamage_ = false;
  unsigned long damage_ = 0;  // the root's damage object, 0 when none
  unsigned long region_ = 0;  // where its rectangles are fetched
  // Bands asked for with the damage and not yet taken up by a grab.
  std::unique_ptr<Bands> anticipated_;
};

// One row of an image in the server's pixel format to blue, green, red, 0;
// what the grab uses for visuals other than 24-bit true colour.
struct PixelLayout {
  int bitsPerPixel = 32;
  bool msbFirst = false;
  std::uint32_t redMask = 0xFF0000;
  std::uint32_t greenMask = 0xFF00;
  std::uint32_t blueMask = 0xFF;
  // A screen with a colour map (8-bit PseudoColor, say) has no colour
  // masks: its pixels index these 0xRRGGBB colours. Empty otherwise.
  std::vector<std::uint32_t> colours;
};
void ConvertRow(const PixelLayout& layout, const std::uint8_t* in, std::uint8_t* out, int width);
// Sets the fourth byte of each 4-byte pixel of [frame, frame + bytes) to 0;
// bytes a multiple of 4.
void ClearFourthBytes(std::uint8_t* frame, std::size_t bytes);

}  // namespace plat
