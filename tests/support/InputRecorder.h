#pragma once
// A focused window of a test's own that covers the screen and records the
// key and button events it receives, as lines such as "KeyPress a +S"
// (keysym of the key's first level, then +S, +C, +A, +G for Shift, Control,
// Alt and AltGr's level three (Mod5, where the layouts put it) held at the
// time) or "ButtonPress 1" (the logical button). It is the
// oracle of injected input: whoever injects makes a round trip on its own
// connection, then Take() returns everything the server sent for it.
// Header-only so that benchmarks can use it too. Used from one thread.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace testsupport {

class InputRecorder {
 public:
  // width x height from the origin: the screen, so every pointer event
  // lands in it.
  InputRecorder(const std::string& display, int width, int height) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                            StructureNotifyMask | ExposureMask;
    window_ = XCreateWindow(display_, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
    Take();
  }
  ~InputRecorder() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The recording window (it covers the screen, below later windows).
  Window window() const { return window_; }
  Display* display() const { return display_; }

  // The recorded lines since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    XSync(display_, False);
    while (XPending(display_) > 0) Record(lines);
    return lines;
  }

  // Waits for the next recorded line (for injectors that can't make a round
  // trip); "" after the bound, which only ends a hung run.
  std::string Next(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<std::string> lines;
    while (lines.empty()) {
      if (XPending(display_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::string();
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
        continue;
      }
      Record(lines);
    }
    return lines.front();
  }

  // The Latin-1 text the key presses recorded since the last call type, as
  // a client of the server's keyboard map reads them (Caps Lock included).
  std::string Typed() {
    Take();
    std::string text;
    text.swap(typed_);
    return text;
  }

  // The keysyms the key presses recorded since the last call type, as a
  // client of the server's keyboard map reads them (modifiers, Caps Lock
  // and the group included; Control does not change them).
  std::vector<KeySym> TypedKeysyms() {
    Take();
    std::vector<KeySym> keysyms;
    keysyms.swap(typedKeysyms_);
    return keysyms;
  }

  // The buttons the server holds down (Button1Mask...), whoever pressed them.
  unsigned Buttons() {
    return QueryPointer().mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  // The keys the server holds down, by their first level's keysym name.
  std::vector<std::string> KeysDown() {
    char keys[32] = {};
    XQueryKeymap(display_, keys);
    std::vector<std::string> names;
    for (int code = 0; code < 256; ++code) {
      if ((keys[code / 8] & (1 << (code % 8))) == 0) continue;
      const char* name = XKeysymToString(XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0));
      names.push_back(name ? name : "?");
    }
    return names;
  }

  // The pointer in screen pixels.
  std::pair<int, int> Pointer() {
    const PointerState state = QueryPointer();
    return {state.x, state.y};
  }

 private:
  struct PointerState {
    int x = 0;
    int y = 0;
    unsigned mask = 0;
  };
  PointerState QueryPointer() {
    PointerState state;
    Window root = 0;
    Window child = 0;
    int wx = 0;
    int wy = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &state.x, &state.y, &wx, &wy, &state.mask);
    return state;
  }

  void Record(std::vector<std::string>& lines) {
    XEvent event;
    XNextEvent(display_, &event);
    std::string line;
    unsigned state = 0;
    switch (event.type) {
      case KeyPress:
      case KeyRelease: {
        const KeySym sym = XLookupKeysym(&event.xkey, 0);
        if (event.type == KeyPress) {
          char text[16] = {};
          KeySym typed = NoSymbol;
          const int length = XLookupString(&event.xkey, text, sizeof text - 1, &typed, nullptr);
          typed_.append(text, static_cast<std::size_t>(std::max(length, 0)));
          if (typed != NoSymbol) typedKeysyms_.push_back(typed);
        }
        const char* name = XKeysymToString(sym);
        line = std::string(event.type == KeyPress ? "KeyPress " : "KeyRelease ") + (name ? name : "?");
        state = event.xkey.state;
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        line = std::string(event.type == ButtonPress ? "ButtonPress " : "ButtonRelease ") +
               std::to_string(event.xbutton.button);
        state = event.xbutton.state;
        break;
      default:
        return;
    }
    if (state & ShiftMask) line += " +S";
    if (state & ControlMask) line += " +C";
    if (state & Mod1Mask) line += " +A";
    if (state & Mod5Mask) line += " +G";
    lines.push_back(line);
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::string typed_;
  std::vector<KeySym> typedKeysyms_;
};

}  // namespace testsupport
