/*
 * Copies the shared area from the screen's front buffer into the caller's frame, then paints over
 * the parts that must not show. Init only records the area and the frame size; the first Grab
 * makes the rendering context through ReadArea, and later grabs reuse it. ReadArea reports a
 * failure as a text, which Grab logs before calling Release, so Init has to run again after a
 * failure. screen_ serves as the ready flag: it is only tested for null, while the pixels come
 * through gl_.
 */
#include "vnc_server/GLContext.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "app/EnvironmentFunctions.h"
#include "log/Log.h"
#include "net/ProxyLogToSink.h"
#include "platform/Clock.h"
#include "platform/Gl.h"
#include "vnc_server/FramePainter.h"
#include "vnc_server/ISharedArea.h"

using namespace plat::gl;

namespace {

// The colour depth the reader asks for, not the request's 32.
constexpr int kWantedColourBits = 16;
// A front-buffer read slower than this makes the grab fail.
constexpr std::uint64_t kSlowReadMs = 50;
constexpr std::uint32_t kCoverColour = 0x00222222;

PixelFormat RequestDescriptor() {
  PixelFormat request;
  request.colourBits = 32;
  request.depthBits = 16;
  request.doubleBuffer = true;
  request.rgba = true;
  request.supportsGl = true;
  request.drawToWindow = true;
  return request;
}

}  // namespace

GLContext::GLContext(Options options) : options_(std::move(options)) {
  if (!options_.openGl) {
    // The display name is captured by value, so the function doesn't refer back to this object. A
    // null result leaves gl_ empty, and CreateRenderingContext asks again on its next run.
    options_.openGl = [display = options_.display]() -> std::unique_ptr<IGl> {
      std::string reason;
      auto gl = OpenGlx(display, &reason);
      if (!gl) LogError("OpenGL capture is off: %s", reason.c_str());
      return gl;
    };
  }
  if (!options_.isVistaOrLater) options_.isVistaOrLater = [] { return IsVistaOrLater(); };
  if (!options_.tick) options_.tick = [] { return plat::MonotonicMs(); };
}

GLContext::~GLContext() {
  try {
    Release();
  } catch (...) {
    // Nothing of a release may leave a destructor.
  }
}

bool GLContext::Init(const std::shared_ptr<ISharedArea>& area, int width, int height, int bitsPerPixel) {
  if (options_.isVistaOrLater()) return false;
  area_ = area;
  if (!area_) return false;
  bytesPerPixel_ = bitsPerPixel / 8;
  width_ = width;
  height_ = height;
  screen_ = area_->GetRootDC();
  return screen_ != nullptr && bytesPerPixel_ >= 1;
}

void GLContext::Release() {
  // The context is made non-current before it is deleted, which also covers a ReadArea that
  // returned early with it still current. gl_ stays open for use after a later Init.
  if (context_ && gl_) {
    gl_->MakeCurrent(false);
    gl_->DeleteContext();
  }
  Reset();
}

void GLContext::Reset() {
  screen_ = nullptr;
  context_ = false;
  width_ = 0;
  height_ = 0;
}

int GLContext::ScoreFormat(const PixelFormat& format, int wantedColourBits) {
  if (format.colourBits != wantedColourBits || !format.supportsGl || !format.drawToWindow ||
      format.depthBits <= 8 || !format.rgba) {
    return 0;
  }
  if (format.generic) {
    LogTrace("OpenGL PFD_GENERIC_FORMAT pixel skip it\n");
    return 0;
  }
  // Any usable format starts at 1024, so it beats the 0 of a rejected one. From 16 depth bits up,
  // fewer bits score higher: 16 bits with double buffering give 1024 + 2 + 112 = 1138, 24 bits
  // give 1130. Depths of 9 to 15 earn no depth bonus.
  return 1024 + (format.doubleBuffer ? 2 : 1) + (format.depthBits >= 16 ? 128 - format.depthBits : 0);
}

int GLContext::ChooseFormat(IGl& gl, int wantedColourBits) {
  PixelFormat format;
  const int count = gl.DescribePixelFormat(1, &format);
  int best = gl.ChoosePixelFormat(RequestDescriptor());
  if (best == 0) {
    LogTrace("No OpenGL pixel formats found\n");
    return 0;
  }
  int bestScore = 0;
  // best already holds the system's choice, which stands if no format scores above 0. Counting
  // down with a strict comparison keeps the higher number on a tie.
  for (int f = count; f >= 1; --f) {
    gl.DescribePixelFormat(f, &format);
    const int score = ScoreFormat(format, wantedColourBits);
    if (score > bestScore) {
      bestScore = score;
      best = f;
    }
  }
  return best;
}

void GLContext::FlipRows(std::uint8_t* frame, std::size_t stride, int height) {
  std::vector<std::uint8_t> row(stride);
  // Rows are swapped in pairs from the outside in. With a height of 5, rows 0 and 4, then 1 and 3
  // change places, and row 2 stays where it is.
  for (int k = 0; k < height / 2; ++k) {
    std::uint8_t* top = frame + std::size_t(k) * stride;
    std::uint8_t* bottom = frame + std::size_t(height - 1 - k) * stride;
    std::memcpy(row.data(), top, stride);
    std::memcpy(top, bottom, stride);
    std::memcpy(bottom, row.data(), stride);
  }
}

bool GLContext::CreateRenderingContext() {
  if (!gl_ && !(gl_ = options_.openGl())) return false;
  PixelFormat format;
  if (gl_->DescribePixelFormat(1, &format) == 0) {
    LogPrintf(norv::log::ERROR, 0, " OpenGL NO formats ");
    return false;
  }
  const int chosen = ChooseFormat(*gl_, kWantedColourBits);
  if (chosen == 0) {
    LogPrintf(norv::log::ERROR, 0, " OpenGL NO format_choosen ");
    return false;
  }
  gl_->DescribePixelFormat(chosen, &format);
  if (!gl_->SetPixelFormat(chosen)) {
    LogPrintf(norv::log::ERROR, 0, " OpenGL SetPixelFormat failed");
    return false;
  }
  if (!gl_->CreateContext()) {
    // context_ is still false here, so Release deletes nothing; it clears screen_ and the frame
    // size.
    Release();
    return false;
  }
  context_ = true;
  return true;
}

const char* GLContext::ReadArea(std::uint8_t* frame, const RectPieceList& pieces) {
  if (!context_ && !CreateRenderingContext()) return "CreateContext failed";
  if (!gl_->MakeCurrent(true)) return "wglMakeCurrent failed";
  const std::uint64_t start = options_.tick();
  gl_->ReadBuffer(GL_FRONT);
  // Only the selection of the front buffer is timed, not the pixel read below. Exactly 50 ms still
  // passes.
  if (options_.tick() - start > kSlowReadMs) return "glReadBuffer to slow";
  if (gl_->GetError() != GL_NO_ERROR) return "glReadBuffer failed";
  gl_->Finish();

  plat::Rect r = area_->GetArea();
  const plat::Rect area = r;
  area_->ClipToScreen(r);
  area_->ToGLCoords(r);
  // The area may have grown since Init; the frame holds only Init's size,
  // and its rows stay stride bytes apart when less is read.
  const int width = std::clamp<int>(static_cast<int>(r.right - r.left), 0, width_);
  // After ToGLCoords y grows upwards, so top is the larger value and the height is top minus
  // bottom.
  const int height = std::clamp<int>(static_cast<int>(r.top - r.bottom), 0, height_);
  gl_->PixelStore(GL_PACK_ALIGNMENT, bytesPerPixel_);
  // To GL, 0 means rows as long as the read itself. Reading 600 pixels into a frame 800 wide
  // passes 800, so rows start 3200 bytes apart instead of 2400.
  gl_->PixelStore(GL_PACK_ROW_LENGTH, width == width_ ? 0 : width_);
  gl_->PixelStore(GL_PACK_SKIP_ROWS, 0);
  gl_->PixelStore(GL_PACK_SKIP_PIXELS, 0);
  gl_->ReadPixels(static_cast<int>(r.left), static_cast<int>(r.bottom), width, height, GL_BGRA,
                  GL_UNSIGNED_INT_8_8_8_8_REV, frame);
  if (gl_->GetError() != GL_NO_ERROR) return "glReadPixels falied";

  // Turning comes before the painting below, whose rectangles count rows from the top. Only the
  // height rows just read are turned.
  FlipRows(frame, std::size_t(width_) * 4, height);
  for (plat::Rect hole : area_->GetHoles()) {
    // Holes come in screen pixels, so the area's origin, saved before clipping, is taken off: with
    // area.left at 800, a hole starting at 1000 begins at frame column 200.
    hole.left -= area.left;
    hole.right -= area.left;
    hole.top -= area.top;
    hole.bottom -= area.top;
    FillFrameRect(frame, width_, height_, hole, 0);
  }
  for (const RectPiece& piece : pieces) {
    if (piece.cut == 0) FillFrameRect(frame, width_, height_, piece.rect, kCoverColour);
  }
  gl_->MakeCurrent(false);
  return nullptr;
}

bool GLContext::Grab(std::uint8_t* frame, const RectPieceList& pieces, const std::shared_ptr<IRemoteLogger>& sink) {
  const char* error = frame != nullptr && area_ && screen_ != nullptr ? ReadArea(frame, pieces) : "not initialized";
  if (error == nullptr) return true;
  LogToSink(sink, IRemoteLogger::ERROR, std::string("GLContext::grab error ") + error);
  // This leaves screen_ null, so further grabs stop at the test above without touching GL until
  // Init succeeds.
  Release();
  return false;
}
