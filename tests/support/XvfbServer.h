#pragma once
// A private X server for a test: Xvfb on a free display it chooses itself
// (-displayfd), reachable only through its local socket, with an optional
// window manager (openbox), system tray (trayer) and compositing manager
// (xcompmgr). Everything it starts runs on its display, whatever DISPLAY
// the test itself was started with; the test connects to display(). The
// server and its clients are ended when the object goes, and also when the
// test program dies without it going. Used from one thread at a time.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/XConnection.h"

namespace testsupport {

class XExtensionHider;

class XvfbServer {
 public:
  struct Options {
    int width = 3840;
    int height = 1080;
    int depth = 24;
    bool windowManager = false;  // openbox
    bool tray = false;           // trayer
    bool compositor = false;     // xcompmgr
    bool sharedMemory = true;    // false: the server offers no MIT-SHM
    bool secondScreen = false;   // a second X screen (:N.1) of the same size
    // false: the server offers no XFIXES (no cursor image), nor DAMAGE and
    // Composite, which need it.
    bool xfixes = true;
    bool randr = true;  // false: no RANDR (nor monitors, nor xrandr)
    bool xtest = true;  // false: no XTEST (no injected input, nor xdotool's)
    // true: the server runs in an IPC namespace of its own, as a server on
    // another machine or outside a client's container does, where segments
    // of other programs (a few of 64 MiB, made first) hold the ids that the
    // first segments of a client in a fresh namespace get: 0, 1, ...
    bool foreignSharedMemory = false;
  };

  // A monitor for SetMonitors, in screen pixels.
  struct Monitor {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
  };

  XvfbServer();
  explicit XvfbServer(const Options& options);
  // Another server than Xvfb, with arguments of its own for the screen
  // (such as {"Xvnc", "-geometry", "640x480", "-rfbport", ...}); the
  // fixture adds its display choice, and of the options only the clients'.
  XvfbServer(const Options& options, const std::vector<std::string>& server);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Whether the server and every asked-for client are up; else error()
  // tells what failed.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":N".
  const std::string& display() const { return display_; }

  // Runs a program on this display and waits for it (30 s at most); its
  // exit status, or -1 when it did not start or end. Standard output and
  // error go to *output when given.
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // The first window xdotool's search finds with these criteria (such as
  // {"--onlyvisible", "--name", "^Title$"}), waiting until one shows; 0 when
  // none does within the hang limit. A search that fails is made again:
  // xdotool ends on an X error when a window it is looking at goes away
  // meanwhile. *failure gets what the last failed search printed.
  unsigned long FindWindow(const std::vector<std::string>& criteria, std::string* failure = nullptr) const;
  // Starts a program on this display that runs until the server ends; 0
  // when it can't start.
  pid_t Start(const std::vector<std::string>& argv);

  // Replaces the monitors of the screen by these (xrandr --setmonitor); the
  // first one takes the screen's output. True when xrandr did it.
  bool SetMonitors(const std::vector<Monitor>& monitors);
  // Three monitors of width/3 side by side from the left, "M0".."M2"; the
  // one at primaryIndex is marked primary (-1: none).
  bool SetThreeMonitorsInARow(int primaryIndex = -1);

  // Has the window manager (openbox) restart, runs meanwhile (when given)
  // once it has been asked to, and waits until the new one manages windows;
  // false, and error() set, when it did not.
  bool RestartWindowManager(const std::function<void()>& meanwhile = {});

  // Ends the server at once (a test of a lost connection); the clients go
  // with it. Its display number stays taken until the object goes, so that a
  // server another test starts meanwhile can't answer on it; the socket path
  // the killed server left is removed meanwhile.
  void KillServer();

 private:
  bool StartServer(const Options& options, const std::vector<std::string>& server);
  bool WaitUntil(const std::string& what, bool (*ready)(void* display));
  // The core keyboard takes the XTEST device's map, as at a test's first key.
  bool SwitchKeyboardToXTest();
  bool WaitUntilManaging();
  std::vector<std::string> Environment() const;

  std::string error_;
  std::string display_;
  // The server's own display; another than display_ when extensions are
  // hidden in front of it.
  std::string serverDisplay_;
  std::unique_ptr<XExtensionHider> hider_;
  pid_t server_ = 0;
  std::vector<pid_t> clients_;
  std::vector<std::string> monitorNames_;
  // The fixture's own connection, which also keeps the server from
  // resetting between test connections.
  std::unique_ptr<plat::XConnection> connection_;
  // After KillServer: the killed server's listener, shut for new
  // connections, or a socket bound to its address; Xvfb skips a number whose
  // address is taken, and clients connecting there are refused.
  int heldDisplay_ = -1;
};

}  // namespace testsupport
