#include "controller/MovieHostPeer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "controller/PeerFrame.h"
#include "log/LogFunctions.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Window.h"

namespace norv::webui {

using Clock = std::chrono::steady_clock;

// The process and its socket. Shared by the browser and its movie; the
// loop's fd watch holds it only weakly.
class PeerProcess : public std::enable_shared_from_this<PeerProcess> {
 public:
  using Handler = std::function<void(const Frame&)>;

  static std::shared_ptr<PeerProcess> Start(const PeerOptions& options, plat::ui::WindowId host);
  ~PeerProcess();

  bool alive() const { return fd_ >= 0; }
  // Sends and waits for the answer of the same id; nothing on failure.
  std::optional<Frame> Request(Frame frame);
  void Send(Frame frame);
  void SetHandler(FrameType type, Handler handler);
  void ClearHandlers() { handlers_.clear(); }
  // Told once, when the peer has ended or been stopped.
  void SetEndedHandler(std::function<void()> ended) { ended_ = std::move(ended); }
  // Answers the peer's call being handled now, once: kReturnValue with the
  // result (none: no field) or kFailed. Nothing when no call is handled.
  void AnswerCall(FrameType type, const std::string* value);
  void Fit(int width, int height);
  plat::ui::WindowId window() const { return window_; }

 private:
  PeerProcess(const PeerOptions& options, int fd, pid_t pid) : options_(options), fd_(fd), pid_(pid) {}
  // Reads what arrives until deadline; false once the peer is gone.
  bool ReadSome(Clock::time_point deadline);
  void Break(const char* why);
  void Pump();
  // Sorts the complete frames already read: the hello, the answers of the
  // calls waiting (an answer no call waits for is a late one) and the
  // events. False when the stream broke or the peer can't show pages.
  bool Collect();
  void Dispatch();
  // Serves the thread's loop until done(), the peer's end or the deadline,
  // so the windows stay alive meanwhile. False when a quit came: the wait
  // is given up and the quit posted again for the loop it ends.
  bool Wait(Clock::time_point deadline, const std::function<bool()>& done);

  PeerOptions options_;
  int fd_;
  pid_t pid_;
  FrameReader reader_;
  std::deque<Frame> events_;
  std::vector<std::pair<FrameType, Handler>> handlers_;
  std::uint32_t nextId_ = 1;
  bool started_ = false;  // the hello came
  int waits_ = 0;         // events wait for the calls waiting to end
  std::vector<std::uint32_t> waiting_;
  std::vector<Frame> answers_;  // of the calls waiting
  std::uint32_t currentCall_ = 0;
  bool answered_ = false;
  plat::ui::WindowId window_ = 0;
  bool dispatching_ = false;
  std::function<void()> ended_;
};

namespace {

bool IsAnswer(FrameType t) { return t == FrameType::kOk || t == FrameType::kFailed || t == FrameType::kResult; }

}  // namespace

std::shared_ptr<PeerProcess> PeerProcess::Start(const PeerOptions& options, plat::ui::WindowId host) {
  if (options.argv.empty()) {
    LogWarning("Web UI host: no helper program set");
    return nullptr;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    LogWarning("Web UI host: socketpair failed %s", FormatErrno(errno).c_str());
    return nullptr;
  }
  std::vector<std::string> argv = options.argv;
  argv.push_back("--fd=3");
  const std::string display = plat::ui::DisplayName();
  if (!display.empty()) argv.push_back("--display=" + display);
  plat::proc::SpawnOptions spawn;
  spawn.passFd = pair[1];
  const pid_t pid = plat::proc::Spawn(argv, spawn);
  const int spawnErrno = errno;
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    LogWarning("Web UI host: can't start %s %s", argv[0].c_str(), FormatErrno(spawnErrno).c_str());
    return nullptr;
  }
  std::shared_ptr<PeerProcess> peer(new PeerProcess(options, pair[0], pid));
  std::weak_ptr<PeerProcess> weak = peer;
  plat::ui::WatchFd(
      peer->fd_,
      [weak] {
        if (auto p = weak.lock()) p->Pump();
      },
      [weak] {
        auto p = weak.lock();
        return p && !p->events_.empty() && !p->dispatching_ && p->waits_ == 0;
      });

  // The hello, or why the helper can't show pages.
  const bool served = peer->Wait(Clock::now() + options.startTimeout, [&peer] { return peer->started_; });
  if (!peer->started_) {
    if (peer->alive()) peer->Break(served ? "did not start in time" : "was not waited for: the program ends");
    return nullptr;
  }
  if (peer->window_ != 0 && host != 0) {
    plat::ui::SetParent(peer->window_, host);
    const plat::Rect client = plat::ui::ClientRect(host);
    peer->Fit(static_cast<int>(client.Width()), static_cast<int>(client.Height()));
  }
  if (!peer->alive()) return nullptr;
  return peer;
}

bool PeerProcess::Wait(Clock::time_point deadline, const std::function<bool()>& done) {
  auto self = shared_from_this();
  ++waits_;
  const std::optional<int> quit = plat::ui::RunLoopUntil([&] { return !alive() || done(); }, deadline);
  --waits_;
  if (!quit) return true;
  plat::ui::PostQuit(*quit);
  return false;
}

PeerProcess::~PeerProcess() {
  if (fd_ >= 0) {
    plat::ui::UnwatchFd(fd_);
    close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    // The peer ends when its socket closes; one that doesn't is killed.
    if (!plat::proc::Wait(pid_, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      plat::proc::Wait(pid_, std::chrono::seconds(30));
    }
  }
}

void PeerProcess::Break(const char* why) {
  LogError("Web UI host: the helper %s; it is stopped", why);
  if (fd_ >= 0) {
    plat::ui::UnwatchFd(fd_);
    close(fd_);
    fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    plat::proc::Wait(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  events_.clear();
  if (ended_) {
    auto ended = std::move(ended_);
    ended_ = nullptr;
    ended();
  }
}

bool PeerProcess::ReadSome(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, 0x7FFFFFFF))));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;  // time-out; the peer stays
    if (r < 0) {
      Break("socket failed");
      return false;
    }
    char buffer[64 * 1024];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      Break("ended");
      return false;
    }
    reader_.Append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

void PeerProcess::Send(Frame frame) {
  if (fd_ < 0) return;
  const std::string bytes = EncodeFrame(frame);
  if (bytes.empty()) {
    LogWarning("Web UI host: a frame too big for the helper was dropped");
    return;
  }
  std::size_t done = 0;
  const Clock::time_point deadline = Clock::now() + options_.callTimeout;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A peer that reads nothing while we write must not block the GUI.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLOUT, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
        Break("stopped reading");
        return;
      }
      continue;
    }
    Break("ended");
    return;
  }
}

std::optional<Frame> PeerProcess::Request(Frame frame) {
  if (fd_ < 0) return std::nullopt;
  frame.id = nextId_++;
  const std::uint32_t id = frame.id;
  waiting_.push_back(id);
  Send(std::move(frame));
  auto answered = [this, id] {
    for (const Frame& a : answers_)
      if (a.id == id) return true;
    return false;
  };
  const bool served = Wait(Clock::now() + options_.callTimeout, answered);
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), id));
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->id != id) continue;
    Frame answer = std::move(*it);
    answers_.erase(it);
    return answer;
  }
  if (alive() && served) {
    LogWarning("Web UI host: no answer from the helper within %lld ms",
               static_cast<long long>(options_.callTimeout.count()));
  }
  return std::nullopt;
}

void PeerProcess::SetHandler(FrameType type, Handler handler) {
  for (auto& h : handlers_) {
    if (h.first == type) {
      h.second = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(type, std::move(handler));
}

bool PeerProcess::Collect() {
  for (;;) {
    Frame in;
    const auto status = reader_.Next(in);
    if (status == FrameReader::Result::kMalformed) {
      Break("sent a malformed frame");
      return false;
    }
    if (status != FrameReader::Result::kFrame) return true;
    if (!started_) {
      if (in.type == FrameType::kUnavailable) {
        LogWarning("Web UI host: the helper can't show pages: %s", in.Field(0).c_str());
        Break("is unavailable");
        return false;
      }
      if (in.type == FrameType::kHello) {
        window_ = std::strtoull(in.Field(0).c_str(), nullptr, 10);
        started_ = true;
      }
      continue;  // nothing else is expected before the hello
    }
    if (!IsAnswer(in.type)) {
      events_.push_back(std::move(in));
    } else if (std::find(waiting_.begin(), waiting_.end(), in.id) != waiting_.end()) {
      answers_.push_back(std::move(in));
    }
  }
}

void PeerProcess::Pump() {
  if (fd_ < 0) return;
  // Take what is there without waiting.
  if (!ReadSome(Clock::now()) && fd_ < 0) return;
  if (!Collect()) return;
  // Events wait for the calls: their handlers may call the peer again.
  if (started_ && waits_ == 0) Dispatch();
}

void PeerProcess::Dispatch() {
  if (dispatching_) return;  // a handler's own call pumps no events
  auto self = shared_from_this();
  dispatching_ = true;
  while (!events_.empty()) {
    Frame event = std::move(events_.front());
    events_.pop_front();
    Handler handler;
    for (const auto& h : handlers_)
      if (h.first == event.type) handler = h.second;
    const bool call = event.type == FrameType::kFlashCall;
    currentCall_ = call ? event.id : 0;
    answered_ = false;
    // Whatever the page sends, nothing it causes leaves the loop; a call of
    // the page always gets an answer, so its caller never waits in vain.
    try {
      if (handler) handler(event);
      if (call && !handler) {
        const std::string why = "no movie takes the call";
        AnswerCall(FrameType::kFailed, &why);
      }
    } catch (const std::exception& e) {
      LogError("Web UI host: handling the helper's '%c' frame failed: %s", static_cast<char>(event.type), e.what());
      const std::string why = e.what();
      AnswerCall(FrameType::kFailed, &why);
    } catch (...) {
      LogError("Web UI host: handling the helper's '%c' frame failed", static_cast<char>(event.type));
      AnswerCall(FrameType::kFailed, nullptr);
    }
    AnswerCall(FrameType::kReturnValue, nullptr);
    currentCall_ = 0;
  }
  dispatching_ = false;
}

void PeerProcess::AnswerCall(FrameType type, const std::string* value) {
  if (currentCall_ == 0 || answered_) return;
  answered_ = true;
  Frame frame{type, currentCall_, {}};
  if (value) frame.fields.push_back(*value);
  Send(std::move(frame));
}

void PeerProcess::Fit(int width, int height) {
  // The helper sizes its own window, so its toolkit knows the new size.
  if (window_ != 0) Send(Frame{FrameType::kResize, 0, {std::to_string(width), std::to_string(height)}});
}

namespace {

class PeerMovie : public plat::webui::Movie {
 public:
  PeerMovie(std::shared_ptr<PeerProcess> peer, plat::webui::MovieEvents* events)
      : peer_(std::move(peer)), events_(events) {
    peer_->SetHandler(FrameType::kFlashCall, [this](const Frame& frame) {
      if (events_) events_->OnFlashCall(plat::text::Utf8ToUtf16(frame.Field(0)));
    });
    peer_->SetEndedHandler([this] {
      if (events_) events_->OnHostEnded();
    });
  }
  ~PeerMovie() override {
    peer_->SetHandler(FrameType::kFlashCall, nullptr);
    peer_->SetEndedHandler(nullptr);
  }

  bool LoadMovie(const std::string& url) override {
    const auto answer = peer_->Request(Frame{FrameType::kLoad, 0, {url}});
    return answer && answer->type == FrameType::kOk;
  }
  void SetBackgroundColor(std::uint32_t rgb) override { peer_->Send(Frame{FrameType::kBackground, rgb, {}}); }
  void SetWindowed() override { peer_->Send(Frame{FrameType::kWindowed, 0, {}}); }
  bool CallFunction(const std::u16string& request, std::u16string* response) override {
    const auto answer = peer_->Request(Frame{FrameType::kCall, 0, {plat::text::Utf16ToUtf8(request)}});
    if (!answer || answer->type != FrameType::kResult) return false;
    if (response) *response = plat::text::Utf8ToUtf16(answer->Field(0));
    return true;
  }
  void SetReturnValue(const std::u16string& value) override {
    const std::string text = plat::text::Utf16ToUtf8(value);
    peer_->AnswerCall(FrameType::kReturnValue, &text);
  }
  void FailCall() override { peer_->AnswerCall(FrameType::kFailed, nullptr); }
  // The page's engine, not a Flash Player: no player version to report.
  std::uint32_t FlashVersion() override { return 0; }
  void Fit(int width, int height) override { peer_->Fit(width, height); }
  plat::ui::WindowId Window() const override { return peer_->window(); }

 private:
  std::shared_ptr<PeerProcess> peer_;
  plat::webui::MovieEvents* events_;
};

class PeerBrowser : public plat::webui::Browser {
 public:
  explicit PeerBrowser(std::shared_ptr<PeerProcess> peer) : peer_(std::move(peer)) {}
  ~PeerBrowser() override {
    peer_->SetHandler(FrameType::kScriptCall, nullptr);
    peer_->SetHandler(FrameType::kDocumentComplete, nullptr);
  }

  bool Navigate(const std::string& url) override {
    const auto answer = peer_->Request(Frame{FrameType::kNavigate, 0, {url}});
    return answer && answer->type == FrameType::kOk;
  }
  void SetSilent(bool silent) override { peer_->Send(Frame{FrameType::kSilent, silent ? 1u : 0u, {}}); }
  void SetDropTarget(bool enabled) override { peer_->Send(Frame{FrameType::kDropTarget, enabled ? 1u : 0u, {}}); }
  void SetExternal(plat::webui::ExternalCall external) override {
    peer_->SetHandler(FrameType::kScriptCall, [external](const Frame& frame) {
      if (!external) return;
      const int argc = std::atoi(frame.Field(2).c_str());
      external(plat::text::Utf8ToUtf16(frame.Field(0)), plat::text::Utf8ToUtf16(frame.Field(1)), argc,
               frame.Field(3) == "1");
    });
  }
  void OnDocumentComplete(std::function<void(std::string url)> handler) override {
    if (!handler) {
      peer_->SetHandler(FrameType::kDocumentComplete, nullptr);
      return;
    }
    peer_->SetHandler(FrameType::kDocumentComplete,
                      [handler](const Frame& frame) { handler(frame.Field(0)); });
  }
  std::unique_ptr<plat::webui::Movie> FindMovieInPage(plat::webui::MovieEvents* events) override {
    // Held here: the browser may be closed while the call waits.
    const std::shared_ptr<PeerProcess> peer = peer_;
    const auto answer = peer->Request(Frame{FrameType::kFindMovie, 0, {}});
    if (!answer || answer->type != FrameType::kOk) return nullptr;
    return std::make_unique<PeerMovie>(peer, events);
  }
  void Stop() override { peer_->Send(Frame{FrameType::kStop, 0, {}}); }
  plat::ui::WindowId Window() const override { return peer_->window(); }
  void Fit(int width, int height) override { peer_->Fit(width, height); }

 private:
  std::shared_ptr<PeerProcess> peer_;
};

}  // namespace

std::unique_ptr<plat::webui::Movie> PeerMovieFactory::Create(plat::ui::WindowId host,
                                                            plat::webui::MovieEvents* events) {
  auto peer = PeerProcess::Start(options_, host);
  if (!peer) return nullptr;
  return std::make_unique<PeerMovie>(std::move(peer), events);
}

std::string PeerBrowserFactory::WhyMissing() const {
  if (options_.argv.empty()) return "no helper program set";
  if (access(options_.argv[0].c_str(), X_OK) != 0)
    return "no helper program " + options_.argv[0] + " " + FormatErrno(errno);
  return std::string();
}

std::unique_ptr<plat::webui::Browser> PeerBrowserFactory::Create(plat::ui::WindowId host) {
  auto peer = PeerProcess::Start(options_, host);
  if (!peer) return nullptr;
  return std::make_unique<PeerBrowser>(std::move(peer));
}

}  // namespace norv::webui
