#include "support/XvfbServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/Process.h"
#include "platform/Window.h"
#include "platform/XRequests.h"
#include "support/HangLimit.h"
#include "support/TiedSpawn.h"
#include "support/XExtensionHider.h"

extern char** environ;

namespace testsupport {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// argv[0] looked up in $PATH, run with env; stdout/stderr to outputFd (or
// /dev/null when negative). 0 when it can't start. SIGTERM when the test
// program dies: a server so ended still removes its socket path.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outputFd,
            int keepFd = -1) {
  SpawnFds fds;
  fds.out = outputFd;
  fds.err = outputFd;
  if (keepFd >= 0) fds.more.emplace_back(keepFd, 3);
  return SpawnTied(argv, env, fds, SIGTERM);
}

std::string ProgramName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "pid " + std::to_string(pid) : name;
}

// A program may ignore the request to end (a viewer showing a dialog about
// its lost connection): after a while it is killed, so that no test hangs
// on a tool's shutdown.
void Reap(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  if (signal != SIGKILL) {
    if (plat::proc::Wait(pid, kStopTimeout)) return;
    std::fprintf(stderr, "XvfbServer: %s did not end within %lld s of signal %d; killing it\n",
                 ProgramName(pid).c_str(), static_cast<long long>(kStopTimeout.count()), signal);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool HasWindowManager(void* opaque) {
  auto* display = static_cast<Display*>(opaque);
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  return !plat::x11::Property32(display, DefaultRootWindow(display), check, XA_WINDOW, 1).empty();
}

bool HasSelectionOwner(Display* display, const char* name) {
  return XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
}

bool HasTray(void* display) {
  return HasSelectionOwner(static_cast<Display*>(display), "_NET_SYSTEM_TRAY_S0");
}

bool HasCompositor(void* display) {
  return HasSelectionOwner(static_cast<Display*>(display), "_NET_WM_CM_S0");
}

// The display's abstract socket address, as the server binds it.
std::string DisplayAddress(const std::string& display) {
  return std::string(1, '\0') + "/tmp/.X11-unix/X" + display.substr(1);
}

// The server's listener on its display's abstract address, copied into this
// process and shut for new connections (they are refused; those made go
// on); -1 when the kernel does not let us have it.
int TakeListener(pid_t server, const std::string& display) {
  if (server <= 0 || display.empty()) return -1;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) return -1;
  const std::string wanted = DisplayAddress(display);
  int found = -1;
  DIR* fds = opendir(("/proc/" + std::to_string(server) + "/fd").c_str());
  while (fds != nullptr && found < 0) {
    const dirent* entry = readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(entry->d_name), 0));
    if (fd < 0) continue;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    std::string name;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_family == AF_UNIX &&
        length > offsetof(sockaddr_un, sun_path)) {
      name.assign(address.sun_path, length - offsetof(sockaddr_un, sun_path));
      while (name.size() > 1 && name.back() == '\0') name.pop_back();
    }
    // The server's connections have the listener's address too.
    int listening = 0;
    socklen_t size = sizeof listening;
    if (name == wanted && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
        shutdown(fd, SHUT_RD) == 0) {
      found = fd;
    } else {
      close(fd);
    }
  }
  if (fds != nullptr) closedir(fds);
  close(pidfd);
  return found;
}

// Where the listener can't be taken over: a socket bound, not listening, to
// the dead server's address, a moment after it went.
int BindDisplayAddress(const std::string& display) {
  if (display.empty()) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = DisplayAddress(display);
  std::memcpy(address.sun_path, name.data(), name.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A server ended by SIGKILL leaves its socket's path behind (and its lock
// file, when it took one: those started on a number of their own do). Only
// called while this process holds the number's address, so that no other
// server can have made them anew.
void RemoveKilledServersFiles(const std::string& display, pid_t server) {
  if (display.size() < 2 || server <= 0) return;
  const std::string number = display.substr(1);
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
  const std::string lock = "/tmp/.X" + number + "-lock";
  std::FILE* file = std::fopen(lock.c_str(), "r");
  if (file == nullptr) return;
  long pid = 0;
  const bool read = std::fscanf(file, "%ld", &pid) == 1;
  std::fclose(file);
  if (read && pid == server) ::unlink(lock.c_str());
}

}  // namespace

XvfbServer::XvfbServer() : XvfbServer(Options{}) {}

XvfbServer::XvfbServer(const Options& options) : XvfbServer(options, {}) {}

XvfbServer::XvfbServer(const Options& options, const std::vector<std::string>& server) {
  if (!StartServer(options, server)) return;
  if (options.windowManager) {
    if (Start({"openbox", "--sm-disable"}) == 0) {
      error_ = "openbox did not start";
      return;
    }
    // The first key the server takes from XTEST switches its keyboard to
    // that device's map, and openbox then drops all its key grabs and takes
    // them again, a round trip each: a test's key that arrives meanwhile
    // (the F4 of an Alt+F4) passes its bindings by. One key now puts that
    // behind us; openbox manages the probe only once it has taken its grabs
    // again.
    if (!WaitUntil("openbox", HasWindowManager) || !SwitchKeyboardToXTest() || !WaitUntilManaging()) return;
  }
  if (options.compositor) {
    if (Start({"xcompmgr"}) == 0) {
      error_ = "xcompmgr did not start";
      return;
    }
    if (!WaitUntil("xcompmgr", HasCompositor)) return;
  }
  if (options.tray) {
    if (Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request"}) == 0) {
      error_ = "trayer did not start";
      return;
    }
    WaitUntil("trayer", HasTray);
  }
}

XvfbServer::~XvfbServer() {
  // Windows a later test makes on no display of its own must not open a
  // connection to whatever server holds this number by then.
  if (!display_.empty() && plat::ui::DisplayName() == display_) plat::ui::SetDisplayName("");
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) Reap(*it, SIGTERM);
  connection_.reset();
  hider_.reset();
  Reap(server_, SIGTERM);
  if (heldDisplay_ >= 0) close(heldDisplay_);
}

bool XvfbServer::StartServer(const Options& options, const std::vector<std::string>& server) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) +
                             "x" + std::to_string(options.depth);
  // The display number goes to fd 3, the write end of the pipe: the server
  // takes the first number whose address is free, which no other server can
  // take meanwhile, and no lock file. -noreset keeps monitors set by one
  // client after it leaves. -r: no auto-repeat; a loaded server can take so
  // long to get to a tool's key release that the key repeats into whatever
  // window takes the focus next.
  const std::vector<std::string> common{"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-r", "-dpi", "96"};
  std::vector<std::string> argv = server;
  if (argv.empty()) {
    argv = {"Xvfb", "-screen", "0", screen};
    argv.insert(argv.end(), {options.randr ? "+extension" : "-extension", "RANDR"});
    if (!options.xtest) argv.insert(argv.end(), {"-extension", "XTEST"});
    if (options.foreignSharedMemory) {
      argv.insert(argv.begin(), {"unshare", "--ipc", "sh", "-c",
                                 "for i in 1 2 3 4; do ipcmk -M 67108864 >/dev/null || exit 1; done; exec \"$@\"",
                                 "sh"});
    }
    if (!options.sharedMemory) argv.insert(argv.end(), {"-extension", "MIT-SHM"});
    if (options.secondScreen) argv.insert(argv.end(), {"-screen", "1", screen});
  }
  argv.insert(argv.end(), common.begin(), common.end());
  server_ = Spawn(argv, Environment(), -1, pipeFds[1]);
  close(pipeFds[1]);
  if (server_ == 0) {
    close(pipeFds[0]);
    error_ = argv[0] + " did not start";
    return false;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = argv[0] + " did not report its display";
    return false;
  }
  serverDisplay_ = ":" + number.substr(0, number.find('\n'));
  display_ = serverDisplay_;
  if (!options.xfixes) {
    // Xvfb's own -extension XFIXES leaves a server that aborts when a
    // client leaves while another is connected.
    hider_ = std::make_unique<XExtensionHider>(serverDisplay_, std::vector<std::string>{"XFIXES", "DAMAGE", "Composite"});
    if (!hider_->ok()) {
      error_ = hider_->error();
      return false;
    }
    display_ = hider_->display();
  }
  connection_ = plat::XConnection::Open(display_);
  if (!connection_) {
    error_ = "cannot connect to Xvfb on " + display_;
    return false;
  }
  return true;
}

bool XvfbServer::WaitUntil(const std::string& what, bool (*ready)(void* display)) {
  Display* display = connection_->display();
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The signs of readiness are properties and selections that other
  // clients set; asking again every few milliseconds ends as soon as they
  // appear.
  while (!ready(display)) {
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = what + " did not come up on " + display_;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool XvfbServer::SwitchKeyboardToXTest() {
  Display* display = connection_->display();
  int event = 0, error = 0, major = 0, minor = 0;
  // Without XTEST no test sends keys.
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) return true;
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  if (shift == 0 || !XTestFakeKeyEvent(display, shift, True, CurrentTime) ||
      !XTestFakeKeyEvent(display, shift, False, CurrentTime)) {
    error_ = "cannot send a key through XTEST on " + display_;
    return false;
  }
  XSync(display, False);
  return true;
}

bool XvfbServer::WaitUntilManaging() {
  // The window manager announces itself before it takes over the root;
  // only a window it has managed shows that it has. A map that came too
  // early is repeated.
  Display* display = connection_->display();
  const Atom wmState = XInternAtom(display, "WM_STATE", False);
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    XMapWindow(display, probe);
    XSync(display, False);
    const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!managed && std::chrono::steady_clock::now() < retry) {
      managed = !plat::x11::Property32(display, probe, wmState, wmState, 2).empty();
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!managed) {
      XUnmapWindow(display, probe);
      XSync(display, False);
    }
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  if (!managed) error_ = "the window manager does not manage windows on " + display_;
  return managed;
}

bool XvfbServer::RestartWindowManager(const std::function<void()>& meanwhile) {
  Display* display = connection_->display();
  const Window root = DefaultRootWindow(display);
  const Atom checkAtom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto check = plat::x11::Property32(display, root, checkAtom, XA_WINDOW, 1);
  if (check.empty()) {
    error_ = "no window manager runs on " + display_;
    return false;
  }
  // The old one has ended when its check window has; the new one may give
  // its own the same id.
  plat::XConnection::ErrorTrap trap(*connection_);
  XSelectInput(display, check[0], StructureNotifyMask);
  if (trap.Sync() != 0) {
    error_ = "the window manager's check window went before its restart";
    return false;
  }
  if (Run({"openbox", "--restart"}) != 0) {
    error_ = "openbox --restart failed";
    return false;
  }
  if (meanwhile) meanwhile();
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (bool ended = false; !ended;) {
    while (!ended && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      ended = event.type == DestroyNotify && event.xdestroywindow.window == check[0];
    }
    if (ended) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      error_ = "openbox did not end for its restart on " + display_;
      return false;
    }
  }
  return WaitUntil("the restarted openbox", HasWindowManager) && WaitUntilManaging();
}

std::vector<std::string> XvfbServer::Environment() const {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "DISPLAY=", 8) != 0 && std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) != 0)
      env.emplace_back(*entry);
  }
  if (!display_.empty()) env.push_back("DISPLAY=" + display_);
  return env;
}

pid_t XvfbServer::Start(const std::vector<std::string>& argv) {
  if (display_.empty()) return 0;
  const pid_t pid = Spawn(argv, Environment(), -1);
  if (pid > 0) clients_.push_back(pid);
  return pid;
}

int XvfbServer::Run(const std::vector<std::string>& argv, std::string* output) const {
  if (display_.empty()) return -1;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = Spawn(argv, Environment(), pipeFds[1]);
  close(pipeFds[1]);
  if (pid == 0) {
    close(pipeFds[0]);
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipeFds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  if (output != nullptr) *output = text;
  int status = 0;
  if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned long XvfbServer::FindWindow(const std::vector<std::string>& criteria, std::string* failure) const {
  std::vector<std::string> argv = {"xdotool", "search", "--sync"};
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  do {
    std::string out;
    if (Run(argv, &out) == 0) return std::strtoul(out.c_str(), nullptr, 10);
    if (failure != nullptr) *failure = out;
    // A search that failed at once fails again at once until the windows
    // settle: no burst of processes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < limit);
  return 0;
}

bool XvfbServer::SetMonitors(const std::vector<Monitor>& monitors) {
  for (const auto& name : monitorNames_) Run({"xrandr", "--delmonitor", name});
  monitorNames_.clear();
  bool first = true;
  for (const auto& monitor : monitors) {
    // Sizes in millimetres follow from the server's 96 dpi.
    const std::string geometry =
        std::to_string(monitor.width) + "/" + std::to_string(monitor.width * 254 / 960) + "x" +
        std::to_string(monitor.height) + "/" + std::to_string(monitor.height * 254 / 960) + "+" +
        std::to_string(monitor.x) + "+" + std::to_string(monitor.y);
    const std::string name = (monitor.primary ? "*" : "") + monitor.name;
    if (Run({"xrandr", "--setmonitor", name, geometry, first ? "screen" : "none"}) != 0) return false;
    monitorNames_.push_back(monitor.name);
    first = false;
  }
  return true;
}

bool XvfbServer::SetThreeMonitorsInARow(int primaryIndex) {
  if (!connection_) return false;
  Display* display = connection_->display();
  const int width = DisplayWidth(display, DefaultScreen(display)) / 3;
  const int height = DisplayHeight(display, DefaultScreen(display));
  std::vector<Monitor> monitors;
  for (int i = 0; i < 3; ++i)
    monitors.push_back(Monitor{"M" + std::to_string(i), i * width, 0, width, height, i == primaryIndex});
  return SetMonitors(monitors);
}

void XvfbServer::KillServer() {
  // Taken before the kill: the moment the server's own socket closed, a
  // server starting elsewhere could take its number.
  if (heldDisplay_ < 0) heldDisplay_ = TakeListener(server_, serverDisplay_);
  Reap(server_, SIGKILL);
  const pid_t killed = server_;
  server_ = 0;
  if (heldDisplay_ >= 0) {
    // Connections the server had not accepted end as they would have with it.
    fcntl(heldDisplay_, F_SETFL, O_NONBLOCK);
    for (int fd; (fd = accept4(heldDisplay_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(fd);
  }
  if (heldDisplay_ < 0) heldDisplay_ = BindDisplayAddress(serverDisplay_);
  if (heldDisplay_ >= 0) RemoveKilledServersFiles(serverDisplay_, killed);
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) Reap(*it, SIGKILL);
  clients_.clear();
  connection_.reset();
}

}  // namespace testsupport
