#include "vnc_server/DesktopCapture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "app/ProcessSettings.h"
#include "log/Exception.h"
#include "log/LogFunctions.h"
#include "net/ProxyLogToSink.h"
#include "platform/Clock.h"
#include "platform/CursorSource.h"
#include "platform/ScreenGrabber.h"
#include "platform/WindowSystem.h"
#include "vnc_server/CursorShape.h"
#include "vnc_server/FrameComparison.h"
#include "vnc_server/GLContext.h"
#include "vnc_server/ICaptureContext.h"
#include "vnc_server/SharedArea.h"
#include "vnc_server/WindowRects.h"

using plat::Rect;
using plat::ui::WindowId;

namespace {

// What covers a shared window is painted in this colour.
constexpr std::uint32_t kCoverColour = 0x222222;
// Beyond this many rectangles drawn on, a buffer refreshes their bounding box.
constexpr std::size_t kMostDamagePieces = 16;
// Two rectangles drawn on are refreshed as one when that grabs at most this
// many pixels more: a round trip to the server costs more than copying them.
constexpr std::int64_t kJoinSlackPixels = 64 * 64 * 4;
constexpr std::uint32_t kShapeInterval = 750;
constexpr std::uint32_t kPositionInterval = 75;
// A large grab comes in bands of about this many bytes, whole bands of
// blocks, each compared as it arrives while the server writes the next.
constexpr std::size_t kBandBytes = 512 * 1024;
// After a grab of at least this many bands, the next one asks for this
// many with the damage: they arrive while the damage is looked at.
constexpr int kLargeGrabBands = 4;
constexpr int kAnticipatedBands = 2;
// At most this many changed blocks count as few changes.
constexpr int kFewChanges = 6;
// Ends a walk up the stacking order that a broken server keeps going.
constexpr int kMaxStackWalk = 100000;

// The standard arrow, for when the server can't tell the cursor: 'X'
// black, '.' white, blanks transparent.
const char* const kArrow[] = {
    "X           ", "XX          ", "X.X         ", "X..X        ", "X...X       ", "X....X      ",
    "X.....X     ", "X......X    ", "X.......X   ", "X........X  ", "X.........X ", "X......XXXXX",
    "X...X..X    ", "X..XX..X    ", "X.X  X..X   ", "XX   X..X   ", "X     X..X  ", "      X..X  ",
    "       XX   ",
};

plat::CursorImage ArrowCursor() {
  plat::CursorImage image;
  image.width = static_cast<int>(std::strlen(kArrow[0]));
  image.height = static_cast<int>(sizeof kArrow / sizeof kArrow[0]);
  for (const char* row : kArrow) {
    for (int x = 0; x < image.width; ++x) {
      image.pixels.push_back(row[x] == 'X' ? 0xFF000000U : row[x] == '.' ? 0xFFFFFFFFU : 0);
    }
  }
  return image;
}

int BandRows(int width, int blockSize) {
  const int bs = std::max(blockSize, 1);
  const auto rows =
      static_cast<int>(std::min<std::size_t>(kBandBytes / (std::size_t(std::max(width, 1)) * 4), 65535));
  return std::max(bs, rows / bs * bs);
}

std::int64_t Area(const Rect& r) { return r.Empty() ? 0 : r.Width() * r.Height(); }

// Joins rectangles whose bounding box is barely larger than the two (the
// glyph and the caret of one line of text): one grab instead of two.
void JoinNearby(std::vector<Rect>& rects) {
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::size_t j = i + 1; j < rects.size();) {
      Rect box;
      plat::UnionRect(box, rects[i], rects[j]);
      if (Area(box) <= Area(rects[i]) + Area(rects[j]) + kJoinSlackPixels) {
        rects[i] = box;
        rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(j));
        j = i + 1;  // the larger box may now reach one passed over
      } else {
        ++j;
      }
    }
  }
}

}  // namespace

DesktopCapture::Environment DesktopCapture::Environment::ForDisplay(const std::string& display) {
  Environment env;
  env.area = SharedArea::ForDisplay(display);
  env.openGrabber = [display]() -> std::unique_ptr<plat::IScreenGrabber> {
    return plat::ScreenGrabber::Open(display);
  };
  env.openWindows = [display]() -> std::unique_ptr<plat::IWindowSystem> {
    return plat::WindowSystem::Open(display);
  };
  env.openCursor = [display]() -> std::unique_ptr<plat::ICursorSource> {
    return plat::CursorSource::Open(display);
  };
  env.openContext = [display]() -> std::shared_ptr<ICaptureContext> {
    GLContext::Options options;
    options.display = display;
    return std::make_shared<GLContext>(std::move(options));
  };
  env.useOpenGl = process_settings::UseOpenGlCapture().load();
  return env;
}

std::shared_ptr<IDesktopCapture> CreateDesktopCapture() {
  return std::make_shared<DesktopCapture>(DesktopCapture::Environment::ForDisplay());
}

DesktopCapture::DesktopCapture(Environment environment) : env_(std::move(environment)) {
  if (!env_.tick) env_.tick = [] { return static_cast<std::uint32_t>(plat::MonotonicMs()); };
  area_ = env_.area ? env_.area : std::shared_ptr<ISharedArea>(SharedArea::ForDisplay());
  context_ = env_.openContext ? env_.openContext() : nullptr;
  area_->setSharedMonitor(0);
  plat::IScreenSource* screen = area_->GetRootDC();
  kind_ = static_cast<IGUI::SharedArea>(screen != nullptr ? screen->PrimaryMonitorIndex() : 0);
  auto picture = LoadPausedPicture();
  if (!picture) {
    LogError("InitPausedImage failed. Bailing out.");
    throw norv::ExceptionBase<DesktopCapture>("InitPausedImage failed");
  }
  paused_picture_ = std::move(*picture);
}

DesktopCapture::~DesktopCapture() {
  try {
    Release();
  } catch (...) {
    // Nothing of a release may leave a destructor.
  }
}

plat::IWindowSystem* DesktopCapture::Windows() {
  if ((!windows_ || !windows_->Alive()) && env_.openWindows) windows_ = env_.openWindows();
  return windows_.get();
}

plat::ICursorSource* DesktopCapture::Cursors() {
  if ((!cursors_ || !cursors_->Alive()) && env_.openCursor) cursors_ = env_.openCursor();
  return cursors_.get();
}

IDesktopCapture::update_area_status DesktopCapture::InitializeSharedArrea(WindowId window, IGUI::SharedArea kind) {
  areaRecord_ = CaptureRect{};
  kind_ = kind;
  useOpenGl_ = env_.useOpenGl;
  sharedWindow_ = window;
  area_->SetShare(kind, window);
  lastStatus_ = uas_ok;
  if (area_->GetRootDC() == nullptr) {
    LogError("InitializeSharedArrea GetDC failed");
    lastStatus_ = uas_failed;
    return uas_failed;
  }
  update_area_status status = area_->reinit();
  lastStatus_ = status;
  if (status == uas_failed) {
    LogError("InitializeSharedArrea reinit() failed");
    return uas_failed;
  }
  status = UpdateSharedArrea();
  if (status != uas_failed) {
    LogDebug("InitializeSharedArrea Ok");
    return status;
  }
  LogError("InitializeSharedArrea UpdateSharedArrea  failed");
  return uas_failed;
}

IDesktopCapture::update_area_status DesktopCapture::UpdateSharedArrea() {
  const update_area_status status = area_->UpdateArea(paused_);
  lastStatus_ = status;
  if (status != uas_failed) {
    const Rect a = area_->GetArea();
    // The shared area keeps its sides within 16 bits.
    areaRecord_.x = static_cast<std::uint16_t>(std::max(a.left, 0));
    areaRecord_.y = static_cast<std::uint16_t>(std::max(a.top, 0));
    areaRecord_.width = static_cast<std::uint16_t>(std::clamp<std::int64_t>(a.Width(), 0, 65535));
    areaRecord_.height = static_cast<std::uint16_t>(std::clamp<std::int64_t>(a.Height(), 0, 65535));
  }
  return status;
}

bool DesktopCapture::Initialize() {
  Release();
  const char* failure = nullptr;
  const int width = areaRecord_.width;
  const int height = areaRecord_.height;
  if (lastStatus_ == uas_failed) {
    failure = "shared area not initalized";
  } else if (!(grabber_ = env_.openGrabber ? env_.openGrabber() : nullptr)) {
    failure = "CreateCompatibleDC";
  } else if (width == 0 || height == 0 || !grabber_->Prepare(width, height)) {
    failure = "CreateCompatibleBitmap";
  } else {
    if (!grabber_->SharedMemory() && !shmRefusalLogged_) {
      shmRefusalLogged_ = true;
      LogWarning("DesktopCapture: the X server refused shared memory; grabbing with plain image requests");
    }
    // Both sides are within 16 bits, so the product fits.
    frameBytes_ = std::size_t(width) * std::size_t(height) * 4;
    own_.reset(new (std::nothrow) std::uint8_t[frameBytes_]);
    if (!own_) failure = "create main buff";
  }
  if (failure != nullptr) {
    LogToSink(sink_, IRemoteLogger::ERROR, std::string(" DesktopCapture::Initialize Failed: ") + failure);
    Release();
    return false;
  }
  current_ = own_.get();
  previous_ = nullptr;
  if (useOpenGl_) {
    useOpenGl_ = context_ && context_->Init(area_, width, height, 32);
  }
  LogToSink(sink_, IRemoteLogger::INFO, useOpenGl_ ? "OpenGL initialized" : "OpenGL not initialized");
  forceCursor_ = true;
  return true;
}

void DesktopCapture::Release() {
  if (env_.useOpenGl && context_) context_->Release();
  own_.reset();
  current_ = nullptr;
  previous_ = nullptr;
  frameBytes_ = 0;
  grabber_.reset();
  // New buffers may come at the addresses of the old ones.
  grabbed_.clear();
  lastLarge_ = Rect{};
}

void DesktopCapture::SetBuffers(uint8_t** previous, uint8_t** current) {
  previous_ = previous != nullptr ? *previous : nullptr;
  current_ = current != nullptr ? *current : nullptr;
}

bool DesktopCapture::CaptureFrame(const CaptureRect& rect, ChangesList& changes) {
  if (previous_ == nullptr || current_ == nullptr) return false;
  const std::size_t bytes = std::size_t(rect.width) * std::size_t(rect.height) * 4;
  if (bytes == 0 || bytes > frameBytes_) {
    LogError("DesktopCapture::CaptureFrame: a %ux%u rectangle does not fit the frame", unsigned{rect.width},
             unsigned{rect.height});
    return false;
  }
  // Started once the grab knows where the frames may differ, it compares
  // the rows as they arrive while the server writes the next ones. Rows the
  // server wrote straight into the frame still carry its fourth bytes; the
  // comparison reads them anyway and clears them on the way.
  std::optional<FrameComparison> comparison;
  const auto compareUpTo = [&](int rows) {
    if (!comparison) {
      comparison.emplace(current_, current_, previous_, rect.width, rect.height, blockSize_, changes,
                         mayDifferKnown_ ? &mayDiffer_ : nullptr);
    }
    comparison->MarkRaw(rawTop_, rawBottom_);
    comparison->Advance(rows);
  };
  if (!GrabFrame(rect, compareUpTo)) return false;
  fewChanges_ = false;
  compareUpTo(rect.height);
  blockSize_ = comparison->BlockSize();
  fewChanges_ = comparison->Finish(changes) <= kFewChanges;
  return true;
}

bool DesktopCapture::GrabFrame(const CaptureRect& rect, const RowsDone& rowsDone) {
  mayDifferKnown_ = false;
  rawTop_ = rawBottom_ = 0;
  TakeDamage(rect);
  // Until it is grabbed from the screen again, this buffer is no picture
  // of the screen.
  auto before = grabbed_.extract(current_);
  try {
    if (paused_) {
      DrawPicture(paused_picture_, current_, rect.width, rect.height, Rect{0, 0, rect.width, rect.height},
                  kCoverColour);
      return true;
    }
    RectPieceList pieces;
    if (kind_ == IGUI::APPLICATION) ComputeOcclusion(sharedWindow_, pieces);
    if (useOpenGl_ && context_) {
      useOpenGl_ = context_->Grab(current_, pieces, sink_);
      if (useOpenGl_) return true;
      LogToSink(sink_, IRemoteLogger::ERROR, " OpenGL grab failed. Fall back to old implementation ");
    }
    // The screen holds pixels where no shared monitor shows them (an
    // unshared monitor between two shared ones, the corner beside a shorter
    // monitor): windows there are no one's to see, the sharer's included.
    std::vector<Rect> holes = area_->GetHoles();
    const Rect a = area_->GetArea();
    for (Rect& hole : holes) {
      hole = Rect{hole.left - a.left, hole.top - a.top, hole.right - a.left, hole.bottom - a.top};
    }
    const bool covered =
        !holes.empty() ||
        std::any_of(pieces.begin(), pieces.end(), [](const RectPiece& piece) { return piece.cut == 0; });
    // Rows painted over afterwards are not final when they arrive.
    if (!BlitArea(rect, covered || before.empty() ? nullptr : &before.mapped(), !covered,
                  covered ? nullptr : &rowsDone)) {
      return false;
    }
    for (const Rect& hole : holes) FillFrameRect(current_, rect.width, rect.height, hole, 0);
    for (const RectPiece& piece : pieces) {
      if (piece.cut == 0) FillFrameRect(current_, rect.width, rect.height, piece.rect, kCoverColour);
    }
    if (kind_ == IGUI::APPLICATION) {
      // A window that came over the shared one between the walk above and
      // the grab is in the grabbed pixels: what covers it now is painted too.
      RectPieceList after;
      ComputeOcclusion(sharedWindow_, after);
      bool painted = false;
      for (const RectPiece& piece : after) {
        if (piece.cut != 0) continue;
        FillFrameRect(current_, rect.width, rect.height, piece.rect, kCoverColour);
        painted = true;
      }
      // Painted over, the buffer is no picture of the screen.
      if (painted && !covered) {
        grabbed_.erase(current_);
        lastLarge_ = Rect{};
      }
    }
    return true;
  } catch (const std::exception&) {
    mayDifferKnown_ = false;
    return false;
  }
}

bool DesktopCapture::Wanted(const CaptureRect& rect, Rect& wanted) const {
  Rect a = area_->GetArea();
  if (!area_->ClipToScreen(a)) return false;
  wanted = Rect{a.left, a.top, a.left + rect.width, a.top + rect.height};
  return true;
}

int DesktopCapture::BandRowsOf(const CaptureRect& rect) const {
  return BandRows(rect.width, std::min({blockSize_, int{rect.width}, int{rect.height}}));
}

void DesktopCapture::TakeDamage(const CaptureRect& rect) {
  std::vector<Rect> damage;
  asked_ = Rect{};
  Rect wanted;
  const Rect large = lastLarge_;
  lastLarge_ = Rect{};
  // Only a grab of the screen alone, into a frame of that area.
  if (grabber_ && !large.Empty() && !paused_ && !(useOpenGl_ && context_) && Wanted(rect, wanted) &&
      wanted == lastLargeArea_) {
    const std::size_t stride = std::size_t(rect.width) * 4;
    const int bandRows = BandRowsOf(rect);
    int asked = 0;
    std::uint8_t* at =
        current_ + std::size_t(large.top - wanted.top) * stride + std::size_t(large.left - wanted.left) * 4;
    damageKnown_ = grabber_->TakeDamageAnticipating(damage, large, at, stride, bandRows,
                                                    kAnticipatedBands * bandRows, asked);
    if (asked > 0) asked_ = Rect{large.left, large.top, large.right, large.top + asked};
  } else {
    damageKnown_ = grabber_ && grabber_->TakeDamage(damage);
  }
  if (!damageKnown_) {
    grabbed_.clear();
    return;
  }
  if (damage.empty()) return;
  for (auto& entry : grabbed_) {
    std::vector<Rect>& missed = entry.second.missed;
    missed.insert(missed.end(), damage.begin(), damage.end());
    // Many small pieces cost more grabs than their bounding box.
    if (missed.size() > kMostDamagePieces) {
      Rect box = missed.front();
      for (const Rect& r : missed) plat::UnionRect(box, box, r);
      missed.assign(1, box);
    } else {
      JoinNearby(missed);
    }
  }
}

bool DesktopCapture::BlitArea(const CaptureRect& rect, const GrabbedBuffer* before, bool screenOnly,
                              const RowsDone* rowsDone) {
  Rect wanted;
  if (!grabber_ || !Wanted(rect, wanted)) {
    LogTrace("BitBlt Failed");
    return false;
  }
  Rect source = wanted;
  if (!area_->ClipToScreen(source)) {
    LogTrace("BitBlt Failed");
    return false;
  }
  const std::size_t stride = std::size_t(rect.width) * 4;
  // Both buffers were grabbed whole from the screen for this area: this one
  // needs only what was drawn on since its grab, and it can differ from the
  // previous frame only where the screen was drawn on since that one's.
  const auto previous = grabbed_.find(previous_);
  std::vector<Rect> fetch;
  const bool known = before != nullptr && previous != grabbed_.end() && before->area == wanted &&
                     previous->second.area == wanted && source == wanted;
  if (known) {
    for (Rect r : before->missed) {
      if (plat::IntersectRect(r, r, source)) fetch.push_back(r);
    }
  } else {
    // What lies off the screen has no pixels to grab.
    if (source != wanted) std::memset(current_, 0, stride * rect.height);
    fetch.push_back(source);
  }
  // The rows asked for with the damage are in flight: taken up first, or as
  // the top of the one rectangle that starts there.
  if (!asked_.Empty() &&
      !(fetch.size() == 1 && fetch[0].left == asked_.left && fetch[0].right == asked_.right &&
        fetch[0].top == asked_.top && fetch[0].bottom >= asked_.bottom)) {
    fetch.insert(fetch.begin(), asked_);
  }
  if (known) {
    mayDiffer_.clear();
    for (Rect r : previous->second.missed) {
      if (plat::IntersectRect(r, r, source)) mayDiffer_.push_back(r);
    }
    // A grabbed pixel drawn on after the damage was taken differs from the
    // previous frame where that does not tell.
    mayDiffer_.insert(mayDiffer_.end(), fetch.begin(), fetch.end());
    for (Rect& r : mayDiffer_) {
      r = Rect{r.left - wanted.left, r.top - wanted.top, r.right - wanted.left, r.bottom - wanted.top};
    }
    mayDifferKnown_ = true;
  }
  // One rectangle: the rows above its bottom are final as they arrive.
  const RowsDone* follow = fetch.size() == 1 ? rowsDone : nullptr;
  const int bandRows = BandRowsOf(rect);
  for (const Rect& r : fetch) {
    const int top = r.top - wanted.top;
    const bool got = grabber_->GrabRawInBands(
        r, current_ + std::size_t(top) * stride + std::size_t(r.left - wanted.left) * 4, stride, bandRows,
        [&](int rows, bool clean) {
          if (!clean) {
            rawTop_ = rawBottom_ > rawTop_ ? std::min(rawTop_, top) : top;
            rawBottom_ = std::max(rawBottom_, top + static_cast<int>(r.Height()));
          }
          if (follow != nullptr) (*follow)(top + rows);
        });
    if (!got) {
      LogTrace("BitBlt Failed");
      return false;
    }
  }
  if (screenOnly && damageKnown_ && source == wanted) {
    grabbed_[current_] = GrabbedBuffer{wanted, {}};
    const auto tallest = std::max_element(fetch.begin(), fetch.end(),
                                          [](const Rect& a, const Rect& b) { return a.Height() < b.Height(); });
    if (tallest != fetch.end() && tallest->Height() >= kLargeGrabBands * bandRows) {
      lastLarge_ = *tallest;
      lastLargeArea_ = wanted;
    }
  }
  return true;
}

void DesktopCapture::ComputeOcclusion(WindowId window, RectPieceList& pieces) {
  pieces.clear();
  Rect a = area_->GetArea();
  area_->ClipToScreen(a);
  plat::IWindowSystem* windows = Windows();
  if (windows == nullptr) return;
  std::vector<WindowId> threadWindows;
  if (!GetTreadWindows(*windows, window, threadWindows)) LogError("GetTreadWindows returnad false");
  pieces.push_back(RectPiece{a, 0, 1});
  WindowId w = window;
  for (int steps = 0; w != 0 && steps < kMaxStackWalk; ++steps) {
    if (windows->IsWindow(w) && windows->IsVisible(w)) {
      RectPieceList rects;
      GetWindowRegionRects(*windows, w, rects);
      const bool own = std::find(threadWindows.begin(), threadWindows.end(), w) != threadWindows.end();
      for (const RectPiece& piece : rects) {
        Rect r = piece.rect;
        Rect common;
        if (!area_->ClipToScreen(r) || !plat::IntersectRect(common, r, a)) continue;
        if (own) {
          SubtractFromPieces(common, pieces);
        } else {
          pieces.push_back(RectPiece{common, 0, 0});
        }
      }
    }
    int error = 0;
    w = windows->Higher(w, error);
  }
  for (RectPiece& piece : pieces) {
    if (piece.cut != 0) continue;
    piece.rect.left -= a.left;
    piece.rect.right -= a.left;
    piece.rect.top -= a.top;
    piece.rect.bottom -= a.top;
  }
}

void DesktopCapture::WaitForNextCapture(const int& microseconds) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::microseconds(std::max(microseconds, 0));
  LogTrace("DesktopCapture::WaitForNextCapture wait time = %d",
           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start).count()));
  std::unique_lock<std::mutex> lock(waitMutex_);
  // A wake sent while the grab ran (a stop, a reconnect, a key) ends the
  // next wait too: it must not wait out the poll interval.
  waitCondition_.wait_until(lock, deadline, [&] { return wakePending_; });
  wakePending_ = false;
}

void DesktopCapture::WakeCapture() {
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    wakePending_ = true;
  }
  waitCondition_.notify_all();
}

void DesktopCapture::SetPaused(bool paused) {
  if (paused != paused_) forceCursor_ = !paused;
  paused_ = paused;
}

void DesktopCapture::ToAbsolute(int& x, int& y) { area_->ToAbsolute(x, y); }
void DesktopCapture::AreaToScreen(int& x, int& y) { area_->AreaToScreen(x, y); }
void DesktopCapture::ScreenToArea(int& x, int& y) { area_->ScreenToArea(x, y); }
bool DesktopCapture::IsNorvShared() { return area_->IsNorvShared(); }

plat::IWindowSystem* DesktopCapture::InputWindowsLocked() {
  if ((!inputWindows_ || !inputWindows_->Alive()) && env_.openWindows) inputWindows_ = env_.openWindows();
  return inputWindows_.get();
}

bool DesktopCapture::IsSharedWindowUsable() {
  const WindowId window = sharedWindow_;
  if (window == 0) return true;
  {
    std::lock_guard<std::mutex> lock(inputWindowsLock_);
    plat::IWindowSystem* windows = InputWindowsLocked();
    if (!windows || windows->IsIconic(window) || !windows->IsVisible(window)) return false;
  }
  return !area_->GetArea().Empty();
}

bool DesktopCapture::IsSharedPoint(int x, int y) {
  const WindowId window = sharedWindow_;
  // Every point of a monitor or of a user-defined area is shared.
  if (kind_ != IGUI::APPLICATION || window == 0) return true;
  area_->AreaToScreen(x, y);
  std::lock_guard<std::mutex> lock(inputWindowsLock_);
  if (!InputWindowsLocked()) return false;
  plat::IWindowSystem& windows = *inputWindows_;
  std::vector<WindowId> own;
  if (!GetTreadWindows(windows, window, own)) return false;
  // The topmost window there decides, as it would take the press. Edges
  // count to the window, so a doubtful pixel beside another program's window
  // is that program's.
  int error = 0;
  WindowId w = windows.TopSibling(window);
  for (int steps = 0; w != 0 && steps < kMaxStackWalk; ++steps) {
    if (windows.IsVisible(w)) {
      RectPieceList rects;
      GetWindowRegionRects(windows, w, rects);
      for (const RectPiece& piece : rects) {
        const Rect& r = piece.rect;
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) {
          return std::find(own.begin(), own.end(), w) != own.end();
        }
      }
    }
    w = windows.Lower(w, error);
  }
  // The desktop between the window and its own pop-ups.
  return false;
}

namespace {

// Whether other programs' windows hide every pixel of the window.
bool HiddenByOthers(plat::IWindowSystem& windows, WindowId window) {
  RectPieceList shown;
  GetWindowRegionRects(windows, window, shown);
  if (shown.empty()) return false;
  std::vector<WindowId> own;
  if (!GetTreadWindows(windows, window, own)) return false;
  int error = 0;
  WindowId w = windows.TopSibling(window);
  for (int steps = 0; w != 0 && w != window && steps < kMaxStackWalk; ++steps) {
    if (std::find(own.begin(), own.end(), w) == own.end() && windows.IsVisible(w)) {
      RectPieceList rects;
      GetWindowRegionRects(windows, w, rects);
      for (const RectPiece& piece : rects) SubtractFromPieces(piece.rect, shown);
    }
    w = windows.Lower(w, error);
  }
  return std::none_of(shown.begin(), shown.end(), [](const RectPiece& piece) { return piece.cut == 0; });
}

}  // namespace

bool DesktopCapture::IsSharedFocus() {
  const WindowId window = sharedWindow_;
  if (kind_ != IGUI::APPLICATION || window == 0) return true;
  std::lock_guard<std::mutex> lock(inputWindowsLock_);
  if (!InputWindowsLocked()) return false;
  const WindowId focus = inputWindows_->FocusWindow();
  if (focus == 0) return false;
  // Any window of the application's client: its dialogs, its inner widgets.
  const plat::ThreadId owner = inputWindows_->WindowThread(window);
  if (owner == 0 || inputWindows_->WindowThread(focus) != owner) return false;
  // A screen locker covers the screen and takes the keyboard, leaving the
  // focus where it was: keys would go into the lock screen unseen.
  return !HiddenByOthers(*inputWindows_, window);
}

bool DesktopCapture::GetWindowsCursorBits(const plat::CursorImage& image, std::vector<std::uint8_t>& mask,
                                          std::vector<std::uint8_t>& colour, CursorBits& bits) {
  CursorBitsOfImage(image, mask, colour, bits);
  if (bits.bitsPerPixel == 0) {
    LogWarning("Failed to capture cursor.IconInfo.hbmMask == NULL.");
    return false;
  }
  LogTrace("GetWindowsCursorBits() returning true");
  return true;
}

bool DesktopCapture::GetCursorShape() {
  const std::uint32_t t = env_.tick();
  const bool forced = forceCursor_;
  if (forced) {
    forceCursor_ = false;
  } else if (t - shapeTick_ < kShapeInterval) {
    LogTrace("GetCursorShape() returning false. current_thick(%d) - prev_tick(%d)) <  cursor_tick(%d)",
             static_cast<int>(t), static_cast<int>(shapeTick_), static_cast<int>(kShapeInterval));
    return false;
  }
  shapeTick_ = t;
  previousShape_ = currentShape_;
  plat::CursorImage image;
  int error = -1;
  plat::ICursorSource* cursors = Cursors();
  if (cursors == nullptr || !cursors->Cursor(image, &error)) {
    if (shapeFailures_++ == 0) {
      LogWarning("Failed to capture cursor shape. Windows error code %d from GetCursorInfo.", error);
    }
    image = ArrowCursor();
  } else {
    if (shapeFailures_ > 1)
      LogDebug("DesktopCapture: the cursor shape read again after %u failures", shapeFailures_);
    shapeFailures_ = 0;
  }
  std::vector<std::uint8_t> mask;
  std::vector<std::uint8_t> colour;
  CursorBits bits;
  if (!GetWindowsCursorBits(image, mask, colour, bits)) {
    LogWarning("Failed to capture cursor shape. GetWindowsCursorBits returned false.");
    return false;
  }
  auto shape = std::make_shared<std::vector<std::uint8_t>>();
  // A cursor that can't be built leaves the previous shape, with its sizes.
  if (BuildCursorShape(bits, *shape)) {
    currentShape_ = std::move(shape);
    cursorWidth_ = image.width;
    cursorHeight_ = image.height;
    hotX_ = image.hotX;
    hotY_ = image.hotY;
  }
  if (!forced && previousShape_ && currentShape_ &&
      (previousShape_ == currentShape_ || *previousShape_ == *currentShape_)) {
    LogTrace("GetCursorShape(): Returning false. Cursor have not changed");
    return false;
  }
  LogTrace("GetCursorShape(): Returning TRUE.");
  return true;
}

bool DesktopCapture::GetCursorData(const uint8_t** shape, int* length, int* width, int* height, int* hotX,
                                   int* hotY) {
  if (!currentShape_) {
    LogWarning("Failed to capture cursor shape. m_cursor_buff == 0.");
    return false;
  }
  if (shape != nullptr) *shape = currentShape_->data();
  if (length != nullptr) *length = static_cast<int>(currentShape_->size());
  if (width != nullptr) *width = cursorWidth_;
  if (height != nullptr) *height = cursorHeight_;
  if (hotX != nullptr) *hotX = hotX_;
  if (hotY != nullptr) *hotY = hotY_;
  return true;
}

bool DesktopCapture::CursorPositionChanded(uint16_t* x, uint16_t* y) {
  const std::uint32_t t = env_.tick();
  if (t - positionTick_ < kPositionInterval) {
    LogTrace("CursorPositionChanded() returning false. current_thick(%d) - position_prev_tick(%d)) <  "
             "cursor_tick(%d)",
             static_cast<int>(t), static_cast<int>(positionTick_), static_cast<int>(kPositionInterval));
    return false;
  }
  positionTick_ = t;
  plat::Point point;
  int error = -1;
  plat::ICursorSource* cursors = Cursors();
  if (cursors == nullptr || !cursors->Position(point, &error)) {
    if (positionFailures_++ == 0) {
      LogWarning("Failed to capture cursor position. Windows error code %d from GetCursorPos.", error);
    }
    return false;
  }
  if (positionFailures_ > 1) {
    LogDebug("DesktopCapture: the cursor position read again after %u failures", positionFailures_);
  }
  positionFailures_ = 0;
  int px = point.x;
  int py = point.y;
  area_->ScreenToArea(px, py);
  const bool moved = px != lastX_ || py != lastY_;
  lastX_ = px;
  lastY_ = py;
  if (x != nullptr) *x = static_cast<std::uint16_t>(px);
  if (y != nullptr) *y = static_cast<std::uint16_t>(py);
  return moved;
}
