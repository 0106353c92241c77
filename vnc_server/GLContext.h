#pragma once
// Reads the shared area from the screen's front buffer with OpenGL, the
// legacy alternative to the capture's own grab. It serves only when the
// OS-version seam says "before Vista" (so never on a production Linux
// build) and the setting asks for it; any failure is logged once and makes
// the capture fall back to its own grab. The rendering context is made on
// the first grab and kept until Release.
//
// Threads: the capture task only, one call at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vnc_server/ICaptureContext.h"

namespace plat {
class IScreenSource;
namespace gl {
class IGl;
struct PixelFormat;
}  // namespace gl
}  // namespace plat

class GLContext : public ICaptureContext {
 public:
  struct Options {
    // Opens the screen's GL; empty: GLX on the display of that name
    // (empty: $DISPLAY).
    std::function<std::unique_ptr<plat::gl::IGl>()> openGl;
    std::string display;
    // Empty: IsVistaOrLater.
    std::function<bool()> isVistaOrLater;
    // Milliseconds of a monotonic clock; empty: the system's.
    std::function<std::uint64_t()> tick;
  };

  explicit GLContext(Options options = {});
  ~GLContext() override;

  bool Init(const std::shared_ptr<ISharedArea>& area, int width, int height, int bitsPerPixel) override;
  void Release() override;
  bool Grab(std::uint8_t* frame, const RectPieceList& pieces, const std::shared_ptr<IRemoteLogger>& sink) override;
  void Reset() override;

  // A format's score for the wanted colour bits (0: unusable).
  static int ScoreFormat(const plat::gl::PixelFormat& format, int wantedColourBits);
  // The best-scoring format, the highest-numbered among equals; the
  // system's choice when none scores; 0 when there is none.
  static int ChooseFormat(plat::gl::IGl& gl, int wantedColourBits);
  // Turns the rows of the frame over (GL delivers the bottom row first).
  static void FlipRows(std::uint8_t* frame, std::size_t stride, int height);

 private:
  bool CreateRenderingContext();
  // Reads the area into frame; the error text when it failed.
  const char* ReadArea(std::uint8_t* frame, const RectPieceList& pieces);

  Options options_;
  std::unique_ptr<plat::gl::IGl> gl_;
  plat::IScreenSource* screen_ = nullptr;
  bool context_ = false;
  int bytesPerPixel_ = 0;
  // The frame's size: rows of width_ x 4 bytes.
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<ISharedArea> area_;
};
