#pragma once
// ClientIO: the server side of RFB 3.3 toward every viewer of a reflector
// (the hub connection and local viewers): the handshake, the viewer's
// messages, the recording of framebuffer changes per viewer and the
// assembly of the updates it asks for. One per reflector, a session part;
// every call runs inside the reflector's locked entries, on the layer's
// current slot unless a viewer is passed.
//
// Each viewer's state is a CL_SLOT. Nothing a viewer sends makes the
// protocol allocate by the viewer's say-so: cut text and colour map entries
// are skipped in bounded chunks, pixel formats that could not be served are
// refused (the viewer's slot closes), and request boxes are clamped into the
// framebuffer. A viewer that asks for a colour map gets one of 256 entries
// and BGR233 pixel values in its pixel size, never JPEG. Every update's
// rectangles are encoded whole before anything of the update is written, so
// the count in its header is exact and a rectangle that cannot be encoded
// stays pending instead of half sent.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reflector/AsyncIO.h"
#include "reflector/FbRect.h"
#include "reflector/ICallbackHandler.h"
#include "reflector/PixelFormat.h"
#include "reflector/RectOutput.h"
#include "reflector/Region.h"
#include "reflector/SessionParts.h"
#include "reflector/Translate.h"
#include "reflector/ViewerParts.h"

class Reflector;
class ScreenSharingStats;
struct FB_INFO;

// One viewer's protocol state. Its ViewerOutput face (id, sessId, format,
// transTable, translateRect) is what the rectangle writers read.
struct CL_SLOT : AIO_SLOT, ViewerOutput {
  // flags
  static constexpr std::uint32_t kBgr233 = 0x1;
  static constexpr std::uint32_t kConnected = 0x2;
  static constexpr std::uint32_t kLastRectOk = 0x4;
  static constexpr std::uint32_t kDesktopSizeOk = 0x8;
  static constexpr std::uint32_t kCursorShapeOk = 0x10;
  static constexpr std::uint32_t kCursorPosOk = 0x20;
  static constexpr std::uint32_t kOpaqueOk = 0x40;
  static constexpr std::uint32_t kNewFbSizePending = 0x80;
  static constexpr std::uint32_t kCursorShapePending = 0x100;
  static constexpr std::uint32_t kCursorPosPending = 0x200;
  static constexpr std::uint32_t kOpaquePending = 0x400;
  static constexpr std::uint32_t kCacheHint = 0x800;
  static constexpr std::uint32_t kUpdateOpen = 0x1000;
  static constexpr std::uint32_t kColourMap = 0x2000;
  // updateState
  static constexpr std::uint32_t kUpdateRequested = 0x1;
  static constexpr std::uint32_t kUpdateInProgress = 0x2;
  static constexpr std::uint32_t kTimerRunning = 0x4;
  static constexpr int kEncodings = 10;

  CL_SLOT();
  ~CL_SLOT() override;

  bool Has(std::uint32_t flag) const { return (flags & flag) != 0; }
  bool InTightMode() const { return preferredEncoding == 7 && Has(kLastRectOk); }
  // Something is waiting to be sent.
  bool Pending() const;
  // Replaces the translation table (C heap, owned).
  void SetTable(void* table);
  // Closes an update: not requested any more, in progress until flushed.
  void MarkUpdateSent();
  void StartUpdateTimer();
  void OnRequestTiming();
  void OnFlushTiming();
  void ResetUpdateTimer();

  std::uint16_t fbWidth = 0;
  std::uint16_t fbHeight = 0;
  // The size the viewer was told (ServerInit, desktop-size updates): no
  // rectangle beyond it reaches the viewer, whatever it asks for.
  std::uint16_t toldWidth = 0;
  std::uint16_t toldHeight = 0;
  std::int32_t formatId = 0;
  CursorTranslator translateCursor;  // unbound: the cursor is sent as stored
  Region pendingRegion;
  Region copyRegion;
  std::int32_t copyDx = 0;
  std::int32_t copyDy = 0;
  std::uint16_t itemCount = 0;
  std::uint8_t preferredEncoding = 0;
  bool encodings[kEncodings] = {true};
  std::int32_t compressLevel = 0;
  std::int32_t jpegQuality = 0;
  // What the viewer's encodings asked for; jpegQuality stays -1 while its
  // pixels are colour-map indices.
  std::int32_t requestedJpegQuality = -1;
  // The Tight encoder's per-viewer state (its deflate streams).
  std::unique_ptr<ViewerEncoderState> encoderState;
  std::uint32_t cutTextLength = 0;  // bytes still to skip
  // Some of its key or pointer events went to the sharer's desktop.
  bool passedInput = false;
  RegionBox requestBox;
  std::uint32_t flags = 0;
  std::uint32_t opaqueType = 0;
  std::vector<std::uint8_t> opaqueData;
  std::uint32_t updateState = 0;
};

// Pixel formats of a session, numbered in order of first use; viewers with
// equal formats share an id.
class PixelFormatRegistry {
 public:
  int IdOf(const PIXEL_FORMAT& format);

 private:
  std::map<std::vector<unsigned>, int> ids_;
};

class ClientIO : public SessionPart, public IViewerProtocol {
 public:
  // Longest opaque-data message an owner may hand a viewer.
  static constexpr std::uint32_t kMaxOpaqueBytes = 64 * 1024;
  // Cut text and colour map entries are skipped in reads of at most this.
  static constexpr std::uint32_t kSkipChunk = 4096;

  explicit ClientIO(Reflector& reflector);
  ~ClientIO() override;

  // IViewerProtocol
  std::unique_ptr<AIO_SLOT> NewViewerSlot() override;
  void Accept() override;
  void AddRect(AIO_SLOT& viewer, const FB_RECT& rect) override;
  void SendUpdateIfRequested(AIO_SLOT& viewer, bool force) override;
  void ForceUpdate() override;
  void SetCursorShapePending(AIO_SLOT& viewer) override;
  void SetCursorPosPending(AIO_SLOT& viewer) override;

  // Stores one opaque-data message for the viewer's next update (the sender
  // handed to the owner with each request). Over-long data closes the
  // viewer's slot.
  void SetOpaqueData(CL_SLOT& viewer, std::uint32_t type, std::uint32_t length, const void* bytes);

  PixelFormatRegistry& Registry() { return registry_; }

 private:
  CL_SLOT& Viewer();
  void ArmMessage();
  void Skip(std::uint32_t bytes);
  void Refuse();

  void OnVersion();
  void OnClientInit();
  void OnMessageType();
  void OnSetPixelFormat();
  void PrepareTranslation(CL_SLOT& v);
  void SendColourMap(CL_SLOT& v);
  void OnFixColourMapEntries();
  void OnSetEncodingsHeader();
  void OnSetEncodings();
  void OnUpdateRequest();
  void OnKeyEvent();
  void OnPointerEvent();
  void OnCutTextHeader();
  void OnSkipped();
  void OnClose();

  void SendForcedUpdate();
  void SendUpdate(bool force);
  void SendNewFBSize(CL_SLOT& v);
  // Ends an open Tight-mode update with the LastRect marker.
  void CloseOpenUpdate(CL_SLOT& v);
  static void StopReading(AIO_SLOT& slot);
  void RefuseLater(CL_SLOT& v);
  static bool SourceWasMoved(const CL_SLOT& v, const RegionBox& destination, int dx, int dy);
  void OnUpdateFlushed();
  ICallbackHandler::OpaqueSender MakeOpaqueSender(CL_SLOT& v);

  struct Item;
  class BlockPool;
  bool EncodeChange(CL_SLOT& v, const FB_RECT& r, Item& item);
  bool CursorShapeItem(CL_SLOT& v, Item& item);
  void WriteItem(Item& item, AsyncIO::Handler completion);
  void WriteHeader(std::uint16_t count);
  void WriteRect(const CL_SLOT& v, const FB_RECT& r, AsyncIO::Handler completion);

  void CountViewer(CL_SLOT& v, bool add);
  template <class Face>
  Face* PartFace(PartKind kind) const;

  Reflector& reflector_;
  AsyncIO& aio_;
  FB_INFO& fb_;
  Translate& translate_;
  ScreenSharingStats& stats_;
  PixelFormatRegistry registry_;
  const int sessId_;
  std::unique_ptr<BlockPool> blocks_;
};
