/*
 * Appends one viewer's framebuffer rectangles to a byte vector in Tight encoding (7), choosing the
 * form from the pixels. EncodeRect goes through the cache when there is one and otherwise straight
 * to Impl::Encode, which checks the request and hands it to EncodeRegion. That peels off large
 * solid areas, EncodeSplit cuts the rest to the level's limits, and EncodeChunk picks fill, two
 * colours, palette, true colour or JPEG. Pixels are converted in place in beforeBuf_ and deflated
 * into afterBuf_ on streams that keep their history between rectangles, so the viewer must get the
 * results in encoding order. When encoding fails, EncodeRect cuts the output back, resets the
 * streams and sends the rectangle raw.
 */
#include "reflector/EncodeTight.h"

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// libjpeg's header needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "log/LogFunctions.h"
#include "reflector/EncodeCache.h"
#include "reflector/EncodeHextile.h"
#include "reflector/FbInfo.h"
#include "reflector/EncodeTightImpl.h"
#include "reflector/ScreenSharingStats.h"

namespace {

// A row is looked up by two different numbers: the compression level selects the size, colour and
// zlib fields, while the JPEG quality level selects jpegQuality and jpegThreshold.
struct LevelRow {
  int maxRectSize;
  int maxRectWidth;
  // A chunk of at least this many pixels may use two colours even when the divisor below leaves
  // fewer: at level 9, 100 pixels / 96 gives 1, which is raised to 2.
  int monoMinRectSize;
  int idxZlibLevel;
  int monoZlibLevel;
  int rawZlibLevel;
  // The palette may hold the chunk's pixel count divided by this: at level 6, 64 x 64 pixels give
  // 4096 / 48 = 85 colours. PaletteAdd caps it at 256 besides.
  int idxMaxColorsDivisor;
  // The quality handed to libjpeg for this quality level, so level 6 compresses at 60.
  int jpegQuality;
  // PreferJpeg takes JPEG when the smoothness score is below this; the bound falls from 23000 at
  // level 0 to 500 at level 9.
  std::uint64_t jpegThreshold;
};

// Indexed directly, so both levels must lie in 0..9; EncodeRegion clamps the one and turns other
// values of the other into -1. The largest chunk, 65536 pixels, is 262144 bytes at four bytes a
// pixel, well within what WriteCompactData's three length bytes can express.
constexpr LevelRow kLevels[10] = {
    {512, 32, 6, 0, 0, 0, 4, 5, 23000},           {2048, 128, 6, 1, 1, 1, 8, 10, 18000},
    {6144, 256, 8, 3, 3, 2, 24, 15, 15000},       {10240, 1024, 12, 5, 5, 3, 32, 25, 12000},
    {16384, 2048, 12, 6, 6, 4, 32, 37, 10000},    {32768, 2048, 12, 7, 7, 5, 32, 50, 8000},
    {65536, 2048, 16, 7, 7, 6, 48, 60, 5000},     {65536, 2048, 16, 8, 8, 7, 64, 70, 2500},
    {65536, 2048, 32, 9, 9, 8, 64, 75, 1200},     {65536, 2048, 32, 9, 9, 9, 96, 80, 500},
};

// zlib's match search from level 6 up, capped at a chain of 32. Desktop
// pictures (text on a plain background, as pixels) fill zlib's hash chains
// with equal keys: at level 9 its search then takes ten times as long as at
// level 6 for 3% fewer bytes. The cap keeps every level's bytes within a few
// percent of its uncapped size and the time near level 6's; the stream stays
// standard deflate, so viewers see no difference but the bytes.
constexpr int kTunedFromLevel = 6;
// These four go to deflateTune in this order: the match length from which the search is shortened,
// the longest match still improved lazily, the length that ends a search at once, and the chain
// limit.
constexpr int kGoodLength = 8;
constexpr int kMaxLazy = 16;
constexpr int kNiceLength = 128;
constexpr int kMaxChain = 32;

// Sets the stream's level and, where it applies, the capped search.
bool TuneSearch(z_stream& s, int level) {
  // Levels 0 to 5 succeed without a call and keep zlib's own search; false means that deflateTune
  // rejected the stream.
  return level < kTunedFromLevel || deflateTune(&s, kGoodLength, kMaxLazy, kNiceLength, kMaxChain) == Z_OK;
}

// Indexed by the same kind as stats_, so the order here must follow the kind constants.
const char* const kSubEncodingNames[] = {"JPEG", "TRUE COLOUR", "PALETTE", "MONOCHROME", "SOLID_RECTANGLES"};

// The control bytes leave their low four bits free for the stream reset bits: a two-colour
// rectangle right after ResetAll starts with 0x50 | 0x0F = 0x5F. The bitmap and palette values
// also name the deflate stream, 1 and 2, and must agree with the stream numbers passed to
// CompressAndWrite.
constexpr std::uint8_t kFill = 0x80;
constexpr std::uint8_t kJpegControl = 0x90;
constexpr std::uint8_t kBitmapControl = 0x50;
constexpr std::uint8_t kPaletteControl = 0x60;
constexpr std::uint8_t kPaletteFilter = 1;
// The Tight protocol fixes this bound: shorter data goes out uncompressed and without a length,
// and the viewer works out which case applies from the rectangle's size. Another value would make
// it misread the stream.
constexpr std::size_t kMinToCompress = 12;
// A smaller solid area is not sent as a rectangle of its own unless it fills the region from its
// corner to the right and bottom edges.
constexpr int kSolidMinPixels = 2048;
// Regions below this are not searched for solid areas. PreferJpeg uses the same number as its
// smallest area, so a change here moves both.
constexpr int kSolidSearchMinPixels = 4096;
// The first JPEG destination; it grows as images need.
constexpr std::size_t kJpegInitialBytes = 16384;

using Clock = std::chrono::steady_clock;

// Widened before the multiplication: 65535 x 65535 would overflow an int.
std::int64_t Area(int w, int h) { return std::int64_t{w} * h; }

std::uint64_t MicrosSince(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Framebuffer words hold red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the cast drops
// what lies above.
std::uint8_t Red(std::uint32_t p) { return static_cast<std::uint8_t>(p >> 16); }
std::uint8_t Green(std::uint32_t p) { return static_cast<std::uint8_t>(p >> 8); }
std::uint8_t Blue(std::uint32_t p) { return static_cast<std::uint8_t>(p); }

// --- libjpeg glue. Errors leave the library through longjmp back into
// CompressRgbRows, never as a C++ exception through its C frames.

struct JpegErrorManager {
  // Must stay the first member: libjpeg hands back a pointer to this part, and JpegErrorExit casts
  // it to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The buffer and its capacity are reached through pointers to the encoder's own members, so a
// buffer grown during one image is still known afterwards, even when that image fails. The pub
// member must come first, for the casts from cinfo->dest.
struct JpegDestination {
  jpeg_destination_mgr pub;
  std::uint8_t** buffer;
  std::size_t* capacity;
  std::size_t limit;
};

// libjpeg requires that this handler does not return. The text is formatted before the jump, while
// the library's state is still whole.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Replaces the library's default handler, which would print to stderr. Warnings have a negative
// level, and compression goes on after them.
void JpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  try {
    LogWarning("Warning from libjpeg: %s", text);
  } catch (...) {
    // Nothing may unwind through the library.
  }
}

// Runs inside jpeg_start_compress and starts at the buffer's beginning with its present capacity,
// so CompressJpeg must have allocated the buffer before.
void JpegInitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  dest->pub.next_output_byte = *dest->buffer;
  dest->pub.free_in_buffer = *dest->capacity;
}

// The library has filled the whole buffer: double it, up to the limit.
boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  try {
    LogTrace("EncodeTight::Impl::JpegEmptyOutputBuffer() called");
  } catch (...) {
  }
  auto* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
  // The library calls this only when the buffer is full, so its whole capacity counts as written,
  // whatever free_in_buffer says.
  const std::size_t used = *dest->capacity;
  const std::size_t grown = std::min(used * 2, dest->limit);
  // At the limit nothing is gained and the image fails; ERREXIT1 leaves through JpegErrorExit and
  // does not come back.
  if (grown <= used) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  // When realloc fails the old block stays valid and *dest->buffer still points to it, so the
  // encoder can use it again or free it.
  auto* bigger = static_cast<std::uint8_t*>(std::realloc(*dest->buffer, grown));
  if (bigger == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
  *dest->buffer = bigger;
  *dest->capacity = grown;
  // Writing goes on right behind the bytes that realloc carried over.
  dest->pub.next_output_byte = bigger + used;
  dest->pub.free_in_buffer = grown - used;
  // FALSE would tell the library to suspend, which the row loops are not written for.
  return TRUE;
}

// Nothing to flush: the image is already in memory and CompressRgbRows works out its length
// itself.
void JpegTermDestination(j_compress_ptr) {}

// Everything one compression needs and returns. The row buffer serves only the build branch that
// converts to RGB; size is set on success, message on failure.
struct JpegJob {
  const std::uint32_t* pixels;  // the rectangle's first pixel
  int stride;                   // words per framebuffer row
  int width;
  int height;
  int quality;
  std::uint8_t* row;  // width x 3 bytes
  std::uint8_t** buffer;
  std::size_t* capacity;
  std::size_t limit;
  std::size_t size;  // out
  char message[JMSG_LENGTH_MAX];
};

// Only plain data lives in this frame: longjmp skips no destructor.
bool CompressRgbRows(JpegJob& job) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  JpegDestination dest;
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors through it.
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegEmitMessage;
  err.message[0] = '\0';
  // Zero on the first pass; an error in a later library call comes back here with 1. The message
  // is copied to the job because err ends with this frame, and destroying cinfo frees the
  // library's memory but not the output buffer.
  if (setjmp(err.jump)) {
    std::memcpy(job.message, err.message, sizeof job.message);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = JpegInitDestination;
  dest.pub.empty_output_buffer = JpegEmptyOutputBuffer;
  dest.pub.term_destination = JpegTermDestination;
  dest.buffer = job.buffer;
  dest.capacity = job.capacity;
  dest.limit = job.limit;
  cinfo.dest = &dest.pub;
  cinfo.image_width = static_cast<JDIMENSION>(job.width);
  cinfo.image_height = static_cast<JDIMENSION>(job.height);
#if defined(JCS_EXTENSIONS) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The framebuffer's words lie in memory as blue, green, red, unused: the
  // library reads its rows in place, with no conversion into a row of our
  // own (the same pixels, so the same image).
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  // The order matters: the defaults depend on in_color_space and set a quality of their own, so
  // jpeg_set_quality has to follow them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // Rows are passed by pointer in groups: a height of 40 goes as 16, 16 and 8.
  constexpr int kBatch = 16;
  JSAMPROW rows[kBatch];
  for (int y = 0; y < job.height;) {
    const int n = std::min(kBatch, job.height - y);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t* src = job.pixels + static_cast<std::size_t>(y + i) * job.stride;
      rows[i] = reinterpret_cast<JSAMPROW>(const_cast<std::uint32_t*>(src));  // read only
    }
    // The library may accept fewer rows than offered, so y advances by what it took and the next
    // batch starts there.
    const JDIMENSION written = jpeg_write_scanlines(&cinfo, rows, static_cast<JDIMENSION>(n));
    // Our destination never suspends; should it, finishing reports the
    // missing rows as an error.
    if (written == 0) break;
    y += static_cast<int>(written);
  }
#else
  // Without the four-byte input format, each row is first repacked as red, green, blue into
  // job.row, which therefore needs width x 3 bytes.
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < job.height; ++y) {
    const std::uint32_t* src = job.pixels + static_cast<std::size_t>(y) * job.stride;
    for (int x = 0; x < job.width; ++x) {
      job.row[x * 3] = Red(src[x]);
      job.row[x * 3 + 1] = Green(src[x]);
      job.row[x * 3 + 2] = Blue(src[x]);
    }
    JSAMPROW rows[1] = {job.row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
#endif
  jpeg_finish_compress(&cinfo);
  // Valid only after jpeg_finish_compress, which writes out the last bytes. Both values describe
  // the buffer as last grown: a capacity of 32768 with 10000 free is an image of 22768 bytes.
  job.size = *job.capacity - dest.pub.free_in_buffer;
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

// --- Per-viewer streams

struct TightStreams::Zlib {
  // An entry means something only while its zlibActive flag is set; until then the z_stream is
  // uninitialised memory. The level array records what was last applied, so that CompressAndWrite
  // can tell when it changes.
  z_stream zlibStreams[kCount];
  bool zlibActive[kCount] = {false, false, false, false};
  int level[kCount] = {0, 0, 0, 0};
};

TightStreams::TightStreams() : zlib_(std::make_unique<Zlib>()) {}

// Streams that are not active were not initialised or have been ended already, so they are
// skipped.
TightStreams::~TightStreams() {
  for (int i = 0; i < kCount; ++i)
    if (zlib_->zlibActive[i]) deflateEnd(&zlib_->zlibStreams[i]);
}

bool TightStreams::Active(int stream) const {
  return stream >= 0 && stream < kCount && zlib_->zlibActive[stream];
}

// Needed whenever the viewer's inflaters can no longer match these deflaters, as after a failed
// rectangle. The level of a stream survives the reset.
void TightStreams::ResetAll() {
  for (int i = 0; i < kCount; ++i) {
    if (!zlib_->zlibActive[i]) continue;
    z_stream& s = zlib_->zlibStreams[i];
    if (deflateReset(&s) != Z_OK) {
      if (s.msg != nullptr) {
        LogError("deflateReset() failed: %s", s.msg);
      } else {
        LogError("deflateReset() failed");
      }
      // Start the stream afresh on its next use; the reset bit covers it.
      deflateEnd(&s);
      // CompressAndWrite then sets the stream up again at the level it needs.
      zlib_->zlibActive[i] = false;
    }
  }
  // All four bits are set, also for streams not in use; they travel in the low bits of a following
  // control byte.
  resetBits_ |= 0x0F;
}

// --- The front

EncodeTight::EncodeTight(Translate::FrameSource frame, int sessId, bool useCache, bool jpegOnly,
                         std::size_t cacheLimit)
    : impl_(std::make_unique<Impl>(std::move(frame), sessId, jpegOnly)) {
  // The cache and the encoder refer to each other: the cache calls impl_ for new encodings, and
  // impl_ asks the cache for JPEG images. That is why impl_ must exist first and learns of the
  // cache only afterwards.
  if (useCache) {
    cache_ = std::make_unique<Cache>(*impl_, sessId, cacheLimit);
    impl_->SetCache(cache_.get());
  }
}

EncodeTight::~EncodeTight() {
  // The callback installed by FollowTileInvalidation holds this object's address and must go
  // before the object does. The Hextile encoder therefore has to outlive this one.
  if (hextile_ != nullptr) hextile_->SetRectCacheInvalidator(nullptr);
  // The cache logs its efficiency before the encoder its statistics.
  cache_.reset();
  impl_.reset();
}

// True when out has gained the rectangle, as Tight or as raw; false leaves out at its old length.
// Time and pixels are counted before the result is looked at, so failed attempts are in the
// figures too.
bool EncodeTight::EncodeRect(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out) {
  const Clock::time_point start = Clock::now();
  // The fallback below cuts out back to this length, which drops headers and partial data but
  // keeps earlier rectangles.
  const std::size_t mark = out.size();
  bool ok = false;
  try {
    ok = cache_ ? cache_->Encode(viewer, r, out) : impl_->Encode(viewer, r, out);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  const std::uint64_t micros = MicrosSince(start);
  const std::uint64_t pixels = std::uint64_t{r.w} * r.h;
  ScreenSharingStats& stats = ScreenSharingStats::Instance();
  if (stats.Enabled()) {
    stats.Increment(ScreenSharingStats::EncodedRectangles);
    stats.Add(ScreenSharingStats::EncodedPixels, pixels);
    stats.Add(ScreenSharingStats::EncodeTime, micros);
  }
  encodedPixels_ += pixels;
  encodeMicros_ += micros;
  if (encodedCounter_) encodedCounter_(pixels, micros);
  if (ok) return true;

  // Nothing of the failed rectangle reaches the viewer; its deflaters may
  // have moved on, so they start afresh and the viewer is told to reset.
  out.resize(mark);
  viewer.streams.ResetAll();
  LogWarning("Tight encoding of %dx%d at %d,%d failed, sending it raw for %d (sessId = %d)", r.w, r.h, r.x, r.y,
             viewer.output.id, viewer.output.sessId);
  // The block comes from the C heap and is released with free below, whether or not the insert
  // succeeds.
  OUT_BLOCK* raw = EncodeRaw(viewer.output, r);
  if (raw == nullptr) return false;
  try {
    out.insert(out.end(), OutBlockBytes(raw), OutBlockBytes(raw) + raw->size);
  } catch (const std::bad_alloc&) {
    out.resize(mark);
    ok = false;
  }
  // The insert either added the raw block or was cut back to mark, so the length alone tells the
  // result.
  const bool written = out.size() != mark;
  std::free(raw);
  return written;
}

// From here on, a change reported to the Hextile encoder's InvalidateTiles also drops what this
// cache holds under it.
void EncodeTight::FollowTileInvalidation(EncodeHextile& hextile) {
  hextile_ = &hextile;
  hextile.SetRectCacheInvalidator([this](const FB_RECT& r) { Invalidate(&r); });
}

void EncodeTight::SetJpegLimit(std::size_t bytes) { impl_->SetJpegLimit(bytes); }

// Without a cache there is nobody to count viewers for, and the call does nothing.
void EncodeTight::AddViewer(int formatId, int compressLevel, int jpegQuality) {
  if (cache_) cache_->AddViewer(formatId, compressLevel, jpegQuality);
}

void EncodeTight::RemoveViewer(int formatId, int compressLevel, int jpegQuality) {
  if (cache_) cache_->RemoveViewer(formatId, compressLevel, jpegQuality);
}

void EncodeTight::AddViewer(const TightViewer& viewer) {
  AddViewer(viewer.formatId, viewer.compressLevel, viewer.jpegQuality);
}

// Uses the settings the viewer has now. If they change, the removal must come before the change,
// or it would name a different group from the one the viewer was added to.
void EncodeTight::RemoveViewer(const TightViewer& viewer) {
  RemoveViewer(viewer.formatId, viewer.compressLevel, viewer.jpegQuality);
}

void EncodeTight::Invalidate(const FB_RECT* r) {
  if (cache_) cache_->Invalidate(r);
}

void EncodeTight::AddJpeg(const FB_RECT& r, int q, const std::uint8_t* bytes, std::size_t length, bool incoming) {
  if (cache_) cache_->AddJpeg(r, q, bytes, length, incoming);
}

// --- The encoder

EncodeTight::Impl::Impl(Translate::FrameSource frame, int sessId, bool jpegOnly)
    : frameSource_(std::move(frame)), sessId_(sessId), jpegOnly_(jpegOnly) {}

EncodeTight::Impl::~Impl() {
  std::free(jpegBuf_);
  std::uint64_t sum = 0;
  for (int kind = 0; kind < kSubEncodings; ++kind) {
    // For the JPEG kind this index is the quality level, for the others the compression level.
    for (int level = 0; level < 10; ++level) {
      const Stats& s = stats_[kind][level];
      if (s.pixelCount == 0) continue;
      LogInfo("%s(%d): pixels(%ld) time_spent(%ld)[ms] output_bytes(%d) cpu_efficiency(%lf)[p/s] "
              "enc_efficiency(%lf)",
              kSubEncodingNames[kind], level, static_cast<long>(s.pixelCount), static_cast<long>(s.micros / 1000),
              static_cast<int>(s.byteCount),
              static_cast<double>(s.pixelCount) * 1000 / static_cast<double>(s.micros / 1000),
              static_cast<double>(s.pixelCount) / static_cast<double>(s.byteCount));
      sum += s.pixelCount;
    }
  }
  // A second pass, because the percentages need the pixel sum over every kind and level.
  for (int kind = 0; kind < kSubEncodings; ++kind) {
    for (int level = 0; level < 10; ++level) {
      const Stats& s = stats_[kind][level];
      if (s.pixelCount > 0)
        LogInfo("%s %lf", kSubEncodingNames[kind], static_cast<double>(s.pixelCount) * 100 / static_cast<double>(sum));
    }
  }
}

// Checks the request before a byte is written, then encodes it. The viewer and out are kept as
// plain pointers for the helpers, so both must stay alive during the call and calls must not nest.
bool EncodeTight::Impl::Encode(const TightViewer& viewer, const FB_RECT& r, std::vector<std::uint8_t>& out) {
  viewer_ = &viewer;
  out_ = &out;
  // Fetched for each rectangle, so a framebuffer that has moved or changed size since the last one
  // is picked up.
  frame_ = frameSource_();
  const PIXEL_FORMAT& format = viewer.output.format;
  const RectTranslator& translate = viewer.output.translateRect;
  if (format.bpp != 8 && format.bpp != 16 && format.bpp != 32) return false;
  if (!translate || translate.pixelBytes() != format.bpp / 8 ||
      (translate.needsTable() && viewer.output.transTable == nullptr))
    return false;
  // Measured against the allocation, whose width is also the row stride used below. The sums are
  // ints and do not wrap at 65535.
  if (frame_.pixels == nullptr || r.x + r.w > frame_.allocWidth || r.y + r.h > frame_.allocHeight) return false;
  // An empty rectangle succeeds without output, not even a header.
  if (r.w == 0 || r.h == 0) return true;
  return EncodeRegion(r);
}

// Depends on use24_, so it is right only after EncodeRegion has set that for the current viewer.
int EncodeTight::Impl::PixelBytes() const { return use24_ ? 3 : viewer_->output.format.bpp / 8; }

bool EncodeTight::Impl::EnsureBuffers(std::size_t pixels) {
  // Room for 32-bit words whatever the viewer's size, and for zlib's worst
  // case behind them.
  const std::size_t before = pixels * 4;
  // One percent, rounded up, plus 12 bytes: 65536 pixels need 262144 bytes before compression and
  // 262144 + 2622 + 12 = 264778 after it.
  const std::size_t after = before + (before + 99) / 100 + 12;
  try {
    // The buffers only grow. Growing may move them, so pointers into them must be taken after this
    // call.
    if (beforeBuf_.size() < before) beforeBuf_.resize(before);
    if (afterBuf_.size() < after) afterBuf_.resize(after);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Searches r in 16 x 16 blocks for the first solid area worth a fill, sends what lies around it,
// and calls itself for the parts not yet searched. The pieces do not overlap and together cover r.
bool EncodeTight::Impl::EncodeRegion(const FB_RECT& r) {
  const PIXEL_FORMAT& format = viewer_->output.format;
  compressLevel_ = std::clamp(viewer_->compressLevel, 0, 9);
  // A quality outside 0..9 becomes -1, which rules out JPEG for the viewer.
  qualityLevel_ = viewer_->jpegQuality >= 0 && viewer_->jpegQuality <= 9 ? viewer_->jpegQuality : -1;
  // Such viewers take three bytes a pixel in the fixed order red, green, blue, whatever their
  // shifts, so framebuffer words are used without the translator.
  use24_ = format.bpp == 32 && format.depth == 24 && format.redMax == 255 && format.greenMax == 255 &&
           format.blueMax == 255;
  if (r.w == 0 || r.h == 0) return true;
  // Peeling off solid areas makes the number of rectangles depend on the pixels, while
  // EncodeSplit's depends only on size and level. The search is therefore kept to viewers with
  // lastRectOk set, and to regions large enough to repay it.
  if (!viewer_->lastRectOk || Area(r.w, r.h) < kSolidSearchMinPixels) return EncodeSplit(r);

  const LevelRow& row = kLevels[compressLevel_];
  // The height of a full chunk at this width: at level 6 and 1920 pixels, 65536 / 1920 = 34 rows.
  const int maxRows = row.maxRectSize / std::min<int>(row.maxRectWidth, r.w);
  const int right = r.x + r.w;
  const int bottom = r.y + r.h;
  int top = r.y;
  for (int by = r.y; by < bottom; by += 16) {
    // No usable area has begun in the rows passed so far, so a full band can go out now. With
    // bands of 34 rows this first happens at row 48; the 14 rows left over wait for the next band,
    // or for an area that grows up into them.
    if (by - top >= maxRows) {
      if (!EncodeSplit(FB_RECT{r.x, static_cast<uint16_t>(top), r.w, static_cast<uint16_t>(maxRows)})) return false;
      top += maxRows;
    }
    const int bh = std::min(16, bottom - by);
    for (int bx = r.x; bx < right; bx += 16) {
      const int bw = std::min(16, right - bx);
      std::uint32_t colour = 0;
      if (!IsSolidBlock(bx, by, bw, bh, &colour, false)) continue;
      int areaW = 0;
      int areaH = 0;
      MeasureSolidArea(bx, by, right - bx, bottom - by, colour, &areaW, &areaH);
      const bool whole = areaW == right - bx && areaH == bottom - by;
      // 2048 pixels are eight blocks. A smaller area is passed over and the search goes on with
      // the next block.
      if (!whole && Area(areaW, areaH) < kSolidMinPixels) continue;
      FB_RECT area{static_cast<uint16_t>(bx), static_cast<uint16_t>(by), static_cast<uint16_t>(areaW),
                   static_cast<uint16_t>(areaH)};
      // Rows above top are already sent.
      GrowSolidArea(FB_RECT{r.x, static_cast<uint16_t>(top), r.w, static_cast<uint16_t>(bottom - top)}, colour,
                    area);
      const int areaRight = area.x + area.w;
      const int areaBottom = area.y + area.h;
      // The pieces go out as above, left, fill, right, below. In a 100 x 100 region with a 48 x 48
      // area at 32,16 they are 100 x 16, 32 x 48, the fill, 20 x 48 and 100 x 36. The rows above
      // were searched already, so they are only split; the other three parts are searched anew.
      if (area.y > top &&
          !EncodeSplit(FB_RECT{r.x, static_cast<uint16_t>(top), r.w, static_cast<uint16_t>(area.y - top)}))
        return false;
      if (area.x > r.x && !EncodeRegion(FB_RECT{r.x, area.y, static_cast<uint16_t>(area.x - r.x), area.h}))
        return false;
      // The nested encodings may have changed the per-rectangle settings
      // only to the same values; the fill follows.
      WriteTightHeader(area);
      std::uint32_t pixel = colour;
      // Other formats need the colour as the viewer stores it, so a single pixel of the area goes
      // through the translator.
      if (!use24_) {
        if (!EnsureBuffers(1)) return false;
        const FB_RECT one{area.x, area.y, 1, 1};
        if (!viewer_->output.translateRect(beforeBuf_.data(), one, viewer_->output.transTable)) return false;
        // Cleared first because the copy below fills only one or two bytes for 8 and 16 bits per
        // pixel.
        pixel = 0;
        std::memcpy(&pixel, beforeBuf_.data(), format.bpp / 8);
      }
      WriteFill(pixel);
      if (areaRight < right &&
          !EncodeRegion(FB_RECT{static_cast<uint16_t>(areaRight), area.y, static_cast<uint16_t>(right - areaRight),
                                area.h}))
        return false;
      if (areaBottom < bottom &&
          !EncodeRegion(FB_RECT{r.x, static_cast<uint16_t>(areaBottom), r.w, static_cast<uint16_t>(bottom - areaBottom)}))
        return false;
      return true;
    }
  }
  return EncodeSplit(FB_RECT{r.x, static_cast<uint16_t>(top), r.w, static_cast<uint16_t>(bottom - top)});
}

// Compares whole 32-bit words, the unused byte included. With sameColour set the block must also
// match *colour, and *colour is written only on success.
bool EncodeTight::Impl::IsSolidBlock(int x, int y, int w, int h, std::uint32_t* colour, bool sameColour) const {
  const std::uint32_t* row = frame_.pixels + static_cast<std::size_t>(y) * frame_.allocWidth + x;
  const std::uint32_t first = row[0];
  if (sameColour && first != *colour) return false;
  for (int i = 1; i < w; ++i)
    if (row[i] != first) return false;
  // The first row is all one colour: every other row must equal it.
  const std::uint32_t* const top = row;
  const std::size_t rowBytes = static_cast<std::size_t>(w) * sizeof(std::uint32_t);
  for (int j = 1; j < h; ++j)
    if (std::memcmp(top + static_cast<std::size_t>(j) * frame_.allocWidth, top, rowBytes) != 0) return false;
  *colour = first;
  return true;
}

// Finds the largest solid rectangle with its corner at x,y, in bands of 16 rows. A band may be no
// wider than the one above it. If the colour is 64 wide for 16 rows and 32 wide for the next 32,
// the areas are 1024, 1024 and 1536, and the result is 32 x 48.
void EncodeTight::Impl::MeasureSolidArea(int x, int y, int w, int h, std::uint32_t colour, int* bestW,
                                         int* bestH) const {
  *bestW = 0;
  *bestH = 0;
  int limit = w;
  int bestArea = 0;
  for (int dy = 0; dy < h; dy += 16) {
    const int bh = std::min(16, h - dy);
    std::uint32_t c = colour;
    // Once the leftmost block fails, no taller rectangle can start at this corner.
    if (!IsSolidBlock(x, y + dy, std::min(16, limit), bh, &c, true)) break;
    int reach = std::min(16, limit);
    while (reach < limit) {
      const int bw = std::min(16, limit - reach);
      if (!IsSolidBlock(x + reach, y + dy, bw, bh, &c, true)) break;
      reach += bw;
    }
    limit = reach;
    // Strictly larger, so among equal areas the earlier, wider one stays.
    if (limit * (dy + bh) > bestArea) {
      bestArea = limit * (dy + bh);
      *bestW = limit;
      *bestH = dy + bh;
    }
  }
}

// Extends the block-sized area by single rows and columns up to its true edges. Rows come first,
// so every column is then tested at the full new height. The bounds start at the first unsent row,
// which keeps pixels from being sent twice.
void EncodeTight::Impl::GrowSolidArea(const FB_RECT& bounds, std::uint32_t colour, FB_RECT& area) const {
  std::uint32_t c = colour;
  while (area.y > bounds.y && IsSolidBlock(area.x, area.y - 1, area.w, 1, &c, true)) {
    --area.y;
    ++area.h;
  }
  while (area.y + area.h < bounds.y + bounds.h && IsSolidBlock(area.x, area.y + area.h, area.w, 1, &c, true))
    ++area.h;
  while (area.x > bounds.x && IsSolidBlock(area.x - 1, area.y, 1, area.h, &c, true)) {
    --area.x;
    ++area.w;
  }
  while (area.x + area.w < bounds.x + bounds.w && IsSolidBlock(area.x + area.w, area.y, 1, area.h, &c, true))
    ++area.w;
}

// Cuts r into chunks within the level's limits, row by row. At level 1 (2048 pixels, 128 wide) a
// 300 x 40 region becomes columns of 128, 128 and 44 and rows of 16, 16 and 8, nine chunks in all.
bool EncodeTight::Impl::EncodeSplit(const FB_RECT& r) {
  const LevelRow& row = kLevels[compressLevel_];
  // The chunk writers fill the buffers without checking their size, so they must fit the largest
  // chunk of this level beforehand.
  if (!EnsureBuffers(static_cast<std::size_t>(row.maxRectSize))) return false;
  if (r.w <= row.maxRectWidth && Area(r.w, r.h) <= row.maxRectSize) return EncodeChunk(r);
  const int chunkW = std::min<int>(row.maxRectWidth, r.w);
  const int chunkH = row.maxRectSize / chunkW;
  for (int y = r.y; y < r.y + r.h; y += chunkH) {
    for (int x = r.x; x < r.x + r.w; x += chunkW) {
      const FB_RECT chunk{static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                          static_cast<uint16_t>(std::min(chunkW, r.x + r.w - x)),
                          static_cast<uint16_t>(std::min(chunkH, r.y + r.h - y))};
      if (!EncodeChunk(chunk)) return false;
    }
  }
  return true;
}

// Writes the header, then exactly one body. When the body fails the header stays in out until
// EncodeRect cuts it off.
bool EncodeTight::Impl::EncodeChunk(const FB_RECT& r) {
  WriteTightHeader(r);
  const int bpp = viewer_->output.format.bpp;
  // JPEG needs 16 or 32 bits per pixel on the viewer's side.
  const bool jpegAllowed = qualityLevel_ >= 0 && bpp != 8;
  // A kept image saves both counting the colours and compressing, so it is looked for before the
  // pixels are read.
  if (cache_ != nullptr && jpegAllowed) {
    FB_RECT key = r;
    key.enc = 7;
    if (const Cache::CacheEntry image = cache_->FindJpeg(key, qualityLevel_, viewer_->output.id)) {
      WriteJpegBytes(image->data(), image->size());
      return true;
    }
  }
  if (jpegOnly_ && jpegAllowed) return WriteJpeg(r, qualityLevel_);

  const int count = r.w * r.h;
  // Rows are copied out as whole words and lose their fourth byte only when they are written,
  // which keeps the colour comparisons on 32-bit values.
  if (use24_) {
    const std::uint32_t* src = frame_.pixels + static_cast<std::size_t>(r.y) * frame_.allocWidth + r.x;
    for (int j = 0; j < r.h; ++j)
      std::memcpy(beforeBuf_.data() + static_cast<std::size_t>(j) * r.w * 4,
                  src + static_cast<std::size_t>(j) * frame_.allocWidth, static_cast<std::size_t>(r.w) * 4);
  } else if (!viewer_->output.translateRect(beforeBuf_.data(), r, viewer_->output.transTable)) {
    return false;
  }
  const LevelRow& row = kLevels[compressLevel_];
  // Must be set before AnalyseColours, which gives up once a chunk has more colours than this.
  maxColors_ = count / row.idxMaxColorsDivisor;
  if (maxColors_ < 2 && count >= row.monoMinRectSize) maxColors_ = 2;
  if (use24_ || bpp == 32) {
    AnalyseColours(reinterpret_cast<const std::uint32_t*>(beforeBuf_.data()), count, true);
  } else if (bpp == 16) {
    AnalyseColours(reinterpret_cast<const std::uint16_t*>(beforeBuf_.data()), count, true);
  } else {
    // Without a palette: an index would take as much room as the 8-bit pixel it replaces.
    AnalyseColours(beforeBuf_.data(), count, false);
  }
  switch (numColors_) {
    // Zero stands for too many colours, not for none.
    case 0:
      if (PreferJpeg(r)) return WriteJpeg(r, qualityLevel_);
      return WriteTrueColour(r);
    case 1: {
      const Clock::time_point start = Clock::now();
      WriteFill(background_);
      stats_[kSolid][compressLevel_].micros += MicrosSince(start);
      return true;
    }
    case 2:
      return WriteTwoColour(r);
    default:
      // With many colours and a low quality level JPEG is tried before the palette; at levels 4 to
      // 9 the exact palette is kept.
      if (numColors_ > 96 && qualityLevel_ >= 0 && qualityLevel_ <= 3 && PreferJpeg(r))
        return WriteJpeg(r, qualityLevel_);
      return WritePalette(r);
  }
}

// Leaves the number of colours in numColors_: 1, 2, a palette size, or 0 when there are more than
// allowed. Solid and two-colour chunks are settled in one pass without touching the hash table.
template <typename T>
void EncodeTight::Impl::AnalyseColours(const T* pixels, int count, bool paletteAllowed) {
  numColors_ = 0;
  const T a = pixels[0];
  int i = 1;
  while (i < count && pixels[i] == a) ++i;
  if (i == count) {
    numColors_ = 1;
    background_ = a;
    return;
  }
  if (maxColors_ < 2) return;
  const T b = pixels[i];
  int countA = i;
  // The first pixel of b is not counted. For a, b, b the counts are 1 and 1 and b becomes the
  // background; for a, a, b, b they are 2 and 1, so a tie goes to a.
  int countB = 0;
  int j = i + 1;
  for (; j < count; ++j) {
    if (pixels[j] == a) {
      ++countA;
    } else if (pixels[j] == b) {
      ++countB;
    } else {
      break;
    }
  }
  if (j == count) {
    numColors_ = 2;
    background_ = countB < countA ? a : b;
    foreground_ = countB < countA ? b : a;
    return;
  }
  if (!paletteAllowed) return;
  // Dropping the chains and restarting the count empties the palette; the nodes are then reused
  // from the first one.
  std::fill(std::begin(buckets_), std::end(buckets_), nullptr);
  numColors_ = 0;
  // The two colours seen so far enter with their totals, and the loop below goes on at the first
  // pixel of a third colour, one run at a time.
  if (PaletteAdd(a, countA) == 0 || PaletteAdd(b, countB) == 0) return;
  while (j < count) {
    const T c = pixels[j];
    int k = j + 1;
    while (k < count && pixels[k] == c) ++k;
    if (PaletteAdd(c, k - j) == 0) return;
    j = k;
  }
}

// Adds count pixels of a colour and returns the palette size, or 0 when it overflows. The hash
// chains find a colour, while entries_ stays sorted by falling count, so frequent colours get the
// small indices.
int EncodeTight::Impl::PaletteAdd(std::uint32_t colour, int count) {
  const bool wide = use24_ || viewer_->output.format.bpp == 32;
  // MapToIndices repeats this formula for its look-ups, so the two must change together. For
  // 0x00FF8040 it gives (0xFF80 + 0xFF) & 255 = 0x7F.
  const unsigned bucket = wide ? ((colour >> 8) + (colour >> 16)) & 255 : ((colour >> 8) + colour) & 255;
  for (PaletteNode* node = buckets_[bucket]; node != nullptr; node = node->next) {
    if (node->colour != colour) continue;
    node->count += count;
    // The colour moves up past every entry it now outnumbers; each of those slides down one place
    // and has its index corrected. Equal counts keep their order.
    int at = node->index;
    while (at > 0 && entries_[at - 1]->count < node->count) {
      entries_[at] = entries_[at - 1];
      entries_[at]->index = at;
      --at;
    }
    entries_[at] = node;
    node->index = at;
    return numColors_;
  }
  // With a limit of 85 the 86th distinct colour ends up here. The fixed 256 is what a one-byte
  // index can address. Clearing numColors_ makes EncodeChunk treat the chunk as true colour.
  if (numColors_ >= 256 || numColors_ >= maxColors_) {
    numColors_ = 0;
    return 0;
  }
  int at = numColors_;
  while (at > 0 && entries_[at - 1]->count < count) {
    entries_[at] = entries_[at - 1];
    entries_[at]->index = at;
    --at;
  }
  // Nodes are taken in order of arrival and stay put, so the chain pointers remain valid while
  // entries_ is reordered.
  PaletteNode* node = &nodes_[numColors_];
  *node = PaletteNode{colour, count, at, buckets_[bucket]};
  buckets_[bucket] = node;
  entries_[at] = node;
  return ++numColors_;
}

// Samples differences between horizontal neighbours in the framebuffer and, past the early
// returns, gives the mean square of those that are not zero: if every nonzero difference is 4, the
// score is 16.
std::uint64_t EncodeTight::Impl::SmoothnessScore(const FB_RECT& r) const {
  std::uint64_t histogram[256] = {};
  std::uint64_t sampled = 0;
  const int w = r.w;
  const int h = r.h;
  const std::uint32_t* base = frame_.pixels + static_cast<std::size_t>(r.y) * frame_.allocWidth + r.x;
  int x = 0;
  int y = 0;
  while (y < h && x < w) {
    // Follows a diagonal, reading eight neighbouring pixels in each row; the bound w - x - 7 keeps
    // the last of them inside the rectangle. Further diagonals start along the longer side.
    for (int d = 0; d < h - y && d < w - x - 7; ++d) {
      const std::uint32_t* p = base + static_cast<std::size_t>(y + d) * frame_.allocWidth + x + d;
      for (int i = 1; i <= 7; ++i) {
        const std::uint32_t left = p[i - 1];
        const std::uint32_t pixel = p[i];
        histogram[std::abs(Red(pixel) - Red(left))]++;
        histogram[std::abs(Green(pixel) - Green(left))]++;
        histogram[std::abs(Blue(pixel) - Blue(left))]++;
      }
      sampled += 7;
    }
    if (w > h) {
      x += h;
      y = 0;
    } else {
      x = 0;
      y += w;
    }
  }
  // Three channels are counted per sample, so the factor 33 gives roughly a percentage: with every
  // difference zero it is 3 x 33 = 99. Testing sampled first avoids a division by zero.
  if (sampled == 0 || histogram[0] * 33 / sampled >= 95) return 0;
  std::uint64_t score = 0;
  for (int c = 1; c < 256; ++c) score += histogram[c] * c * c;
  for (int c = 1; c <= 7; ++c)
    if (histogram[c] == 0 || histogram[c] > histogram[c - 1] * 2) return 0;
  // The number of differences that were not zero, over all three channels.
  const std::uint64_t divisor = sampled * 3 - histogram[0];
  return divisor == 0 ? 0 : score / divisor;
}

// Judges framebuffer pixels rather than the viewer's, so beforeBuf_ plays no part. The minimum of
// eight pixels each way also guarantees SmoothnessScore at least one sample.
bool EncodeTight::Impl::PreferJpeg(const FB_RECT& r) const {
  if (qualityLevel_ == -1 || viewer_->output.format.bpp == 8 || r.w < 8 || r.h < 8 ||
      Area(r.w, r.h) < kSolidSearchMinPixels)
    return false;
  return SmoothnessScore(r) < kLevels[qualityLevel_].jpegThreshold;
}

// Growing out may throw std::bad_alloc, which EncodeRect catches and treats as a failed rectangle.
void EncodeTight::Impl::WriteOut(const void* bytes, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out_->insert(out_->end(), p, p + length);
}

void EncodeTight::Impl::WriteTightHeader(const FB_RECT& r) {
  FB_RECT header = r;
  header.enc = 7;
  std::uint8_t bytes[kRectHeaderBytes];
  WriteRectHeader(viewer_->output, bytes, header);
  WriteOut(bytes, sizeof bytes);
}

void EncodeTight::Impl::WritePixel(std::uint32_t pixel) {
  std::uint8_t bytes[4];
  if (use24_) {
    bytes[0] = Red(pixel);
    bytes[1] = Green(pixel);
    bytes[2] = Blue(pixel);
    WriteOut(bytes, 3);
  } else {
    // The translated value holds the viewer's bytes in memory order.
    std::memcpy(bytes, &pixel, 4);
    WriteOut(bytes, static_cast<std::size_t>(viewer_->output.format.bpp / 8));
  }
}

// The reset bits go into whichever control byte comes next, also for a fill, which uses no deflate
// stream itself.
void EncodeTight::Impl::WriteFill(std::uint32_t pixel) {
  const std::size_t mark = out_->size();
  const std::uint8_t control = kFill | viewer_->streams.TakeResetBits();
  WriteOut(&control, 1);
  WritePixel(pixel);
  // The header was written before mark was taken, so its size is added here.
  stats_[kSolid][compressLevel_].byteCount += static_cast<std::uint32_t>(out_->size() - mark + kRectHeaderBytes);
}

namespace {

// Packs pixels to one bit each, leftmost in the highest bit, with 1 for whatever is not the
// background. Rows start on a byte boundary: a width of 10 takes two bytes, the last six bits
// zero. Works in place; the eight pixels of a byte are read before it is written.
template <typename T>
std::size_t MapToBits(std::uint8_t* buffer, int w, int h, std::uint32_t background) {
  const std::size_t rowBytes = (static_cast<std::size_t>(w) + 7) / 8;
  for (int y = 0; y < h; ++y) {
    for (std::size_t b = 0; b < rowBytes; ++b) {
      std::uint8_t bits = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const std::size_t x = b * 8 + bit;
        if (x >= static_cast<std::size_t>(w)) break;
        T pixel;
        std::memcpy(&pixel, buffer + (static_cast<std::size_t>(y) * w + x) * sizeof(T), sizeof(T));
        if (pixel != static_cast<T>(background)) bits |= static_cast<std::uint8_t>(0x80 >> bit);
      }
      // Never ahead of the pixels still to read.
      buffer[y * rowBytes + b] = bits;
    }
  }
  return rowBytes * h;
}

// In place as well: pixel i is copied out before bytes 3i to 3i + 2 are written, and the next one
// starts at 4i + 4.
void PackRgb24(std::uint8_t* buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t pixel;
    std::memcpy(&pixel, buffer + i * 4, 4);
    buffer[i * 3] = Red(pixel);
    buffer[i * 3 + 1] = Green(pixel);
    buffer[i * 3 + 2] = Blue(pixel);
  }
}

}  // namespace

// Sends the two colours, then one bit per pixel on stream 1. The background must come first,
// because MapToBits gives it the bit 0.
bool EncodeTight::Impl::WriteTwoColour(const FB_RECT& r) {
  const Clock::time_point start = Clock::now();
  Stats& stats = stats_[kMonochrome][compressLevel_];
  stats.pixelCount += std::uint64_t{r.w} * r.h;
  const std::size_t mark = out_->size();
  const std::uint8_t head[3] = {static_cast<std::uint8_t>(kBitmapControl | viewer_->streams.TakeResetBits()),
                                kPaletteFilter, 1};
  WriteOut(head, sizeof head);
  WritePixel(background_);
  WritePixel(foreground_);
  std::size_t length;
  if (use24_ || viewer_->output.format.bpp == 32) {
    length = MapToBits<std::uint32_t>(beforeBuf_.data(), r.w, r.h, background_);
  } else if (viewer_->output.format.bpp == 16) {
    length = MapToBits<std::uint16_t>(beforeBuf_.data(), r.w, r.h, background_);
  } else {
    length = MapToBits<std::uint8_t>(beforeBuf_.data(), r.w, r.h, background_);
  }
  const bool ok = CompressAndWrite(1, length, kLevels[compressLevel_].monoZlibLevel);
  stats.byteCount += static_cast<std::uint32_t>(out_->size() - mark + kRectHeaderBytes);
  stats.micros += MicrosSince(start);
  return ok;
}

bool EncodeTight::Impl::WritePalette(const FB_RECT& r) {
  const int bpp = viewer_->output.format.bpp;
  // EncodeChunk does not ask for a palette at 8 bits, so this is only a guard.
  if (bpp == 8) return false;
  const Clock::time_point start = Clock::now();
  Stats& stats = stats_[kPalette][compressLevel_];
  const std::size_t count = std::size_t{r.w} * r.h;
  stats.pixelCount += count;
  const std::size_t mark = out_->size();
  // The size is sent less one, so a full palette of 256 colours still fits in the byte as 255.
  const std::uint8_t head[3] = {static_cast<std::uint8_t>(kPaletteControl | viewer_->streams.TakeResetBits()),
                                kPaletteFilter, static_cast<std::uint8_t>(numColors_ - 1)};
  WriteOut(head, sizeof head);
  // The order of entries_ is the numbering in node->index, which MapToIndices writes for the
  // pixels.
  for (int i = 0; i < numColors_; ++i) WritePixel(entries_[i]->colour);
  const bool mapped = use24_ || bpp == 32 ? MapToIndices<std::uint32_t>(count) : MapToIndices<std::uint16_t>(count);
  if (!mapped) return false;
  const bool ok = CompressAndWrite(2, count, kLevels[compressLevel_].idxZlibLevel);
  stats.byteCount += static_cast<std::uint32_t>(out_->size() - mark + kRectHeaderBytes);
  stats.micros += MicrosSince(start);
  return ok;
}

// Each pixel becomes its palette index, in place and never ahead of the
// pixels still to read; one look-up per run. False for a colour missing from
// the palette.
template <typename T>
bool EncodeTight::Impl::MapToIndices(std::size_t count) {
  std::uint8_t* buffer = beforeBuf_.data();
  const T* pixels = reinterpret_cast<const T*>(buffer);
  std::size_t i = 0;
  while (i < count) {
    const T colour = pixels[i];
    std::size_t k = i + 1;
    while (k < count && pixels[k] == colour) ++k;
    const std::uint32_t c = colour;
    // Must equal PaletteAdd's formula for the same pixel size, or colours would be looked up in
    // the wrong chain.
    const unsigned bucket = sizeof(T) == 4 ? ((c >> 8) + (c >> 16)) & 255 : ((c >> 8) + c) & 255;
    const PaletteNode* node = buckets_[bucket];
    while (node != nullptr && node->colour != c) node = node->next;
    if (node == nullptr) return false;
    std::memset(buffer + i, node->index, k - i);
    i = k;
  }
  return true;
}

// The fallback for chunks with too many colours. The control byte holds nothing but reset bits,
// which selects stream 0 and no filter.
bool EncodeTight::Impl::WriteTrueColour(const FB_RECT& r) {
  const Clock::time_point start = Clock::now();
  Stats& stats = stats_[kTrueColour][compressLevel_];
  const std::size_t count = std::size_t{r.w} * r.h;
  stats.pixelCount += count;
  const std::size_t mark = out_->size();
  const std::uint8_t control = viewer_->streams.TakeResetBits();
  WriteOut(&control, 1);
  if (use24_) PackRgb24(beforeBuf_.data(), count);
  const bool ok = CompressAndWrite(0, count * PixelBytes(), kLevels[compressLevel_].rawZlibLevel);
  stats.byteCount += static_cast<std::uint32_t>(out_->size() - mark + kRectHeaderBytes);
  stats.micros += MicrosSince(start);
  return ok;
}

// Deflates the first length bytes of beforeBuf_ on one of the viewer's streams and writes them
// with their length. Data below the minimum goes out as it is and leaves the stream untouched: a 3
// x 3 two-colour chunk is just 3 bytes.
bool EncodeTight::Impl::CompressAndWrite(int stream, std::size_t length, int level) {
  if (length < kMinToCompress) {
    WriteOut(beforeBuf_.data(), length);
    return true;
  }
  TightStreams::Zlib& zlib = viewer_->streams.zlib();
  z_stream& s = zlib.zlibStreams[stream];
  // Streams are created on first use; a viewer that gets only fills and JPEG has none.
  if (!zlib.zlibActive[stream]) {
    std::memset(&s, 0, sizeof s);
    if (deflateInit2(&s, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    if (!TuneSearch(s, level)) {
      // The stream is not marked active yet, so nobody else would release it.
      deflateEnd(&s);
      return false;
    }
    zlib.zlibActive[stream] = true;
    zlib.level[stream] = level;
  }
  // The output must be set before deflateParams, which may already write to it.
  s.next_out = afterBuf_.data();
  s.avail_out = static_cast<uInt>(afterBuf_.size());
  // The level changes with no input pending (the stream was flushed after
  // its previous rectangle); whatever the change emits lands in the output.
  s.next_in = nullptr;
  s.avail_in = 0;
  if (zlib.level[stream] != level) {
    // A level change restores zlib's own search for the level.
    if (deflateParams(&s, level, Z_DEFAULT_STRATEGY) != Z_OK || !TuneSearch(s, level)) return false;
    zlib.level[stream] = level;
  }
  s.next_in = beforeBuf_.data();
  s.avail_in = static_cast<uInt>(length);
  // The sync flush ends the output on a byte boundary, so the viewer can decode this rectangle at
  // once, while the history stays for the next.
  const int result = deflate(&s, Z_SYNC_FLUSH);
  // A completely filled output may mean that the flush was cut short, so it counts as a failure.
  if (result != Z_OK || s.avail_in != 0 || s.avail_out == 0) return false;
  WriteCompactData(afterBuf_.data(), afterBuf_.size() - s.avail_out);
  return true;
}

void EncodeTight::Impl::WriteJpegBytes(const std::uint8_t* bytes, std::size_t length) {
  const std::uint8_t control = kJpegControl | viewer_->streams.TakeResetBits();
  WriteOut(&control, 1);
  WriteCompactData(bytes, length);
}

// Writes the length in one to three bytes, low bits first, seven bits in each of the first two
// with the top bit marking that more follows. 20000 becomes A0 9C 01: 32 + 28 x 128 + 1 x 16384.
// Three bytes reach up to 4194303.
void EncodeTight::Impl::WriteCompactData(const std::uint8_t* bytes, std::size_t length) {
  std::uint8_t compact[3];
  std::size_t n = 0;
  compact[n++] = static_cast<std::uint8_t>(length & 0x7F);
  if (length > 0x7F) {
    compact[0] |= 0x80;
    compact[n++] = static_cast<std::uint8_t>((length >> 7) & 0x7F);
    if (length > 0x3FFF) {
      compact[1] |= 0x80;
      compact[n++] = static_cast<std::uint8_t>(length >> 14);
    }
  }
  WriteOut(compact, n);
  WriteOut(bytes, length);
}

// Here q is the quality level 0..9, also used for stats_ and the cache; the table turns it into
// libjpeg's own scale. Compression comes first, so a failure adds nothing behind the header.
bool EncodeTight::Impl::WriteJpeg(const FB_RECT& r, int q) {
  const Clock::time_point start = Clock::now();
  Stats& stats = stats_[kJpeg][q];
  stats.pixelCount += std::uint64_t{r.w} * r.h;
  const char* error = nullptr;
  if (!CompressJpeg(r, kLevels[q].jpegQuality, &error)) {
    LogError("Jpeg encode failed: %s. Slot %d Session ID %d", error, viewer_->output.id, sessId_);
    stats.micros += MicrosSince(start);
    return false;
  }
  const std::size_t mark = out_->size();
  WriteJpegBytes(jpegBuf_, jpegSize_);
  if (q != 0 && cache_ != nullptr) cache_->AddJpeg(r, q, jpegBuf_, jpegSize_, false);
  stats.byteCount += static_cast<std::uint32_t>(out_->size() - mark);
  stats.micros += MicrosSince(start);
  return true;
}

bool EncodeTight::Impl::CompressJpeg(const FB_RECT& r, int quality, const char** error) {
  // Outlives the call because *error points into it; the text holds until the next libjpeg failure
  // on this thread.
  static thread_local char message[JMSG_LENGTH_MAX];
  try {
    if (rowBuf_.size() < std::size_t{r.w} * 3) rowBuf_.resize(std::size_t{r.w} * 3);
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return false;
  }
  // Allocated once and kept for later images at whatever size it has reached; the destructor frees
  // it.
  if (jpegBuf_ == nullptr) {
    jpegBuf_ = static_cast<std::uint8_t*>(std::malloc(kJpegInitialBytes));
    if (jpegBuf_ == nullptr) {
      *error = "out of memory";
      return false;
    }
    jpegCapacity_ = kJpegInitialBytes;
  }
  JpegJob job{};
  job.pixels = frame_.pixels + static_cast<std::size_t>(r.y) * frame_.allocWidth + r.x;
  job.stride = frame_.allocWidth;
  job.width = r.w;
  job.height = r.h;
  job.quality = quality;
  job.row = rowBuf_.data();
  // Passed by address so that growth inside the library callbacks updates the members themselves.
  job.buffer = &jpegBuf_;
  job.capacity = &jpegCapacity_;
  // A JPEG image larger than the same pixels raw (with room for headers)
  // means something is wrong: fail it rather than grow without end.
  job.limit = std::max<std::size_t>(std::size_t{r.w} * r.h * 4 + 65536, jpegCapacity_);
  // Zero means no extra limit, and the limit does not fall below the capacity already held. A 64 x
  // 64 image may use 16384 + 65536 = 81920 bytes, so a fresh buffer grows from 16384 to 32768,
  // 65536 and 81920 before the image fails.
  if (jpegLimit_ != 0) job.limit = std::min(job.limit, std::max(jpegLimit_, jpegCapacity_));
  if (!CompressRgbRows(job)) {
    std::memcpy(message, job.message, sizeof message);
    *error = message;
    return false;
  }
  jpegSize_ = job.size;
  return true;
}
