#pragma once
// HostIO: the reflector's picture from a host, an RFB server whose
// connection the owner hands over as a host slot (Reflector::NewHostSlot).
// Once HostConnect has finished a host's handshake, HostIO keeps the
// framebuffer up to date from the host's FramebufferUpdate messages, asks
// for the next update as soon as one has arrived whole (the host paces the
// reflector; there is no timer), hands every received rectangle to the
// viewers, forwards the viewers' key and pointer events to the host, and
// lets a newer host take over from the active one.
//
// Nothing the host sends makes it allocate or write by the host's say-so:
// rectangles and CopyRect sources must lie inside the framebuffer, desktop
// sizes inside the reflector's maximum, and names, failure reasons, cursor
// shapes and opaque data inside the caps below; otherwise the host slot is
// closed. Cut text and colour map entries are skipped in bounded reads.
//
// One per reflector, a session part; every call runs inside the
// reflector's locked entries, on the layer's current slot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "reflector/AsyncIO.h"
#include "reflector/FbRect.h"
#include "reflector/SessionParts.h"
#include "reflector/ViewerParts.h"

class DecodeHextile;
class DecodeTight;
class Reflector;
class ScreenSharingStats;
struct FB_INFO;

// One host connection's slot.
struct HOST_SLOT : AIO_SLOT {
  std::int32_t textLength = 0;  // of the failure reason or desktop name being read
  std::uint16_t hostWidth = 0;
  std::uint16_t hostHeight = 0;
};

class HostIO : public SessionPart, public IHostInput {
 public:
  // Longest desktop name or failure reason a host may send.
  static constexpr std::uint32_t kMaxText = 4096;
  // Largest cursor shape, in pixels per side.
  static constexpr int kMaxCursorSide = 256;
  // Longest opaque-data message.
  static constexpr std::uint32_t kMaxOpaqueBytes = 64 * 1024;
  // Cut text and colour map entries are skipped in reads of at most this.
  static constexpr std::uint32_t kSkipChunk = 4096;

  // streamParts: rectangles go to Tight-mode viewers as they arrive.
  HostIO(Reflector& reflector, bool streamParts);
  ~HostIO() override;
  HostIO(const HostIO&) = delete;
  HostIO& operator=(const HostIO&) = delete;

  // The current slot has finished its handshake: it becomes the active
  // host, or waits until the active one (closed now) has gone.
  void ActivateOrSwitch();
  // Close handler of every host slot (the closing slot is current).
  void OnHostClosed();

  // IHostInput: a viewer's KeyEvent or PointerEvent goes to the active host.
  void ForwardInput(const void* message, std::size_t length) override;

  // For the decoders: the rectangle being received, painting into it, and
  // its end (which reads the next rectangle header or ends the update).
  const FB_RECT& Rect() const { return rect_; }
  void FillRect(const FB_RECT& r, std::uint32_t pixel);
  void RectDone();
  // Closes the current host slot after a protocol error.
  void Fail();

  // Shared with the local feed.
  void SetCursorShape(const void* bytes, int size, int hotX, int hotY, int w, int h);
  void SetCursorPos(int x, int y);

  // The picture is zeroed, or replaced by the configured placeholder JPEG,
  // and every viewer is told.
  void ClearFramebuffer();

  const HOST_SLOT* ActiveHost() const { return activeHost_; }
  const HOST_SLOT* PendingHost() const { return pendingHost_; }
  int SessionId() const { return sessId_; }

 private:
  HOST_SLOT& Host();
  void Activate(HOST_SLOT& slot);
  void RequestUpdate(bool incremental);
  void SendUpdateRequest(bool incremental);
  void ArmMessageType();
  void ArmRectHeader();
  // Reads and drops length bytes, then arms the next message type.
  void Skip(std::uint32_t length);
  void OnSkipped();
  // After a rectangle that ends no update of its own (cursor, opaque data).
  void NextAfterPseudo();
  template <class Fn>
  void ForEachViewer(Fn fn);

  void OnMessageType();
  void OnUpdateHeader();
  void OnRectHeader();
  void OnRawRow();
  void OnCopyRectSource();
  void OnCursorData();
  void OnOpaqueData();
  void OnColourMapHeader();
  void OnCutTextHeader();

  DecodeTight* Tight() const;
  DecodeHextile* Hextile() const;

  Reflector& reflector_;
  AsyncIO& aio_;
  FB_INFO& fb_;
  ScreenSharingStats& stats_;
  const int sessId_;
  const bool streamParts_;
  HOST_SLOT* activeHost_ = nullptr;
  HOST_SLOT* pendingHost_ = nullptr;
  std::uint16_t rectsLeft_ = 0;
  FB_RECT rect_{};
  std::uint16_t rowIndex_ = 0;
  std::uint32_t skipLeft_ = 0;
  std::uint32_t opaqueType_ = 0;
  // One raw row, a cursor shape or opaque data; copied into place once it
  // is whole, so an armed read never points into a picture that may move.
  std::vector<std::uint8_t> buffer_;
};

// The host side as parts of a reflector: HostIO, HostConnect and the two
// decoders, set up from the reflector's configuration. Null for any other
// kind.
std::unique_ptr<SessionPart> MakeHostPart(PartKind kind, Reflector& reflector);
