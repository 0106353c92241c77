#pragma once
// The parts of a reflector session beyond the slot layer, the framebuffer
// record and the local feed: the translator, the host side, the encoders,
// the decoders and the viewer protocol. Set-up makes the translator itself,
// builds the others through a SessionPartFactory in a fixed order, and
// deletes them all in the reverse order.
//
// A part that the reflector's own code calls also implements the matching
// face below (the viewer protocol IViewerProtocol, the host protocol
// IHostProtocol, the Hextile tile cache ITileCache); a part that does not
// is simply not called. A viewer's Tight streams live in its own record
// and go with it. Any class can be held as a part through PartHolder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

struct AIO_SLOT;
struct FB_RECT;
class Reflector;

enum class PartKind {
  Translate,
  HostIO,
  EncodeHextile,
  ClientIO,
  HostConnect,
  EncodeTight,
  DecodeHextile,
  DecodeTight,
};
constexpr int kPartKinds = 8;

// The part's class name, e.g. "EncodeHextile".
const char* PartName(PartKind kind);

class SessionPart {
 public:
  virtual ~SessionPart() = default;
};

// Holds any object as a part, e.g. PartHolder<Translate>(frameSource).
template <class T>
class PartHolder : public SessionPart {
 public:
  template <class... Args>
  explicit PartHolder(Args&&... args) : part(std::forward<Args>(args)...) {}
  T part;
};

// Builds the part of a kind for a reflector whose slot layer, framebuffer
// record and translator exist; null fails the set-up. Never asked for
// PartKind::Translate, which the reflector builds itself.
using SessionPartFactory = std::function<std::unique_ptr<SessionPart>(PartKind, Reflector&)>;

// The viewer side (the viewer protocol and update assembly). Calls come
// inside the reflector's locked entries; the viewer concerned is the layer's
// current slot unless one is passed.
class IViewerProtocol {
 public:
  virtual ~IViewerProtocol() = default;
  // A viewer's slot object (its protocol state); null for a plain AIO_SLOT.
  virtual std::unique_ptr<AIO_SLOT> NewViewerSlot() = 0;
  // Start function of a new viewer slot (it is current).
  virtual void Accept() = 0;
  virtual void AddRect(AIO_SLOT& viewer, const FB_RECT& rect) = 0;
  virtual void SendUpdateIfRequested(AIO_SLOT& viewer, bool force) = 0;
  // Sends the current viewer an empty update.
  virtual void ForceUpdate() = 0;
  virtual void SetCursorShapePending(AIO_SLOT& viewer) = 0;
  virtual void SetCursorPosPending(AIO_SLOT& viewer) = 0;
};

// The host side.
class IHostProtocol {
 public:
  virtual ~IHostProtocol() = default;
  virtual std::unique_ptr<AIO_SLOT> NewHostSlot() = 0;
  // Start function of a new host slot (it is current).
  virtual void Accept() = 0;
};

// The tile cache that follows the framebuffer's allocation.
struct TileCacheCounts {
  std::uint64_t cacheHits = 0;
  std::uint64_t cacheMisses = 0;
};

class ITileCache {
 public:
  virtual ~ITileCache() = default;
  // Rebuilds the cache for an allocation of this size; false when memory is
  // short.
  virtual bool AllocTileCache(int allocWidth, int allocHeight) = 0;
  virtual std::size_t TileCacheBytes() const = 0;
  virtual void FreeTileCache() = 0;
  virtual void InvalidateTiles(const FB_RECT& rect) = 0;
  virtual TileCacheCounts TileCacheCounters() const = 0;
};

