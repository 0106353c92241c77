/*
 * Speaks the server side of RFB to a reflector's viewers; one object serves them all, with
 * per-viewer state in a CL_SLOT. Each protocol step arms a read on the current slot and names the
 * handler for those bytes: version, init, then message type and body in a loop. Changes gather in
 * pendingRegion and copyRegion until a request is outstanding and no update is in flight;
 * SendUpdate then encodes and writes them, and OnUpdateFlushed may start the next. Writes and
 * owner callbacks can close a viewer, so code after them compares Current() with the viewer before
 * going on.
 */
#include "reflector/ClientIO.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/LogFunctions.h"
#include "log/LogLevel.h"
#include "reflector/FbInfo.h"
#include "utilities/PrintableText.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "reflector/ScreenSharingStats.h"
#include "vnc_server/IParticipant.h"

namespace {

// Twelve bytes on the wire; the terminating zero is not sent.
constexpr char kVersion[] = "RFB 003.003\n";
constexpr int kEncRaw = 0;
constexpr int kEncCopyRect = 1;
constexpr int kEncHextile = 5;
constexpr int kEncTight = 7;
// The negative values are pseudo-encodings: a viewer lists them to announce what it can handle,
// and items of an update carry them in the encoding field where a pixel encoding would stand.
constexpr int kEncLastRect = -224;
constexpr int kEncDesktopSize = -223;
constexpr int kEncCursorShape = -239;
constexpr int kEncCursorPos = -232;
constexpr int kEncOpaque = -128;
// Bytes after the type byte of messages 0 to 6.
constexpr int kMessageBytes[] = {19, 5, 3, 9, 7, 5, 7};

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) { return std::uint32_t{Be16(p)} << 16 | Be16(p + 2); }

struct FreeBlock {
  void operator()(OUT_BLOCK* block) const { std::free(block); }
};

// Releases the boxes and leaves a valid empty region, so the caller can go on using it in unions
// and intersections.
void EmptyRegion(Region& region) {
  RegionRelease(region);
  RegionInitEmpty(region, 0);
}

RegionBox Box(int x1, int y1, int x2, int y2) {
  RegionBox b;
  b.x1 = static_cast<std::int16_t>(x1);
  b.y1 = static_cast<std::int16_t>(y1);
  b.x2 = static_cast<std::int16_t>(x2);
  b.y2 = static_cast<std::int16_t>(y2);
  return b;
}

FB_RECT Rect(int x, int y, int w, int h, int enc) {
  FB_RECT r;
  r.x = static_cast<std::uint16_t>(x);
  r.y = static_cast<std::uint16_t>(y);
  r.w = static_cast<std::uint16_t>(w);
  r.h = static_cast<std::uint16_t>(h);
  r.enc = enc;
  return r;
}

// The boxes a viewer's region keeps between updates: each change recorded
// costs a sweep over them, so a host's flood of tiny rectangles is coarsened
// past this instead of growing the cost of every later one.
constexpr std::int32_t kMaxRegionBoxes = 512;

// Adds one box to a region of changes (coarsened past the bound).
void AddBox(Region& region, const RegionBox& box) {
  // Coarsening may cover more than really changed. That is harmless for changes, whose pixels are
  // read from the framebuffer when sent, but a region of moves must not go through here.
  Region one;
  RegionInit(one, box);
  RegionUnion(region, region, one);
  RegionRelease(one);
  RegionLimitBoxes(region, kMaxRegionBoxes);
}

// A colour-map format is served BGR233 values in the viewer's pixel size
// and byte order, and the viewer is sent the map of them: the maxima and
// shifts of such a format mean nothing (many viewers leave them zero).
PIXEL_FORMAT ColourMapServedFormat(const PIXEL_FORMAT& viewer) {
  // Three bits of red at the bottom, three of green, two of blue on top: the value 0xC7 is red 7,
  // green 0, blue 3. SendColourMap builds its entries from the same layout, so the two must change
  // together.
  PIXEL_FORMAT f;
  f.bpp = viewer.bpp;
  f.depth = 8;
  f.bigEndian = viewer.bigEndian;
  f.trueColour = 1;
  f.redMax = 7;
  f.greenMax = 7;
  f.blueMax = 3;
  f.redShift = 0;
  f.greenShift = 3;
  f.blueShift = 6;
  return f;
}

// Items one update may carry: the count field's 65535 less the cursor
// shape, the cursor position and the opaque data.
constexpr std::size_t kMaxRectItems = 0xFFFF - 3;

}  // namespace

// ---------------------------------------------------------------- CL_SLOT

CL_SLOT::CL_SLOT() {
  RegionInitEmpty(pendingRegion, 0);
  RegionInitEmpty(copyRegion, 0);
}

CL_SLOT::~CL_SLOT() {
  RegionRelease(pendingRegion);
  RegionRelease(copyRegion);
  SetTable(nullptr);
}

// Tells whether SendUpdate is worth calling. An update left open counts, because its end marker is
// still owed. A pending cursor flag counts even when the viewer cannot take cursors, so SendUpdate
// may still find nothing to write.
bool CL_SLOT::Pending() const {
  return Has(kCursorShapePending | kCursorPosPending | kOpaquePending | kUpdateOpen | kNewFbSizePending) ||
         !RegionIsEmpty(pendingRegion) || !RegionIsEmpty(copyRegion);
}

void CL_SLOT::SetTable(void* table) {
  // The slot owns the table and releases it with free, so a table passed in must come from malloc.
  // Translators that work with the old table have to be replaced along with it.
  std::free(const_cast<void*>(transTable));
  transTable = table;
}

void CL_SLOT::MarkUpdateSent() {
  // The request is used up by this update. While the in-progress bit stands no further update is
  // started; a request arriving meanwhile sets its bit again and is answered from OnUpdateFlushed.
  updateState &= ~kUpdateRequested;
  updateState |= kUpdateInProgress;
}

void CL_SLOT::StartUpdateTimer() {
  // Runs once per update, when it begins and not when an open one is continued, so the time and
  // byte count cover the whole of it.
  updateState |= kTimerRunning;
  if (owner) owner->UpdateStarted();
  bytesWritten = 0;
}

void CL_SLOT::OnRequestTiming() {
  // The first request after a timed update ends the timing. The bit is cleared so that a second
  // request before the next update is not reported to the owner again.
  if ((updateState & kTimerRunning) && owner) {
    updateState &= ~kTimerRunning;
    owner->NextUpdateRequested();
  }
  updateState |= kUpdateRequested;
}

void CL_SLOT::OnFlushTiming() {
  if (owner) owner->UpdateFlushed();
  updateState &= ~kUpdateInProgress;
}

void CL_SLOT::ResetUpdateTimer() { updateState &= ~(kUpdateRequested | kUpdateInProgress | kTimerRunning); }

// ---------------------------------------------------- PixelFormatRegistry

int PixelFormatRegistry::IdOf(const PIXEL_FORMAT& f) {
  // The whole format is the key, so two viewers share an id exactly when all ten fields agree.
  std::vector<unsigned> key{f.bpp,     f.depth,    f.bigEndian,  f.trueColour, f.redMax,
                            f.greenMax, f.blueMax, f.redShift, f.greenShift, f.blueShift};
  const int next = static_cast<int>(ids_.size());
  // emplace leaves an existing entry alone and returns it, so a known format keeps its id and
  // `next` is used for new ones. Ids run 0, 1, 2 in order of first sight, which leaves -1 free to
  // mean no format yet.
  return ids_.emplace(std::move(key), next).first->second;
}

// ---------------------------------------------------------------- ClientIO

// Raw rectangles are large (a full 32-bit screen is 8 MB) and sent one
// viewer after another: their blocks are kept for the next update instead
// of being allocated, faulted in and freed each time.
class ClientIO::BlockPool {
 public:
  using Block = std::unique_ptr<OUT_BLOCK, FreeBlock>;
  // An update's raw rectangles together cover at most the screen: two
  // blocks serve the common cases (one full-screen rectangle, or a few).
  static constexpr std::size_t kKept = 2;

  // The room is reserved here so that the push_back calls in Put and PutBytes cannot allocate, and
  // so cannot throw from a destructor.
  BlockPool() {
    spare_.reserve(kKept);
    spareBytes_.reserve(kKept);
  }

  // The smallest kept block whose message bytes hold messageBytes, else a
  // new one; null when memory is short.
  Block Take(std::size_t messageBytes, std::size_t& capacity) {
    // Best fit: with 2 MB and 8 MB blocks kept, a 1 MB message takes the 2 MB one and leaves the
    // large block for a full screen.
    auto best = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
      if (it->capacity >= messageBytes && (best == spare_.end() || it->capacity < best->capacity)) best = it;
    if (best != spare_.end()) {
      Block block = std::move(best->block);
      // The block's real capacity is reported, not the size asked for, so that Put later ranks it
      // by what it can hold.
      capacity = best->capacity;
      spare_.erase(best);
      return block;
    }
    capacity = messageBytes;
    // Header and message bytes are one malloc allocation, which is why FreeBlock releases it with
    // free.
    return Block(static_cast<OUT_BLOCK*>(std::malloc(sizeof(OUT_BLOCK) + messageBytes)));
  }
  // Keeps the largest few blocks; runs in destructors, so never throws.
  void Put(Block block, std::size_t capacity) noexcept {
    // When full, a returning block must be larger than the smallest kept one to displace it: with
    // 2 MB and 8 MB kept, 4 MB replaces the 2 MB block and 1 MB is freed.
    if (spare_.size() == kKept) {
      auto smallest = std::min_element(spare_.begin(), spare_.end(),
                                       [](const Spare& a, const Spare& b) { return a.capacity < b.capacity; });
      if (smallest->capacity >= capacity) return;  // block is freed
      spare_.erase(smallest);
    }
    spare_.push_back(Spare{std::move(block), capacity});  // within the reserved room
  }

  // An empty byte vector for an encoder's output, with the room of one
  // used before when there is one.
  std::vector<std::uint8_t> TakeBytes() {
    if (spareBytes_.empty()) return {};
    std::vector<std::uint8_t> bytes = std::move(spareBytes_.back());
    spareBytes_.pop_back();
    return bytes;
  }
  // Keeps the room of large vectors; runs in destructors, so never throws.
  void PutBytes(std::vector<std::uint8_t>&& bytes) noexcept {
    // Small vectors are cheap to allocate again, and keeping them would take up places that large
    // encoder output needs.
    if (bytes.capacity() < kKeptBytesMin || spareBytes_.size() == kKept) return;
    bytes.clear();
    spareBytes_.push_back(std::move(bytes));  // within the reserved room
  }

 private:
  static constexpr std::size_t kKeptBytesMin = 64 * 1024;
  struct Spare {
    Block block;
    std::size_t capacity;
  };
  std::vector<Spare> spare_;
  std::vector<std::vector<std::uint8_t>> spareBytes_;
};

// One item of an update: an output block, bytes of its own, and bytes it
// points at (a stored cursor image, opaque data) written after them.
struct ClientIO::Item {
  Item() = default;
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
  // A reused block goes back to its pool once the update is written (the
  // peer has copied it by then).
  ~Item() {
    // Items that own their block or bytes outright have no pool and are freed by their members. A
    // moved-from item still carries the pool pointer, but its block is null and its vector has no
    // room worth keeping, so nothing is returned twice.
    if (pool == nullptr) return;
    if (block) pool->Put(std::move(block), capacity);
    pool->PutBytes(std::move(bytes));
  }

  std::unique_ptr<OUT_BLOCK, FreeBlock> block;
  BlockPool* pool = nullptr;  // set when block and bytes came from the pool
  std::size_t capacity = 0;   // message bytes the pooled block holds
  std::vector<std::uint8_t> bytes;
  bool hasTail = false;
  // Not owned: the bytes behind it must stay in place until WriteItem has passed them to the
  // layer.
  const std::uint8_t* tail = nullptr;
  std::size_t tailSize = 0;
};

ClientIO::ClientIO(Reflector& reflector)
    : reflector_(reflector),
      aio_(reflector.GetAsyncIO()),
      fb_(reflector.GetFbInfo()),
      translate_(reflector.GetTranslate()),
      stats_(ScreenSharingStats::Instance()),
      sessId_(reflector.Id()),
      blocks_(std::make_unique<BlockPool>()) {}

ClientIO::~ClientIO() = default;

template <class Face>
Face* ClientIO::PartFace(PartKind kind) const {
  // Null when the reflector has no such part or the part does not implement the interface; callers
  // test for both at once and carry on without it.
  return dynamic_cast<Face*>(reflector_.GetPart(kind));
}

std::unique_ptr<AIO_SLOT> ClientIO::NewViewerSlot() { return std::make_unique<CL_SLOT>(); }

// The cast is unchecked, so this may be called only while a viewer's slot is current, as it is
// inside the handlers armed here.
CL_SLOT& ClientIO::Viewer() { return static_cast<CL_SLOT&>(*aio_.Current()); }

// The type is read alone because the length of the rest depends on it. SetRead may run the
// handler, and with it later messages, before returning, so message handlers call this once their
// own work on the buffer is finished.
void ClientIO::ArmMessage() { aio_.SetRead([this] { OnMessageType(); }, nullptr, 1); }

void ClientIO::StopReading(AIO_SLOT& slot) {
  // Dropping the handler together with the length means input already queued cannot start another
  // protocol step before the slot is closed.
  slot.bytesToRead = 0;
  slot.readHandler = nullptr;
}

void ClientIO::Refuse() {
  AIO_SLOT* slot = aio_.Current();
  if (!slot) return;
  // Nothing more is read from this viewer.
  StopReading(*slot);
  aio_.CloseCurrent();
}

void ClientIO::RefuseLater(CL_SLOT& v) {
  // Nothing more of a refused viewer is read while its owner closes it.
  StopReading(v);
  aio_.CloseSlotLater(&v);
}

void ClientIO::Skip(std::uint32_t bytes) {
  CL_SLOT& v = Viewer();
  // Holds the bytes still to discard, for skipped colour maps as well as cut text. Each round
  // reads at most kSkipChunk of them, so an announced length near 4 GB never becomes one huge
  // buffer.
  v.cutTextLength = bytes;
  if (bytes == 0) {
    ArmMessage();
    return;
  }
  aio_.SetRead([this] { OnSkipped(); }, nullptr, static_cast<int>(std::min(bytes, kSkipChunk)));
}

void ClientIO::OnSkipped() {
  CL_SLOT& v = Viewer();
  // bytesToRead still holds the length of the read that has just completed, so the subtraction
  // gives what remains; at zero, Skip goes back to reading messages.
  Skip(v.cutTextLength - static_cast<std::uint32_t>(v.bytesToRead));
}

// ------------------------------------------------------------- handshake

void ClientIO::Accept() {
  CL_SLOT& v = Viewer();
  // WalkSlots selects by this value, so the slot is not found as a viewer before it is set.
  v.type = static_cast<int>(SlotKind::Viewer);
  v.id = v.slotId;
  v.sessId = sessId_;
  // Until OnClientInit sets the flag again, AddRect ignores changes for this viewer: it has no
  // size or regions to record them against.
  v.flags &= ~CL_SLOT::kConnected;
  v.SetTable(nullptr);
  v.encoderState.reset();
  aio_.SetCloseHandler([this] { OnClose(); });
  LogInfo("Accepted connection for %d (sessId = %d)", v.slotId, sessId_);
  // The greeting is written before the read is armed, because SetRead can run OnVersion at once on
  // queued input and its reply has to come second.
  aio_.Write(nullptr, kVersion, 12);
  aio_.SetRead([this] { OnVersion(); }, nullptr, 12);
}

void ClientIO::OnVersion() {
  CL_SLOT& v = Viewer();
  // Eleven of the twelve bytes, which leaves the newline out of the log. The text is only logged;
  // whatever version the viewer names, the exchange goes on as 3.3.
  LogInfo("Client supports %s", PrintableText(v.readBuffer, 11).c_str());
  // In RFB 3.3 the server chooses the security type and sends it as a 32-bit number. The value 1
  // means none, which has no challenge and no result message, so the viewer's one-byte ClientInit
  // comes next.
  const std::uint8_t security[4] = {0, 0, 0, 1};
  aio_.Write(nullptr, security, sizeof security);
  aio_.SetRead([this] { OnClientInit(); }, nullptr, 1);
}

void ClientIO::OnClientInit() {
  CL_SLOT& v = Viewer();
  // The request for exclusive use is logged and otherwise ignored: other viewers stay connected.
  if (v.readBuffer[0] == 0) LogWarning("Non-shared session requested by %d (sessId = %d)", v.slotId, sessId_);
  // fbWidth and fbHeight are the size changes are recorded in; toldWidth and toldHeight are the
  // size the viewer has heard of. They differ once a resize is applied for a viewer that cannot
  // receive desktop-size updates.
  v.fbWidth = v.toldWidth = fb_.width;
  v.fbHeight = v.toldHeight = fb_.height;
  v.flags &= ~(CL_SLOT::kDesktopSizeOk | CL_SLOT::kCursorShapeOk | CL_SLOT::kCursorPosOk);

  // Two bytes of width, two of height, sixteen of pixel format and four of name length, all
  // numbers big-endian: a width of 1920 (0x0780) goes out as 07 80. The name follows unterminated.
  std::uint8_t init[24];
  init[0] = static_cast<std::uint8_t>(fb_.width >> 8);
  init[1] = static_cast<std::uint8_t>(fb_.width);
  init[2] = static_cast<std::uint8_t>(fb_.height >> 8);
  init[3] = static_cast<std::uint8_t>(fb_.height);
  PixelFormatToWire(init + 4, fb_.format);
  const std::uint32_t nameLength = static_cast<std::uint32_t>(fb_.nameLength());
  for (int i = 0; i < 4; ++i) init[20 + i] = static_cast<std::uint8_t>(nameLength >> (24 - 8 * i));
  aio_.Write(nullptr, init, sizeof init);
  aio_.Write(nullptr, fb_.name.data(), fb_.name.size());

  // The viewer has just been told the framebuffer's own format, so until it sets another its
  // pixels are copied without a table.
  v.format = fb_.format;
  v.translateRect = translate_.CopyTranslator();
  v.translateCursor = CursorTranslator();
  v.flags &= ~CL_SLOT::kBgr233;
  v.compressLevel = 6;
  v.jpegQuality = -1;
  v.requestedJpegQuality = -1;
  v.flags &= ~CL_SLOT::kColourMap;
  v.formatId = -1;
  v.ResetUpdateTimer();
  // Recording starts from nothing; the viewer obtains its first picture by asking for a full
  // update.
  RegionRelease(v.pendingRegion);
  RegionInitEmpty(v.pendingRegion, 16);
  RegionRelease(v.copyRegion);
  RegionInitEmpty(v.copyRegion, 8);
  v.flags &= ~(CL_SLOT::kNewFbSizePending | CL_SLOT::kCursorShapePending | CL_SLOT::kCursorPosPending |
               CL_SLOT::kCacheHint | CL_SLOT::kUpdateOpen);
  // A cursor set before this viewer joined would otherwise not reach it until the next cursor
  // change.
  if (!fb_.cursorImage.empty()) v.flags |= CL_SLOT::kCursorShapePending | CL_SLOT::kCursorPosPending;
  // Set only after the size, format and regions are in place, since from here on AddRect records
  // into them.
  v.flags |= CL_SLOT::kConnected;
  ArmMessage();
}

// -------------------------------------------------------------- messages

void ClientIO::OnMessageType() {
  CL_SLOT& v = Viewer();
  const int type = v.readBuffer[0];
  using Step = void (ClientIO::*)();
  // Indexed by message type in step with kMessageBytes: a new message needs an entry in both
  // tables, and the bound below must cover them.
  static constexpr Step kSteps[] = {&ClientIO::OnSetPixelFormat, &ClientIO::OnFixColourMapEntries,
                                    &ClientIO::OnSetEncodingsHeader, &ClientIO::OnUpdateRequest,
                                    &ClientIO::OnKeyEvent, &ClientIO::OnPointerEvent,
                                    &ClientIO::OnCutTextHeader};
  // Without a known length the next message cannot be found in the stream, so an unknown type ends
  // the connection instead of being skipped.
  if (type > 6) {
    LogError("Unknown client message type %d from %d (sessId = %d)", type, v.slotId, sessId_);
    Refuse();
    return;
  }
  const Step step = kSteps[type];
  aio_.SetRead([this, step] { (this->*step)(); }, nullptr, kMessageBytes[type]);
}

void ClientIO::OnSetPixelFormat() {
  CL_SLOT& v = Viewer();
  PIXEL_FORMAT format;
  // The body is three bytes of padding and then the sixteen-byte format, 19 in all.
  PixelFormatFromWire(format, v.readBuffer + 3);
  const bool colourMap = format.trueColour == 0;
  if (colourMap) format = ColourMapServedFormat(format);
  if (!PixelFormatIsServable(format)) {
    // A format the translators and encoders cannot size their blocks for.
    LogError("Unsupported pixel format (%d bpp, depth %d, shifts %d/%d/%d) from %d (sessId = %d)", format.bpp,
             format.depth, format.redShift, format.greenShift, format.blueShift, v.slotId, sessId_);
    Refuse();
    return;
  }
  // Stored before PrepareTranslation, which builds its table and picks its translators from
  // v.format.
  v.format = format;
  PrepareTranslation(v);
  // The translator must put out pixels of the viewer's size, 2 bytes for 16 bpp; one that does not
  // shows that no suitable translation was set up.
  if (v.translateRect.pixelBytes() != format.bpp / 8) {
    LogError("Error allocating translation table for %d (sessId = %d)", v.slotId, sessId_);
    Refuse();
    return;
  }
  // The count is keyed by format id, compression level and JPEG quality. The viewer is therefore
  // taken out under its old values before any of them changes and put back under the new ones
  // below.
  CountViewer(v, false);
  v.formatId = registry_.IdOf(format);
  if (colourMap)
    v.flags |= CL_SLOT::kColourMap;
  else
    v.flags &= ~CL_SLOT::kColourMap;
  // JPEG decodes to true colour.
  v.jpegQuality = colourMap ? -1 : v.requestedJpegQuality;
  CountViewer(v, true);
  LogInfo("Pixel format (%d bpp%s) id %d set by %d (sessId = %d)", format.bpp, colourMap ? ", colour map" : "",
          v.formatId, v.slotId, sessId_);
  if (colourMap) {
    // The map is a message of its own: an update still open ends first.
    if (v.Has(CL_SLOT::kUpdateOpen)) {
      CloseOpenUpdate(v);
      // The marker's completion can run inside the write and its callback can close the viewer;
      // then neither the map nor another read may follow.
      if (aio_.Current() != &v) return;
    }
    SendColourMap(v);
  }
  ArmMessage();
}

void ClientIO::SendColourMap(CL_SLOT& v) {
  LOG_TRACE_IF_ON("Sending the BGR233 colour map to %d (sessId = %d)", v.slotId, sessId_);
  // Message type 1, a padding byte, the first colour as 16 bits and the count as 16 bits, where 1,
  // 0 is 256. Each colour then takes six bytes, two per component.
  std::uint8_t message[6 + 256 * 6] = {1, 0, 0, 0, 1, 0};  // first colour 0, 256 colours
  std::uint8_t* p = message + 6;
  for (int i = 0; i < 256; ++i) {
    // Multiplying before dividing lets the top level reach exactly 65535. Entry 10 has red 2,
    // green 1 and blue 0, which become 18724, 9362 and 0.
    const int levels[3] = {(i & 7) * 65535 / 7, ((i >> 3) & 7) * 65535 / 7, (i >> 6) * 65535 / 3};
    for (int level : levels) {
      *p++ = static_cast<std::uint8_t>(level >> 8);
      *p++ = static_cast<std::uint8_t>(level);
    }
  }
  aio_.Write(nullptr, message, sizeof message);
  aio_.Flush();
}

void ClientIO::PrepareTranslation(CL_SLOT& v) {
  // The current translators belong to the table being freed, so they go back to plain copying in
  // the same step.
  if (v.transTable) {
    v.SetTable(nullptr);
    v.translateRect = translate_.CopyTranslator();
    v.translateCursor = CursorTranslator();
  }
  v.flags &= ~CL_SLOT::kBgr233;
  // Equal formats need no table, and transTable stays null.
  if (PixelFormatSameAs(v.format, fb_.format)) {
    LogDebug("No pixel format translation needed");
    v.translateRect = translate_.CopyTranslator();
    v.translateCursor = CursorTranslator();
    return;
  }
  v.SetTable(translate_.BuildTable(v.format));
  // With no table the table-driven translators must not be installed; the caller notices by
  // comparing pixel sizes.
  if (!v.transTable) return;
  v.translateRect = translate_.RectTranslatorFor(v.format.bpp);
  v.translateCursor = translate_.CursorTranslatorFor(v.format.bpp);
  const PIXEL_FORMAT& f = v.format;
  // Marks a viewer whose pixels are exactly the layout ColourMapServedFormat describes, whether it
  // asked for that as true colour or was given it for a colour map.
  if (f.bpp == 8 && f.redMax == 7 && f.greenMax == 7 && f.blueMax == 3 && f.redShift == 0 && f.greenShift == 3 &&
      f.blueShift == 6 && f.trueColour)
    v.flags |= CL_SLOT::kBgr233;
  LOG_TRACE_IF_ON("Pixel format translation tables prepared");
}

void ClientIO::OnFixColourMapEntries() {
  CL_SLOT& v = Viewer();
  LogWarning("Ignoring FixColourMapEntries message from %d (sessId = %d)", v.slotId, sessId_);
  // A padding byte and the 16-bit first colour come before the count.
  v.itemCount = Be16(v.readBuffer + 3);
  // Each entry is three 16-bit components, so ten colours are 60 bytes to discard. They must be
  // consumed for the next message type to be read from the right place.
  Skip(6u * v.itemCount);
}

void ClientIO::OnSetEncodingsHeader() {
  CL_SLOT& v = Viewer();
  v.itemCount = Be16(v.readBuffer + 1);
  // An empty list is valid and has no bytes to wait for, so the handler is called directly and
  // resets the viewer to raw with default levels.
  if (v.itemCount == 0) {
    OnSetEncodings();
    return;
  }
  aio_.SetRead([this] { OnSetEncodings(); }, nullptr, 4 * v.itemCount);
}

void ClientIO::OnSetEncodings() {
  CL_SLOT& v = Viewer();
  // The viewer leaves the cache's count of its old settings first.
  CountViewer(v, false);
  // A new list replaces the old one, so these capabilities are dropped here and set again only if
  // listed.
  v.flags &= ~(CL_SLOT::kLastRectOk | CL_SLOT::kDesktopSizeOk);
  v.compressLevel = -1;
  v.requestedJpegQuality = -1;
  std::fill(std::begin(v.encodings), std::end(v.encodings), false);
  // Raw is the encoding every RFB viewer must accept, so it holds even when the list leaves it
  // out.
  v.encodings[kEncRaw] = true;
  v.preferredEncoding = 0;
  bool preferred = false;
  for (int i = 0; i < v.itemCount; ++i) {
    // Read as signed so that pseudo-encodings compare as negative numbers: FF FF FF 21 is -223.
    const auto e = static_cast<std::int32_t>(Be32(v.readBuffer + 4 * i));
    // The list is in order of preference, so the first entry this code can produce for changed
    // pixels wins. CopyRect is not a candidate because it can only send moves.
    if (!preferred && (e == kEncRaw || e == kEncHextile || e == kEncTight)) {
      v.preferredEncoding = static_cast<std::uint8_t>(e);
      preferred = true;
    }
    if (e >= 0 && e < CL_SLOT::kEncodings) {
      v.encodings[e] = true;
    } else if (e >= -256 && e <= -247 && v.compressLevel == -1) {
      // Levels 0 to 9 are encoded as -256 to -247, so -250 asks for level 6. The first level in
      // the list counts and later ones are passed over.
      v.compressLevel = e + 256;
      LogInfo("Compression level %d requested by client %d (sessId = %d)", v.compressLevel, v.slotId, sessId_);
    } else if (e >= -32 && e <= -23 && v.requestedJpegQuality == -1) {
      // The same scheme from -32 to -23: -26 asks for quality 6, and an absent entry leaves -1, no
      // JPEG.
      v.requestedJpegQuality = e + 32;
      LogInfo("JPEG quality level %d requested by client %d (sessId = %d)", v.requestedJpegQuality, v.slotId,
              sessId_);
    } else if (e == kEncLastRect) {
      v.flags |= CL_SLOT::kLastRectOk;
      LogInfo("Client %d (sessId = %d) supports LastRect markers", v.slotId, sessId_);
    } else if (e == kEncDesktopSize) {
      v.flags |= CL_SLOT::kDesktopSizeOk;
      LogInfo("Client %d (sessId = %d) supports desktop geometry changes", v.slotId, sessId_);
    } else if (e == kEncCursorShape) {
      v.flags |= CL_SLOT::kCursorShapeOk;
      LogInfo("Client %d (sessId = %d) supports cursor enconding", v.slotId, sessId_);
    } else if (e == kEncCursorPos) {
      v.flags |= CL_SLOT::kCursorPosOk;
      LogInfo("Client %d (sessId = %d) supports cursor position enconding", v.slotId, sessId_);
    } else if (e == kEncOpaque) {
      v.flags |= CL_SLOT::kOpaqueOk;
      LogInfo("Client %d (sessId = %d) supports opaque data enconding", v.slotId, sessId_);
    }
  }
  if (v.compressLevel < 0) v.compressLevel = 6;
  // The requested quality is kept apart, so it takes effect again if the viewer later returns to a
  // true-colour format.
  v.jpegQuality = v.Has(CL_SLOT::kColourMap) ? -1 : v.requestedJpegQuality;
  // Moves recorded while CopyRect was allowed can no longer be sent as copies; as plain changes
  // their area is still brought up to date.
  if (!v.encodings[kEncCopyRect] && !RegionIsEmpty(v.copyRegion)) {
    RegionUnion(v.pendingRegion, v.pendingRegion, v.copyRegion);
    EmptyRegion(v.copyRegion);
  }
  if (v.Has(CL_SLOT::kUpdateOpen) && !v.InTightMode()) {
    // The open update's header promised a LastRect marker; what follows is
    // counted exactly, so the marker goes now.
    CloseOpenUpdate(v);
    if (aio_.Current() != &v) return;
  }
  LOG_TRACE_IF_ON("Encoding list set by %d (sessId = %d)", v.slotId, sessId_);
  if (v.preferredEncoding == kEncRaw)
    LogWarning("Using raw encoding for client %d (sessId = %d)", v.slotId, sessId_);
  else if (v.preferredEncoding == kEncTight)
    LogInfo("Using Tight encoding for client %d (sessId = %d)", v.slotId, sessId_);
  else
    LogInfo("Using Hextile encoding for client %d (sessId = %d)", v.slotId, sessId_);
  ArmMessage();
  if (aio_.Current() == &v) CountViewer(v, true);
}

void ClientIO::CountViewer(CL_SLOT& v, bool add) {
  // Without a Tight encoder part there is no shared cache to count for, and every call is a no-op.
  auto* counts = PartFace<IViewerSettingsCount>(PartKind::EncodeTight);
  if (!counts) return;
  if (add)
    counts->AddViewer(v.formatId, v.compressLevel, v.jpegQuality);
  else
    counts->RemoveViewer(v.formatId, v.compressLevel, v.jpegQuality);
}

void ClientIO::OnKeyEvent() {
  CL_SLOT& v = Viewer();
  if (v.owner && v.owner->PeerAcceptsInput()) {
    LogDebug("Passing KeyEvent message from %d (sessId = %d)", v.slotId, sessId_);
    // Remembered so that OnClose can have held keys and buttons released if the viewer leaves.
    v.passedInput = true;
    // The type byte was consumed by the previous read, so the eight-byte message is put together
    // again for the host.
    std::uint8_t message[8] = {4};
    std::memcpy(message + 1, v.readBuffer, 7);
    if (auto* host = PartFace<IHostInput>(PartKind::HostIO)) host->ForwardInput(message, sizeof message);
    // The body is the down flag, two bytes of padding and the 32-bit key at offset 3.
    reflector_.ForwardKeyEvent(v.readBuffer[0], Be16(v.readBuffer + 1), Be32(v.readBuffer + 3));
  }
  // Forwarding can end in this viewer being closed; a read must then not be armed on whatever slot
  // is current.
  if (aio_.Current() == &v) ArmMessage();
}

void ClientIO::OnPointerEvent() {
  CL_SLOT& v = Viewer();
  if (v.owner && v.owner->PeerAcceptsInput()) {
    LogDebug("Passing PointerEvent message from %d (sessId = %d)", v.slotId, sessId_);
    v.passedInput = true;
    const std::uint8_t mask = v.readBuffer[0];
    std::uint16_t x = Be16(v.readBuffer + 1);
    std::uint16_t y = Be16(v.readBuffer + 3);
    // Positions beyond the picture are pulled to its last pixel: x = 2000 on a 1920-wide
    // framebuffer becomes 1919. An empty framebuffer gives 0, since width - 1 would wrap.
    if (x >= fb_.width) x = static_cast<std::uint16_t>(fb_.width > 0 ? fb_.width - 1 : 0);
    if (y >= fb_.height) y = static_cast<std::uint16_t>(fb_.height > 0 ? fb_.height - 1 : 0);
    reflector_.ForwardPointerEvent(mask, x, y);
    // Built from the clamped position instead of copying the viewer's bytes, so the host sees the
    // same point as the reflector's owner.
    const std::uint8_t message[6] = {5,
                                     mask,
                                     static_cast<std::uint8_t>(x >> 8),
                                     static_cast<std::uint8_t>(x),
                                     static_cast<std::uint8_t>(y >> 8),
                                     static_cast<std::uint8_t>(y)};
    if (auto* host = PartFace<IHostInput>(PartKind::HostIO)) host->ForwardInput(message, sizeof message);
  }
  if (aio_.Current() == &v) ArmMessage();
}

void ClientIO::OnCutTextHeader() {
  CL_SLOT& v = Viewer();
  LOG_TRACE_IF_ON("Receiving ClientCutText message from %d (sessId = %d)", v.slotId, sessId_);
  // Skipped in bounded reads, however long the viewer says it is.
  Skip(Be32(v.readBuffer + 3));
}

void ClientIO::OnClose() {
  CL_SLOT& v = Viewer();
  LogInfo("Closing client connection %d (sessId = %d)", v.slotId, sessId_);
  // Its settings no longer count toward sharing the Tight cache; counted
  // once only, however often the slot is closed.
  CountViewer(v, false);
  // Back to the no-format id, which is what keeps a repeated close from taking the viewer out of
  // the count twice.
  v.formatId = -1;
  // The destructor releases both regions again, so RegionRelease must leave a region that can
  // safely be released once more.
  RegionRelease(v.pendingRegion);
  RegionRelease(v.copyRegion);
  v.encoderState.reset();
  v.SetTable(nullptr);
  // A viewer that drops out mid-drag or mid-chord must not leave the
  // button or keys down.
  if (v.passedInput) {
    v.passedInput = false;
    reflector_.ForwardInputSourceClosed();
  }
}

// ------------------------------------------------------ change recording

void ClientIO::AddRect(AIO_SLOT& slot, const FB_RECT& r) {
  auto* viewer = dynamic_cast<CL_SLOT*>(&slot);
  if (!viewer) return;
  CL_SLOT& v = *viewer;
  LOG_TRACE_IF_ON("Adding rectangle %dx%d at %d,%d enc=%d for %d (sessId = %d)", r.w, r.h, r.x, r.y, r.enc, v.slotId,
           sessId_);
  // A pending resize already stands for the whole new screen, so single changes need not be
  // recorded until SendUpdate has applied it.
  if (!v.Has(CL_SLOT::kConnected) || v.Has(CL_SLOT::kNewFbSizePending)) {
    LOG_TRACE_IF_ON("Won't add rectangle connected(%d) newfbsize_pending(%d) for %d (sessId = %d)",
             v.Has(CL_SLOT::kConnected) ? 1 : 0, v.Has(CL_SLOT::kNewFbSizePending) ? 1 : 0, v.slotId, sessId_);
    return;
  }
  // The change is in coordinates of a size this viewer has not taken over yet. Only the resize is
  // noted; applying it marks the entire screen changed, this rectangle included.
  if (fb_.width != v.fbWidth || fb_.height != v.fbHeight) {
    v.flags |= CL_SLOT::kNewFbSizePending;
    return;
  }
  // 32-bit sums, cut to the viewer's framebuffer.
  const int x2 = std::min<int>(int{r.x} + r.w, v.fbWidth);
  const int y2 = std::min<int>(int{r.y} + r.h, v.fbHeight);
  // Empty rectangles, and those wholly outside after the cut, leave nothing to send.
  if (r.x >= x2 || r.y >= y2) return;
  const RegionBox b = Box(r.x, r.y, x2, y2);
  // A move is kept as a copy only while no plain change is waiting. The viewer copies from its own
  // picture, and where a change is pending that picture is out of date, so the copy could spread
  // old pixels.
  if (r.enc == kEncCopyRect && v.encodings[kEncCopyRect] && RegionIsEmpty(v.pendingRegion)) {
    // The offset runs from source to destination: content scrolled up from y = 120 to y = 100 has
    // dy = -20.
    const int dx = int{r.x} - r.src_x;
    const int dy = int{r.y} - r.src_y;
    // The region has a single offset for all its boxes, so a later move joins only if it has the
    // same one and does not read what an earlier move wrote. Otherwise it is recorded below as a
    // plain change.
    if (RegionIsEmpty(v.copyRegion) || (dx == v.copyDx && dy == v.copyDy && !SourceWasMoved(v, b, dx, dy))) {
      Region one;
      RegionInit(one, b);
      RegionUnion(v.copyRegion, v.copyRegion, one);
      RegionRelease(one);
      v.copyDx = dx;
      v.copyDy = dy;
      if (RegionBoxCount(v.copyRegion) > kMaxRegionBoxes) {
        // A move cannot be coarsened: so many become plain changes.
        RegionUnion(v.pendingRegion, v.pendingRegion, v.copyRegion);
        EmptyRegion(v.copyRegion);
        RegionLimitBoxes(v.pendingRegion, kMaxRegionBoxes);
      }
      return;
    }
  }
  AddBox(v.pendingRegion, b);
}

// Whether a move's source overlaps an area an earlier move of the update
// wrote: the viewer's picture there is not yet what the move copies, so
// the two cannot be sent as one copy.
bool ClientIO::SourceWasMoved(const CL_SLOT& v, const RegionBox& destination, int dx, int dy) {
  Region source;
  RegionInit(source, destination);
  // Shifting the destination back by the offset gives the area the move reads from: with dy = -20,
  // rows 100 to 150 come from rows 120 to 170.
  RegionTranslate(source, -dx, -dy);
  Region overlap;
  RegionInitEmpty(overlap, 0);
  RegionIntersect(overlap, source, v.copyRegion);
  const bool moved = !RegionIsEmpty(overlap);
  RegionRelease(overlap);
  RegionRelease(source);
  return moved;
}

void ClientIO::SetCursorShapePending(AIO_SLOT& slot) {
  // Set whether or not the viewer supports cursor shapes; SendUpdate checks the capability and
  // leaves the flag standing when it is missing.
  if (auto* v = dynamic_cast<CL_SLOT*>(&slot)) v->flags |= CL_SLOT::kCursorShapePending;
}

void ClientIO::SetCursorPosPending(AIO_SLOT& slot) {
  if (auto* v = dynamic_cast<CL_SLOT*>(&slot)) v->flags |= CL_SLOT::kCursorPosPending;
}

void ClientIO::SetOpaqueData(CL_SLOT& v, std::uint32_t type, std::uint32_t length, const void* bytes) {
  // A null pointer is allowed only with length 0, which sends an item without a body.
  if (length > kMaxOpaqueBytes || (length > 0 && !bytes)) {
    LogError("Opaque data of %u bytes refused for %d (sessId = %d)", length, v.slotId, sessId_);
    RefuseLater(v);
    return;
  }
  // Data is accepted only from a viewer's request until the answering update is flushed; offered
  // at other times, it is dropped without closing the viewer.
  if (!v.Has(CL_SLOT::kOpaqueOk) || !(v.updateState & (CL_SLOT::kUpdateRequested | CL_SLOT::kUpdateInProgress)))
    return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // Copied, so the caller's buffer may go away after the call. A second offer before the next
  // update replaces the first.
  v.opaqueData.assign(p, p + length);
  v.opaqueType = type;
  v.flags |= CL_SLOT::kOpaquePending;
}

ICallbackHandler::OpaqueSender ClientIO::MakeOpaqueSender(CL_SLOT& v) {
  // The owner may call it later, from any thread, after the viewer left.
  return [this, weakReflector = reflector_.weak_from_this(),
          weakSlot = std::weak_ptr<ReflectorSlot>(v.owner)](int type, int length, const void* bytes) {
    // The weak references let the sender outlive both objects. They are turned into strong ones
    // before the lock is taken, so neither can disappear while the call is using it.
    auto reflector = weakReflector.lock();
    auto slot = weakSlot.lock();
    if (!reflector || !slot) return;
    auto lock = reflector->Enter();
    auto* viewer = dynamic_cast<CL_SLOT*>(slot->GetAioSlot());
    // The cast gives null once the protocol slot is gone, and a slot already closing accepts no
    // more data.
    if (!viewer || (viewer->slotFlags & AIO_SLOT::kClosing)) return;
    // Tested before the conversion to unsigned, where -1 would turn into 4294967295.
    if (length < 0) {
      LogError("Opaque data of %d bytes refused for %d (sessId = %d)", length, viewer->slotId, sessId_);
      RefuseLater(*viewer);
      return;
    }
    SetOpaqueData(*viewer, static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(length), bytes);
  };
}

// --------------------------------------------------------- update requests

void ClientIO::OnUpdateRequest() {
  CL_SLOT& v = Viewer();
  const std::uint8_t* b = v.readBuffer;
  const bool incremental = b[0] != 0;
  const std::uint32_t x = Be16(b + 1), y = Be16(b + 3), w = Be16(b + 5), h = Be16(b + 7);
  // Unsigned, in 32 bits, inside the viewer's framebuffer as it knows it.
  const std::uint32_t width = std::min(v.fbWidth, v.toldWidth), height = std::min(v.fbHeight, v.toldHeight);
  // For example x = 1900 with w = 100 ends at 1920, not 2000. A start beyond the edge is cut to it
  // as well, which makes the box empty instead of inverted.
  const std::uint32_t x1 = std::min<std::uint32_t>(x, width), x2 = std::min<std::uint32_t>(x + w, width);
  const std::uint32_t y1 = std::min<std::uint32_t>(y, height), y2 = std::min<std::uint32_t>(y + h, height);
  v.requestBox = Box(int(x1), int(y1), int(x2), int(y2));
  // Comes before the owner is called below: the opaque sender refuses data unless a request is
  // already noted, and the owner may use it from inside that call.
  v.OnRequestTiming();
  if (!incremental) {
    LOG_DEBUG_IF_ON("Received framebuffer update request (full) (%d, %d, %d, %d) from %d (sessId = %d)", int(x1),
                    int(y1), int(x2), int(y2), v.slotId, sessId_);
    // With a resize pending the whole screen will be queued when it is applied, so the request
    // adds nothing to the regions.
    if (!v.Has(CL_SLOT::kNewFbSizePending)) {
      Region request;
      RegionInit(request, v.requestBox);
      RegionUnion(v.pendingRegion, v.pendingRegion, request);
      // Recorded moves become plain changes too: the viewer is asking for pixels anew, so its own
      // picture is not relied on as a source for copies.
      RegionUnion(v.pendingRegion, v.pendingRegion, v.copyRegion);
      EmptyRegion(v.copyRegion);
      RegionRelease(request);
    }
  } else {
    LOG_DEBUG_IF_ON("Received framebuffer update request (%d, %d, %d, %d) from %d (sessId = %d)", int(x1), int(y1),
                    int(x2), int(y2), v.slotId, sessId_);
  }
  if (v.owner) v.owner->NotifyUpdateRequested();
  reflector_.UpdateRequested(incremental ? 1 : 0, v.slotId, MakeOpaqueSender(v));
  // The owner closed it, or refused what it offered for it.
  if (aio_.Current() != &v || (v.slotFlags & AIO_SLOT::kClosing)) return;
  if (stats_.Enabled()) stats_.Increment(ScreenSharingStats::IncommingUpdateRequests);
  const bool inProgress = (v.updateState & CL_SLOT::kUpdateInProgress) != 0;
  // If an update is still on its way the request simply stays noted, and OnUpdateFlushed answers
  // it. If nothing is pending it waits for the next SendUpdateIfRequested.
  if (!inProgress && v.Pending()) {
    SendUpdate(false);
  } else {
    if (!inProgress && stats_.Enabled()) stats_.Increment(ScreenSharingStats::PendingUpdateRequests);
    LOG_TRACE_IF_ON(
        "Won't send update: update_in_progess(%d) newfbsize_pending(%d) cursor_pending(%d)cursor_pos_pending (%d) "
        "pending_reg_empty(%d) copy_reg_empty(%d) for %d (sessId = %d)",
        inProgress ? 1 : 0, v.Has(CL_SLOT::kNewFbSizePending) ? 1 : 0, v.Has(CL_SLOT::kCursorShapePending) ? 1 : 0,
        v.Has(CL_SLOT::kCursorPosPending) ? 1 : 0, RegionIsEmpty(v.pendingRegion) ? 1 : 0,
        RegionIsEmpty(v.copyRegion) ? 1 : 0, v.slotId, sessId_);
  }
  if (aio_.Current() == &v) ArmMessage();
}

void ClientIO::SendUpdateIfRequested(AIO_SLOT& slot, bool force) {
  auto* viewer = dynamic_cast<CL_SLOT*>(&slot);
  if (!viewer) return;
  CL_SLOT& v = *viewer;
  const bool inProgress = (v.updateState & CL_SLOT::kUpdateInProgress) != 0;
  const bool requested = (v.updateState & CL_SLOT::kUpdateRequested) != 0;
  if (!inProgress && requested && v.Pending()) {
    // SendUpdate and the write layer work on the current slot, and during a walk that is not the
    // viewer being served, so it is switched for the call.
    AIO_SLOT* saved = aio_.Current();
    aio_.MakeCurrent(&v);
    SendUpdate(force);
    // The previous slot may have been closed during the send, and a closed one must not become
    // current again.
    aio_.MakeCurrent(saved && !(saved->slotFlags & AIO_SLOT::kClosed) ? saved : nullptr);
    return;
  }
  LOG_TRACE_IF_ON(
      "Won't send update: update_in_progress(%d) update_requested(%d) newfbsize_pending(%d) cursor_pending(%d)"
      "cursor_pos_pending (%d) pending_reg_empty(%d) copy_reg_empty(%d) for %d (sessId = %d)",
      inProgress ? 1 : 0, requested ? 1 : 0, v.Has(CL_SLOT::kNewFbSizePending) ? 1 : 0,
      v.Has(CL_SLOT::kCursorShapePending) ? 1 : 0, v.Has(CL_SLOT::kCursorPosPending) ? 1 : 0,
      RegionIsEmpty(v.pendingRegion) ? 1 : 0, RegionIsEmpty(v.copyRegion) ? 1 : 0, v.slotId, sessId_);
}

void ClientIO::ForceUpdate() { SendForcedUpdate(); }

void ClientIO::SendForcedUpdate() {
  CL_SLOT& v = Viewer();
  LogInfo("Sending forced (empty) update to %d (sessId = %d)", v.slotId, sessId_);
  // Needs a request to answer and no update in flight, like any other send.
  if (!(v.updateState & CL_SLOT::kUpdateInProgress) && (v.updateState & CL_SLOT::kUpdateRequested)) {
    // Gives SendUpdate something to send even when nothing changed: for a viewer that takes cursor
    // positions, a rectangle header without a body.
    v.flags |= CL_SLOT::kCursorPosPending;
    SendUpdate(false);
  }
}

// -------------------------------------------------------------- assembly

void ClientIO::WriteHeader(std::uint16_t count) {
  // Message type 0, a padding byte and the count in big-endian order.
  const std::uint8_t header[4] = {0, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
  aio_.Write(nullptr, header, sizeof header);
}

void ClientIO::WriteRect(const CL_SLOT& v, const FB_RECT& r, AsyncIO::Handler completion) {
  std::uint8_t header[kRectHeaderBytes];
  WriteRectHeader(v, header, r);
  aio_.Write(std::move(completion), header, sizeof header);
}

void ClientIO::WriteItem(Item& item, AsyncIO::Handler completion) {
  // An item goes out in up to three writes. The completion is attached only to the last one, since
  // it must run once and not before the whole item has been sent.
  const bool bytesLast = !item.hasTail;
  if (item.block) {
    aio_.Write(item.bytes.empty() && bytesLast ? std::move(completion) : nullptr, OutBlockBytes(item.block.get()),
               item.block->size);
  }
  if (!item.bytes.empty()) aio_.Write(bytesLast ? std::move(completion) : nullptr, item.bytes.data(), item.bytes.size());
  if (item.hasTail) aio_.Write(std::move(completion), item.tail, item.tailSize);
}

bool ClientIO::EncodeChange(CL_SLOT& v, const FB_RECT& rect, Item& item) {
  FB_RECT r = rect;
  // Set before any encoding, so that every way out, failures included, returns the borrowed vector
  // and block to the pool.
  item.pool = blocks_.get();
  item.bytes = blocks_->TakeBytes();
  IRectEncoder* encoder = nullptr;
  if (v.InTightMode()) {
    r.enc = kEncTight;
    encoder = PartFace<IRectEncoder>(PartKind::EncodeTight);
  } else if (v.preferredEncoding != kEncRaw && v.encodings[kEncHextile]) {
    r.enc = kEncHextile;
    encoder = PartFace<IRectEncoder>(PartKind::EncodeHextile);
  }
  if (encoder) {
    if (encoder->EncodeRect(v, r, item.bytes)) return true;
    LogError("Encoding %d failed for rectangle %dx%d at %d,%d for %d (sessId = %d); sending it raw", r.enc, r.w, r.h,
             r.x, r.y, v.slotId, sessId_);
    // WriteItem sends these bytes after the block, so the leftovers of a failed encoder would
    // follow the raw pixels and break the stream.
    item.bytes.clear();
  }
  // Raw stands in for an encoder that is missing or failed.
  r.enc = kEncRaw;
  const std::size_t messageBytes = RawMessageBytes(v, r);
  if (messageBytes == 0) return false;
  item.block = blocks_->Take(messageBytes, item.capacity);
  // Returning false leaves the rectangle with the caller, which keeps it pending for a later
  // update.
  if (!item.block) return false;
  return EncodeRawInto(v, r, item.block.get(), messageBytes);
}

bool ClientIO::CursorShapeItem(CL_SLOT& v, Item& item) {
  if (fb_.cursorImage.empty()) return false;
  LOG_TRACE_IF_ON("Sending Cursor update (%dx%d) to %d (sessId = %d)", v.fbWidth, v.fbHeight, v.slotId, sessId_);
  // A cursor shape uses the position fields for its hot spot, not for a place on the screen.
  const FB_RECT r = Rect(fb_.hotX, fb_.hotY, fb_.cursorWidth, fb_.cursorHeight, kEncCursorShape);
  if (v.translateCursor) {
    const std::size_t bytes = TranslatedCursorBytes(v.translateCursor.pixelBytes(), fb_.cursorWidth, fb_.cursorHeight);
    item.bytes.resize(kRectHeaderBytes + bytes);
    WriteRectHeader(v, item.bytes.data(), r);
    // On failure the half-filled item is discarded by the caller; nothing of it has been written
    // yet.
    if (!v.translateCursor(item.bytes.data() + kRectHeaderBytes, v.transTable)) return false;
  } else {
    item.bytes.resize(kRectHeaderBytes);
    WriteRectHeader(v, item.bytes.data(), r);
    item.hasTail = true;
    // Points into the framebuffer's stored image instead of copying it. That holds because the
    // item is written before SendUpdate returns.
    item.tail = fb_.cursorImage.data();
    item.tailSize = fb_.cursorImage.size();
  }
  return true;
}

void ClientIO::SendUpdate(bool force) {
  CL_SLOT& v = Viewer();
  // Open means a header without a real count has gone out and more items may still be added, so
  // this call continues that update instead of starting one.
  const bool open = v.Has(CL_SLOT::kUpdateOpen);
  if (!open) v.StartUpdateTimer();
  const bool tight = v.InTightMode();
  // A forced send leaves the update open, which is possible only where the header did not commit
  // to a number of rectangles.
  if (force && !tight) return;
  if (open && v.Has(CL_SLOT::kNewFbSizePending)) {
    // A desktop-size update needs a header of its own: the open update is
    // closed first, and the size goes with the next request.
    if (!force) CloseOpenUpdate(v);
    return;
  }

  if (v.Has(CL_SLOT::kNewFbSizePending)) {
    v.fbWidth = fb_.width;
    v.fbHeight = fb_.height;
    v.flags &= ~CL_SLOT::kNewFbSizePending;
    LOG_TRACE_IF_ON("Applying new framebuffer size (%dx%d) to %d (sessId = %d)", v.fbWidth, v.fbHeight, v.slotId, sessId_);
    // The whole new screen replaces whatever was recorded in the old coordinates, and a move
    // measured in the old size has no meaning any more.
    RegionRelease(v.pendingRegion);
    RegionInit(v.pendingRegion, Box(0, 0, v.fbWidth, v.fbHeight));
    EmptyRegion(v.copyRegion);
    // The last request was cut to the old size; the new one may be smaller.
    RegionBox& rb = v.requestBox;
    rb = Box(std::min<int>(rb.x1, v.fbWidth), std::min<int>(rb.y1, v.fbHeight), std::min<int>(rb.x2, v.fbWidth),
             std::min<int>(rb.y2, v.fbHeight));
    if (v.Has(CL_SLOT::kDesktopSizeOk)) {
      // The new size travels alone. The full-screen change stays in pendingRegion and goes out
      // when the viewer asks again.
      SendNewFBSize(v);
      return;
    }
  } else {
    // Where pixels changed after a move, copying would only be painted over, so those parts are
    // sent as changes alone.
    RegionSubtract(v.copyRegion, v.copyRegion, v.pendingRegion);
  }

  Region request;
  RegionInit(request, v.requestBox);
  // What lies outside the request, moves included, waits for a request
  // that covers it: the viewer has not seen it.
  Region later;
  RegionInitEmpty(later, 0);
  // With changes from x = 0 to 200 and a request for 0 to 100, the part from 100 to 200 is set
  // aside here and rejoins pendingRegion at the end.
  RegionSubtract(later, v.pendingRegion, request);
  if (!RegionIsEmpty(v.copyRegion)) {
    Region movedOutside;
    RegionInitEmpty(movedOutside, 0);
    RegionSubtract(movedOutside, v.copyRegion, request);
    RegionUnion(later, later, movedOutside);
    RegionRelease(movedOutside);
  }
  RegionIntersect(v.pendingRegion, v.pendingRegion, request);
  if (!RegionIsEmpty(v.copyRegion)) {
    RegionIntersect(v.copyRegion, v.copyRegion, request);
    Region outside;
    RegionInitEmpty(outside, 0);
    RegionCopy(outside, v.copyRegion);
    Region moved;
    RegionInit(moved, v.requestBox);
    // The request shifted by the offset is the set of destinations whose source lies inside the
    // request. For rows 0 to 100 and dy = -20 that is -20 to 80, so rows 80 to 100 would copy from
    // outside and are sent as pixels instead.
    RegionTranslate(moved, v.copyDx, v.copyDy);
    RegionIntersect(v.copyRegion, v.copyRegion, moved);
    RegionSubtract(outside, outside, v.copyRegion);
    RegionUnion(v.pendingRegion, v.pendingRegion, outside);
    RegionRelease(outside);
    RegionRelease(moved);
  }
  RegionRelease(request);
  RegionPack(v.pendingRegion, tight ? 32 : 12);

  // Every item is complete before the first byte of the update is written;
  // what cannot be encoded stays pending.
  std::vector<Item> items;
  Region failed;
  RegionInitEmpty(failed, 0);
  const int nCopy = RegionIsEmpty(v.copyRegion) ? 0 : RegionBoxCount(v.copyRegion);
  // The three extra places are for the cursor shape, the cursor position and the opaque data.
  items.reserve(static_cast<std::size_t>(nCopy) + 3);
  const RegionBox* copies = RegionBoxes(v.copyRegion);
  // When content moves down, or right along the same rows, the boxes are taken from the last to
  // the first. With dy = 20, rows 100 to 120 read rows 80 to 100, so they must be copied before
  // rows 80 to 100 are overwritten.
  const bool backwards = v.copyDy > 0 || (v.copyDy == 0 && v.copyDx > 0);
  // The viewer copies box after box: a box whose source an earlier box of
  // this update has overwritten is sent as a change instead, after them.
  std::vector<RegionBox> copied;
  copied.reserve(static_cast<std::size_t>(nCopy));
  for (int i = 0; i < nCopy; ++i) {
    const RegionBox& b = copies[backwards ? nCopy - 1 - i : i];
    const RegionBox source = Box(b.x1 - v.copyDx, b.y1 - v.copyDy, b.x2 - v.copyDx, b.y2 - v.copyDy);
    const bool overwritten = std::any_of(copied.begin(), copied.end(), [&](const RegionBox& c) {
      // Boxes exclude their right and bottom edges, so two that merely touch, such as 0 to 10 and
      // 10 to 20, do not overlap.
      return source.x1 < c.x2 && c.x1 < source.x2 && source.y1 < c.y2 && c.y1 < source.y2;
    });
    if (overwritten) {
      // Changes are encoded after this loop from the current framebuffer, so the box gets the
      // right pixels within the same update.
      AddBox(v.pendingRegion, b);
      continue;
    }
    if (items.size() >= kMaxRectItems) {
      AddBox(failed, b);  // sent as a change by a later update
      continue;
    }
    FB_RECT r = Rect(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1, kEncCopyRect);
    r.src_x = static_cast<std::int16_t>(b.x1 - v.copyDx);
    r.src_y = static_cast<std::int16_t>(b.y1 - v.copyDy);
    LOG_TRACE_IF_ON("Sending CopyRect rectangle %dx%d at %d,%d to %d (sessId = %d)", r.w, r.h, r.x, r.y, v.slotId, sessId_);
    Item item;
    item.block.reset(EncodeCopyRect(v, r));
    if (item.block) {
      items.push_back(std::move(item));
      // Only boxes that are really sent count as overwriting; one that failed leaves the viewer's
      // picture as it was.
      copied.push_back(b);
    } else {
      AddBox(failed, b);
    }
  }
  // Counted only now because the loop above may have added boxes. From here on failures go to
  // `failed`, so pendingRegion is not altered while its box array is being read.
  const int nPending = RegionIsEmpty(v.pendingRegion) ? 0 : RegionBoxCount(v.pendingRegion);
  items.reserve(items.size() + static_cast<std::size_t>(nPending));
  const RegionBox* changes = RegionBoxes(v.pendingRegion);
  // The count field holds at most 65535 items; the rest waits.
  for (int i = 0; i < nPending; ++i) {
    const RegionBox& b = changes[i];
    if (items.size() >= kMaxRectItems) {
      AddBox(failed, b);
      continue;
    }
    const FB_RECT r = Rect(b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1, kEncRaw);
    LOG_TRACE_IF_ON("Sending rectangle %dx%d at %d,%d to %d (sessId = %d)", r.w, r.h, r.x, r.y, v.slotId, sessId_);
    Item item;
    if (EncodeChange(v, r, item))
      items.push_back(std::move(item));
    else
      AddBox(failed, b);
  }
  // For a viewer without the capability the flag stays set, so the shape goes out should it
  // announce support later.
  if (v.Has(CL_SLOT::kCursorShapePending) && v.Has(CL_SLOT::kCursorShapeOk)) {
    v.flags &= ~CL_SLOT::kCursorShapePending;
    Item item;
    if (CursorShapeItem(v, item)) items.push_back(std::move(item));
  }
  if (v.Has(CL_SLOT::kCursorPosPending) && v.Has(CL_SLOT::kCursorPosOk)) {
    v.flags &= ~CL_SLOT::kCursorPosPending;
    LOG_TRACE_IF_ON("Sending Cursor Position update (%dx%d) to %d (sessId = %d)", v.fbWidth, v.fbHeight, v.slotId, sessId_);
    Item item;
    item.bytes.resize(kRectHeaderBytes);
    // The position is the whole message: the rectangle has no size and no bytes after its header.
    WriteRectHeader(v, item.bytes.data(), Rect(fb_.cursorX, fb_.cursorY, 0, 0, kEncCursorPos));
    items.push_back(std::move(item));
  }
  if (v.Has(CL_SLOT::kOpaquePending) && v.Has(CL_SLOT::kOpaqueOk)) {
    v.flags &= ~CL_SLOT::kOpaquePending;
    LOG_TRACE_IF_ON("Sending Opaque data update (%dx%d) to %d (sessId = %d)", v.fbWidth, v.fbHeight, v.slotId, sessId_);
    const auto length = static_cast<std::uint32_t>(v.opaqueData.size());
    Item item;
    item.bytes.resize(kRectHeaderBytes);
    // The header's four 16-bit fields carry two 32-bit numbers: the type in x and y, the length in
    // w and h. A length of 70000 is sent as w = 1 and h = 4464.
    WriteRectHeader(v, item.bytes.data(),
                    Rect(int(v.opaqueType >> 16), int(v.opaqueType & 0xFFFF), int(length >> 16),
                         int(length & 0xFFFF), kEncOpaque));
    item.hasTail = true;
    item.tail = v.opaqueData.data();
    item.tailSize = v.opaqueData.size();
    items.push_back(std::move(item));
  }

  // What was taken into the items leaves the regions; what failed stays.
  RegionRelease(v.pendingRegion);
  RegionUnion(failed, failed, later);
  RegionRelease(later);
  RegionLimitBoxes(failed, kMaxRegionBoxes);
  // The region's storage passes to the viewer with this assignment, so `failed` is not released
  // here.
  v.pendingRegion = failed;
  EmptyRegion(v.copyRegion);

  const std::size_t total = items.size();
  // Nothing has been written, so the request stays outstanding and a later change can still answer
  // it. An open update carries on even without items, because it may have to be closed below.
  if (total == 0 && !open) return;
  LOG_DEBUG_IF_ON("Sending framebuffer update (min %d rects) to %d (sessId = %d)", int(total), v.slotId, sessId_);
  // A count of 0xFFFF tells the viewer to read until a LastRect marker. Otherwise the exact number
  // is sent, which is why all items had to be finished first.
  if (!open) WriteHeader(tight ? 0xFFFF : static_cast<std::uint16_t>(std::min<std::size_t>(total, 0xFFFF)));
  AsyncIO::Handler completion = [this] { OnUpdateFlushed(); };
  // The update counts as sent before its last write: that write's
  // completion may run at once.
  if (!tight) v.MarkUpdateSent();
  for (std::size_t i = 0; i < total; ++i)
    WriteItem(items[i], !tight && i + 1 == total ? std::move(completion) : nullptr);
  // The items went out without a completion; the marker written by CloseOpenUpdate ends the update
  // and carries it.
  if (tight && !force) {
    CloseOpenUpdate(v);
    return;
  }
  if (aio_.Current() != &v) return;  // closed by the completion's callback
  // After a forced send no marker is written, and the flag tells the next call to skip the header
  // and finish this update.
  if (force)
    v.flags |= CL_SLOT::kUpdateOpen;
  else
    v.flags &= ~CL_SLOT::kUpdateOpen;
  aio_.Flush();
}

void ClientIO::CloseOpenUpdate(CL_SLOT& v) {
  LOG_DEBUG_IF_ON("Sending LastRect marker to %d (sessId = %d)", v.slotId, sessId_);
  // Both state changes come before the write. Its completion can run at once and start another
  // update, which must not find this one still open.
  v.MarkUpdateSent();
  v.flags &= ~CL_SLOT::kUpdateOpen;
  WriteRect(v, Rect(0, 0, 0, 0, kEncLastRect), [this] { OnUpdateFlushed(); });
  if (aio_.Current() != &v) return;  // closed by the completion's callback
  aio_.Flush();
  if (v.owner)
    if (auto peer = v.owner->GetPeer()) peer->UpdateSent();
}

void ClientIO::SendNewFBSize(CL_SLOT& v) {
  LOG_TRACE_IF_ON("Sending NewFBSize update (%dx%d) to %d (sessId = %d)", v.fbWidth, v.fbHeight, v.slotId, sessId_);
  // Exactly one rectangle, so no end marker is needed even for a viewer that takes one.
  WriteHeader(1);
  v.MarkUpdateSent();
  // From this point requests are cut to the new size. It is set before the write because the
  // completion may already start the next update.
  v.toldWidth = v.fbWidth;
  v.toldHeight = v.fbHeight;
  WriteRect(v, Rect(0, 0, v.fbWidth, v.fbHeight, kEncDesktopSize), [this] { OnUpdateFlushed(); });
  if (v.owner)
    if (auto peer = v.owner->GetPeer()) peer->DesktopSizeSent(v.fbWidth, v.fbHeight);
}

void ClientIO::OnUpdateFlushed() {
  CL_SLOT& v = Viewer();
  LOG_DEBUG_IF_ON("Finished sending framebuffer update to %d (sessId = %d)", v.slotId, sessId_);
  reflector_.UpdateSent(v.slotId);
  // The owner's callback may have closed the viewer, and then there is no state left to advance.
  if (aio_.Current() != &v) return;
  if (stats_.Enabled()) stats_.Increment(ScreenSharingStats::OutgoingUpdates);
  // Clears the in-progress bit first, so that the update started below is free to set it for
  // itself.
  v.OnFlushTiming();
  // Answers a request that arrived while the last update was being sent, using the changes
  // gathered since; without this the viewer would wait for the next change.
  if ((v.updateState & CL_SLOT::kUpdateRequested) && v.Pending()) SendUpdate(false);
}
