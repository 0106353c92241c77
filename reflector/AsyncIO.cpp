/*
 * Keeps a doubly linked list of slots and lets protocol code arm reads, write and set handlers on
 * whichever slot is current. Writes, flushes and posted functions are passed on to the slot's
 * owner, and without a current slot or an owner they do nothing. Closing a slot unlinks it at once
 * but parks its memory in a list that is freed when the outermost Deferral ends, so handlers and
 * walks still running can touch it.
 */
#include "reflector/AsyncIO.h"

#include <new>
#include <utility>

#include "log/LogFunctions.h"
#include "reflector/ICallbackHandler.h"
#include "reflector/ReflectorSlot.h"

AsyncIO::Deferral::~Deferral() {
  // Deferrals nest: going from depth 2 to 1 frees nothing, and only the step to 0 empties the
  // list.
  if (--io_.deferDepth_ > 0 || io_.closed_.empty()) return;
  // Freeing a slot may release the last hold on its ReflectorSlot; nothing
  // of the layer is touched after the list is taken.
  std::vector<std::unique_ptr<AIO_SLOT>> doomed;
  doomed.swap(io_.closed_);
}

AsyncIO::AsyncIO(ICallbackHandler& callbacks, int reflectorId) : callbacks_(callbacks), reflectorId_(reflectorId) {}

AsyncIO::~AsyncIO() {
  // The owner closes every slot first; this only frees what is left.
  while (first_) {
    AIO_SLOT* slot = first_;
    Unlink(slot);
    delete slot;
  }
}

void AsyncIO::Reset() {
  first_ = nullptr;
  last_ = nullptr;
  current_ = nullptr;
}

AIO_SLOT* AsyncIO::CreateSlot(int id, SlotKind kind, const std::shared_ptr<ReflectorSlot>& owner) {
  // A maker is optional and may return null; both cases fall back to a plain AIO_SLOT. After
  // release the list owns the slot until it is unlinked.
  std::unique_ptr<AIO_SLOT> made = slotMaker_ ? slotMaker_(kind) : nullptr;
  if (!made) made = std::make_unique<AIO_SLOT>();
  AIO_SLOT* slot = made.release();
  slot->slotId = id;
  slot->prev = last_;
  if (last_)
    last_->next = slot;
  else
    first_ = slot;
  last_ = slot;
  slot->owner = owner;
  if (owner) owner->SetAioSlot(slot);
  return slot;
}

AIO_SLOT* AsyncIO::AddSlot(const Handler& start, SlotKind kind, const std::shared_ptr<ReflectorSlot>& owner, int id) {
  AIO_SLOT* slot = CreateSlot(id, kind, owner);
  // Set before start runs, so that SetRead, Write and the other calls made there reach the new
  // slot. It stays current afterwards.
  current_ = slot;
  if (start) {
    Deferral deferral(*this);
    start();
  }
  return slot;
}

void AsyncIO::SetRead(Handler handler, void* buffer, int length) {
  AIO_SLOT* slot = current_;
  if (!slot) return;
  if (slot->slotFlags & AIO_SLOT::kOwnedBuffer) {
    slot->heapBuffer.reset();
    slot->slotFlags &= ~AIO_SLOT::kOwnedBuffer;
  }
  slot->readHandler = std::move(handler);
  slot->readBuffer = nullptr;
  slot->bytesToRead = 0;
  // The sign is tested before the cast, which would turn a negative length into a huge one. A
  // maxRead_ of 0 means no limit.
  const bool tooLong = length < 0 || (maxRead_ != 0 && std::size_t(length) > maxRead_);
  if (!tooLong) {
    if (buffer) {
      slot->readBuffer = static_cast<std::uint8_t*>(buffer);
    } else if (length <= AIO_SLOT::kInlineSize) {
      slot->readBuffer = slot->inlineBuffer;
    } else {
      slot->heapBuffer.reset(new (std::nothrow) std::uint8_t[length]);
      if (slot->heapBuffer) {
        slot->readBuffer = slot->heapBuffer.get();
        slot->slotFlags |= AIO_SLOT::kOwnedBuffer;
      }
    }
  }
  if (!slot->readBuffer) {
    // Nothing is armed: input must not land in a missing buffer.
    LogError("Cannot buffer a read of %d bytes for %d (sessId = %d)", length, slot->slotId, reflectorId_);
    slot->readHandler = nullptr;
    CloseSlotLater(slot);
    return;
  }
  slot->bytesToRead = length;
  if (slot->owner) slot->owner->Pump();
}

void AsyncIO::Write(Handler completion, const void* bytes, std::size_t length) {
  AIO_SLOT* slot = current_;
  if (!slot || !slot->owner) return;
  slot->bytesWritten += static_cast<int>(length);
  slot->owner->Write(bytes, length, std::move(completion));
}

void AsyncIO::SetCloseHandler(Handler handler) {
  if (current_) current_->closeHandler = std::move(handler);
}

void AsyncIO::Flush() {
  if (current_ && current_->owner) current_->owner->Flush(nullptr);
}

void AsyncIO::Post(Handler function) {
  if (current_ && current_->owner) current_->owner->Post(std::move(function));
}

void AsyncIO::CloseSlotLater(AIO_SLOT* slot) {
  if (!slot || (slot->slotFlags & (AIO_SLOT::kClosing | AIO_SLOT::kClosed))) return;
  // The flag makes a second request a no-op and hides the slot from WalkSlots. The slot stays
  // linked until CloseSlot runs.
  slot->slotFlags |= AIO_SLOT::kClosing;
  if (slot->owner) slot->owner->Remove();
}

int AsyncIO::WalkSlots(int type, const std::function<void(AIO_SLOT*)>& fn) {
  Deferral deferral(*this);
  int count = 0;
  for (AIO_SLOT* slot = first_; slot;) {
    // Closed slots stay in memory during the walk, and keep their link to
    // the slot that followed them when they were unlinked.
    AIO_SLOT* next = slot->next;
    if (slot->type == type && !(slot->slotFlags & (AIO_SLOT::kClosing | AIO_SLOT::kClosed))) {
      fn(slot);
      ++count;
    }
    slot = next;
    while (slot && (slot->slotFlags & AIO_SLOT::kClosed)) slot = slot->next;
  }
  return count;
}

void AsyncIO::Unlink(AIO_SLOT* slot) {
  if (slot->prev)
    slot->prev->next = slot->next;
  else
    first_ = slot->next;
  if (slot->next)
    slot->next->prev = slot->prev;
  else
    last_ = slot->prev;
  // Only prev is cleared. next is left as it was, because WalkSlots may be standing on this slot
  // and follows it onward.
  slot->prev = nullptr;
}

void AsyncIO::CloseSlot(AIO_SLOT* slot) {
  if (!slot || (slot->slotFlags & AIO_SLOT::kClosed)) return;
  Deferral deferral(*this);
  callbacks_.RemoveClient(slot->slotId);
  if (slot->closeHandler) {
    AIO_SLOT* saved = current_;
    current_ = slot;
    // Runs a copy, since the handler may replace or clear closeHandler while it is still
    // executing.
    auto handler = slot->closeHandler;
    handler();
    // The slot that was current before gets its place back, unless it is the one being closed.
    current_ = saved == slot ? nullptr : saved;
  }
  if (slot->slotFlags & AIO_SLOT::kClosed) return;  // closed again by its handler
  slot->slotFlags |= AIO_SLOT::kClosed;
  Unlink(slot);
  if (current_ == slot) current_ = nullptr;
  if (slot->owner) slot->owner->SetAioSlot(nullptr);
  slot->bytesToRead = 0;
  slot->readBuffer = nullptr;
  // Handlers may hold what the protocol code shares with the slot; they go
  // with it.
  slot->readHandler = nullptr;
  slot->closeHandler = nullptr;
  // Takes over ownership from the list; the flag set above keeps a slot from being put here twice.
  closed_.emplace_back(slot);
}

void AsyncIO::CloseAll() {
  // Held across the whole loop, so no slot is freed before the last close handler has returned.
  // Slots that handlers add meanwhile are closed too.
  Deferral deferral(*this);
  while (first_) CloseSlot(first_);
}
