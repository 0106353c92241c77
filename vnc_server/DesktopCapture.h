#pragma once
// The screen grabber of the screen-sharing session over X11: the shared
// area grabbed from the root window into frames of 32-bit pixels (blue,
// green, red, 0; rows of the capture rectangle's width, top row first),
// the changed blocks against the previous frame, what covers a shared
// window painted over, the paused picture, and the mouse cursor through
// XFixes.
//
// Threads: the session's capture task calls everything, one call at a
// time, except WakeCapture (any thread), and ToAbsolute,
// IsSharedWindowUsable, IsSharedPoint and IsSharedFocus (the remote-input
// path), which read the area under the shared area's lock and query windows
// over a connection of their own.
//
// Frame buffers: the session owns them (its pool) and hands them in with
// SetBuffers; the capture only writes the current one and reads the
// previous one. The own buffer that Initialize makes is the capture's: it
// lives until the next Initialize or Release and is never handed on to the
// reflector.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Rect.h"
#include "vnc_server/FramePainter.h"
#include "vnc_server/IDesktopCapture.h"
#include "vnc_server/RectPiece.h"

namespace plat {
class IScreenGrabber;
class IWindowSystem;
class ICursorSource;
struct CursorImage;
}  // namespace plat
class ISharedArea;
class ICaptureContext;
struct CursorBits;

class DesktopCapture : public IDesktopCapture {
 public:
  // What the capture works on; tests give their own parts.
  struct Environment {
    std::shared_ptr<ISharedArea> area;
    // Each call opens a fresh connection; null when the display can't be
    // reached.
    std::function<std::unique_ptr<plat::IScreenGrabber>()> openGrabber;
    std::function<std::unique_ptr<plat::IWindowSystem>()> openWindows;
    std::function<std::unique_ptr<plat::ICursorSource>()> openCursor;
    // Milliseconds of a monotonic clock, 32 bits (the cursor throttles
    // compare by unsigned subtraction); empty: the system's.
    std::function<std::uint32_t()> tick;
    // The other pixel reader and whether the settings ask for it; empty:
    // none.
    std::function<std::shared_ptr<ICaptureContext>()> openContext;
    bool useOpenGl = false;

    // Everything over the X display of that name (empty: $DISPLAY).
    static Environment ForDisplay(const std::string& display = {});
  };

  // Throws norv::ExceptionBase<DesktopCapture> when the paused picture
  // can't be loaded.
  explicit DesktopCapture(Environment environment);
  ~DesktopCapture() override;
  DesktopCapture(const DesktopCapture&) = delete;
  DesktopCapture& operator=(const DesktopCapture&) = delete;

  bool Initialize() override;
  bool CaptureFrame(const CaptureRect& rect, ChangesList& changes) override;
  uint8_t** GetCurrentBufferSlot() override { return &current_; }
  void SetBuffers(uint8_t** previous, uint8_t** current) override;
  void Release() override;

  bool GetCursorData(const uint8_t** shape, int* length, int* width, int* height, int* hotX, int* hotY) override;
  bool GetCursorShape() override;
  void SetBlockSize(int size) override { blockSize_ = size; }
  bool CursorPositionChanded(uint16_t* x, uint16_t* y) override;

  CaptureRect GetSharedRect() override { return areaRecord_; }
  update_area_status InitializeSharedArrea(plat::ui::WindowId window, IGUI::SharedArea kind) override;
  update_area_status UpdateSharedArrea() override;
  bool IsFewChanges() override { return fewChanges_; }
  bool CanCapture() override { return true; }

  void WaitForNextCapture(const int& microseconds) override;
  void WakeCapture() override;
  void SetPaused(bool paused) override;

  void ToAbsolute(int& x, int& y) override;
  void AreaToScreen(int& x, int& y) override;
  void ScreenToArea(int& x, int& y) override;
  bool IsSharedWindowUsable() override;
  bool IsSharedPoint(int x, int y) override;
  bool IsSharedFocus() override;
  void SetLogSink(const std::shared_ptr<IRemoteLogger>& sink) override { sink_ = sink; }
  bool IsNorvShared() override;

  // The block size the next comparison starts from.
  int BlockSize() const { return blockSize_; }
  // Whether a grab goes through the other pixel reader now.
  bool UsesContext() const { return useOpenGl_; }

 private:
  // Called with n when the frame's first n rows are final (the grab may
  // tell none before it ends).
  using RowsDone = std::function<void(int rows)>;
  bool GrabFrame(const CaptureRect& rect, const RowsDone& rowsDone);
  struct GrabbedBuffer;
  // before: what the current buffer held when it was last grabbed from the
  // screen (null: unknown); screenOnly: nothing will be drawn over the grab;
  // rowsDone: null when nothing may be told before the end.
  bool BlitArea(const CaptureRect& rect, const GrabbedBuffer* before, bool screenOnly,
                const RowsDone* rowsDone);
  // Adds what was drawn on the screen since the last grab to every
  // buffer's missed rectangles; may ask for the first rows that the last
  // large grab fetched along with it (asked_).
  void TakeDamage(const CaptureRect& rect);
  // The screen rectangle the area rect is grabbed from, and the frame's
  // band height; false when it lies off the screen.
  bool Wanted(const CaptureRect& rect, plat::Rect& wanted) const;
  int BandRowsOf(const CaptureRect& rect) const;
  void ComputeOcclusion(plat::ui::WindowId window, RectPieceList& pieces);
  plat::IWindowSystem* Windows();
  plat::ICursorSource* Cursors();
  bool GetWindowsCursorBits(const plat::CursorImage& image, std::vector<std::uint8_t>& mask,
                            std::vector<std::uint8_t>& colour, CursorBits& bits);

  Environment env_;
  bool forceCursor_ = true;
  // The session's buffers (SetBuffers) or the own one.
  std::uint8_t* current_ = nullptr;
  std::unique_ptr<std::uint8_t[]> own_;
  std::uint8_t* previous_ = nullptr;
  std::size_t frameBytes_ = 0;
  std::unique_ptr<plat::IScreenGrabber> grabber_;
  // The buffers whose pixels came from the screen alone: the area each was
  // grabbed for and the screen rectangles drawn on since. A small change
  // then costs a grab and a comparison of those rectangles only.
  struct GrabbedBuffer {
    plat::Rect area;
    std::vector<plat::Rect> missed;
  };
  std::unordered_map<const std::uint8_t*, GrabbedBuffer> grabbed_;
  bool damageKnown_ = false;
  // Where the last grab may differ from the previous frame (frame pixels),
  // when known; otherwise anywhere.
  std::vector<plat::Rect> mayDiffer_;
  bool mayDifferKnown_ = false;
  // Frame rows of the last grab that still carry the server's fourth
  // bytes (none when equal).
  int rawTop_ = 0;
  int rawBottom_ = 0;
  // The first rectangle of the last grab when it was large, and the area
  // grabbed then (screen pixels): the next grab likely fetches it again.
  plat::Rect lastLarge_;
  plat::Rect lastLargeArea_;
  // Rows asked for with this grab's damage (screen pixels; empty when
  // none): the grab must take them up.
  plat::Rect asked_;
  bool shmRefusalLogged_ = false;
  std::atomic<plat::ui::WindowId> sharedWindow_{0};
  std::unique_ptr<plat::IWindowSystem> windows_;

  // Cursor: the shapes are shared so that the one handed out stays valid
  // until the next read.
  std::shared_ptr<const std::vector<std::uint8_t>> previousShape_;
  std::shared_ptr<const std::vector<std::uint8_t>> currentShape_;
  int cursorWidth_ = 0;
  int cursorHeight_ = 0;
  int hotX_ = 0;
  int hotY_ = 0;
  int lastX_ = 0;
  int lastY_ = 0;
  std::uint32_t shapeTick_ = 0;
  std::uint32_t positionTick_ = 0;
  // Reads failed in a row: a failure that lasts (the pointer on another
  // screen of the display, a server without XFIXES) is logged when it
  // starts, not at every poll.
  unsigned shapeFailures_ = 0;
  unsigned positionFailures_ = 0;
  std::unique_ptr<plat::ICursorSource> cursors_;

  int blockSize_ = 32;
  bool fewChanges_ = false;
  FramePicture paused_picture_;

  std::mutex waitMutex_;
  std::condition_variable waitCondition_;
  bool wakePending_ = false;  // under waitMutex_

  bool paused_ = false;
  bool useOpenGl_ = true;
  std::shared_ptr<ICaptureContext> context_;
  std::shared_ptr<ISharedArea> area_;
  CaptureRect areaRecord_;
  // Also read by the remote-input path.
  std::atomic<IGUI::SharedArea> kind_{IGUI::MONITOR_FIRST};
  std::shared_ptr<IRemoteLogger> sink_;
  update_area_status lastStatus_ = uas_ok;

  // The remote-input path's own window queries.
  std::mutex inputWindowsLock_;
  std::unique_ptr<plat::IWindowSystem> inputWindows_;
  // inputWindows_, opened again when its connection broke; null without
  // one. Called with inputWindowsLock_ held.
  plat::IWindowSystem* InputWindowsLocked();
};

// The session's factory: a capture over $DISPLAY. Throws what the
// constructor throws.
std::shared_ptr<IDesktopCapture> CreateDesktopCapture();
