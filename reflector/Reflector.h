#pragma once
// Reflector: one screen-sharing session. It keeps the session's framebuffer
// (fed by the local capture through its IFrameBuffer face, or by a host),
// the peer slots, the session parts, and the session lock.
//
// It has no thread of its own. Every entry (the slot, handler and frame
// buffer operations, and each slot's OnData, Close and ForceUpdate) takes
// one recursive mutex; a second thread that finds it taken logs "Concurrent
// invokation of a reflector instance detected" and waits. The owner and the
// handlers are called with the lock held. Held by shared pointers only; each
// ReflectorSlot keeps its reflector alive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reflector/FbRect.h"
#include "reflector/IFrameBuffer.h"
#include "reflector/IReflector.h"
#include "reflector/SessionParts.h"

class AsyncIO;
class BufferManipulator;
class IInputHandler;
class IParticipant;
class IParticipantManager;
class ReflectorSlot;
class Translate;
struct FB_INFO;

struct ReflectorConfig {
  int compressLevel = 0;
  int jpegQuality = 0;
  bool useCache = true;
  bool hostOption = true;
  bool jpegOnly = true;
  const std::uint8_t* clearImage = nullptr;
  int clearImageLength = 0;
  int sendBufferSize = 4096;
  // Unread input a slot may hold beyond its armed read before it is closed.
  std::size_t maxQueuedInput = 4u << 20;
  // Largest framebuffer the capture may ask for.
  int maxWidth = 8192;
  int maxHeight = 8192;
  // Where JPEG images a host sent that cannot be decoded are kept, and how
  // many of them a process writes at most.
  std::string badJpegFolder = "/opt/TLQ/jpegdumps";
  int maxBadJpegDumps = 16;
  // Builds the parts after the translator, which the reflector makes itself
  // from its framebuffer record; empty: the viewer protocol and the
  // encoders, placeholders for the rest.
  SessionPartFactory parts;
};

class Reflector : public IReflector, public IFrameBuffer, public std::enable_shared_from_this<Reflector> {
 public:
  // A hold of the session lock (recursive); the outermost hold, once
  // released, runs what was posted while it was held.
  class SessionLock {
   public:
    SessionLock(SessionLock&& other) noexcept : reflector_(other.reflector_) { other.reflector_ = nullptr; }
    SessionLock& operator=(SessionLock&&) = delete;
    ~SessionLock() {
      if (reflector_) reflector_->Leave();
    }

   private:
    friend class Reflector;
    explicit SessionLock(Reflector* reflector) : reflector_(reflector) {}
    Reflector* reflector_;
  };

  static std::shared_ptr<IReflector> Create(const std::shared_ptr<IParticipantManager>& owner, int compressLevel,
                                            int jpegQuality, bool useCache, bool hostOption, bool jpegOnly,
                                            int sendBufferSize);
  // The same with every setting given; empty when set-up fails.
  static std::shared_ptr<Reflector> Create(const std::shared_ptr<IParticipantManager>& owner,
                                           const ReflectorConfig& config);
  static std::shared_ptr<Reflector> NewReflector(const std::shared_ptr<IParticipantManager>& owner);

  ~Reflector() override;

  // ICallbackHandler: forwarded to the installed handler, without a lock.
  void UpdateRequested(int incremental, int slotId, OpaqueSender sender) override;
  void UpdateSent(int slotId) override;
  void RemoveClient(int slotId) override;
  void HostUpdateRequested(int incremental) override;
  void ExtensionMessage(int type, int length, const void* bytes) override;

  // IReflector
  std::shared_ptr<IReflectorSlot> NewHostSlot(const std::shared_ptr<IParticipant>& peer) override;
  std::shared_ptr<IReflectorSlot> NewClientSlot(const std::shared_ptr<IParticipant>& peer) override;
  std::shared_ptr<IFrameBuffer> GetFrameBuffer() override;
  void SetCallbackHandler(const std::shared_ptr<ICallbackHandler>& handler) override;
  void SetInputHandler(const std::shared_ptr<IInputHandler>& handler) override;
  std::uint64_t GetEncodedPixels() override { return encodedPixels_.load(); }
  std::uint64_t GetEncodeTime() override { return encodeTime_.load(); }

  // IFrameBuffer
  bool Resize(int width, int height) override;
  void SwapBuffer(PixelHandle incoming, PixelHandle* previous) override;
  void UpdateComplete() override;
  bool RectChanged(const FB_RECT* rect) override;
  void SetCursorPos(int x, int y) override;
  void SetCursorShape(const void* image, int imageLength, int width, int height, int hotX, int hotY) override;
  void SetSendBufferSize(int bytes) override { sendBufferSize_.store(bytes); }

  // Takes the session lock (see above).
  SessionLock Enter();
  // Runs fn under the session lock: at once when the lock is free or held
  // by this thread, else after the thread that holds it has left, without
  // waiting for it. For calls from the peers' threads (send completions):
  // a peer whose send waits for its completion is called under the lock,
  // and waiting for the lock there would wait for good.
  void RunInSession(std::function<void()> fn);

  // Input of viewers; run inside a locked entry.
  void ForwardPointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y);
  void ForwardKeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key);
  void ForwardInputSourceClosed();
  // Accepts the waiting viewers; the host side calls it when its host
  // connection becomes active.
  void ActivateClients();
  void AcceptPendingClients();
  void RemoveSlot(const std::shared_ptr<IParticipant>& peer, const std::shared_ptr<ReflectorSlot>& slot);
  void DetachSlot(const std::shared_ptr<ReflectorSlot>& slot);
  // The Tight encoder's totals grow through this.
  void AddEncoded(std::uint64_t pixels, std::uint64_t microseconds);

  int Id() const { return id_; }
  bool Accepting() const { return accepting_; }
  int SendBufferSize() const { return sendBufferSize_.load(); }
  std::size_t MaxQueuedInput() const { return config_.maxQueuedInput; }
  const ReflectorConfig& Config() const { return config_; }
  AsyncIO& GetAsyncIO() { return *asyncIO_; }
  FB_INFO& GetFbInfo() { return *fbInfo_; }
  // The translator over this reflector's framebuffer record.
  Translate& GetTranslate() { return *translate_; }
  BufferManipulator& GetBufferManipulator() { return *bufferManipulator_; }
  SessionPart* GetPart(PartKind kind) const { return parts_[static_cast<int>(kind)].get(); }
  IViewerProtocol* GetViewerProtocol() const { return viewerProtocol_; }
  std::size_t PendingClients() const { return pendingClients_.size(); }

 private:
  Reflector(const std::shared_ptr<IParticipantManager>& owner, int id);
  bool Setup(const ReflectorConfig& config);
  bool InitFrameBufferInfo();
  std::shared_ptr<ReflectorSlot> NewSlot(const std::shared_ptr<IParticipant>& peer, std::string* token);
  void AddViewer(const std::shared_ptr<ReflectorSlot>& slot, int clientId);
  std::shared_ptr<ICallbackHandler> Handler();

  std::map<std::weak_ptr<ReflectorSlot>, int, std::owner_less<std::weak_ptr<ReflectorSlot>>> pendingClients_;
  bool accepting_ = false;
  std::atomic<int> sendBufferSize_{4096};
  std::weak_ptr<IParticipantManager> owner_;
  void Leave();
  void RunPosted();

  std::recursive_mutex mutex_;
  int depth_ = 0;  // holds of mutex_, under it
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  ReflectorConfig config_;
  std::unique_ptr<AsyncIO> asyncIO_;
  std::unique_ptr<FB_INFO> fbInfo_;
  std::unique_ptr<SessionPart> parts_[kPartKinds];
  Translate* translate_ = nullptr;  // held in parts_ as the Translate part
  std::unique_ptr<BufferManipulator> bufferManipulator_;
  IViewerProtocol* viewerProtocol_ = nullptr;
  IHostProtocol* hostProtocol_ = nullptr;
  ITileCache* tileCache_ = nullptr;
  // The handlers are replaced under handlerMutex_ and read without the
  // session lock by the forwarders.
  std::mutex handlerMutex_;
  std::shared_ptr<ICallbackHandler> callbackHandler_;
  std::shared_ptr<IInputHandler> inputHandler_;
  const int id_;
  int clientCount_ = 0;
  const std::uint8_t* clearImage_ = nullptr;
  int clearImageLength_ = 0;
  std::atomic<std::uint64_t> encodedPixels_{0};
  std::atomic<std::uint64_t> encodeTime_{0};
};
