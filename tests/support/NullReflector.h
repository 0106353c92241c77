#pragma once
// A reflector and its frame buffer that do nothing, for the session's test
// doubles to build on: each overrides only what it watches. It keeps the
// callback handler the session gives it, as the real one does.

#include <cstdint>
#include <memory>
#include <mutex>

#include "reflector/FbRect.h"
#include "reflector/IFrameBuffer.h"
#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"

namespace testsupport {

class NullReflector : public IReflector, public IFrameBuffer {
 public:
  void UpdateRequested(int, int, OpaqueSender) override {}
  void UpdateSent(int) override {}
  void RemoveClient(int) override {}
  void HostUpdateRequested(int) override {}
  void ExtensionMessage(int, int, const void*) override {}

  std::shared_ptr<IReflectorSlot> NewHostSlot(const std::shared_ptr<IParticipant>&) override { return nullptr; }
  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>&) override { return nullptr; }
  // The double outlives the session in every test: the buffer shares no
  // ownership.
  std::shared_ptr<IFrameBuffer> GetFrameBuffer() override {
    return std::shared_ptr<IFrameBuffer>(std::shared_ptr<void>(), static_cast<IFrameBuffer*>(this));
  }
  void SetCallbackHandler(const std::shared_ptr<ICallbackHandler>& handler) override {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = handler;
  }
  void SetInputHandler(const std::shared_ptr<IInputHandler>&) override {}
  std::uint64_t GetEncodedPixels() override { return 0; }
  std::uint64_t GetEncodeTime() override { return 0; }

  bool Resize(int, int) override { return true; }
  void SwapBuffer(PixelHandle, PixelHandle*) override {}
  void UpdateComplete() override {}
  bool RectChanged(const FB_RECT*) override { return true; }
  void SetCursorPos(int, int) override {}
  void SetCursorShape(const void*, int, int, int, int, int) override {}
  void SetSendBufferSize(int) override {}

  std::shared_ptr<ICallbackHandler> Handler() {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    return handler_;
  }

 private:
  std::mutex handlerMutex_;
  std::shared_ptr<ICallbackHandler> handler_;
};

// A slot that swallows everything.
class NullSlot : public IReflectorSlot {
 public:
  void OnData(const void*, std::size_t) override {}
  void Close() override {}
  void ForceUpdate() override {}
  int GetThroughput() override { return 0; }
  int GetLatency() override { return 0; }
};

}  // namespace testsupport
