// A connection that closed before the session gave it its reflector slot
// must not keep that slot: nothing else would ever close it.
#include <gtest/gtest.h>

#include <memory>

#include "reflector/IReflector.h"
#include "reflector/IReflectorSlot.h"
#include "vnc_server/ProxyConnection.h"
#include "vnc_server/ProxyManager.h"

namespace {

// Counts Close calls and ignores everything else, so a test can tell a slot that was closed once
// from one never closed or closed twice.
class RecordingSlot : public IReflectorSlot {
 public:
  void OnData(const void*, std::size_t) override {}
  void Close() override { ++closes; }
  void ForceUpdate() override {}
  int GetThroughput() override { return 0; }
  int GetLatency() override { return 0; }
  int closes = 0;
};

// Hands out the same slot for host and client requests, so the test can inspect it whichever role
// the connection asks for.
class OneSlotReflector : public IReflector {
 public:
  std::shared_ptr<IReflectorSlot> NewHostSlot(const std::shared_ptr<IParticipant>&) override { return slot; }
  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>&) override { return slot; }
  std::shared_ptr<IFrameBuffer> GetFrameBuffer() override { return nullptr; }
  void SetCallbackHandler(const std::shared_ptr<ICallbackHandler>&) override {}
  void SetInputHandler(const std::shared_ptr<IInputHandler>&) override {}
  std::uint64_t GetEncodedPixels() override { return 0; }
  std::uint64_t GetEncodeTime() override { return 0; }
  void UpdateRequested(int, int, OpaqueSender) override {}
  void UpdateSent(int) override {}
  void RemoveClient(int) override {}
  void HostUpdateRequested(int) override {}
  void ExtensionMessage(int, int, const void*) override {}
  std::shared_ptr<RecordingSlot> slot = std::make_shared<RecordingSlot>();
};

class ReflectorOwner : public IProxyManager {
 public:
  void OnConnectionClosed(const std::shared_ptr<ProxyConnection>&) override {}
  void OnConnectionData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {}
  void OnSlotData(const std::shared_ptr<CByteStorage>&, const std::shared_ptr<ProxyConnection>&) override {}
  void OnHubConnectFailed(const std::shared_ptr<ProxyConnection>&) override {}
  void OnConnectionOpened(const std::shared_ptr<ProxyConnection>&) override {}
  // Runs the completion at once, on the caller's stack. The check matters because calling an empty
  // std::function throws std::bad_function_call.
  void OnUpdateSent(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::shared_ptr<IReflector> GetReflector() override { return reflector; }
  void OnUpdateComplete(int) override {}
  void OnUpdateRequest() override {}
  void HandleTimeout(const ACE_Time_Value&) override {}
  std::shared_ptr<OneSlotReflector> reflector = std::make_shared<OneSlotReflector>();
};

TEST(ProxyConnectionSlotTest, ASlotThatComesAfterTheCloseIsClosedAndNotKept) {
  auto owner = std::make_shared<ReflectorOwner>();
  auto viewer = std::make_shared<ProxyConnection>(owner, 7, HubNetwork{});
  // The order is the point of the test: the connection is marked closed and closed while it has no
  // slot yet, so Close has none to release. Only then does AttachToReflector ask the owner's
  // reflector for one.
  viewer->MarkClosed();
  viewer->Close(true);
  viewer->AttachToReflector();
  // Both checks are needed: a null slot alone could hide one that was dropped while still open,
  // and a count of 1 alone would not show that the connection let go of it.
  EXPECT_EQ(viewer->GetSlot(), nullptr);
  EXPECT_EQ(owner->reflector->slot->closes, 1);
}

}  // namespace
