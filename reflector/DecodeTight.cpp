/*
 * Decodes Tight rectangles as a chain of small callbacks. Start arms a one-byte read, OnControl
 * picks a fill, a JPEG image or filtered data, and each later callback parses what arrived, then
 * arms another read, ends the rectangle or fails the slot. The chain keeps its place in members
 * such as rect_, filterId_, dataSize_ and compactLength_, so one rectangle must end before the
 * next Start. Filtered data runs through ReadData, Inflate and ApplyFilter, while JPEG data runs
 * through RunJpeg, which DecodeJpegImage also reaches without reading from the host slot. The
 * outer class's instance methods forward to Impl.
 */
#include "reflector/DecodeTight.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "log/LogFunctions.h"
#include "reflector/AsyncIO.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "reflector/Reflector.h"

namespace {

// Shared by all decoders of the process, hence atomic. It counts dumps written plus those being
// written: Dump takes a place before it opens the file and gives it back on failure.
std::atomic<int> g_dumpedFiles{0};

constexpr int kFilterCopy = 0;
constexpr int kFilterPalette = 1;
constexpr int kFilterGradient = 2;

// libjpeg's failures come back here by longjmp: no C++ frame with a
// destructor lies between the setjmp and the library.
struct JpegErrorManager {
  // Must stay the first member: JpegErrorExit gets a pointer to pub from the library and casts it
  // back to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 1];
};

// The library requires that this handler does not return. It keeps the message in err, whose
// storage belongs to RunJpeg's frame, and jumps to the setjmp there, so the text is still readable
// after the jump.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  char text[JMSG_LENGTH_MAX] = {0};
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(err->message, sizeof err->message, "%.200s", text);
  try {
    LogError("Error from libjpeg: %s", err->message);
  } catch (...) {
    // Nothing may leave through the library's frames.
  }
  std::longjmp(err->jump, 1);
}

void JpegOutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX] = {0};
  (*cinfo->err->format_message)(cinfo, text);
  try {
    LogTrace("Warning from libjpeg: %.200s", text);
  } catch (...) {
  }
}

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

// The memory source: all bytes at once; past their end, an end-of-image
// marker as often as the library asks (a truncated image decodes as far as
// it goes). The library asks for more only once the buffer it holds is
// spent, but resumes reading from its own copy of the position: the
// source's position may lag behind (at the last marker it synced), so it
// never hands the image's bytes out twice, which would loop for good.

void SourceInit(j_decompress_ptr) {}

boolean SourceFill(j_decompress_ptr cinfo) {
  cinfo->src->next_input_byte = kFakeEoi;
  cinfo->src->bytes_in_buffer = sizeof kFakeEoi;
  return TRUE;
}

// A skip longer than what is left means the image was cut inside a segment, so the source moves on
// to the end marker. With 100 bytes left, a skip of 40 leaves 60, while a skip of 500 leaves just
// the two marker bytes.
void SourceSkip(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  if (count <= 0) return;
  if (static_cast<std::size_t>(count) <= src->bytes_in_buffer) {
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<std::size_t>(count);
  } else {
    SourceFill(cinfo);
  }
}

void SourceTerm(j_decompress_ptr) {}

// What one JPEG decode may do to the framebuffer.
struct JpegTarget {
  // Both pointers are borrowed from the decoder. With resize set, RunJpeg also writes through
  // rect, so the caller's rectangle then describes the image.
  FB_INFO* fb;
  FB_RECT* rect;
  bool resize;  // the placeholder: the framebuffer takes the image's size
  int maxWidth;
  int maxHeight;
};

enum class JpegResult { Ok, Failed };

// Decodes into the framebuffer; on failure *what names the fault. Kept
// free of objects with destructors: libjpeg's errors longjmp back here.
JpegResult RunJpeg(const std::uint8_t* bytes, std::size_t length, JpegTarget target, const char** what,
                   char* libMessage, std::size_t libMessageSize) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_source_mgr source;
  // Zeroed before setjmp so that jpeg_destroy_decompress is harmless even if
  // jpeg_create_decompress itself fails and jumps back.
  std::memset(&cinfo, 0, sizeof cinfo);
  std::memset(&err, 0, sizeof err);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.output_message = JpegOutputMessage;
  // Any libjpeg error from here on resumes in this branch. A null *what tells DecodeJpeg to take
  // the text from libMessage instead; it is copied out because err dies with this frame.
  if (setjmp(err.jump)) {
    std::snprintf(libMessage, libMessageSize, "%s", err.message);
    *what = nullptr;
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
  jpeg_create_decompress(&cinfo);
  source.init_source = SourceInit;
  source.fill_input_buffer = SourceFill;
  source.skip_input_data = SourceSkip;
  source.resync_to_restart = jpeg_resync_to_restart;
  source.term_source = SourceTerm;
  source.next_input_byte = bytes;
  source.bytes_in_buffer = length;
  cinfo.src = &source;

  // TRUE makes a stream holding only tables an error, reported through JpegErrorExit.
  const int header = jpeg_read_header(&cinfo, TRUE);
  if (header != JPEG_HEADER_OK) {
    LogError("Invalid jpeg header (jpeg_read_header() returned %d", header);
    *what = "Invalid jpeg header";
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
#ifdef JCS_EXTENSIONS
  // Straight into the framebuffer's 32-bit words (blue, green, red, pad).
  cinfo.out_color_space = JCS_EXT_BGRX;
  const int outputComponents = 4;
#else
  cinfo.out_color_space = JCS_RGB;
  const int outputComponents = 3;
#endif
  const unsigned width = cinfo.image_width;
  const unsigned height = cinfo.image_height;
  // Limits are tested before Allocate, so an oversized image never reaches the allocation.
  // Afterwards the target rectangle is the whole image at (0, 0), which lets the common size check
  // and the row loop below serve both callers.
  if (target.resize) {
    if (width == 0 || height == 0 || width > unsigned(target.maxWidth) || height > unsigned(target.maxHeight) ||
        !target.fb->Allocate(int(width), int(height))) {
      LogError("Tight Encoding: Bad JPEG data received.");
      *what = "Tight Encoding: Bad JPEG data received.";
      jpeg_destroy_decompress(&cinfo);
      return JpegResult::Failed;
    }
    target.fb->width = static_cast<std::uint16_t>(width);
    target.fb->height = static_cast<std::uint16_t>(height);
    *target.rect = FB_RECT{};
    target.rect->w = static_cast<std::uint16_t>(width);
    target.rect->h = static_cast<std::uint16_t>(height);
  }
  // Checked before decompression starts: a wrong size allocates nothing.
  if (width != target.rect->w || height != target.rect->h || cinfo.num_components != 3) {
    LogError("Tight Encoding: Bad JPEG data received.");
    *what = "Tight Encoding: Bad JPEG data received.";
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
  if (!jpeg_start_decompress(&cinfo)) {
    LogError("Internal jpeg error (jpeg_start_decompress() returned 0");
    *what = "jpeg_start_decompress() failed";
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
  // The row loop writes output_width pixels of output_components bytes without further bounds
  // checks, so the library's final output layout is verified here, once it is known.
  if (cinfo.output_width != target.rect->w || cinfo.output_height != target.rect->h ||
      cinfo.output_components != outputComponents) {
    LogError("Tight Encoding: Bad JPEG data received.");
    *what = "Tight Encoding: Bad JPEG data received.";
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
  // Read after the resize above, so that stride and base describe the framebuffer as it is now.
  // Rows are allocWidth words apart, which need not equal the visible width.
  const std::size_t stride = target.fb->allocWidth;
  std::uint32_t* const base = target.fb->Pixels() + std::size_t(target.rect->y) * stride + target.rect->x;
  const unsigned w = target.rect->w;
  while (cinfo.output_scanline < cinfo.output_height) {
    // Without libjpeg-turbo's extended colour spaces the row's three bytes a
    // pixel fit in its four and are widened in place from the last pixel
    // backwards, each read before its bytes are written.
    auto* row = reinterpret_cast<std::uint8_t*>(base + std::size_t(cinfo.output_scanline) * stride);
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) {
      // Only a suspending source stops early; this one never suspends.
      *what = "Tight Encoding: Bad JPEG data received.";
      jpeg_destroy_decompress(&cinfo);
      return JpegResult::Failed;
    }
#ifdef JCS_EXTENSIONS
    // The pad byte is 0 in the framebuffer, as every other producer leaves it.
    std::uint32_t* words = base + std::size_t(cinfo.output_scanline - 1) * stride;
    // jpeg_read_scanlines has already advanced output_scanline, so the row just decoded is the one
    // before it.
    for (unsigned i = 0; i < w; ++i) words[i] &= 0xFFFFFFu;
#else
    // Pixel 2 is read from bytes 6 to 8 and written to bytes 8 to 11, which leaves pixel 1's
    // source in bytes 3 to 5 intact. Going forwards, pixel 1 would overwrite bytes 6 and 7 before
    // pixel 2 was read.
    for (unsigned i = w; i-- > 0;) {
      const std::uint32_t pixel =
          std::uint32_t{row[3 * i]} << 16 | std::uint32_t{row[3 * i + 1]} << 8 | row[3 * i + 2];
      std::memcpy(row + 4 * i, &pixel, 4);
    }
#endif
  }
  if (!jpeg_finish_decompress(&cinfo)) {
    LogError("Invalid jpeg data (jpeg_finish_decompress() returned false");
    *what = "Tjpeg_finish_decompress() failed.";
    jpeg_destroy_decompress(&cinfo);
    return JpegResult::Failed;
  }
  jpeg_destroy_decompress(&cinfo);
  return JpegResult::Ok;
}

}  // namespace

class DecodeTight::Impl {
 public:
  Impl(Reflector& reflector, HostIO& hostIO, DumpSettings dump)
      : reflector_(reflector),
        aio_(reflector.GetAsyncIO()),
        fb_(reflector.GetFbInfo()),
        hostIO_(hostIO),
        dump_(std::move(dump)),
        sessId_(reflector.Id()) {
    std::memset(streams_, 0, sizeof streams_);
  }
  ~Impl() { EndStreams(); }

  // Keeps its own copy of rect, since decoding goes on in callbacks after this returns. small_ is
  // reused by the short reads, so each callback must take what it needs from it before arming the
  // next one.
  void Start(const FB_RECT& rect) {
    rect_ = rect;
    aio_.SetRead([this] { OnControl(); }, small_, 1);
  }

  void EndStreams() {
    for (int i = 0; i < 4; ++i) EndStream(i);
  }

  void SetHostLevels(int compressLevel, int jpegQuality) {
    hostCompressLevel_ = compressLevel;
    hostJpegQuality_ = jpegQuality;
  }

  // Works synchronously on the caller's bytes and leaves out RectDone, as no host rectangle is in
  // progress. It overwrites rect_, so it must not run between Start and the end of a rectangle.
  bool DecodeJpegImage(const std::uint8_t* bytes, std::size_t length) {
    return DecodeJpeg(bytes, length, /*placeholder=*/true);
  }

 private:
  int SlotId() const { return aio_.CurrentId(); }

  // Harmless on a stream that was never started or has already ended. The cleared flag makes
  // Inflate initialise the stream afresh the next time a rectangle names it.
  void EndStream(int i) {
    if (!streamActive_[i]) return;
    if (inflateEnd(&streams_[i]) != Z_OK) {
      if (streams_[i].msg)
        LogWarning("inflateEnd() failed: %s", streams_[i].msg);
      else
        LogWarning("inflateEnd() failed");
    }
    std::memset(&streams_[i], 0, sizeof streams_[i]);
    streamActive_[i] = false;
  }

  // The low four bits each reset one zlib stream, whatever the kind of rectangle; the high four
  // select the kind. For example 0x51 resets stream 0, then gives kind 5: stream 1 (5 & 3), with a
  // filter byte to follow (5 & 4).
  void OnControl() {
    const std::uint8_t c = small_[0];
    for (int i = 0; i < 4; ++i)
      if (c & (1 << i)) EndStream(i);
    const int kind = c >> 4;
    if (kind == 8) {
      aio_.SetRead([this] { OnFill(); }, small_, 3);
      return;
    }
    if (kind == 9) {
      ReadCompactLength([this] { OnJpegLength(); });
      return;
    }
    if (kind > 9) {
      LogError("Invalid sub-encoding in Tight-encoded data");
      hostIO_.Fail();
      return;
    }
    streamId_ = kind & 3;
    if (kind & 4) {
      aio_.SetRead([this] { OnFilterId(); }, small_, 1);
      return;
    }
    filterId_ = kFilterCopy;
    // Three bytes a pixel for unpacked colour. The cast comes first so the product is formed in
    // size_t: 65535 x 65535 x 3 would overflow an int.
    dataSize_ = std::size_t(rect_.w) * rect_.h * 3;
    ReadData();
  }

  void OnFill() {
    // Wire order is red, green, blue, packed as 0x00RRGGBB: bytes 0x10, 0x20, 0x30 give 0x102030.
    // The palette and the filters build their pixels in the same way.
    const std::uint32_t colour = std::uint32_t{small_[0]} << 16 | std::uint32_t{small_[1]} << 8 | small_[2];
    hostIO_.FillRect(rect_, colour);
    hostIO_.RectDone();
  }

  void OnFilterId() {
    const int id = small_[0];
    if (id == kFilterPalette) {
      filterId_ = kFilterPalette;
      aio_.SetRead([this] { OnPaletteSize(); }, small_, 1);
      return;
    }
    if (id != kFilterCopy && id != kFilterGradient) {
      LogError("Unrecognized filter ID in the Tight decoder");
      hostIO_.Fail();
      return;
    }
    filterId_ = id;
    dataSize_ = std::size_t(rect_.w) * rect_.h * 3;
    ReadData();
  }

  void OnPaletteSize() {
    // The byte holds the size less one, so the palette has 1 to 256 colours and never none. The
    // largest, 256 x 3 = 768 bytes, fills small_ exactly.
    paletteSize_ = small_[0] + 1;
    aio_.SetRead([this] { OnPalette(); }, small_, paletteSize_ * 3);
  }

  void OnPalette() {
    for (int i = 0; i < paletteSize_; ++i)
      palette_[i] =
          std::uint32_t{small_[3 * i]} << 16 | std::uint32_t{small_[3 * i + 1]} << 8 | small_[3 * i + 2];
    // Up to two colours take one bit a pixel with each row padded to a whole byte; larger palettes
    // take one byte a pixel. A 10 x 4 rectangle needs 2 x 4 = 8 bytes in the first case and 40 in
    // the second.
    dataSize_ = paletteSize_ <= 2 ? std::size_t((rect_.w + 7) / 8) * rect_.h : std::size_t(rect_.w) * rect_.h;
    ReadData();
  }

  // Expects filterId_ and dataSize_ to be set, and the palette if there is one. The size limit
  // comes first because it bounds the later buffer. Data under 12 bytes is sent uncompressed and
  // without a length, so reading a length there would put the connection out of step.
  void ReadData() {
    if (dataSize_ > kMaxDataBytes) {
      LogError("Tight rectangle %dx%d needs %zu bytes, more than %zu for %d (sessId = %d)", rect_.w, rect_.h,
               dataSize_, kMaxDataBytes, SlotId(), sessId_);
      hostIO_.Fail();
      return;
    }
    // An empty rectangle has no data on the wire; ApplyFilter still runs, because it is what ends
    // the rectangle.
    if (dataSize_ == 0) {
      ApplyFilter(small_);
      return;
    }
    if (dataSize_ < 12) {
      aio_.SetRead([this] { ApplyFilter(small_); }, small_, static_cast<int>(dataSize_));
      return;
    }
    ReadCompactLength([this] { OnCompressedLength(); });
  }

  // One to three bytes: 7 bits from each of the first two, 8 from a third.
  void ReadCompactLength(std::function<void()> then) {
    compactLength_ = 0;
    lengthBytes_ = 0;
    afterLength_ = std::move(then);
    aio_.SetRead([this] { OnLengthByte(); }, small_, 1);
  }

  void OnLengthByte() {
    const std::uint8_t b = small_[0];
    if (lengthBytes_ < 2) {
      // The bytes arrive least significant first, with the top bit of the first two saying that
      // another follows. 0x90 0x4E gives 0x10 + (0x4E << 7) = 16 + 9984 = 10000. The largest
      // result is 22 bits, 4194303, which bounds the buffers and fits the int casts.
      compactLength_ |= std::size_t(b & 0x7F) << (7 * lengthBytes_);
    } else {
      compactLength_ |= std::size_t(b) << 14;
    }
    ++lengthBytes_;
    if (lengthBytes_ < 3 && (b & 0x80)) {
      aio_.SetRead([this] { OnLengthByte(); }, small_, 1);
      return;
    }
    // Moved out before the call, so that the member is free while the continuation runs and arms
    // further reads.
    auto then = std::move(afterLength_);
    afterLength_ = nullptr;
    then();
  }

  void OnJpegLength() {
    jpegLength_ = compactLength_;
    if (!Reserve(jpegData_, jpegLength_)) return;
    if (jpegLength_ == 0) {
      // With no bytes the decoder sees only the made-up end marker and fails, which skips the
      // rectangle by the usual path.
      OnJpegData();
      return;
    }
    aio_.SetRead([this] { OnJpegData(); }, jpegData_.data(), static_cast<int>(jpegLength_));
  }

  void OnJpegData() {
    // The result is ignored on purpose: the image's bytes have been read in full, so the
    // connection is still in step and the next rectangle can follow even if this one was not
    // drawn.
    DecodeJpeg(jpegData_.data(), jpegLength_, /*placeholder=*/false);
    hostIO_.RectDone();
  }

  void OnCompressedLength() {
    if (!Reserve(compressed_, compactLength_)) return;
    // Inflate treats an empty input as Z_BUF_ERROR, so this path ends by failing the slot.
    if (compactLength_ == 0) {
      Inflate();
      return;
    }
    aio_.SetRead([this] { Inflate(); }, compressed_.data(), static_cast<int>(compactLength_));
  }

  // Buffers only grow and are reused, so size() may exceed the current data; the valid length is
  // kept in jpegLength_, compactLength_ or dataSize_. On false the slot has already been failed
  // and the caller must just return.
  bool Reserve(std::vector<std::uint8_t>& buffer, std::size_t size) {
    try {
      if (buffer.size() < size) buffer.resize(size);
      return true;
    } catch (const std::bad_alloc&) {
      LogError("Error allocating memory in Tight decoder");
      hostIO_.Fail();
      return false;
    }
  }

  void Inflate() {
    z_stream& zs = streams_[streamId_];
    if (!streamActive_[streamId_]) {
      // zlib takes its allocator and input pointers from the struct at inflateInit; zeros select
      // the default allocator and no input.
      std::memset(&zs, 0, sizeof zs);
      const int result = inflateInit(&zs);
      if (result != Z_OK) {
        if (zs.msg)
          LogError("inflateInit() failed: %s", zs.msg);
        else
          LogError("inflateInit() failed");
        hostIO_.Fail();
        return;
      }
      streamActive_[streamId_] = true;
    }
    if (!Reserve(data_, dataSize_)) return;
    // The pointers are set on each call because the buffers are shared by the four streams and may
    // have moved when they grew. Only the stream's inner state, including its window of earlier
    // output, carries over between rectangles.
    zs.next_in = compressed_.data();
    zs.avail_in = static_cast<uInt>(compactLength_);
    zs.next_out = data_.data();
    // Caps the output at what the rectangle needs, so inflate cannot write past data_ however much
    // the input would expand to.
    zs.avail_out = static_cast<uInt>(dataSize_);
    const int result = compactLength_ == 0 ? Z_BUF_ERROR : inflate(&zs, Z_SYNC_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      if (zs.msg)
        LogError("inflate() failed: %s", zs.msg);
      else
        LogError("inflate() failed: %d", result);
      hostIO_.Fail();
      return;
    }
    if (zs.avail_out > 0) {
      LogWarning("Decompressed data size is less than expected");
      // What the host did not send is painted black, not with what the
      // buffer held before.
      std::memset(zs.next_out, 0, zs.avail_out);
    }
    ApplyFilter(data_.data());
  }

  // Writes the rectangle from src, which holds dataSize_ bytes laid out as filterId_ implies.
  // RectDone is reached only if no branch has failed the slot, so each rectangle gets one outcome.
  void ApplyFilter(const std::uint8_t* src) {
    const std::size_t stride = fb_.allocWidth;
    std::uint32_t* row = fb_.Pixels() + std::size_t(rect_.y) * stride + rect_.x;
    const int w = rect_.w;
    const int h = rect_.h;
    if (filterId_ == kFilterCopy) {
      for (int y = 0; y < h; ++y, row += stride)
        for (int x = 0; x < w; ++x, src += 3)
          row[x] = std::uint32_t{src[0]} << 16 | std::uint32_t{src[1]} << 8 | src[2];
    } else if (filterId_ == kFilterPalette && paletteSize_ <= 2) {
      const int rowBytes = (w + 7) / 8;
      for (int y = 0; y < h; ++y, row += stride, src += rowBytes)
        for (int x = 0; x < w; ++x) {
          // The leftmost pixel is the highest bit. With a width of 10, pixel 9 is in the row's
          // second byte (9 >> 3 = 1) at shift 7 - 1 = 6.
          const int index = (src[x >> 3] >> (7 - (x & 7))) & 1;
          // A single bit can still be out of range: with a one-colour palette, index 1 has no
          // entry. Pixels written before the bad index stay in the framebuffer.
          if (index >= paletteSize_) return BadIndex(index);
          row[x] = palette_[index];
        }
    } else if (filterId_ == kFilterPalette) {
      for (int y = 0; y < h; ++y, row += stride)
        for (int x = 0; x < w; ++x) {
          const int index = *src++;
          if (index >= paletteSize_) return BadIndex(index);
          row[x] = palette_[index];
        }
    } else if (!Gradient(src, row, stride)) {
      // Gradient has already failed the slot, so RectDone must not follow.
      return;
    }
    hostIO_.RectDone();
  }

  void BadIndex(int index) {
    LogError("Palette index %d beyond the palette of %d colours in the Tight decoder", index, paletteSize_);
    hostIO_.Fail();
  }

  // Each channel byte is a difference from a prediction, left + up - upLeft, with neighbours
  // outside the rectangle taken as 0. This row and the one above are kept unpacked because later
  // predictions need them.
  bool Gradient(const std::uint8_t* src, std::uint32_t* row, std::size_t stride) {
    const int w = rect_.w;
    // Two rows of the rectangle's own width: the row above and this one.
    try {
      gradientRows_.assign(std::size_t(w) * 3 * 2, 0);
    } catch (const std::bad_alloc&) {
      LogError("Error allocating memory in Tight decoder");
      hostIO_.Fail();
      return false;
    }
    std::uint8_t* above = gradientRows_.data();
    std::uint8_t* current = above + std::size_t(w) * 3;
    for (int y = 0; y < rect_.h; ++y, row += stride) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const int left = x > 0 ? current[(x - 1) * 3 + c] : 0;
          const int up = above[x * 3 + c];
          const int upLeft = x > 0 ? above[(x - 1) * 3 + c] : 0;
          // Clamped before the difference is added, while the sum itself wraps modulo 256. With
          // left 200, up 100 and upLeft 20 the prediction is 280, cut to 255; a difference of 3
          // then gives 258, stored as 2.
          const int prediction = std::clamp(left + up - upLeft, 0, 255);
          current[x * 3 + c] = static_cast<std::uint8_t>(prediction + *src++);
        }
        row[x] = std::uint32_t{current[x * 3]} << 16 | std::uint32_t{current[x * 3 + 1]} << 8 | current[x * 3 + 2];
      }
      // The finished row becomes the row above. The other buffer's old contents do no harm, as
      // each byte is written before it is read as a left neighbour.
      std::swap(above, current);
    }
    return true;
  }

  bool DecodeJpeg(const std::uint8_t* bytes, std::size_t length, bool placeholder) {
    const ReflectorConfig& config = reflector_.Config();
    JpegTarget target{&fb_, &rect_, placeholder, config.maxWidth, config.maxHeight};
    const char* what = nullptr;
    char libMessage[JMSG_LENGTH_MAX + 1] = {0};
    bool ok = false;
    try {
      if (RunJpeg(bytes, length, target, &what, libMessage, sizeof libMessage) != JpegResult::Ok)
        throw JpegError(what ? what : libMessage);
      // Set before the image is offered to the encoder: the pixels are already in the framebuffer,
      // so an exception from caching does not change the result.
      ok = true;
      if (auto* tight = dynamic_cast<EncodeTight*>(reflector_.GetPart(PartKind::EncodeTight)))
        tight->AddJpeg(rect_, hostJpegQuality_, bytes, length, /*incoming=*/true);
    } catch (const std::exception& e) {
      LogError("Jpeg decode failed: %s. Ignoring rectangle. Slot %d Session ID %d", e.what(), SlotId(), sessId_);
      if (length > 0) Dump(bytes, length);
    }
    return ok;
  }

  void Dump(const std::uint8_t* bytes, std::size_t length) {
    const std::string& folder = dump_.folder;
    struct stat info {};
    // The folder is not created here; without it nothing is dumped and no place is taken from the
    // count.
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      LogError("The path '%s' is not present. This path must be present in order to dump bad jpeg images.",
               folder.c_str());
      return;
    }
    // A host that sends nothing but bad images must not fill the disk.
    if (g_dumpedFiles.fetch_add(1) >= dump_.maxFiles) {
      g_dumpedFiles.fetch_sub(1);
      LogError("Bad jpeg image not dumped: %d images are already in '%s'", dump_.maxFiles, folder.c_str());
      return;
    }
    std::string path;
    try {
      path = folder + "/badjpeg_" + boost::uuids::to_string(boost::uuids::random_generator()()) + ".jpg";
    } catch (const std::exception& e) {
      g_dumpedFiles.fetch_sub(1);
      LogError("Failed to write bad jpeg image to '%s'. %s", folder.c_str(), e.what());
      return;
    }
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at that name, and 0600
    // keeps the image readable by its owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < length;) {
      // write may take only part of the data, so the loop continues from done; an interrupted call
      // is repeated, and a result of 0 counts as failure rather than looping for good.
      const ssize_t n = ::write(fd, bytes + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      if (written) done += static_cast<std::size_t>(n);
    }
    // Saved at once, because close and unlink may change errno before the message is built.
    const int error = errno;
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
      // A cut image helps no one, and it must not outlast the count it gives back.
      if (fd >= 0) ::unlink(path.c_str());
      g_dumpedFiles.fetch_sub(1);
      LogError("Failed to write bad jpeg image to '%s'. %s", folder.c_str(), FormatErrno(error).c_str());
      return;
    }
    LogError("Bad jpeg image is dumped here: %s", path.c_str());
  }

  Reflector& reflector_;
  AsyncIO& aio_;
  FB_INFO& fb_;
  HostIO& hostIO_;
  const DumpSettings dump_;
  const int sessId_;
  FB_RECT rect_{};
  z_stream streams_[4];
  // streams_[i] may be handed to inflate or inflateEnd only while its flag is set.
  bool streamActive_[4] = {false, false, false, false};
  int streamId_ = 0;
  int filterId_ = kFilterCopy;
  int paletteSize_ = 0;
  std::uint32_t palette_[256] = {};
  std::size_t compactLength_ = 0;
  int lengthBytes_ = 0;
  std::function<void()> afterLength_;
  std::size_t dataSize_ = 0;
  std::size_t jpegLength_ = 0;
  int hostCompressLevel_ = -1;
  // -1 until SetHostLevels is called.
  int hostJpegQuality_ = -1;
  // Control byte, fill colour, palette (256 x 3) or data under 12 bytes.
  std::uint8_t small_[256 * 3] = {};
  std::vector<std::uint8_t> compressed_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> jpegData_;
  std::vector<std::uint8_t> gradientRows_;
};

DecodeTight::DecodeTight(Reflector& reflector, HostIO& hostIO, DumpSettings dump)
    : impl_(std::make_unique<Impl>(reflector, hostIO, std::move(dump))) {}

// Defined here, where Impl is a complete type, as unique_ptr's deleter needs.
DecodeTight::~DecodeTight() = default;

void DecodeTight::Start(const FB_RECT& rect) { impl_->Start(rect); }

void DecodeTight::EndStreams() { impl_->EndStreams(); }

void DecodeTight::SetHostLevels(int compressLevel, int jpegQuality) { impl_->SetHostLevels(compressLevel, jpegQuality); }

bool DecodeTight::DecodeJpegImage(const void* bytes, std::size_t length) {
  return impl_->DecodeJpegImage(static_cast<const std::uint8_t*>(bytes), length);
}

int DecodeTight::DumpedFiles() { return g_dumpedFiles.load(); }
