#pragma once
// Remote control: viewers' RFB pointer and key events injected as the
// sharer's mouse and keyboard input, and the pointer priority that lets the
// sharer win: once the local mouse moves, remote input is dropped until it
// has rested for longer than the exclusion period.
//
// Threads: one thread at a time, the session's control sequencer (the
// input events and the update cycle's CheckLocalMovement). The session's
// flags are passed in with each call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class IDesktopCapture;
namespace plat::input {
class IInput;
}

// What remote input reads and writes of its session, for one call.
struct RemoteInputSession {
  bool enabled = false;  // remote control granted
  bool paused = false;
  bool* blocked = nullptr;  // the session's flag, written by the pointer priority
  IDesktopCapture* capture = nullptr;
  // Lets an update request that waits be answered with the moved cursor.
  std::function<void()> schedulePendingUpdateCheck;
};

class mouse_priority_controller {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // period: the exclusion period in seconds, read at each check.
  mouse_priority_controller(Clock clock, std::function<int()> period);

  // Blocks remote input when the cursor is not where remote input (or the
  // previous check) left it; unblocks once it rested past the period. The
  // first check while remote control is on only takes the cursor's place.
  void CheckLocalMovement(RemoteInputSession& session, plat::input::IInput& input);
  // Where injected movement put the cursor, so it is not taken for the
  // local user's; not taken while still blocked.
  void SetLastKnownPosition(int x, int y, RemoteInputSession& session);
  // Remote control is off: the next check starts from where the cursor is.
  void ForgetPosition() { hasPosition_ = false; }

 private:
  bool RestedLongEnough() const;

  Clock clock_;
  std::function<int()> period_;
  bool hasPosition_ = false;
  int lastX_ = 0;
  int lastY_ = 0;
  std::chrono::steady_clock::time_point lastLocalMovement_;
};

class RemoteInput {
 public:
  struct Options {
    // Opens the injection; empty: XTest on $DISPLAY. Opened on first use
    // and again after the connection broke.
    std::function<std::unique_ptr<plat::input::IInput>()> openInput;
    // Empty: std::chrono::steady_clock.
    mouse_priority_controller::Clock clock;
    // Seconds; empty: the Remote_Control setting.
    std::function<int()> exclusionPeriod;
  };

  explicit RemoteInput(Options options = {});
  ~RemoteInput();
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // x, y: framebuffer pixels of the shared area. Bits 0-2 of mask are the
  // left, middle and right buttons, 3 and 4 the wheel's up and down.
  void PtrEvent(RemoteInputSession& session, std::uint8_t mask, std::uint16_t x, std::uint16_t y);
  // key: an X11 keysym.
  void KeyEvent(RemoteInputSession& session, std::uint8_t down, std::uint16_t padding, std::uint32_t key);
  // The update cycle's check, once per update. Lets go of what remote input
  // holds down once input may no longer pass.
  void CheckLocalMovement(RemoteInputSession& session);
  // Releases the buttons and keys that remote input pressed and has not
  // released: control ended, changed hands or was blocked, or the viewer
  // went, mid-drag or mid-chord; and empties again the spare key codes
  // bound to keysyms the sharer's layout lacks.
  void ReleaseHeld();
  // Whether input can be injected: a display with XTest is at hand (opened
  // now if it was not).
  bool CanInject() { return Input() != nullptr; }

 private:
  // Null when there is no display to inject into.
  plat::input::IInput* Input();
  void ForgetBoundKeys();
  void CheckLocalMovement(RemoteInputSession& session, plat::input::IInput& input);
  // Hands the pointer priority where the last injected move left the
  // cursor, once the answer is needed.
  void TakeInjectedPosition(RemoteInputSession& session);

  Options options_;
  std::unique_ptr<plat::input::IInput> input_;
  bool openFailureLogged_ = false;
  mouse_priority_controller priority_;
  // The mask of the last pointer event that was injected.
  std::uint8_t previousMask_ = 0;
  // The viewer's buttons (and wheel bits) pressed where nothing shared
  // lies: kept from the sharer's desktop until the viewer lets them go.
  std::uint8_t heldBack_ = 0;
  // The buttons injected down and not yet up, as MOUSEEVENTF_*DOWN flags:
  // the physical ones, whatever the swap is by the time they are released.
  std::uint32_t heldButtons_ = 0;
  // The keysyms injected down and not yet up.
  std::set<std::uint32_t> heldKeys_;
  // The keysyms pressed while another program had the keyboard: their
  // releases are not sent either.
  std::set<std::uint32_t> heldBackKeys_;
  // The cursor's place after the last injected move was asked for.
  bool positionRequested_ = false;
};
