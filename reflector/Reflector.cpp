/*
 * Builds, runs and tears down one sharing session and serialises its entries behind a recursive
 * session lock. Create makes the object, and Setup then builds the AsyncIO, the framebuffer
 * record, the parts and the buffer manipulator, in that order because later ones refer to earlier
 * ones. Viewers who arrive before the session accepts them wait in pendingClients_ until Resize or
 * ActivateClients joins them. Frame buffer calls take the lock and pass on to the manipulator,
 * while handler callbacks go through a pointer copied under a separate mutex. Work posted by other
 * threads runs once the outermost hold ends.
 */
#include "reflector/Reflector.h"

#include <exception>
#include <new>
#include <string>

#include "log/LogFunctions.h"
#include "reflector/AsyncIO.h"
#include "reflector/BufferManipulator.h"
#include "reflector/ClientIO.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "reflector/PixelFormat.h"
#include "reflector/ReflectorSlot.h"
#include "reflector/Translate.h"
#include "vnc_server/IInputHandler.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IParticipantManager.h"

namespace {

// The source of session ids: NewReflector increments before reading, so the first session gets 1,
// and two threads creating sessions at once get different ids.
std::atomic<int> g_reflectorCount{0};

// Stands for a part that has not been built yet.
class PlaceholderPart : public SessionPart {};

using TranslatePart = PartHolder<Translate>;

// Indexed by the numeric value of PartKind, so the order here must follow the enum; a mismatch
// would give wrong names without a compile error.
const char* const kPartNames[kPartKinds] = {
    "Translate",   "HostIO",      "EncodeHextile", "ClientIO",
    "HostConnect", "EncodeTight", "DecodeHextile", "DecodeTight",
};

// The parts a session is built with when its configuration names none.
std::unique_ptr<SessionPart> StandardPart(PartKind kind, Reflector& reflector) {
  // The makers are asked in turn, and an empty result passes the kind on. The placeholder ends the
  // chain because Setup takes a null part for a failure.
  if (kind == PartKind::ClientIO) return std::make_unique<ClientIO>(reflector);
  if (auto encoder = MakeEncoderPart(kind, reflector)) return encoder;
  if (auto host = MakeHostPart(kind, reflector)) return host;
  return std::make_unique<PlaceholderPart>();
}

}  // namespace

const char* PartName(PartKind kind) { return kPartNames[static_cast<int>(kind)]; }

std::shared_ptr<IReflector> Reflector::Create(const std::shared_ptr<IParticipantManager>& owner, int compressLevel,
                                              int jpegQuality, bool useCache, bool hostOption, bool jpegOnly,
                                              int sendBufferSize) {
  ReflectorConfig config;
  config.compressLevel = compressLevel;
  config.jpegQuality = jpegQuality;
  config.useCache = useCache;
  config.hostOption = hostOption;
  config.jpegOnly = jpegOnly;
  config.sendBufferSize = sendBufferSize;
  return Create(owner, config);
}

std::shared_ptr<Reflector> Reflector::Create(const std::shared_ptr<IParticipantManager>& owner,
                                             const ReflectorConfig& config) {
  std::shared_ptr<Reflector> reflector = NewReflector(owner);
  // A reflector whose Setup failed may be half built; leaving here drops its only pointer and runs
  // the destructor, which allows for missing pieces.
  if (!reflector->Setup(config)) return nullptr;
  return reflector;
}

std::shared_ptr<Reflector> Reflector::NewReflector(const std::shared_ptr<IParticipantManager>& owner) {
  const int id = ++g_reflectorCount;
  const std::string session = owner ? owner->GetSessionName() : std::string();
  LogInfo("New Reflector created (id=%d) for session %s", id, session.c_str());
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Reflector>(new Reflector(owner, id));
}

Reflector::Reflector(const std::shared_ptr<IParticipantManager>& owner, int id) : owner_(owner), id_(id) {
  LogTrace("Reflector::Reflector(%d)", id_);
}

bool Reflector::Setup(const ReflectorConfig& config) {
  config_ = config;
  bool ok = true;
  try {
    asyncIO_ = std::make_unique<AsyncIO>(*this, id_);
    fbInfo_ = std::make_unique<FB_INFO>();
    // The translator reads the record afresh on every call: a resize or a
    // swapped picture changes what it must read.
    const FB_INFO* fb = fbInfo_.get();
    auto translate = std::make_unique<TranslatePart>([fb] { return fb->View(); });
    // The address survives the move below, since moving a unique_ptr leaves the object where it
    // is. It is set before the loop so that the parts built there can already use GetTranslate.
    translate_ = &translate->part;
    parts_[static_cast<int>(PartKind::Translate)] = std::move(translate);
    for (int i = static_cast<int>(PartKind::Translate) + 1; i < kPartKinds && ok; ++i) {
      const auto kind = static_cast<PartKind>(i);
      // A configured factory replaces StandardPart for every remaining kind; a null from it ends
      // the loop and fails the set-up.
      parts_[i] = config.parts ? config.parts(kind, *this) : StandardPart(kind, *this);
      ok = parts_[i] != nullptr;
    }
    if (ok) bufferManipulator_ = std::make_unique<BufferManipulator>(id_, *asyncIO_, *fbInfo_);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) {
    // These pointers are borrowed from parts_. The cast gives null when a part lacks the
    // interface, as a placeholder does, so their users must expect null.
    viewerProtocol_ = dynamic_cast<IViewerProtocol*>(GetPart(PartKind::ClientIO));
    hostProtocol_ = dynamic_cast<IHostProtocol*>(GetPart(PartKind::HostConnect));
    tileCache_ = dynamic_cast<ITileCache*>(GetPart(PartKind::EncodeHextile));
    fbInfo_->tileCache = tileCache_;
    bufferManipulator_->SetViewerProtocol(viewerProtocol_);
    asyncIO_->SetMaxRead(config.maxQueuedInput);
    asyncIO_->SetSlotMaker([this](SlotKind kind) -> std::unique_ptr<AIO_SLOT> {
      if (kind == SlotKind::Viewer && viewerProtocol_) return viewerProtocol_->NewViewerSlot();
      if (kind == SlotKind::Host && hostProtocol_) return hostProtocol_->NewHostSlot();
      return nullptr;
    });
    clearImage_ = config.clearImage;
    clearImageLength_ = config.clearImageLength;
    sendBufferSize_.store(config.sendBufferSize);
    ok = InitFrameBufferInfo();
  } else {
    LogError("Error allocating memory (id=%d)", id_);
  }
  if (!ok) {
    LogError("Application Sharing initialization failed, id = %d!", id_);
    return false;
  }
  asyncIO_->Reset();
  LogDebug("Application sharing initialized, id = %d!", id_);
  return true;
}

bool Reflector::InitFrameBufferInfo() {
  FB_INFO& fb = *fbInfo_;
  try {
    fb.name = "?";
  } catch (const std::bad_alloc&) {
    LogError("Error allocating memory (id=%d)", id_);
    return false;
  }
  // No picture is allocated here; the 32x32 size only stands until the first Resize.
  fb.width = 32;
  fb.height = 32;
  fb.format = FrameBufferPixelFormat();
  LogTrace("Our machine is little endian (id=%d)", id_);
  return true;
}

// The order matters: slots are closed while the protocol parts still exist, and the cache counters
// are read before the part that holds them goes. After a failed Setup some members are still null,
// hence the tests.
Reflector::~Reflector() {
  try {
    if (asyncIO_) asyncIO_->CloseAll();
  } catch (const std::exception& e) {
    // A handler's failure must not leave the destructor.
    LogError("Closing the slots failed (id=%d): %s", id_, e.what());
  }
  if (fbInfo_ && fbInfo_->pixels) {
    LogDebug("Freeing framebuffer and associated structures (id=%d)", id_);
    fbInfo_->pixels.reset();
    if (tileCache_) tileCache_->FreeTileCache();
  }
  if (tileCache_) {
    const TileCacheCounts counts = tileCache_->TileCacheCounters();
    const std::uint64_t hits = counts.cacheHits;
    // Adding sum / 2 rounds to the nearest percent: 2 hits and 1 miss give (200 + 1) / 3 = 67,
    // where plain division gives 66. The test for zero keeps a session without lookups from
    // dividing by zero.
    const std::uint64_t sum = hits + counts.cacheMisses;
    if (sum != 0)
      LogInfo("Hextile BGR233 caching efficiency: %d%% (id=%d)", static_cast<int>((hits * 100 + sum / 2) / sum), id_);
  }
  // Parts go in the reverse order of their creation.
  bufferManipulator_.reset();
  // The translator's callback holds a raw pointer to the framebuffer record, so fbInfo_ may only
  // go after the parts.
  for (int i = kPartKinds - 1; i >= 0; --i) parts_[i].reset();
  translate_ = nullptr;
  fbInfo_.reset();
  asyncIO_.reset();
  LogTrace("Reflector::~Reflector(%d)", id_);
}

Reflector::SessionLock Reflector::Enter() {
  // try_lock also succeeds for the thread that already holds the mutex, so nested entries do not
  // log. depth_ is touched only with mutex_ held and needs no atomic.
  if (!mutex_.try_lock()) {
    // Threads meet here in normal running (a capture while a viewer's
    // bytes are handled): worth a debug line, not an error for the web UI.
    LogDebug("Concurrent invokation of a reflector instance detected (sessId = %d)", id_);
    mutex_.lock();
  }
  ++depth_;
  return SessionLock(this);
}

void Reflector::Leave() {
  // The depth is read before the unlock, as another thread may change it right after. RunPosted
  // comes after the unlock because it takes the lock anew.
  const bool outermost = --depth_ == 0;
  mutex_.unlock();
  if (outermost) RunPosted();
}

void Reflector::RunInSession(std::function<void()> fn) {
  if (mutex_.try_lock()) {
    ++depth_;
    SessionLock hold(this);
    // Nested on the holder's thread: at once, as a plain call would. Else
    // what others posted goes first.
    if (depth_ == 1) {
      // Swapped out so that postedMutex_ is free while the functions run and other threads can go
      // on posting. With A and B posted and C passed in, the order is A, B, C.
      std::vector<std::function<void()>> earlier;
      {
        std::lock_guard<std::mutex> guard(postedMutex_);
        earlier.swap(posted_);
      }
      for (auto& f : earlier) f();
    }
    fn();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(postedMutex_);
    posted_.push_back(std::move(fn));
  }
  // The holder may have left between the try and the post.
  RunPosted();
}

// Runs what was posted when the lock can be had at once and this thread
// holds it nowhere else; otherwise the holder's last leave comes back here.
void Reflector::RunPosted() {
  {
    // The return on an empty list also ends a recursion: the hold taken below calls Leave, which
    // comes back here until nothing new was posted.
    std::lock_guard<std::mutex> guard(postedMutex_);
    if (posted_.empty()) return;
  }
  if (!mutex_.try_lock()) return;
  // A depth above zero here means that this thread is itself the holder, since another thread's
  // hold would have made try_lock fail.
  if (depth_ > 0) {
    mutex_.unlock();
    return;
  }
  ++depth_;
  SessionLock hold(this);  // its leave looks again for what came meanwhile
  // Declared after hold, so the functions and whatever they captured are destroyed before the lock
  // is released.
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard<std::mutex> guard(postedMutex_);
    taken.swap(posted_);
  }
  for (auto& f : taken) f();
}

// Returns a counted copy: the handler stays alive through the call even if it is replaced
// meanwhile, and the call runs without handlerMutex_, so a handler may install another one without
// deadlock.
std::shared_ptr<ICallbackHandler> Reflector::Handler() {
  std::lock_guard<std::mutex> guard(handlerMutex_);
  return callbackHandler_;
}

// With no handler installed, the request and its sender are dropped; the other forwarders ignore
// their calls in the same way.
void Reflector::UpdateRequested(int incremental, int slotId, OpaqueSender sender) {
  if (auto handler = Handler()) handler->UpdateRequested(incremental, slotId, std::move(sender));
}

void Reflector::UpdateSent(int slotId) {
  if (auto handler = Handler()) handler->UpdateSent(slotId);
}

void Reflector::RemoveClient(int slotId) {
  if (auto handler = Handler()) handler->RemoveClient(slotId);
}

void Reflector::HostUpdateRequested(int incremental) {
  if (auto handler = Handler()) handler->HostUpdateRequested(incremental);
}

void Reflector::ExtensionMessage(int type, int length, const void* bytes) {
  if (auto handler = Handler()) handler->ExtensionMessage(type, length, bytes);
}

// The token is handed back for the caller's log line; a null peer gives an empty one.
std::shared_ptr<ReflectorSlot> Reflector::NewSlot(const std::shared_ptr<IParticipant>& peer, std::string* token) {
  auto slot = std::make_shared<ReflectorSlot>(shared_from_this(), peer);
  *token = peer ? peer->GetToken() : std::string();
  return slot;
}

std::shared_ptr<IReflectorSlot> Reflector::NewHostSlot(const std::shared_ptr<IParticipant>& peer) {
  // keep is declared before lock and so destroyed after it: if a callback drops the last other
  // pointer, the mutex still exists while it is unlocked. The frame buffer calls below rely on the
  // same order.
  auto keep = shared_from_this();
  auto lock = Enter();
  std::string token;
  auto slot = NewSlot(peer, &token);
  LogInfo("New host ReflectorSlot was created (id=%d token=%s) for session %d", 0, token.c_str(), id_);
  IHostProtocol* host = hostProtocol_;
  // The host's id is 0, which no viewer gets, as clientCount_ is incremented before use. Without a
  // host protocol the callback only marks the type of the current slot.
  asyncIO_->AddSlot(
      [this, host] {
        if (host)
          host->Accept();
        else if (asyncIO_->Current())
          asyncIO_->Current()->type = static_cast<int>(SlotKind::Host);
      },
      SlotKind::Host, slot, 0);
  return slot;
}

// Serves both a viewer that joins on arrival and one that had to wait; the id is the one given on
// arrival.
void Reflector::AddViewer(const std::shared_ptr<ReflectorSlot>& slot, int clientId) {
  IViewerProtocol* viewers = viewerProtocol_;
  asyncIO_->AddSlot(
      [this, viewers] {
        if (viewers)
          viewers->Accept();
        else if (asyncIO_->Current())
          asyncIO_->Current()->type = static_cast<int>(SlotKind::Viewer);
      },
      SlotKind::Viewer, slot, clientId);
}

std::shared_ptr<IReflectorSlot> Reflector::NewClientSlot(const std::shared_ptr<IParticipant>& peer) {
  auto keep = shared_from_this();
  auto lock = Enter();
  std::string token;
  auto slot = NewSlot(peer, &token);
  const int clientId = ++clientCount_;
  LogInfo("New client ReflectorSlot was created (id=%d token=%s) for session %d", clientId, token.c_str(), id_);
  if (accepting_)
    AddViewer(slot, clientId);
  else
    pendingClients_.emplace(slot, clientId);
  return slot;
}

void Reflector::AcceptPendingClients() {
  // In the order the viewers came (their ids), not the map's address order.
  std::map<int, std::shared_ptr<ReflectorSlot>> byId;
  // The map holds weak pointers, so a waiting slot released meanwhile fails to lock and is
  // skipped. With ids 3 and 1 waiting and 2 released, 1 joins first, then 3.
  for (const auto& entry : pendingClients_)
    if (auto slot = entry.first.lock()) byId.emplace(entry.second, std::move(slot));
  // Cleared before any viewer is added, since accepting one may run code that changes the map;
  // byId keeps the slots alive meanwhile.
  pendingClients_.clear();
  for (const auto& entry : byId) AddViewer(entry.second, entry.first);
}

void Reflector::ActivateClients() {
  AcceptPendingClients();
  // Nothing sets this back to false, so from here on NewClientSlot adds viewers directly.
  accepting_ = true;
}

// Reports the peer's removal to the owner but leaves the AsyncIO slot alone; DetachSlot is what
// closes that. Erasing a slot that is not waiting does nothing.
void Reflector::RemoveSlot(const std::shared_ptr<IParticipant>& peer, const std::shared_ptr<ReflectorSlot>& slot) {
  pendingClients_.erase(slot);
  if (auto owner = owner_.lock()) owner->ParticipantRemoved(peer);
}

void Reflector::DetachSlot(const std::shared_ptr<ReflectorSlot>& slot) {
  pendingClients_.erase(slot);
  AIO_SLOT* aio = slot->GetAioSlot();
  if (!aio) return;
  asyncIO_->CloseSlot(aio);
  // With the pointer cleared, a second close returns at the check above, and the read loop in
  // ReflectorSlot::ProcessInput ends if one of its handlers caused the close.
  slot->SetAioSlot(nullptr);
}

std::shared_ptr<IFrameBuffer> Reflector::GetFrameBuffer() {
  auto lock = Enter();
  // The aliasing constructor shares the reflector's own count, so whoever holds the frame buffer
  // keeps the whole session alive.
  return std::shared_ptr<IFrameBuffer>(shared_from_this(), static_cast<IFrameBuffer*>(this));
}

void Reflector::SetCallbackHandler(const std::shared_ptr<ICallbackHandler>& handler) {
  auto lock = Enter();
  // Outlives the inner block, so the replaced handler is released with handlerMutex_ unlocked; a
  // handler destructor that called a forwarder would otherwise block on it.
  std::shared_ptr<ICallbackHandler> old;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    old = std::exchange(callbackHandler_, handler);
  }
}

void Reflector::SetInputHandler(const std::shared_ptr<IInputHandler>& handler) {
  auto lock = Enter();
  std::shared_ptr<IInputHandler> old;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    old = std::exchange(inputHandler_, handler);
  }
}

// Copies the pointer out first so that handlerMutex_ is not held during the call. Without a
// handler the event is dropped.
void Reflector::ForwardPointerEvent(std::uint8_t buttonMask, std::uint16_t x, std::uint16_t y) {
  std::shared_ptr<IInputHandler> handler;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    handler = inputHandler_;
  }
  if (handler) handler->PtrEvent(buttonMask, x, y);
}

void Reflector::ForwardKeyEvent(std::uint8_t down, std::uint16_t padding, std::uint32_t key) {
  std::shared_ptr<IInputHandler> handler;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    handler = inputHandler_;
  }
  if (handler) handler->KeyEvent(down, padding, key);
}

void Reflector::ForwardInputSourceClosed() {
  std::shared_ptr<IInputHandler> handler;
  {
    std::lock_guard<std::mutex> guard(handlerMutex_);
    handler = inputHandler_;
  }
  if (handler) handler->InputSourceClosed();
}

// Both totals are atomic, so the getters need no session lock; a reader between the two additions
// sees the new pixels with the old time.
void Reflector::AddEncoded(std::uint64_t pixels, std::uint64_t microseconds) {
  encodedPixels_ += pixels;
  encodeTime_ += microseconds;
}

bool Reflector::Resize(int width, int height) {
  auto keep = shared_from_this();
  auto lock = Enter();
  // The 0xFFFF bound holds whatever the configuration allows: with maxWidth at 100000, a width of
  // 70000 is still refused. Pointer events carry 16-bit coordinates and could not reach further.
  if (width <= 0 || height <= 0 || width > config_.maxWidth || height > config_.maxHeight || width > 0xFFFF ||
      height > 0xFFFF) {
    LogError("Refusing a framebuffer of %dx%d (id=%d)", width, height, id_);
    return false;
  }
  accepting_ = true;
  if (!bufferManipulator_->Resize(width, height)) return false;
  // Viewers that arrived before the first size join now, at this size.
  AcceptPendingClients();
  return true;
}

void Reflector::SwapBuffer(PixelHandle incoming, PixelHandle* previous) {
  auto keep = shared_from_this();
  auto lock = Enter();
  bufferManipulator_->SwapBuffer(std::move(incoming), previous);
}

void Reflector::UpdateComplete() {
  auto keep = shared_from_this();
  auto lock = Enter();
  bufferManipulator_->UpdateComplete();
}

bool Reflector::RectChanged(const FB_RECT* rect) {
  auto keep = shared_from_this();
  auto lock = Enter();
  return bufferManipulator_->RectChanged(rect);
}

void Reflector::SetCursorPos(int x, int y) {
  auto keep = shared_from_this();
  auto lock = Enter();
  bufferManipulator_->SetCursorPos(x, y);
}

void Reflector::SetCursorShape(const void* image, int imageLength, int width, int height, int hotX, int hotY) {
  auto keep = shared_from_this();
  auto lock = Enter();
  // The manipulator takes the hot spot before the size, the reverse of this method's order; all
  // four are ints, so a mix-up would compile.
  bufferManipulator_->SetCursorShape(image, imageLength, hotX, hotY, width, height);
}
