#pragma once
// AsyncIO: the slot layer every protocol step of a reflector runs on.
// Protocol code arms a read of N bytes with a handler and the layer runs the
// handler once N bytes have arrived; it writes blocks, which the slot's
// ReflectorSlot buffers and sends. One slot is current: handlers and
// protocol operations work on it.
//
// Used only inside the reflector's locked entries (and send completions,
// which take the lock too). A slot closed while a walk or a handler runs is
// unlinked at once but freed only when the outermost of them ends, so no
// caller is left holding a freed slot; `current` never points at a closed
// slot.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ICallbackHandler;
class ReflectorSlot;

enum class SlotKind { Viewer = 1, Host = 2 };

// One peer's part of the layer. A viewer's protocol state extends it.
struct AIO_SLOT {
  static constexpr std::uint32_t kOwnedBuffer = 0x1;
  static constexpr std::uint32_t kClosing = 0x2;
  static constexpr std::uint32_t kClosed = 0x4;  // unlinked, waiting to be freed
  static constexpr int kInlineSize = 256;

  AIO_SLOT() = default;
  AIO_SLOT(const AIO_SLOT&) = delete;
  AIO_SLOT& operator=(const AIO_SLOT&) = delete;
  virtual ~AIO_SLOT() = default;

  int type = 0;  // 1 viewer, 2 host; set by the start function
  int slotId = 0;
  std::function<void()> readHandler;
  std::uint8_t* readBuffer = nullptr;
  int bytesToRead = 0;
  std::uint8_t inlineBuffer[kInlineSize] = {};
  std::function<void()> closeHandler;
  std::uint32_t slotFlags = 0;
  AIO_SLOT* next = nullptr;
  AIO_SLOT* prev = nullptr;
  std::shared_ptr<ReflectorSlot> owner;
  int bytesWritten = 0;
  std::unique_ptr<std::uint8_t[]> heapBuffer;  // readBuffer when kOwnedBuffer is set
};

class AsyncIO {
 public:
  using Handler = std::function<void()>;
  // Builds the slot object of a kind (a viewer's protocol state, a host's).
  using SlotMaker = std::function<std::unique_ptr<AIO_SLOT>(SlotKind)>;

  // callbacks receives RemoveClient; reflectorId goes into log lines.
  AsyncIO(ICallbackHandler& callbacks, int reflectorId);
  ~AsyncIO();
  AsyncIO(const AsyncIO&) = delete;
  AsyncIO& operator=(const AsyncIO&) = delete;

  void SetSlotMaker(SlotMaker maker) { slotMaker_ = std::move(maker); }
  // Reads longer than this can never complete (the slot's input is capped).
  void SetMaxRead(std::size_t bytes) { maxRead_ = bytes; }

  void Reset();
  AIO_SLOT* CreateSlot(int id, SlotKind kind, const std::shared_ptr<ReflectorSlot>& owner);
  // Creates the slot, makes it current and runs start.
  AIO_SLOT* AddSlot(const Handler& start, SlotKind kind, const std::shared_ptr<ReflectorSlot>& owner, int id);

  // Arms a read on the current slot into buffer (or a buffer of the slot's
  // own when null), then pumps the slot: queued input may run the handler
  // before this returns. A read that cannot be buffered closes the slot.
  void SetRead(Handler handler, void* buffer, int length);
  // Sends bytes through the current slot; the completion (may be empty)
  // runs exactly once when they are sent, with the slot current.
  void Write(Handler completion, const void* bytes, std::size_t length);
  // The same; kept for callers that hand over a scratch copy.
  void WriteCopy(Handler completion, const void* bytes, std::size_t length) {
    Write(std::move(completion), bytes, length);
  }
  void SetCloseHandler(Handler handler);
  void Flush();
  void Post(Handler function);

  // Flags the slot closing and tells its owner; it stays in the list until
  // CloseSlot.
  void CloseSlotLater(AIO_SLOT* slot);
  void CloseCurrent() { CloseSlotLater(current_); }
  // Calls fn for every slot of this type that is not closing; returns how
  // many. fn may close any slot.
  int WalkSlots(int type, const std::function<void(AIO_SLOT*)>& fn);
  // Reports RemoveClient, runs the close handler, unlinks and frees.
  void CloseSlot(AIO_SLOT* slot);
  void CloseAll();

  AIO_SLOT* Current() const { return current_; }
  void MakeCurrent(AIO_SLOT* slot) { current_ = slot; }
  AIO_SLOT* First() const { return first_; }
  AIO_SLOT* Last() const { return last_; }
  int CurrentId() const { return current_ ? current_->slotId : -1; }

  // While one lives, closed slots are kept in memory (see above).
  class Deferral {
   public:
    explicit Deferral(AsyncIO& io) : io_(io) { ++io_.deferDepth_; }
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

   private:
    AsyncIO& io_;
  };

 private:
  void Unlink(AIO_SLOT* slot);

  ICallbackHandler& callbacks_;
  const int reflectorId_;
  SlotMaker slotMaker_;
  std::size_t maxRead_ = 0;  // 0: no limit
  AIO_SLOT* first_ = nullptr;
  AIO_SLOT* last_ = nullptr;
  AIO_SLOT* current_ = nullptr;
  int deferDepth_ = 0;
  std::vector<std::unique_ptr<AIO_SLOT>> closed_;
};
