/*
 * Runs the launcher's progress window from creation to its end result, with the work itself done
 * on a second thread. DoModal builds the window, a seam bound to its id and a worker that talks
 * through that seam, then hands control to dialog_ and the message loop. The worker posts
 * messages, OnMessage passes them with clicks, keys and timers to dialog_, and dialog_ answers
 * through this object's timer, error, worker and End calls. What is painted comes from
 * dialog_.view(). The worker, the seam and the running flag are shared with the thread, so they
 * outlast this object if the thread is left behind.
 */
#include "launchers/starter/CMainDlg.h"

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <mutex>
#include <system_error>

#include "gui/OwnerDraw.h"
#include "gui/OwnerDrawButton.h"
#include "log/LogFunctions.h"
#include "platform/Canvas.h"
#include "platform/MessageBox.h"
#include "platform/Shape.h"
#include "platform/TextLayout.h"

namespace launcher {

namespace ui = plat::ui;

constexpr double kPi = 3.14159265358979323846;

namespace {

constexpr int kCancelId = 2;
constexpr int kBannerWidth = 481;
constexpr int kBannerHeight = 69;
constexpr std::uint32_t kBackground = 0xF0F0F0;
constexpr std::uint32_t kBorder = 0x707070;
const ui::Font kStatusFont{"Arial", 11, false};
const ui::Font kBannerFont{"Arial", 14, true};
const ui::Font kButtonFont{"Tahoma", 11, false};

// Shared by all CMainDlg objects of the process, so a second DoModal sees that a window is already
// up.
std::atomic<bool> g_windowUp{false};

// The window's layout is given in dialog units of the 8-point shell font
// it was drawn for, whose units are 6 x 13 pixels per 4 x 8: the banner
// picture then fills the window's width.
plat::Rect Pixels(const plat::Rect& units) {
  return plat::Rect{units.left * 6 / 4, units.top * 13 / 8, units.right * 6 / 4, units.bottom * 13 / 8};
}

// The colour is plain 0xRRGGBB; full opacity is added here.
void DrawString(cairo_t* cr, const std::string& text, const ui::Font& font, int x, int y, std::uint32_t rgb) {
  ui::DrawText(cr, text, font, x, y, 0xFF000000u | rgb);
}

}  // namespace

// The worker's side of the window: messages find the window by its id, so
// a worker that outlives the window (left behind after a cancel) only posts
// into nothing. The banner text is handed over under a lock.
class CMainDlg::Seam final : public ILauncherWindow {
 public:
  explicit Seam(ui::WindowId window) : window_(window) {}
  void Post(unsigned message, long wParam, long lParam) override {
    ui::Post(window_, ui::Message{message, static_cast<std::uintptr_t>(wParam), lParam, nullptr});
  }
  void Send(unsigned message) override { ui::Send(window_, ui::Message{message, 0, 0, nullptr}); }
  void SetBannerText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    banner_ = text;
  }
  void StartTimer(int id, int periodMs) override { ui::SetTimer(window_, id, std::chrono::milliseconds(periodMs)); }
  void StopTimer(int id) override { ui::KillTimer(window_, id); }
  // Returns a copy made under the lock, because the worker may replace the text as soon as the
  // lock is released.
  std::string Banner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return banner_;
  }

 private:
  // Fixed at construction, so both threads read it without the lock; mutex_ guards banner_ alone.
  const ui::WindowId window_;
  mutable std::mutex mutex_;
  std::string banner_;
};

// Cancel asks its window for its face, which the window draws.
class CMainDlg::CancelButton final : public sswtl::OwnerDrawButton {};

// The settings and path are captured by value, so the factory may be called after the caller's own
// copies are gone.
CMainDlg::WorkFactory CMainDlg::RealWork(LauncherSettings settings, std::string modulePath) {
  return [settings = std::move(settings), modulePath = std::move(modulePath)](ILauncherWindow& window) {
    return std::make_shared<LauncherWorker>(settings, modulePath, window);
  };
}

CMainDlg::CMainDlg(WorkFactory makeWork, std::chrono::milliseconds cancelWait)
    : makeWork_(std::move(makeWork)), dialog_(*this, cancelWait) {}

// A std::thread destroyed while joinable terminates the process, so the thread is either detached
// or joined here. A detached one keeps its own references to the worker, seam and flag. The button
// goes before the window it sits in.
CMainDlg::~CMainDlg() {
  if (thread_.joinable()) {
    // Still running only when DoModal never ran its course; it must not
    // hold the window's objects any longer.
    if (running_ && *running_) {
      worker_->Cancel();
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  cancel_.reset();
  if (window_) ui::Destroy(window_);
}

int CMainDlg::DoModal() {
  bool expected = false;
  if (!g_windowUp.compare_exchange_strong(expected, true)) return 0;
  // Clears the flag on each way out, including the early return when the window cannot be created.
  struct Down {
    ~Down() { g_windowUp = false; }
  } down;

  const plat::Rect size = Pixels(plat::Rect{0, 0, 320, 114});
  // 320 x 114 units come to 480 x 185 pixels, one pixel narrower than the banner, so the width
  // becomes 481.
  const int width = std::max<int>(static_cast<int>(size.Width()), kBannerWidth);
  const int height = static_cast<int>(size.Height());
  // Centred on the primary monitor's work area.
  plat::Rect work{0, 0, ui::ScreenSize().w, ui::ScreenSize().h};
  for (const ui::Monitor& monitor : ui::Monitors())
    if (monitor.primary) work = monitor.work;
  // On a 1920 x 1080 work area at 0,0 the 481 x 185 window lands at 719,447.
  const int left = static_cast<int>(work.left + (work.Width() - width) / 2);
  const int top = static_cast<int>(work.top + (work.Height() - height) / 2);

  ui::WindowSpec spec;
  spec.className = "Norv launcher";
  spec.rect = plat::Rect{left, top, left + width, top + height};
  spec.style = ui::kStyleAppWindow;
  window_ = ui::Create(spec, this);
  if (!window_) return 0;
  ui::SetUndecorated(window_);
  // The order matters: the seam needs the window's id, and the worker is given a reference to the
  // seam.
  seam_ = std::make_shared<Seam>(window_);
  worker_ = makeWork_(*seam_);

  banner_ = plat::Rect{0, 0, kBannerWidth, kBannerHeight};
  status_ = Pixels(plat::Rect{38, 53, 38 + 243, 53 + 8});
  progress_ = Pixels(plat::Rect{38, 69, 38 + 243, 69 + 10});
  cancel_ = std::make_unique<CancelButton>();
  cancel_->Create(window_, Pixels(plat::Rect{256, 93, 256 + 57, 93 + 14}), "Cancel", kCancelId);

  ui::Show(window_, ui::ShowCmd::Show);
  Repaint();
  dialog_.OnInit();
  // ended_ is tested first because End may already have run during OnInit, and again after the
  // loop so that a display lost after End does not replace the result already set.
  if (!ended_ && ui::RunLoop() == ui::kExitDisplayLost && !ended_) {
    // The session ended under the window (a logout, a forwarded display
    // closed): nobody is left to press Cancel, so the run ends as a
    // termination signal ends it, the worker stopped and its download
    // cleared before the process goes.
    const char* display = std::getenv("DISPLAY");
    const std::string name = !ui::DisplayName().empty() ? ui::DisplayName() : display ? display : "";
    LogError("Launcher: lost the connection to the X server %s; the run ends as cancelled", name.c_str());
    dialog_.OnEndRequest();
    // Unless the request ended the run at once, messages are handled further so that End can still
    // be reached.
    if (!ended_) ui::RunLoop();
  }
  return result_;
}

// False until DoModal has made a worker; the worker is kept after DoModal returns, so the answer
// is still there then.
bool CMainDlg::TokenFound() const { return worker_ && worker_->TokenFound(); }

void CMainDlg::DeleteSelf() {
  if (worker_) worker_->DeleteSelf();
}

// A value means the message was dealt with here; nullopt marks it as not handled.
std::optional<std::intptr_t> CMainDlg::OnMessage(ui::WindowId window, ui::Message& m) {
  switch (m.id) {
    case ui::kMsgPaint:
      Repaint();
      return 0;
    case sswtl::kMsgDrawItem: {
      auto* item = reinterpret_cast<sswtl::DrawItem*>(m.lparam);
      if (item == nullptr || item->canvas == nullptr || item->controlId != kCancelId) return 0;
      DrawCancel(*item->canvas, item->rect, (item->state & sswtl::kStateSelected) != 0,
                 (item->state & sswtl::kStateDisabled) == 0);
      return 1;
    }
    case sswtl::kMsgCommand:
      if (m.wparam == kCancelId) dialog_.OnCancel();
      return 0;
    case ui::kMsgKeyDown: {
      // Cancel is the window's one control and has the keyboard: Space
      // presses it while it can be pressed. (The space bar's keysym.)
      constexpr std::uintptr_t kSpaceKey = 0x20;
      // Escape, like closing the window, reaches OnCancel even while the button is disabled; Space
      // does not.
      if (m.wparam == ui::kKeyEscape || (m.wparam == kSpaceKey && cancel_ && cancel_->IsEnabled())) {
        dialog_.OnCancel();
      }
      return 0;
    }
    case ui::kMsgClose:
      dialog_.OnCancel();
      return 0;
    case ui::kMsgTimer:
      dialog_.OnTimer(static_cast<int>(m.wparam));
      return 0;
    case ui::kMsgLButtonDown: {
      // The whole window drags.
      // Where the pointer was at the press, not where it is by now.
      const ui::Point at = ui::UnpackPoint(static_cast<std::intptr_t>(m.wparam));
      // If the system does not take over the move, the window follows the pointer itself, provided
      // it gets the mouse capture.
      if (!ui::BeginMoveDrag(window, at) && ui::CaptureMouse(window)) {
        dragging_ = true;
        dragFrom_ = at;
        dragStart_ = ui::WindowRect(window);
      }
      return 0;
    }
    case ui::kMsgMouseMove:
      if (dragging_) {
        const ui::Point at = ui::UnpackPoint(static_cast<std::intptr_t>(m.wparam));
        // Measured from the press and applied to the rectangle of that moment, so steps do not add
        // up errors. A press at 100,50 and a pointer now at 130,45 shift all edges by 30 and -5,
        // keeping the size.
        const int dx = at.x - dragFrom_.x;
        const int dy = at.y - dragFrom_.y;
        ui::Place(window,
                  plat::Rect{dragStart_.left + dx, dragStart_.top + dy, dragStart_.right + dx, dragStart_.bottom + dy},
                  ui::ZOrder::Keep);
      }
      return 0;
    case ui::kMsgLButtonUp:
      if (dragging_) {
        dragging_ = false;
        ui::ReleaseMouse();
      }
      return 0;
    case kMsgRepaint:
      // The message carries no text, so the banner is fetched from the seam before dialog_ handles
      // the message.
      if (seam_) dialog_.SetBanner(seam_->Banner());
      dialog_.OnWorkerMessage(m.id, static_cast<long>(m.wparam), static_cast<long>(m.lparam));
      return 0;
    case kMsgInstallError:
    case kMsgDownloadFinished:
    case kMsgWorkerFinished:
      dialog_.OnWorkerMessage(m.id, static_cast<long>(m.wparam), static_cast<long>(m.lparam));
      return 0;
    default:
      return std::nullopt;
  }
}

void CMainDlg::Repaint() {
  if (!window_) return;
  ui::PresentInPlace(window_, Render());
  if (cancel_ && cancel_->window()) {
    // The button takes its state from the view before it is invalidated, so its next drawing shows
    // the new state.
    cancel_->Enable(dialog_.view().cancelEnabled);
    cancel_->Invalidate();
  }
}

ui::Image CMainDlg::Render() const {
  const plat::Rect client = ui::ClientRect(window_);
  ui::Image image(static_cast<int>(client.Width()), static_cast<int>(client.Height()), 0xFF000000u | kBackground);
  ui::Canvas canvas(image);
  cairo_t* cr = canvas.cr();
  // The banner: the service's blue, lighter towards the top.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, kBannerHeight);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0x2E / 255.0, 0x6D / 255.0, 0xA4 / 255.0);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0x17 / 255.0, 0x3A / 255.0, 0x5E / 255.0);
  cairo_rectangle(cr, 0, 0, kBannerWidth, kBannerHeight);
  cairo_set_source(cr, sky);
  cairo_fill(cr);
  cairo_pattern_destroy(sky);
  const LauncherView& view = dialog_.view();
  if (!view.banner.empty()) {
    ui::PangoTextMeasurer measurer;
    int textHeight = measurer.Measure(view.banner, kBannerFont).h;
    // A height of 20 stands in when measuring yields nothing; the text then starts at 69 - 20 - 15
    // = 34, and its lower edge stays 15 pixels above the banner's end.
    if (textHeight <= 0) textHeight = 20;
    DrawString(cr, view.banner, kBannerFont, 10, kBannerHeight - textHeight - 15, 0xFFFFFF);
  }
  DrawString(cr, view.status, kStatusFont, static_cast<int>(status_.left), static_cast<int>(status_.top), 0x000000);
  // The progress bar: a bordered trough, filled from the left; an unknown
  // share shows an empty trough.
  const double x = progress_.left, y = progress_.top, w = progress_.Width(), h = progress_.Height();
  canvas.Fill(x, y, w, h, 0xE6E6E6);
  canvas.Frame(x, y, w, h, 0xBCBCBC);
  // The fill stays inside the one-pixel frame and is capped at 100 percent: in a trough 364 wide,
  // 50 percent fills 181 of the inner 362 pixels. Zero or a negative share draws nothing.
  if (view.progress > 0) canvas.Fill(x + 1, y + 1, (w - 2) * std::min(view.progress, 100) / 100.0, h - 2, 0x06B025);
  return image;
}

void CMainDlg::DrawCancel(ui::Image& image, const plat::Rect& r, bool pressed, bool enabled) const {
  ui::Canvas canvas(image);
  cairo_t* cr = canvas.cr();
  canvas.Fill(r.left, r.top, r.Width(), r.Height(), kBackground);
  // Two bands, light over dark; pressed swaps them.
  const double left = r.left + 2, right = r.right - 2;
  // For a button 22 high with its top at 0 this is 10, or 11 when pressed. Unpressed, the upper
  // band covers rows 1 to 9 and the lower 11 to 19, leaving row 10 as a background line between
  // them.
  const double upperBottom = r.top + r.Height() / 2 - (pressed ? 0 : 1);
  canvas.Fill(left, r.top + 1, right - left, upperBottom - (r.top + 1), pressed ? 0xDDDDDD : 0xEBEBEB);
  canvas.Fill(left, upperBottom + 1, right - left, (r.bottom - 2) - (upperBottom + 1), pressed ? 0xEBEBEB : 0xDDDDDD);
  // A rounded border of 8 x 8 corners.
  const double radius = 4, bx = r.left + 0.5, by = r.top + 0.5, bw = r.Width() - 1.0, bh = r.Height() - 1.0;
  // Cairo joins consecutive arcs with straight lines, so four corners taken clockwise from the top
  // right give the whole outline. The half-pixel offsets above centre the one-pixel line on whole
  // pixels.
  cairo_new_sub_path(cr);
  cairo_arc(cr, bx + bw - radius, by + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, bx + bw - radius, by + bh - radius, radius, 0, kPi / 2);
  cairo_arc(cr, bx + radius, by + bh - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, bx + radius, by + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  canvas.Colour(kBorder);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  ui::PangoTextMeasurer measurer;
  const ui::Size text = measurer.Measure("Cancel", kButtonFont);
  // The shift also narrows the space the text is centred in, so the label moves by one pixel: 86
  // wide with a 36-wide text gives an offset of 25, pressed 26.
  const int shift = pressed ? 2 : 0;
  const int tx = static_cast<int>(r.left + shift + (r.Width() - shift - text.w) / 2);
  const int ty = static_cast<int>(r.top + shift + (r.Height() - shift - text.h) / 2);
  DrawString(cr, "Cancel", kButtonFont, tx, ty, enabled ? 0x000000 : 0xA0A0A0);
}

void CMainDlg::SetTimer(int id, std::chrono::milliseconds interval) { ui::SetTimer(window_, id, interval); }

void CMainDlg::KillTimer(int id) { ui::KillTimer(window_, id); }

void CMainDlg::ShowError(const std::string& text) { ui::MessageBox(window_, text, "Error", ui::Buttons::Ok); }

// The first call decides the result; later ones change nothing and post no second quit.
void CMainDlg::End(int result) {
  if (ended_) return;
  ended_ = true;
  result_ = result;
  ui::PostQuit(result);
}

// An earlier thread must have been reaped or abandoned first, since assigning over a joinable
// std::thread terminates the process. Each run gets a fresh flag, so an abandoned worker that
// finishes late clears its own. Returns false when the system cannot start a thread.
bool CMainDlg::StartWorker() {
  running_ = std::make_shared<std::atomic<bool>>(true);
  try {
    thread_ = std::thread([worker = worker_, seam = seam_, running = running_, window = window_] {
      worker->Run();
      // Cleared before the message is posted, so WorkerRunning is already false when
      // kMsgWorkerFinished is handled.
      running->store(false);
      ui::Post(window, ui::Message{kMsgWorkerFinished, 0, 0, nullptr});
    });
  } catch (const std::system_error&) {
    running_->store(false);
    return false;
  }
  return true;
}

// Needs the worker DoModal creates, as do GetProgress and UrlMonState; none of them checks for it.
void CMainDlg::CancelWorker() { worker_->Cancel(); }

// Lets go of a thread without waiting for it. Once detached it is not joinable, so WorkerRunning
// is false and neither ReapWorker nor the destructor touches it.
void CMainDlg::AbandonWorker() {
  abandoned_ = true;
  if (thread_.joinable()) thread_.detach();
  running_->store(false);
}

bool CMainDlg::WorkerRunning() const { return thread_.joinable() && running_ && *running_; }

// Blocks until the thread has returned; does nothing if it was not started, was abandoned or is
// already reaped.
void CMainDlg::ReapWorker() {
  if (thread_.joinable()) thread_.join();
}

void CMainDlg::GetProgress(std::string& text, int& percent) const { worker_->GetProgress(text, percent); }

int CMainDlg::UrlMonState() const { return worker_->State(); }

}  // namespace launcher
