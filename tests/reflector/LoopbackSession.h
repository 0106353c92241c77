#pragma once
// A reflector fed by one host over a loopback connection, with libvncclient
// viewers of it on their own threads: the ground of the tests that run the
// host side and the viewer side on real sockets.

#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "support/HangLimit.h"
#include "support/LibVncViewer.h"
#include "support/LoopbackParticipant.h"
#include "tests/reflector/HostFixture.h"
#include "tests/reflector/ReflectorDoubles.h"
#include "tests/reflector/ViewerListener.h"

namespace reflector_test {

using Picture = std::vector<std::uint32_t>;  // the reflector's own pixels, rows packed

// Counts the host side's update requests: each follows a whole update.
class UpdateWatch : public ICallbackHandler {
 public:
  void UpdateRequested(int, int, OpaqueSender) override {}
  void UpdateSent(int) override {}
  void RemoveClient(int) override {}
  void HostUpdateRequested(int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    changed_.notify_all();
  }
  void ExtensionMessage(int, int, const void*) override {}

  int Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Until the host side has asked n times in all: each request after the
  // first follows a whole update.
  bool WaitRequests(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return requests_ >= n; });
  }
  // Checks the picture after every update until it matches.
  bool WaitFor(Reflector& reflector, const std::function<bool()>& matches) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const int seen = requests_;
      lock.unlock();
      bool ok;
      {
        auto session = reflector.Enter();
        ok = matches();
      }
      lock.lock();
      if (ok) return true;
      if (!changed_.wait_until(lock, deadline, [&] { return requests_ != seen; })) return false;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
};

// Forwards a host's bytes to its slot and keeps a copy: a recording of the
// server's side of the connection.
class RecordingSlot : public IReflectorSlot {
 public:
  explicit RecordingSlot(std::shared_ptr<IReflectorSlot> slot) : slot_(std::move(slot)) {}
  void OnData(const void* bytes, std::size_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* p = static_cast<const std::uint8_t*>(bytes);
      recorded_.insert(recorded_.end(), p, p + length);
    }
    slot_->OnData(bytes, length);
  }
  void Close() override { slot_->Close(); }
  void ForceUpdate() override { slot_->ForceUpdate(); }
  int GetThroughput() override { return 0; }
  int GetLatency() override { return 0; }
  HostBytes Recorded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  std::shared_ptr<IReflectorSlot> slot_;
  mutable std::mutex mutex_;
  HostBytes recorded_;
};

// A reflector with the standard parts, fed by one host over loopback.
class HostSession {
 public:
  explicit HostSession(ReflectorConfig config) {
    reflector = Reflector::Create(std::make_shared<FakeOwner>(), config);
    if (reflector) reflector->SetCallbackHandler(watch);
  }
  ~HostSession() {
    if (peer) peer->Stop();
    listener.reset();
    if (reflector) CloseAll(*reflector);
  }
  bool Attach(int port) { return AttachFd(testsupport::ConnectLoopback(port)); }
  // The host at the other end of a connected socket.
  bool AttachFd(int fd) {
    if (fd < 0) return false;
    peer = std::make_shared<testsupport::LoopbackParticipant>(fd, "Host");
    recording = std::make_shared<RecordingSlot>(reflector->NewHostSlot(peer));
    peer->Attach(recording);
    return true;
  }
  Picture Framebuffer(int w, int h) {
    FB_INFO& fb = reflector->GetFbInfo();
    Picture p(std::size_t(w) * h);
    if (!fb.Pixels() || fb.width != w || fb.height != h) return {};
    for (int y = 0; y < h; ++y)
      std::memcpy(&p[std::size_t(y) * w], fb.Pixels() + std::size_t(y) * fb.allocWidth, std::size_t(w) * 4);
    return p;
  }

  std::shared_ptr<UpdateWatch> watch = std::make_shared<UpdateWatch>();
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<testsupport::LoopbackParticipant> peer;
  std::shared_ptr<RecordingSlot> recording;
  std::unique_ptr<ViewerListener> listener;
};

inline int g_viewerTag;

// A libvncclient viewer of the reflector on its own thread, in the
// framebuffer's own format and the lossless encodings given. Pointer
// events are sent from that thread too.
class Viewer {
 public:
  explicit Viewer(int port, const char* encodings = "hextile raw") {
    testsupport::SilenceLibVncClient();
    client_ = rfbGetClient(8, 3, 4);
    client_->format.redShift = 16;
    client_->format.greenShift = 8;
    client_->format.blueShift = 0;
    client_->appData.encodingsString = encodings;
    client_->appData.enableJPEG = FALSE;  // lossless: pictures compare exactly
    client_->canHandleNewFBSize = TRUE;
    std::free(client_->serverHost);  // the library's empty default
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = port;
    client_->FinishedFrameBufferUpdate = [](rfbClient* c) {
      static_cast<Viewer*>(rfbClientGetClientData(c, &g_viewerTag))->Snapshot();
    };
    rfbClientSetClientData(client_, &g_viewerTag, this);
    thread_ = std::thread([this] { Run(); });
  }
  ~Viewer() {
    stop_ = true;
    thread_.join();
    if (client_) {
      std::free(client_->frameBuffer);  // the library's own allocation, left to its user
      rfbClientCleanup(client_);
    }
  }
  void Pointer(int x, int y, int mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    pointers_.push_back({x, y, mask});
  }
  Picture Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return picture_;
  }
  bool WaitFor(const std::function<bool(const Picture&)>& matches) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return failed_ || matches(picture_); }) && !failed_;
  }

 private:
  void Run() {
    if (!rfbInitClient(client_, nullptr, nullptr)) {
      client_ = nullptr;  // freed by the library on failure
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      changed_.notify_all();
      return;
    }
    while (!stop_) {
      std::deque<std::array<int, 3>> pointers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pointers.swap(pointers_);
      }
      for (const auto& p : pointers) SendPointerEvent(client_, p[0], p[1], p[2]);
      const int ready = WaitForMessage(client_, 50000);
      if (ready < 0 || (ready > 0 && !HandleRFBServerMessage(client_))) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        changed_.notify_all();
        return;
      }
    }
  }
  void Snapshot() {
    const int w = client_->width, h = client_->height;
    Picture p(std::size_t(w) * h);
    const auto* src = reinterpret_cast<const std::uint32_t*>(client_->frameBuffer);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = src[i] & 0xFFFFFF;
    std::lock_guard<std::mutex> lock(mutex_);
    picture_.swap(p);
    changed_.notify_all();
  }

  rfbClient* client_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  Picture picture_;
  std::deque<std::array<int, 3>> pointers_;
  bool failed_ = false;
};

}  // namespace reflector_test
