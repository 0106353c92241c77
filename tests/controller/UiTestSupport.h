/*
 * Gives the web UI tests a socket client, a way to hold ports, and fakes that record what is done
 * to them. UiClient cuts the byte stream into messages in ReadAny; Read and ReadForwardedError
 * sort these by kind, each queueing what the other will want. PortBlock keeps a run of ports
 * occupied until a test releases the one it needs. Fakes given the same CallLog show the order of
 * calls across VNC, audio, video and GUI. CallLog is locked, but the fakes' public fields are not,
 * so set those before other threads read them.
 */
#pragma once
// What the web UI bridge tests share: a log capture, a blocking loopback
// client that speaks the NUL-framed protocol, blocks of consecutive free
// ports, and recording stand-ins for the controller's members and the GUI.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/ActionRequest.h"
#include "controller/IFlashConnection.h"
#include "gui/IGUI.h"
#include "log/LogEngine.h"
#include "support/LogCapture.h"
#include "video/VideoController.h"
#include "vnc_server/VNCServer.h"
#include "voip/IAudioController.h"

namespace uitest {

// An upper bound for one blocking read or one CallLog wait, not a delay: both return as soon as
// their data or call arrives.
constexpr std::chrono::seconds kWait{10};

// The shared capture: every record, with its level, while it lives.
using LogCapture = testsupport::LogCapture;

// A blocking client of 127.0.0.1:port; reads time out after kWait.
class UiClient {
 public:
  explicit UiClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this timeout a silent peer makes recv return -1, which ReadAny reports as "<timeout>",
    // so a test fails instead of hanging.
    timeval timeout{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor doesn't run for an object whose constructor throws, so the socket has to be
    // closed here before the throw.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~UiClient() { Close(); }
  UiClient(const UiClient&) = delete;
  UiClient& operator=(const UiClient&) = delete;

  // Setting fd_ to -1 makes a second call do nothing. The destructor calls this again after an
  // explicit Close, and by then the number may belong to another descriptor.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Adds no NUL, so a test can send half a message, or several at once, to exercise the peer's
  // framing.
  void SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return; otherwise SIGPIPE could end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<size_t>(n);
    }
  }
  // The text followed by its NUL.
  void Send(const std::string& text) { SendRaw(text + std::string(1, '\0')); }
  // The next NUL-terminated message without its NUL; "<timeout>" or
  // "<closed>" when none came. Error lines that the client forwards to the
  // web UI (PL_LOG ERROR) come whenever something logs an error, on their own
  // thread; Read sets them aside for ReadForwardedError.
  std::string Read() {
    // Messages set aside by ReadForwardedError arrived before whatever is still unread, so they go
    // first to keep the order of arrival.
    if (!others_.empty()) return Pop(others_);
    for (;;) {
      std::string message = ReadAny();
      // rfind from position 0 can match only at the start, which makes it a prefix test: a message
      // that merely quotes an error line further in is still returned.
      if (message.rfind(kForwardedError, 0) != 0 || IsEnd(message)) return message;
      errors_.push_back(std::move(message));
    }
  }
  // Reads messages until one holds fragment or limit passes: that message,
  // or "" when none did. Every message read is added to *seen, one a line.
  std::string ReadUntilContains(const std::string& fragment, std::chrono::milliseconds limit,
                                std::string* seen = nullptr) {
    // The deadline is checked between reads, and one Read may itself block for up to kWait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string message = Read();
      // The markers "<timeout>" and "<closed>" are added as well, so the collected text also shows
      // how the reading ended.
      if (seen) *seen += message + "\n";
      if (message.find(fragment) != std::string::npos) return message;
      // Nothing can follow a closed stream, while after a timeout the loop goes on until the
      // deadline.
      if (message == "<closed>") break;
    }
    return std::string();
  }
  // The next forwarded error line, whole.
  std::string ReadForwardedError() {
    // Mirror image of Read: queued errors come first, and ordinary messages met on the way are
    // kept in others_ for a later Read.
    if (!errors_.empty()) return Pop(errors_);
    for (;;) {
      std::string message = ReadAny();
      if (message.rfind(kForwardedError, 0) == 0 || IsEnd(message)) return message;
      others_.push_back(std::move(message));
    }
  }
  // The next message of any kind.
  std::string ReadAny() {
    for (;;) {
      // TCP keeps no message boundaries, so one recv may bring several messages or a part of one.
      // With A, NUL, B, NUL, C in pending_, two calls return A and B without touching the socket,
      // and C waits for its NUL.
      const auto nul = pending_.find('\0');
      if (nul != std::string::npos) {
        std::string message = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        return message;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // A message cut off before its NUL stays in pending_, where ReadsEndOfStream looks for it.
      if (n == 0) return "<closed>";
      if (n < 0) return "<timeout>";
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }
  // True when the peer closes before sending anything more (forwarded error
  // lines aside).
  bool ReadsEndOfStream() {
    if (!others_.empty() || !pending_.empty()) return false;
    for (;;) {
      std::string message = ReadAny();
      // Bytes left over at the close are an unfinished message, so the peer did send something
      // more and the answer is false.
      if (message == "<closed>") return pending_.empty();
      if (message == "<timeout>") return false;
      if (message.rfind(kForwardedError, 0) != 0) {
        // Kept so that the message which made this check fail can still be fetched with Read.
        others_.push_back(std::move(message));
        return false;
      }
      errors_.push_back(std::move(message));
    }
  }

 private:
  // Only the fixed beginning of such a line; the error text after it varies.
  static constexpr const char* kForwardedError = "<norv><req><type>PL_LOG</type><id>ERROR</id>";

  static bool IsEnd(const std::string& message) { return message == "<closed>" || message == "<timeout>"; }

  // The queue must not be empty, since front() of an empty deque is undefined; both callers check
  // first.
  static std::string Pop(std::deque<std::string>& queue) {
    std::string message = std::move(queue.front());
    queue.pop_front();
    return message;
  }

  int fd_ = -1;
  // Bytes received but not yet returned; may hold whole messages and a partial one at the end.
  std::string pending_;
  std::deque<std::string> errors_;  // forwarded error lines not yet asked for
  std::deque<std::string> others_;  // messages passed over while looking for one
};

// Listening sockets on n consecutive loopback ports, held until released.
class PortBlock {
 public:
  // All or nothing: takes a port the system reports as free, then tries to listen on it and the
  // ones after it. Another process may hold any of these, so a failed run is dropped and a new
  // start is tried, up to 50 times before it throws.
  explicit PortBlock(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int first = EphemeralPort();
      // Also retries when no port could be had. With a count of 4, a start of 65532 sums to 65536
      // and is skipped, while 65531 passes and ends at port 65534.
      if (first <= 0 || first + count > 65535) continue;
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        const int fd = Listen(first + i);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      // A shorter list means that the inner loop stopped at a port it couldn't get.
      if (static_cast<int>(fds.size()) == count) {
        first_ = first;
        fds_ = fds;
        return;
      }
      // Gives back the partial run, or each failed attempt would leak descriptors and keep ports
      // busy.
      for (int fd : fds) ::close(fd);
    }
    throw std::runtime_error("no block of free ports");
  }
  // Released entries are -1 and are skipped, as their old number may by now belong to a socket of
  // the code under test.
  ~PortBlock() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  int first() const { return first_; }
  // Frees the port first() + index for the code under test.
  void Release(int index) {
    ::close(fds_.at(index));
    // The entry stays in place, so the other indexes still match their ports.
    fds_.at(index) = -1;
  }

 private:
  // The socket is closed before returning, so the port is only a likely candidate: it isn't
  // reserved until Listen binds it again.
  static int EphemeralPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // sin_port is still zero here, which asks the kernel to choose a free port; getsockname then
    // reads which one it chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
  }
  // Returns a listening descriptor owned by the caller, or -1 with nothing left open.
  static int Listen(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the listeners under test do: a busy machine leaves many ports in
    // TIME_WAIT, which would otherwise refuse a whole block.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int first_ = 0;
  std::vector<int> fds_;
};

// Calls of the stand-ins, in order, from any thread.
class CallLog {
 public:
  // Notifies after the lock is released, so a woken waiter doesn't run straight into a mutex that
  // is still held.
  void Add(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    changed_.notify_all();
  }
  // Compares the whole string, arguments included. A call recorded earlier counts at once, because
  // the predicate is tested before the first wait; false means that kWait passed without it.
  bool WaitFor(const std::string& call) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on adding.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Works on the copy from calls(), which takes the lock itself; holding the mutex here as well
  // would deadlock, since std::mutex isn't recursive.
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls()) n += c == call;
    return n;
  }

 private:
  // Mutable so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Records the calls that tests look for, ignores several others, and answers queries from its
// public fields.
class FakeVncServer : public VNCServer {
 public:
  struct Stats : Statistics {
    explicit Stats(FakeVncServer* owner) : owner(owner) {}
    void Shutdown() override {
      // Logged before the possible throw, so a test can see that the shutdown was attempted even
      // when it fails.
      owner->log->Add("vnc.statistics.Shutdown");
      if (owner->failStatistics) throw std::runtime_error("statistics failed");
    }
    FakeVncServer* owner;
  };

  explicit FakeVncServer(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  // Marks when the last owner let go. The log is shared, so the entry can be read after the fake
  // is gone.
  ~FakeVncServer() override { log->Add("vnc.released"); }

  // Notes only whether a sink was given and doesn't keep it, so the fake doesn't prolong the
  // controller's life.
  void SetEventSink(const std::shared_ptr<ProxyController>& sink) override {
    log->Add(sink ? "vnc.SetEventSink(controller)" : "vnc.SetEventSink(empty)");
  }
  void Run() override { log->Add("vnc.Run"); }
  void SetHubConnectionInfo(const HubParameters&) override { log->Add("vnc.SetHubConnectionInfo"); }
  void SetSuspended(bool) override {}
  void Stop() override { log->Add("vnc.Stop"); }
  void SetRemoteControl(bool enable, const std::string& viewer) override {
    // Flags are written as 1 or 0: enabling for viewer bob gives "vnc.SetRemoteControl(1,bob)",
    // the exact text WaitFor and Count need.
    log->Add(std::string("vnc.SetRemoteControl(") + (enable ? "1," : "0,") + viewer + ")");
  }
  void Pause(bool flag) override { log->Add(std::string("vnc.Pause(") + (flag ? "1)" : "0)")); }
  void Resume(bool) override {}
  void ScheduleCapture() override {}
  void SetProxyServer(const VncServerSettings&) override { log->Add("vnc.SetProxyServer"); }
  void OnDisplayChange(int, int, int) override {}
  void SetSharedArea(IGUI::SharedArea, IGUI::WindowHandle) override {}
  std::string GetShareId() override { return shareId; }
  std::string GetRemoteController() override { return remoteController; }
  bool IsSuspended() const override { return suspended; }
  bool IsPaused() const override { return paused; }
  void SetHubConnectionData(const HubConnectionData&) override {}
  Statistics& GetStatistics() override { return stats; }

  std::shared_ptr<CallLog> log;
  // When true, shutting down the statistics throws, to test how the caller copes.
  bool failStatistics = false;
  // What the services state reports.
  std::string shareId;
  std::string remoteController;
  bool suspended = false;
  bool paused = false;
  // Stores just the owner's address; log and failStatistics are read when Shutdown runs, so a test
  // may change the flag until then.
  Stats stats{this};
};

class FakeAudioController : public IAudioController {
 public:
  explicit FakeAudioController(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  ~FakeAudioController() override { log->Add("audio.released"); }
  // Claims a request only when its id equals takesId, so a test chooses by that field which
  // requests audio handles.
  bool ProcessCommand(const ActionRequest* request, int) override { return request->m_id == takesId; }
  void SetUiSender(UiSender s) override {
    log->Add("audio.SetUiSender");
    // Kept so that a test can send to the UI through it, as a real audio controller would.
    sender = std::move(s);
  }
  void SetRemoteLog(RemoteLog l) override {
    log->Add("audio.SetRemoteLog");
    remoteLog = std::move(l);
  }
  void OnClose(bool resetTransport) override {
    log->Add(std::string("audio.OnClose(") + (resetTransport ? "1)" : "0)"));
  }
  void Stop() override { log->Add("audio.Stop"); }
  void ResetTransport() override { log->Add("audio.ResetTransport"); }
  bool IsSpeakerphoneOn() override { return false; }
  std::string GetCallId() override { return std::string(); }
  bool HandleRequest(const std::string&) override { return false; }
  std::string GetAccessKey() override { return accessKey; }
  bool IsSpeakerMuted() override { return speakerMuted; }
  bool IsMicMuted() override { return micMuted; }

  std::shared_ptr<CallLog> log;
  std::string accessKey;
  bool speakerMuted = false;
  bool micMuted = false;
  std::string takesId = "VOIP_ONLY";
  UiSender sender;
  RemoteLog remoteLog;
};

class FakeVideoController : public VideoController {
 public:
  explicit FakeVideoController(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  ~FakeVideoController() override { log->Add("video.released"); }
  // Other ids return false with no side effect. For the claimed id the UI connection is closed
  // from within the handler, so callers are tested against a connection that ends while its
  // request is being handled; a null connection is allowed.
  bool HandleAction(const ActionRequest* request, const std::shared_ptr<IFlashConnection>& connection,
                    int) override {
    if (request->m_id != takesId) return false;
    if (connection) connection->CloseFromUi();
    return true;
  }
  void SetUiSender(UiSender s) override {
    log->Add("video.SetUiSender");
    sender = std::move(s);
  }
  void SetRemoteLogger(const std::shared_ptr<IRemoteLogger>& l) override {
    log->Add(l ? "video.SetRemoteLogger(controller)" : "video.SetRemoteLogger(empty)");
  }
  void SetGui(const std::weak_ptr<IGUI>&) override { log->Add("video.SetGui"); }
  // The reason is part of the entry, so closing with 2 is logged as "video.Close(2)" and differs
  // from any other reason.
  void Close(int reason) override { log->Add("video.Close(" + std::to_string(reason) + ")"); }
  std::string GetConferenceId() override { return conferenceId; }
  void IsConnectedAsync() override {}
  void OnNotifyDockStateChangedAsync(bool) override {}
  void ChangeVideoSizeAsync(int, int) override {}
  void VideoCoordinatesAsync(int, int, int, int) override {}
  void SendDockVideoAsync(int) override {}
  void EnumCamerasAsync(int) override {}
  void SendStopVideoConf(int) override {}
  void SendStartStreaming(int) override {}
  void PauseStreaming(int) override {}
  bool IsStreaming() override { return false; }
  bool HasStartedStreaming() override { return false; }
  bool IsStreamingCapable() override { return false; }
  int GetCameraCount() override { return 0; }
  void GetSceneSchemesAsync() override {}
  void SetSceneSchemeAsync(std::unique_ptr<std::string>) override {}
  int GetCameraSelection() override { return -1; }
  int GetResolutionSelection() override { return -1; }
  std::string GetCameraName() override { return std::string(); }
  std::string GetCameraId() override { return std::string(); }
  std::string GetCameraResolution() override { return "Auto"; }
  void SetCameraNameAndId(const std::string&, const std::string&) override {}
  void SetCameraResolution(const std::string&) override {}
  void PluginSetCameraAsync(int, int, int, int) override {}
  void PluginSetCameraCancelAsync(int, int) override {}

  std::shared_ptr<CallLog> log;
  std::string takesId = "SET_LAUNCH_CONTEXT";
  std::string conferenceId;
  UiSender sender;
};

// Purely a recorder: Run returns at once without an event loop or an entry, and unlike the other
// fakes it logs no release.
class FakeGui : public IGUI {
 public:
  explicit FakeGui(std::shared_ptr<CallLog> log) : log(std::move(log)) {}
  void Close() override { log->Add("gui.Close"); }
  void Run(CommandLineOptions*) override {}
  void OnSharingEvent(int event) override { log->Add("gui.OnSharingEvent(" + std::to_string(event) + ")"); }
  void RefreshTrayIcon() override { log->Add("gui.RefreshTrayIcon"); }
  void SetRemoteController(const std::string& name) override { log->Add("gui.SetRemoteController(" + name + ")"); }
  void ClearRemoteController() override { log->Add("gui.ClearRemoteController"); }
  void ShowFirstRunBalloon(bool show) override { log->Add(std::string("gui.ShowFirstRunBalloon(") + (show ? "1)" : "0)")); }
  void RestoreAppWindow(bool withVideo) override { log->Add(std::string("gui.RestoreAppWindow(") + (withVideo ? "1)" : "0)")); }
  void MinimizeAppWindow(bool withVideo) override { log->Add(std::string("gui.MinimizeAppWindow(") + (withVideo ? "1)" : "0)")); }
  void NotifyCameraSetupClosed() override { log->Add("gui.NotifyCameraSetupClosed"); }

  std::shared_ptr<CallLog> log;
};

}  // namespace uitest
