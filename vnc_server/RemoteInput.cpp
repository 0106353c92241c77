#include "vnc_server/RemoteInput.h"

#include <string>
#include <utility>

#include "app/ProcessSettings.h"
#include "log/Log.h"
#include "platform/Input.h"
#include "vnc_server/IDesktopCapture.h"
#include "vnc_server/ScreenSharingKeymap.h"

using namespace plat::input;

namespace {

mouse_priority_controller::Clock ClockOr(mouse_priority_controller::Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

std::function<int()> PeriodOr(std::function<int()> period) {
  if (period) return period;
  return [] { return process_settings::RemoteExclusionPeriod().load(); };
}

// The button flag names of the log line, in its order.
std::string ButtonNames(std::uint32_t flags) {
  static const struct {
    std::uint32_t flag;
    const char* name;
  } kNames[] = {
      {MOUSEEVENTF_LEFTDOWN, " MOUSEEVENTF_LEFTDOWN"},     {MOUSEEVENTF_LEFTUP, " MOUSEEVENTF_LEFTUP"},
      {MOUSEEVENTF_RIGHTDOWN, " MOUSEEVENTF_RIGHTDOWN"},   {MOUSEEVENTF_RIGHTUP, " MOUSEEVENTF_RIGHTUP"},
      {MOUSEEVENTF_MIDDLEDOWN, " MOUSEEVENTF_MIDDLEDOWN"}, {MOUSEEVENTF_MIDDLEUP, " MOUSEEVENTF_MIDDLEUP"},
  };
  std::string names;
  for (const auto& n : kNames) {
    if (flags & n.flag) names += n.name;
  }
  return names;
}

// Whether the session lets remote input through now.
bool Passes(const RemoteInputSession& session) {
  return session.enabled && !session.paused && !(session.blocked != nullptr && *session.blocked);
}

}  // namespace

// --- Pointer priority ---------------------------------------------------------

mouse_priority_controller::mouse_priority_controller(Clock clock, std::function<int()> period)
    : clock_(ClockOr(std::move(clock))), period_(PeriodOr(std::move(period))), lastLocalMovement_(clock_()) {}

bool mouse_priority_controller::RestedLongEnough() const {
  return clock_() - lastLocalMovement_ > std::chrono::seconds(period_());
}

void mouse_priority_controller::CheckLocalMovement(RemoteInputSession& session, IInput& input) {
  if (!session.enabled || session.blocked == nullptr) {
    ForgetPosition();
    return;
  }
  plat::Point at;
  if (!input.GetCursorPos(at)) return;
  if (!hasPosition_) {
    // Where the pointer rests when remote control begins is no local
    // movement; measured from nowhere, the controller's first moves would be
    // dropped for a whole period.
    hasPosition_ = true;
  } else if (at.x == lastX_ && at.y == lastY_) {
    if (RestedLongEnough()) *session.blocked = false;
  } else {
    *session.blocked = true;
    LOG_DEBUG_IF_ON("Block remote control new pos (%d, %d) last pos (%d,%d)", at.x, at.y, lastX_, lastY_);
    lastLocalMovement_ = clock_();
  }
  lastX_ = at.x;
  lastY_ = at.y;
}

void mouse_priority_controller::SetLastKnownPosition(int x, int y, RemoteInputSession& session) {
  if (session.blocked == nullptr) return;
  if (RestedLongEnough()) *session.blocked = false;
  if (*session.blocked) return;
  lastX_ = x;
  lastY_ = y;
  LOG_DEBUG_IF_ON("SetLastKnownPosition (%d, %d)", x, y);
}

// --- Remote input ----------------------------------------------------------------

RemoteInput::RemoteInput(Options options)
    : options_(std::move(options)), priority_(options_.clock, options_.exclusionPeriod) {
  if (!options_.openInput) options_.openInput = [] { return plat::input::Open(); };
}

RemoteInput::~RemoteInput() = default;

IInput* RemoteInput::Input() {
  if (!input_ || !input_->Alive()) {
    positionRequested_ = false;
    input_ = options_.openInput();
    if (!input_ && !openFailureLogged_) {
      openFailureLogged_ = true;
      LogError("Remote control: no X display with XTest to inject input into; remote input is dropped");
    }
  }
  return input_.get();
}

void RemoteInput::CheckLocalMovement(RemoteInputSession& session) {
  if (!session.enabled) {
    TakeInjectedPosition(session);
    priority_.ForgetPosition();
    ReleaseHeld();
    return;
  }
  if (IInput* input = Input()) CheckLocalMovement(session, *input);
}

void RemoteInput::CheckLocalMovement(RemoteInputSession& session, IInput& input) {
  TakeInjectedPosition(session);
  priority_.CheckLocalMovement(session, input);
  if (!Passes(session)) ReleaseHeld();
}

void RemoteInput::ReleaseHeld() {
  // The viewer's releases go unseen until input passes again: a button kept
  // back would stay kept back from its next press.
  heldBack_ = 0;
  if (heldButtons_ == 0 && heldKeys_.empty()) {
    ForgetBoundKeys();
    return;
  }
  // The viewer's next mask is measured from nothing held.
  previousMask_ = 0;
  const std::uint32_t buttons = std::exchange(heldButtons_, 0);
  const std::set<std::uint32_t> keys = std::exchange(heldKeys_, {});
  // Nothing can be sent on a connection that broke; its server has usually
  // gone with it.
  if (!input_ || !input_->Alive()) return;
  LogInfo("Remote control: releasing %zu key(s) and %s the remote controller left down", keys.size(),
          buttons != 0 ? "the mouse buttons" : "no mouse button");
  for (const std::uint32_t key : keys) norv::screen_sharing_keymap::DoKeyEvent(*input_, key, false);
  MouseInput up;
  if (buttons & MOUSEEVENTF_LEFTDOWN) up.flags |= MOUSEEVENTF_LEFTUP;
  if (buttons & MOUSEEVENTF_RIGHTDOWN) up.flags |= MOUSEEVENTF_RIGHTUP;
  if (buttons & MOUSEEVENTF_MIDDLEDOWN) up.flags |= MOUSEEVENTF_MIDDLEUP;
  if (up.flags != 0) input_->SendMouse(up);
  ForgetBoundKeys();
}

void RemoteInput::ForgetBoundKeys() {
  // The keysyms the sharer's layout lacks were bound to spare keys for the
  // controller: the sharer's keyboard is its own again.
  if (input_ && input_->Alive()) input_->ForgetBoundKeys();
}

void RemoteInput::TakeInjectedPosition(RemoteInputSession& session) {
  if (!positionRequested_) return;
  positionRequested_ = false;
  plat::Point at;
  if (input_ && input_->TakeRequestedCursorPos(at)) priority_.SetLastKnownPosition(at.x, at.y, session);
}

void RemoteInput::PtrEvent(RemoteInputSession& session, std::uint8_t mask, std::uint16_t x, std::uint16_t y) {
  // Every debug line of an event is formatted only when it is written.
  LOG_DEBUG_IF_ON("mouse move: mask = %d, x = %d, y = %d", mask, x, y);
  CheckLocalMovement(session);
  if (!Passes(session)) return;
  if (session.capture == nullptr || !session.capture->IsSharedWindowUsable()) return;
  IInput* input = Input();
  if (input == nullptr) return;
  LOG_DEBUG_IF_ON("mouse move passed: ");

  // A press aimed at another program's window (or the desktop) beside or
  // over a shared application would reach what the viewer was never shown.
  // The pointer still moves; a release always goes out.
  heldBack_ &= mask;
  // Bits 0-2 the buttons, 3-4 the wheel: the ones injected.
  const auto pressed = static_cast<std::uint8_t>(mask & ~previousMask_ & ~heldBack_ & 0x1f);
  if (pressed != 0 && !session.capture->IsSharedPoint(x, y)) {
    LogInfo("Remote control: a press at (%d, %d) outside what is shared is dropped", x, y);
    heldBack_ |= pressed;
  }
  mask = static_cast<std::uint8_t>(mask & ~heldBack_);

  std::uint32_t flags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  const std::uint8_t changed = mask ^ previousMask_;
  // The swap is read again for each button, as the user may change it any
  // time.
  if (changed & 1) {
    const bool down = (mask & 1) != 0;
    if (input->ButtonsSwapped()) {
      flags |= down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    } else {
      flags |= down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    }
  }
  if (changed & 2) flags |= (mask & 2) ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
  if (changed & 4) {
    const bool down = (mask & 4) != 0;
    if (input->ButtonsSwapped()) {
      flags |= down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    } else {
      flags |= down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    }
  }
  std::int32_t wheel = 0;
  if ((mask & 8) && !(previousMask_ & 8)) {
    wheel = WHEEL_DELTA;
  } else if ((mask & 16) && !(previousMask_ & 16)) {
    wheel = -WHEEL_DELTA;
  }
  if (wheel != 0) flags |= MOUSEEVENTF_WHEEL;

  int ax = x;
  int ay = y;
  session.capture->ToAbsolute(ax, ay);
  MouseInput event;
  event.dx = ax;
  event.dy = ay;
  event.mouseData = wheel;
  event.flags = flags;
  if (flags & MOUSEEVENTF_BUTTONS) {
    LOG_DEBUG_IF_ON("VNCServer::PtrEvent: Mouse button: %s", ButtonNames(flags).c_str());
  }
  // Where the move left the cursor is asked in the same write, but the
  // answer is collected only when the position is next needed: no round
  // trip here.
  if (input->SendMouseAndRequestCursorPos(event) != 1) {
    LogError("VNCServer::PtrEvent: Failed to send mmouse event. Error code: %d", input->Alive() ? 0 : -1);
  }
  positionRequested_ = true;
  previousMask_ = mask;
  for (const std::uint32_t downFlag : {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_MIDDLEDOWN}) {
    // Each up flag is its down flag's next bit.
    if (flags & downFlag) heldButtons_ |= downFlag;
    if (flags & (downFlag << 1)) heldButtons_ &= ~downFlag;
  }
  if (session.schedulePendingUpdateCheck) session.schedulePendingUpdateCheck();
}

void RemoteInput::KeyEvent(RemoteInputSession& session, std::uint8_t down, std::uint16_t padding,
                           std::uint32_t key) {
  LOG_DEBUG_IF_ON("key event : down_flag = %d, padding = %d, key = %d", down, padding, static_cast<int>(key));
  if (!session.enabled) {
    CheckLocalMovement(session);
    return;
  }
  IInput* input = Input();
  if (input == nullptr) return;
  // The modifiers' state is read with the cursor's, once for the key; the
  // keys go out together when the hold ends, before the capture wakes.
  struct KeyboardHold {
    IInput& input;
    explicit KeyboardHold(IInput& in) : input(in) { input.HoldKeyboardState(true); }
    ~KeyboardHold() { input.HoldKeyboardState(false); }
  };
  {
    KeyboardHold hold(*input);
    CheckLocalMovement(session, *input);
    if ((session.blocked != nullptr && *session.blocked) || session.paused) return;
    // Sharing one application, keys typed while the sharer has another
    // program's window in front would go into it unseen. A key let go goes
    // out as ever, unless its press was held back.
    if (down != 0 && session.capture != nullptr && !session.capture->IsSharedFocus()) {
      // A repeat of a key whose press went out is dropped, but its release
      // must still follow.
      if (heldKeys_.count(key) == 0 && heldBackKeys_.insert(key).second) {
        LogInfo("Remote control: a key is dropped while another program has the keyboard");
      }
      return;
    }
    // A key pressed again once the application has the keyboard is down
    // for it, and its release must follow.
    if (heldBackKeys_.erase(key) != 0 && down == 0) return;
    norv::screen_sharing_keymap::DoKeyEvent(*input, key, down != 0);
    if (down != 0) {
      heldKeys_.insert(key);
    } else {
      heldKeys_.erase(key);
    }
  }
  if (session.capture != nullptr) session.capture->WakeCapture();
}
