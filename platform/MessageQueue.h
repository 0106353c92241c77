#pragma once
// Per-thread message queues and the windows that live on them: the part of
// the desktop layer that the GUI shell needs before any X11 window exists.
//
// A window here is an address (WindowId) bound to a handler and to the queue
// of the thread that created it; the handler always runs on that thread.
// Post and Send may be called from any thread. RunLoop, PostQuit, WatchFd and
// Create act on the calling thread's queue, which is made on first use.
// Destroy must be called on the window's own thread (or once nothing can be
// dispatched to it any more).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/WindowId.h"

namespace plat::ui {

// Owned data travelling with a message; freed with the message, also when
// the message can't be delivered.
struct Payload {
  virtual ~Payload() = default;
};

template <class T>
struct ValuePayload : Payload {
  explicit ValuePayload(T v) : value(std::move(v)) {}
  T value;
};

struct Message {
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  std::unique_ptr<Payload> payload;
};

// Message numbers with a fixed meaning.
constexpr std::uint32_t kMsgClose = 0x0010;
constexpr std::uint32_t kMsgTimer = 0x0113;  // wparam: the timer id
constexpr std::uint32_t kMsgUser = 0x0400;
// RegisterMessage hands out numbers from here up.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;

class WindowHandler {
 public:
  virtual ~WindowHandler() = default;
  // Runs on the window's thread. The result is what Send returns.
  virtual std::optional<std::intptr_t> OnMessage(WindowId window, Message& message) = 0;
};

// A new window on the calling thread's queue. The handler must outlive the
// window (Destroy it first).
WindowId Create(WindowHandler* handler);
// For a layer that backs windows with something of its own (X11): a window
// under an id that layer chose, on the calling thread's queue. onDestroy
// runs in Destroy, on the destroying thread, once no message reaches the
// window any more. False when the id is 0 or taken.
bool Adopt(WindowId window, WindowHandler* handler, std::function<void()> onDestroy);
void Destroy(WindowId window);
bool IsWindow(WindowId window);
// Gives the window another handler (a skin taking over a window's drawing);
// the previous one, null when the window is gone. On the window's thread.
WindowHandler* SetHandler(WindowId window, WindowHandler* handler);

// Queues the message for the window's thread. False when the window is gone
// or its thread has ended; the message (and its payload) is freed then.
bool Post(WindowId window, Message message);

// Delivers the message and waits for the handler's result. On the window's
// own thread the handler is called directly. A zero time-out waits as long
// as it takes. Nothing when the window is gone, its thread ends first, or the
// time-out passes (the message is then still handled later, its result
// dropped).
std::optional<std::intptr_t> Send(WindowId window, Message message,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The same number for the same name within the process; any thread.
std::uint32_t RegisterMessage(std::string_view name);

// Runs the calling thread's queue until a quit reaches this loop; returns the
// quit's exit code. Loops nest: a quit ends the innermost one.
int RunLoop();
// A nested loop for a wait that must not freeze the windows: runs the
// calling thread's queue until done() holds (looked at after each message
// and each turn), the deadline passes, or a quit reaches it. The quit's code
// when a quit ended it; the quit is taken, so a caller that only waited
// posts it again for the loop it ends.
std::optional<int> RunLoopUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
// Whether a quit waits on the calling thread's queue: the loop is ending.
bool QuitQueued();
// Queues a quit on the calling thread's queue.
void PostQuit(int exitCode);

// Repeating timer: kMsgTimer with wparam = id every interval, to the window,
// while its thread runs a loop. Setting an existing id restarts it. Any thread.
void SetTimer(WindowId window, int id, std::chrono::milliseconds interval);
void KillTimer(WindowId window, int id);

// While the calling thread runs a loop, onReadable runs on it whenever fd is
// readable (the X connection, a signalfd). Replaces an earlier watch of fd.
// beforeWait, when given, runs each time before the thread waits; true
// means input is already buffered in user space (Xlib reads ahead), so
// onReadable runs without waiting for the fd.
void WatchFd(int fd, std::function<void()> onReadable, std::function<bool()> beforeWait = {});
void UnwatchFd(int fd);

// Queues a quit for the loop of the thread that owns the window; any thread.
// False when the window is gone.
bool PostQuitTo(WindowId window, int exitCode);

}  // namespace plat::ui
