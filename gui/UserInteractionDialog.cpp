/*
 * Shows an action request as a skinned popup, stacked upwards from the bottom of the screen, and
 * passes the user's answer to the controller. Show blocks: it picks the face and skins, creates
 * the window, has Init fill it and runs a modal loop; a dialog shown meanwhile on the same thread
 * nests inside that loop. Clicks, the timer, the close message and Esc all lead to Answer, which
 * gives the request away once. Loops can end only from the innermost outwards, so a dialog
 * answered beneath others hides and waits for them. Stack height and horizontal position are
 * shared by all dialogs.
 */
#include "gui/UserInteractionDialog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <vector>

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGuiController.h"
#include "gui/OwnerDrawButton.h"
#include "gui/Skin.h"
#include "gui/TextBox.h"
#include "log/Log.h"
#include "platform/Canvas.h"
#include "platform/Shape.h"
#include "platform/Sound.h"
#include "platform/TextLayout.h"
#include "platform/Tooltip.h"
#include "platform/Window.h"

namespace sswtl {

namespace ui = plat::ui;

namespace {

// Shared by every dialog; touched only on the GUI thread.
int g_stackHeight = 0;
// INT_MIN means not chosen yet; the first Show sets it and later dialogs reuse it.
int g_dialogX = INT_MIN;

// The dialogs whose modal loops run on this thread, innermost last.
std::vector<UserInteractionDialog*>& Running() {
  // Holds borrowed pointers: Show adds its dialog just before the modal loop and removes it right
  // after.
  thread_local std::vector<UserInteractionDialog*> running;
  return running;
}

constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr char kTemplateTitle[] = "Zederid Request";

// The two faces and where their controls lie on them, in pixels.
struct FaceLayout {
  int region;
  int bitmap;
  plat::Rect title;
  plat::Rect message;
  plat::Rect ok;
  plat::Rect cancel;
  plat::Rect middle;  // empty: the face has no middle button
};
// The three buttons are 23 pixels high and 27 apart: tops at 69, 96 and 123.
constexpr FaceLayout kRequestFace{140,
                                  312,
                                  {14, 6, 166, 26},
                                  // Two lines of the message fit between
                                  // the title and the first button.
                                  {20, 28, 160, 67},
                                  {20, 69, 160, 92},
                                  {20, 96, 160, 119},
                                  {20, 123, 160, 146}};
constexpr FaceLayout kUpgradeFace{
    141, 320, {14, 6, 166, 26}, {20, 34, 160, 150}, {20, 158, 160, 181}, {20, 185, 160, 208}, {}};

// Makes new skins on each call, because every dialog gives them its own caption and window.
std::shared_ptr<CSkin> FirstButtonSkin() { return std::make_shared<CSkin>(319, 313, 319, 314, 319, 315); }
std::shared_ptr<CSkin> SecondButtonSkin() { return std::make_shared<CSkin>(319, 316, 319, 317, 319, 318); }

// The timer's seconds when it is a positive decimal number, else 0. Large
// values are held at the longest interval a timer takes.
long long TimerSeconds(const std::string& text) {
  // strtoll sets errno only on failure, so an old ERANGE would otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  const long long seconds = std::strtoll(text.c_str(), &end, 10);
  // "30" gives 30 and "10s" gives 10, while "abc", "0" and "-5" give 0, which Init takes as no
  // timer.
  if (end == text.c_str() || seconds <= 0) return 0;
  // The interval in milliseconds must fit an int, so the limit is 2147483 seconds.
  constexpr long long kLongest = INT_MAX / 1000;
  return errno == ERANGE ? kLongest : std::min(seconds, kLongest);
}

}  // namespace

// A static text over the face: white, on the face beneath it.
class UserInteractionDialog::Text : public ui::WindowHandler {
 public:
  Text(ui::WindowId parent, const plat::Rect& rect, int pixels, HAlign align, bool wrap,
       std::shared_ptr<ui::ITextMeasurer> measurer)
      : parent_(parent),
        font_{"Ariel", pixels, false},
        align_(align),
        wrap_(wrap),
        measurer_(std::move(measurer)) {
    width_ = static_cast<int>(rect.Width());
    height_ = static_cast<int>(rect.Height());
    window_ = CreateChildControl("Norv static", parent, rect, std::string(), this);
  }
  ~Text() override {
    if (window_) ui::Destroy(window_);
  }
  ui::WindowId window() const { return window_; }
  const std::string& text() const { return text_; }
  void Set(std::string utf8) {
    text_ = std::move(utf8);
    // The text changes at once, but the drawing waits until the message loop delivers this paint
    // message.
    ui::Message paint;
    paint.id = ui::kMsgPaint;
    ui::Post(window_, std::move(paint));
  }
  std::optional<std::intptr_t> OnMessage(ui::WindowId, ui::Message& m) override {
    if (m.id == ui::kMsgDestroy) {
      // The window is going away, perhaps with its parent; forgetting the id keeps the destructor
      // from destroying it a second time.
      window_ = 0;
      return 0;
    }
    if (m.id != ui::kMsgPaint) return std::nullopt;
    ui::Image image(width_, height_, 0xFF000000);
    CopyParentFace(window_, parent_, image);
    {
      // The inner block ends the canvas before the image is presented.
      ui::Canvas canvas(image);
      const plat::Rect box{0, 0, width_, height_};
      if (wrap_) {
        DrawTextBox(canvas.cr(), text_, font_, box, kWhite, VAlign::Top, *measurer_, align_);
      } else {
        ui::DrawText(canvas.cr(), ui::CutToWidth(text_, width_, font_, *measurer_), font_, 0, 0, kWhite);
      }
    }
    ui::PresentInPlace(window_, image);
    return 0;
  }

 private:
  ui::WindowId parent_;
  ui::WindowId window_ = 0;
  ui::Font font_;
  HAlign align_;
  bool wrap_;
  std::shared_ptr<ui::ITextMeasurer> measurer_;
  std::string text_;
  int width_ = 0;
  int height_ = 0;
};

UserInteractionDialog::UserInteractionDialog(std::unique_ptr<ActionRequest> request,
                                             ui::WindowId notifyWindow,
                                             std::shared_ptr<IGuiController> controller)
    : request_(std::move(request)),
      notifyWindow_(notifyWindow),
      controller_(std::move(controller)),
      measurer_(std::make_shared<ui::PangoTextMeasurer>()),
      startTimer_([](ui::WindowId window, int id, std::chrono::milliseconds interval) {
        ui::SetTimer(window, id, interval);
      }) {}

// Show has usually released everything already; a second Release only resets empty pointers.
UserInteractionDialog::~UserInteractionDialog() { Release(); }

void UserInteractionDialog::SetMeasurer(std::shared_ptr<ui::ITextMeasurer> measurer) {
  if (measurer) measurer_ = std::move(measurer);
}

int UserInteractionDialog::StackHeight() { return g_stackHeight; }

ui::WindowId UserInteractionDialog::controlWindow(int id) const {
  switch (id) {
    case kOk:
      return okWindow_.load();
    case kCancel:
      return cancelWindow_.load();
    case kMiddle:
      return middleWindow_.load();
    default:
      return 0;
  }
}

// Covers the dialog's whole life and returns after its modal loop has ended. Without a request it
// does nothing; if the skins or the window fail, it logs an error, releases what it had and
// returns.
void UserInteractionDialog::Show() {
  if (!request_) return;
  const ActionRequest& r = *request_;
  // Each non-empty action counts as 1: "Yes", "No" and "" make 2.
  const int answers = !r.m_action1.empty() + !r.m_action2.empty() + !r.m_action3.empty();
  upgrade_ = r.IsUpgrade();
  const FaceLayout& face = upgrade_ ? kUpgradeFace : kRequestFace;
  try {
    // The skins chosen here decide which buttons exist, since Init makes none without a skin. A
    // single answer gets the middle button, two get the OK and Cancel buttons, and three get all
    // of them.
    if (answers == 1) {
      middleSkin_ = FirstButtonSkin();
    } else if (answers >= 2) {
      okSkin_ = FirstButtonSkin();
      cancelSkin_ = SecondButtonSkin();
      if (answers == 3) middleSkin_ = SecondButtonSkin();
    }
    background_ = std::make_shared<CSkin>(face.region, face.bitmap);
  } catch (const std::exception& e) {
    LogError("UserInteractionDialog: %s", e.what());
    Release();
    return;
  }
  // On a screen 1920 pixels wide this gives 1720.
  if (g_dialogX == INT_MIN) g_dialogX = ui::ScreenSize().w - 200;
  // 0 stands for unset; the stack's foot is then 20 pixels above the screen's bottom, for example
  // 1060 of 1080.
  if (y_ == 0) y_ = ui::ScreenSize().h - 20;

  ui::WindowSpec spec;
  spec.className = "Norv notification";
  spec.title = kTemplateTitle;
  // The top of 0 is provisional: Init moves the window once its place in the stack is known.
  spec.rect = plat::Rect{g_dialogX, 0, g_dialogX + background_->width(), background_->height()};
  spec.style = ui::kStylePopup | ui::kStyleAppWindow;
  const ui::WindowId window = ui::Create(spec, this);
  if (!window) {
    LogError("UserInteractionDialog: no window for the %s request", r.m_type.c_str());
    Release();
    return;
  }
  window_ = window;
  ui::SetUndecorated(window);
  Init();
  // Must come before the loop starts: Answer ends the modal loop only for the dialog at the back
  // of this list.
  Running().push_back(this);
  const int result = ui::RunModal(window, 0);
  // Removed before the end of this function looks at back(), which must by then be the dialog
  // below.
  Running().erase(std::find(Running().begin(), Running().end(), this));
  // A dialog answered while others ran above it keeps its loop until its
  // end is posted; a quit from outside that reaches that loop first must go
  // on down, or the loops below, the GUI's own among them, never end.
  const bool quitFromOutside = !closed_ || !endPosted_;
  if (!closed_) {
    // The GUI ends: the dialog goes unanswered and the quit goes on.
    request_.reset();
    closed_ = true;
  }

  // Gives back just what Init added, which is 0 for a dialog that did not fit into the stack.
  g_stackHeight -= stackedHeight_;
  stackedHeight_ = 0;
  // The skins, buttons and texts go while their parent window still exists.
  Release();
  ui::Destroy(window);
  window_ = 0;
  closed_ = true;
  ui::Message ended;
  ended.id = ui::RegisterMessage(tray::kCloseDialog);
  // The address tells the receiver which dialog has ended.
  ended.wparam = reinterpret_cast<std::uintptr_t>(this);
  if (notifyWindow_) ui::Post(notifyWindow_, std::move(ended));
  if (quitFromOutside) {
    // This dialog's loop has used up the quit, so it is posted again, with the same result, for
    // the loop below.
    ui::PostQuit(result);
  } else if (!Running().empty() && !Running().back()->IsOpen()) {
    // A dialog below was answered while this one ran; its loop ends now.
    Running().back()->endPosted_ = true;
    // Wakes only the next loop down, whose own Show then does the same. With A, B and C nested and
    // A and B answered first, C's end releases B, and B's end releases A.
    ui::EndModal(Running().back()->window(), 0);
  }
}

// Needs the request, the window, the background and the chosen skins, all of which Show has set by
// now.
void UserInteractionDialog::Init() {
  const ActionRequest& r = *request_;
  const ui::WindowId window = window_;
  const FaceLayout& face = upgrade_ ? kUpgradeFace : kRequestFace;

  if (const long long seconds = TimerSeconds(r.m_timer); seconds > 0) {
    startTimer_(window, kCloseTimer, std::chrono::milliseconds(seconds * 1000));
    // Tells Answer that there is a timer to kill.
    timerArmed_ = true;
  }

  width_ = background_->width();
  height_ = background_->height();
  // With y_ at 1060 and dialogs 150 high, the first gets top 910 and the second 760. One that
  // would reach the screen's top or pass it adds no height and is placed at the stack's present
  // top edge instead.
  if (y_ - height_ - g_stackHeight > 0) {
    g_stackHeight += height_;
    stackedHeight_ = height_;
  } else {
    stackedHeight_ = 0;
  }
  top_ = y_ - g_stackHeight;
  x_ = g_dialogX;

  background_->Attach(window);
  const int small = PointsToPixels(10);
  message_ = std::make_unique<Text>(window, face.message, small, HAlign::Left, true, measurer_);
  message_->Set(r.m_displayText);
  title_ = std::make_unique<Text>(window, face.title, PointsToPixels(11), HAlign::Left, false, measurer_);

  // The buttons that have a face; the others are never shown.
  auto make = [&](int id, const plat::Rect& rect, const std::shared_ptr<CSkin>& skin,
                  std::atomic<ui::WindowId>& slot) -> std::unique_ptr<OwnerDrawButton> {
    // An empty rectangle means that this face has no place for the button, even if a skin was
    // loaded.
    if (!skin || rect.Empty()) return nullptr;
    auto button = std::make_unique<OwnerDrawButton>();
    if (!button->Create(window, rect, std::string(), id)) return nullptr;
    slot = button->window();
    return button;
  };
  middle_ = make(kMiddle, face.middle, middleSkin_, middleWindow_);
  ok_ = make(kOk, face.ok, okSkin_, okWindow_);
  cancel_ = make(kCancel, face.cancel, cancelSkin_, cancelWindow_);
  // This button shows the first action when it is the single answer and the third when there are
  // three, so either one enables it.
  if (middle_) middle_->Enable(!r.m_action1.empty() || !r.m_action3.empty());
  if (ok_) ok_->Enable(!r.m_action1.empty());
  if (cancel_) cancel_->Enable(!r.m_action2.empty());

  const int answers = !r.m_action1.empty() + !r.m_action2.empty() + !r.m_action3.empty();
  auto dress = [](const std::unique_ptr<OwnerDrawButton>& button, const std::shared_ptr<CSkin>& skin,
                  const std::string& caption) {
    if (!button || !skin) return;
    skin->SetText(caption);
    skin->Attach(button->window(), button->controlId());
  };
  if (answers == 1) {
    dress(middle_, middleSkin_, r.m_action1);
  } else if (answers >= 2) {
    // With "Yes", "No" and "Later" the OK button reads "Yes", Cancel "No" and the middle one
    // "Later".
    dress(ok_, okSkin_, r.m_action1);
    dress(cancel_, cancelSkin_, r.m_action2);
    if (answers == 3) dress(middle_, middleSkin_, r.m_action3);
  }

  // The tooltip carries the whole message, for which the face may not have room.
  AddDialogItemTooltip(kMessage, r.m_displayText.c_str());

  if (controller_ && controller_->AreChimesEnabled()) plat::sound::PlayAsync(kChime);

  if (r.IsInfo()) {
    title_->Set("Norv Message");
  } else {
    // ALERT and REQUEST say so; UPGRADE keeps the face's own title.
    title_->Set(kTemplateTitle);
  }
  // The window's title repeats what the face shows, so the two cannot differ.
  ui::SetTitle(window, title_->text());

  // Done last, when the controls are in place. A dialog outside the stack does not go to the top
  // of the order.
  ui::Place(window, plat::Rect{x_, top_, x_ + width_, top_ + height_},
            stackedHeight_ > 0 ? ui::ZOrder::Top : ui::ZOrder::NoTopmost);
  // Open from here on: Answer, Withdraw and MoveTo do nothing while closed_ is set.
  closed_ = false;
  endPosted_ = false;
}

// There is one tooltip per dialog, so a further call replaces the earlier one. False when the id
// is 0, the text is null or the item has no window.
bool UserInteractionDialog::AddDialogItemTooltip(int itemId, const char* utf8) {
  if (itemId == 0 || !utf8) return false;
  ui::WindowId tool = 0;
  // The message is no button, so controlWindow does not know it.
  if (itemId == kMessage && message_) tool = message_->window();
  if (!tool) tool = controlWindow(itemId);
  if (!tool) return false;
  // Long messages wrap at 150 pixels.
  tooltip_ = std::make_unique<ui::Tooltip>(window_.load(), tool, utf8, 150);
  return tooltip_->ok();
}

void UserInteractionDialog::Withdraw() {
  if (!request_ || closed_) return;
  // Makes Answer drop the request without a reply. It is set at once, so a click handled before
  // the posted close sends no reply either.
  request_->m_cleared = true;
  ui::Message close;
  close.id = ui::kMsgClose;
  ui::Post(window_.load(), std::move(close));
}

// Removes one connection from the request while the dialog stays open. With asker 7 and replaced
// connections 3, 7 and 7, releasing 7 leaves asker -1 and the list with 3 alone.
void UserInteractionDialog::ReleaseAsker(int connectionId) {
  if (!request_) return;
  if (request_->m_connectionId == connectionId) request_->m_connectionId = -1;
  std::vector<int>& replaced = request_->m_replacedConnectionIds;
  replaced.erase(std::remove(replaced.begin(), replaced.end(), connectionId), replaced.end());
}

// Changes only the height on the screen and does not activate the window, so the user's focus
// stays where it is.
void UserInteractionDialog::MoveTo(int top) {
  if (closed_) return;
  top_ = top;
  ui::Place(window_.load(), plat::Rect{x_, top_, x_ + width_, top_ + height_}, ui::ZOrder::Keep,
            ui::kPlaceShowWindow | ui::kPlaceNoActivate);
}

std::optional<std::intptr_t> UserInteractionDialog::OnMessage(ui::WindowId window, ui::Message& m) {
  switch (m.id) {
    case kMsgDrawItem: {
      auto* item = reinterpret_cast<DrawItem*>(m.lparam);
      CSkin* skin = nullptr;
      if (item->controlId == kOk) skin = okSkin_.get();
      if (item->controlId == kCancel) skin = cancelSkin_.get();
      if (item->controlId == kMiddle) skin = middleSkin_.get();
      // 0 reports the item as not drawn, 1 below as drawn.
      if (!skin) return 0;
      skin->DrawButton(*item);
      return 1;
    }
    case kMsgCommand:
      if (m.wparam == kOk || m.wparam == kCancel || m.wparam == kMiddle) Answer(static_cast<int>(m.wparam));
      return 0;
    case ui::kMsgTimer:
      if (m.wparam != kCloseTimer) return std::nullopt;
      // Killed so that it fires once; clearing timerArmed_ keeps Answer from killing it again.
      ui::KillTimer(window, kCloseTimer);
      timerArmed_ = false;
      // Running out of time counts as the second action, just as closing the dialog does.
      Answer(kCancel);
      return 0;
    case ui::kMsgClose:
      // Only answers; the window itself stays until Show destroys it after the loop.
      Answer(kCancel);
      return 0;
    case ui::kMsgKeyDown:
      // Esc is the close box's answer, as in any dialog.
      if (m.wparam != ui::kKeyEscape) return std::nullopt;
      Answer(kCancel);
      return 0;
    default:
      return std::nullopt;
  }
}

// The first answer wins: later clicks, timer ticks or close messages find closed_ set or the
// request gone.
void UserInteractionDialog::Answer(int id) {
  if (closed_ || !request_) return;
  if (timerArmed_) ui::KillTimer(window_.load(), kCloseTimer);
  timerArmed_ = false;
  // The middle button answers the third action, also when it shows the
  // first: the web UI reads an empty action as the single answer.
  const std::string& chosen = id == kOk       ? request_->m_action1
                              : id == kCancel ? request_->m_action2
                                              : request_->m_action3;
  if (request_->m_cleared) {
    request_.reset();
  } else {
    // chosen refers to a string inside the request, so it is copied before the request moves on.
    request_->m_responseAction = chosen;
    if (controller_) {
      // Ownership passes to the controller and request_ is null from here on.
      controller_->ReplyToUiRequest(std::move(request_));
    } else {
      request_.reset();
    }
  }
  closed_ = true;
  if (!Running().empty() && Running().back() == this) {
    // Tells Show that the loop ends by this answer and not by a quit from outside, which it would
    // have to pass on.
    endPosted_ = true;
    ui::EndModal(window_.load(), id == kOk ? 1 : 2);
  } else {
    // Dialogs opened after this one run inside its loop: it goes out
    // of sight now and ends with the last of them.
    ui::Show(window_.load(), ui::ShowCmd::Hide);
  }
}

// Takes down everything Init and Show built except the window, and may run repeatedly. The tooltip
// goes first, while the control it belongs to still exists.
void UserInteractionDialog::Release() {
  tooltip_.reset();
  // Skins first: they hand the windows back before the windows go.
  background_.reset();
  okSkin_.reset();
  cancelSkin_.reset();
  middleSkin_.reset();
  ok_.reset();
  cancel_.reset();
  middle_.reset();
  // controlWindow answers 0 again for every button.
  okWindow_ = cancelWindow_ = middleWindow_ = 0;
  message_.reset();
  title_.reset();
}

}  // namespace sswtl
