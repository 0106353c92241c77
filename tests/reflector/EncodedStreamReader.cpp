/*
 * Decodes a byte sequence of framebuffer rectangles into an in-memory picture and records what
 * each raw, Hextile or Tight rectangle held, so that tests can check both. Read and ReadOne set
 * the input pointer and position, check the rectangle against the picture's size and hand it to
 * the decoder for its encoding. The decoders pull bytes through Take, which moves the shared
 * position, and write pixels through Put. A failure goes through Fail, which stores a message and
 * returns false up the call chain. Four inflate streams outlive single rectangles, so Tight
 * rectangles must be read in the order they were encoded.
 */
#include "reflector/EncodedStreamReader.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace testsupport {

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// pub must stay the first member: JpegFail gets a pointer to it from libjpeg and casts it back to
// the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process. The jump
// lands at the setjmp in DecodeJpeg instead.
void JpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

}  // namespace

// tpixel24_ marks formats whose pixels Tight sends as three bytes, red, green, blue, though they
// fill four in the picture. Other formats send pixelBytes_ bytes as they are.
EncodedStreamReader::EncodedStreamReader(const PIXEL_FORMAT& format, int width, int height)
    : format_(format),
      width_(width),
      height_(height),
      pixelBytes_(format.bpp / 8),
      tpixel24_(format.bpp == 32 && format.depth == 24 && format.redMax == 255 && format.greenMax == 255 &&
                format.blueMax == 255),
      picture_(static_cast<size_t>(width) * height * (format.bpp / 8)) {}

EncodedStreamReader::~EncodedStreamReader() {
  // Streams without active_ set were never given to inflateInit and hold no valid zlib state, so
  // inflateEnd must skip them.
  for (int i = 0; i < 4; ++i)
    if (active_[i]) inflateEnd(&streams_[i]);
}

// The offset is where reading stopped: after the last successful Take, not at the start of the
// faulty item.
bool EncodedStreamReader::Fail(const std::string& why) {
  error_ = why + " at byte " + std::to_string(at_);
  return false;
}

// Hands out a pointer into the caller's vector without copying, so it holds only while that vector
// is unchanged. On short input neither the position nor *p moves. Comparing n with the bytes left,
// rather than adding it to at_, keeps a huge n from overflowing.
bool EncodedStreamReader::Take(size_t n, const uint8_t** p) {
  if (in_->size() - at_ < n) return Fail("short data");
  *p = in_->data() + at_;
  at_ += n;
  return true;
}

// Does no bounds check; callers rely on the rectangle having been checked against the picture
// first, and on pixel having pixelBytes_ readable bytes.
void EncodedStreamReader::Put(int x, int y, const uint8_t* pixel) {
  std::memcpy(picture_.data() + (static_cast<size_t>(y) * width_ + x) * pixelBytes_, pixel, pixelBytes_);
}

std::vector<uint8_t> EncodedStreamReader::Pixels(const FB_RECT& r) const {
  std::vector<uint8_t> out;
  for (int y = r.y; y < r.y + r.h; ++y) {
    const uint8_t* row = picture_.data() + (static_cast<size_t>(y) * width_ + r.x) * pixelBytes_;
    out.insert(out.end(), row, row + static_cast<size_t>(r.w) * pixelBytes_);
  }
  return out;
}

bool EncodedStreamReader::Read(const std::vector<uint8_t>& bytes) {
  in_ = &bytes;
  at_ = 0;
  while (at_ < bytes.size()) {
    const uint8_t* h;
    if (!Take(12, &h)) return false;
    // The header is 12 bytes, big-endian: x, y, width and height of two bytes each, then a signed
    // four-byte encoding. For example, 00 00 00 07 gives 7, Tight.
    FB_RECT r{Get16(h), Get16(h + 2), Get16(h + 4), Get16(h + 6),
              static_cast<int32_t>(uint32_t{Get16(h + 8)} << 16 | Get16(h + 10))};
    if (r.x + r.w > width_ || r.y + r.h > height_) return Fail("rectangle outside the picture");
    bool ok;
    switch (r.enc) {
      case 0:
        ok = ReadRaw(r);
        break;
      case 5:
        ok = ReadHextile(r);
        break;
      case 7:
        ok = ReadTight(r);
        break;
      default:
        return Fail("unknown encoding " + std::to_string(r.enc));
    }
    if (!ok) return false;
  }
  return true;
}

// Unlike Read, this also takes encoding 1, a copy within the picture, which adds no entry to
// rects_. *at is written back even if a decoder fails, but not on the returns through Fail here.
bool EncodedStreamReader::ReadOne(const std::vector<uint8_t>& bytes, size_t* at, const FB_RECT& r) {
  in_ = &bytes;
  at_ = *at;
  if (r.x + r.w > width_ || r.y + r.h > height_) return Fail("rectangle outside the picture");
  bool ok = false;
  if (r.enc == 0) {
    ok = ReadRaw(r);
  } else if (r.enc == 5) {
    ok = ReadHextile(r);
  } else if (r.enc == 7) {
    ok = ReadTight(r);
  } else if (r.enc == 1) {
    const uint8_t* p;
    ok = Take(4, &p);
    if (ok) {
      const int sx = Get16(p), sy = Get16(p + 2);
      if (sx + r.w > width_ || sy + r.h > height_) return Fail("copy from outside the picture");
      // Source and destination may overlap, so the source is saved whole before anything is
      // written. Copying one row down in place would repeat the first row throughout.
      std::vector<uint8_t> copy;
      for (int y = 0; y < r.h; ++y) {
        const uint8_t* row = picture_.data() + (static_cast<size_t>(sy + y) * width_ + sx) * pixelBytes_;
        copy.insert(copy.end(), row, row + static_cast<size_t>(r.w) * pixelBytes_);
      }
      for (int y = 0; y < r.h; ++y)
        std::memcpy(picture_.data() + (static_cast<size_t>(r.y + y) * width_ + r.x) * pixelBytes_,
                    copy.data() + static_cast<size_t>(y) * r.w * pixelBytes_, static_cast<size_t>(r.w) * pixelBytes_);
    }
  } else {
    return Fail("unknown encoding " + std::to_string(r.enc));
  }
  *at = at_;
  return ok;
}

void EncodedStreamReader::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  picture_.assign(static_cast<size_t>(width) * height * pixelBytes_, 0);
}

void EncodedStreamReader::SetFormat(const PIXEL_FORMAT& format) {
  format_ = format;
  // The pixel size must be set before Resize, which uses it to compute the new buffer's size.
  pixelBytes_ = format.bpp / 8;
  tpixel24_ = format.bpp == 32 && format.depth == 24 && format.redMax == 255 && format.greenMax == 255 &&
              format.blueMax == 255;
  Resize(width_, height_);
}

bool EncodedStreamReader::ReadRaw(const FB_RECT& r) {
  rects_.emplace_back(r);
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      const uint8_t* p;
      if (!Take(pixelBytes_, &p)) return false;
      Put(r.x + x, r.y + y, p);
    }
  }
  return true;
}

bool EncodedStreamReader::ReadHextile(const FB_RECT& r) {
  // The entry is added before decoding, so a rectangle that fails half-way is still listed.
  rects_.emplace_back(r);
  std::vector<uint8_t> background(pixelBytes_);
  std::vector<uint8_t> foreground(pixelBytes_);
  bool haveBackground = false;
  for (int ty = r.y; ty < r.y + r.h; ty += 16) {
    for (int tx = r.x; tx < r.x + r.w; tx += 16) {
      // Tiles at the right and bottom edges are cut to what remains: a width of 40 gives tiles of
      // 16, 16 and 8.
      const int tw = std::min(16, r.x + r.w - tx);
      const int th = std::min(16, r.y + r.h - ty);
      const uint8_t* p;
      if (!Take(1, &p)) return false;
      const uint8_t flags = *p;
      if (flags & 1) {
        for (int y = 0; y < th; ++y)
          for (int x = 0; x < tw; ++x) {
            if (!Take(pixelBytes_, &p)) return false;
            Put(tx + x, ty + y, p);
          }
        haveBackground = false;  // the next tile must state its own
        continue;
      }
      // Background and foreground live outside the tile loops, so a tile without bit 2 or 4 reuses
      // the earlier colour.
      if (flags & 2) {
        if (!Take(pixelBytes_, &p)) return false;
        background.assign(p, p + pixelBytes_);
        haveBackground = true;
      }
      if (!haveBackground) return Fail("tile without a background");
      for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x) Put(tx + x, ty + y, background.data());
      if (flags & 4) {
        if (!Take(pixelBytes_, &p)) return false;
        foreground.assign(p, p + pixelBytes_);
      }
      if (!(flags & 8)) continue;
      if (!Take(1, &p)) return false;
      const int count = *p;
      for (int i = 0; i < count; ++i) {
        const uint8_t* colour = foreground.data();
        // With bit 16 set, each subrectangle brings its own pixel ahead of its position, and
        // colour then points into the input rather than at foreground.
        if (flags & 16) {
          if (!Take(pixelBytes_, &colour)) return false;
        }
        if (!Take(2, &p)) return false;
        // Position and size are packed in nibbles, the size less one: bytes 0x35 0x21 mean x 3, y
        // 5, width 3, height 2.
        const int sx = p[0] >> 4;
        const int sy = p[0] & 15;
        const int sw = (p[1] >> 4) + 1;
        const int sh = (p[1] & 15) + 1;
        if (sx + sw > tw || sy + sh > th) return Fail("subrectangle outside its tile");
        for (int y = 0; y < sh; ++y)
          for (int x = 0; x < sw; ++x) Put(tx + sx + x, ty + sy + y, colour);
      }
    }
  }
  return true;
}

bool EncodedStreamReader::ReadTPixel(std::vector<uint8_t>& pixel) {
  const uint8_t* p;
  if (!tpixel24_) {
    if (!Take(pixelBytes_, &p)) return false;
    pixel.assign(p, p + pixelBytes_);
    return true;
  }
  if (!Take(3, &p)) return false;
  // The three bytes are placed by the viewer's shifts. With shifts 16, 8, 0, the bytes 11 22 33
  // make 0x112233; a little-endian host stores that as 33 22 11 00, and the swap for a big-endian
  // viewer makes it 00 11 22 33.
  uint32_t value = uint32_t{p[0]} << format_.redShift | uint32_t{p[1]} << format_.greenShift |
                   uint32_t{p[2]} << format_.blueShift;
  if (format_.bigEndian) value = __builtin_bswap32(value);
  pixel.resize(4);
  std::memcpy(pixel.data(), &value, 4);
  return true;
}

// Low bits come first, seven per byte while the top bit says more follows; a third byte gives all
// eight, so the maximum is 4194303. For example, 90 4E is 0x10 + (0x4E << 7) = 10000.
bool EncodedStreamReader::ReadCompactLength(size_t* length) {
  const uint8_t* p;
  *length = 0;
  for (int i = 0; i < 3; ++i) {
    if (!Take(1, &p)) return false;
    *length |= static_cast<size_t>(i < 2 ? (*p & 0x7F) : *p) << (7 * i);
    if (i == 2 || !(*p & 0x80)) break;
  }
  return true;
}

bool EncodedStreamReader::ReadTight(const FB_RECT& r) {
  ReadRect read(r);
  const uint8_t* p;
  if (!Take(1, &p)) return false;
  const uint8_t control = *p;
  read.control = control;
  // The low four control bits reset streams, whatever the kind of rectangle, fills and JPEG
  // included. A reset stream is started again when next needed. Control 0x52 resets stream 1, then
  // reads palette data (kind 5) from that same stream.
  for (int i = 0; i < 4; ++i) {
    if ((control & (1 << i)) && active_[i]) {
      inflateEnd(&streams_[i]);
      active_[i] = false;
    }
  }
  const int kind = control >> 4;
  if (kind == 8) {
    std::vector<uint8_t> pixel;
    if (!ReadTPixel(pixel)) return false;
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) Put(r.x + x, r.y + y, pixel.data());
    read.data = pixel;
    rects_.push_back(read);
    return true;
  }
  if (kind == 9) {
    size_t length;
    if (!ReadCompactLength(&length) || !Take(length, &p)) return false;
    read.data.assign(p, p + length);
    // Listed before decoding, so the JPEG bytes can be inspected even when DecodeJpeg fails.
    rects_.push_back(read);
    return DecodeJpeg(p, length, r);
  }
  if (kind > 7) return Fail("bad compression control");
  const int stream = kind & 3;
  int colours = 0;
  if (kind & 4) {
    if (!Take(1, &p)) return false;
    if (*p != 1) return Fail("filter other than palette");
    if (!Take(1, &p)) return false;
    // The byte holds the count less one, so 255 means 256 colours.
    colours = *p + 1;
    for (int i = 0; i < colours; ++i) {
      std::vector<uint8_t> pixel;
      if (!ReadTPixel(pixel)) return false;
      read.palette.insert(read.palette.end(), pixel.begin(), pixel.end());
    }
  }
  const size_t tpixelBytes = tpixel24_ ? 3 : pixelBytes_;
  size_t length;
  // Two colours take one bit per pixel with rows padded to whole bytes: 10 by 3 pixels need 2 * 3
  // = 6 bytes. Larger palettes take one byte per pixel.
  if (colours == 2) {
    length = static_cast<size_t>((r.w + 7) / 8) * r.h;
  } else if (colours > 0) {
    length = static_cast<size_t>(r.w) * r.h;
  } else {
    length = static_cast<size_t>(r.w) * r.h * tpixelBytes;
  }
  read.data.resize(length);
  // Data under 12 bytes comes uncompressed, with no length before it, and leaves the zlib stream
  // untouched.
  if (length < 12) {
    if (!Take(length, &p)) return false;
    std::memcpy(read.data.data(), p, length);
  } else {
    size_t compressed;
    if (!ReadCompactLength(&compressed) || !Take(compressed, &p)) return false;
    z_stream& s = streams_[stream];
    if (!active_[stream]) {
      std::memset(&s, 0, sizeof s);
      if (inflateInit(&s) != Z_OK) return Fail("inflateInit");
      active_[stream] = true;
    }
    s.next_in = const_cast<uint8_t*>(p);
    s.avail_in = static_cast<uInt>(compressed);
    s.next_out = read.data.data();
    s.avail_out = static_cast<uInt>(length);
    const int result = inflate(&s, Z_SYNC_FLUSH);
    // The input must fill the output exactly and be used up. Z_STREAM_END counts as a failure,
    // since the stream has to continue into later rectangles. Z_BUF_ERROR is not fatal in zlib, so
    // the two counters decide.
    if ((result != Z_OK && result != Z_BUF_ERROR) || s.avail_out != 0 || s.avail_in != 0)
      return Fail("inflate on stream " + std::to_string(stream) + " gave " + std::to_string(result));
  }
  // ReadTPixel has already widened palette entries to full pixels, so the step is 4 here where the
  // wire used 3.
  const size_t paletteBytes = tpixel24_ ? 4 : pixelBytes_;
  for (int y = 0; y < r.h; ++y) {
    for (int x = 0; x < r.w; ++x) {
      std::vector<uint8_t> pixel;
      if (colours == 2) {
        const uint8_t byte = read.data[static_cast<size_t>(y) * ((r.w + 7) / 8) + x / 8];
        // The leftmost pixel is the top bit: x = 10 reads bit 5 of the row's second byte.
        const int index = (byte >> (7 - x % 8)) & 1;
        Put(r.x + x, r.y + y, read.palette.data() + index * paletteBytes);
      } else if (colours > 0) {
        const int index = read.data[static_cast<size_t>(y) * r.w + x];
        if (index >= colours) return Fail("palette index out of range");
        Put(r.x + x, r.y + y, read.palette.data() + index * paletteBytes);
      } else if (tpixel24_) {
        const uint8_t* t = read.data.data() + (static_cast<size_t>(y) * r.w + x) * 3;
        uint32_t value = uint32_t{t[0]} << format_.redShift | uint32_t{t[1]} << format_.greenShift |
                         uint32_t{t[2]} << format_.blueShift;
        if (format_.bigEndian) value = __builtin_bswap32(value);
        Put(r.x + x, r.y + y, reinterpret_cast<const uint8_t*>(&value));
      } else {
        Put(r.x + x, r.y + y, read.data.data() + (static_cast<size_t>(y) * r.w + x) * pixelBytes_);
      }
    }
  }
  rects_.push_back(read);
  return true;
}

bool EncodedStreamReader::DecodeJpeg(const uint8_t* bytes, size_t length, const FB_RECT& r) {
  if (pixelBytes_ != 4) return Fail("JPEG for a viewer that is not 32 bpp");
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegFail;
  // Built before setjmp, so that a jump out of libjpeg skips no destructor and the buffer is freed
  // on return.
  std::vector<uint8_t> row(static_cast<size_t>(r.w) * 3);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Fail("bad JPEG data");
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(length));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The size in the JPEG must match the rectangle: row holds r.w pixels, and libjpeg writes
  // output_width of them.
  if (cinfo.output_width != r.w || cinfo.output_height != r.h) {
    jpeg_destroy_decompress(&cinfo);
    return Fail("JPEG of another size");
  }
  for (int y = 0; y < r.h; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (int x = 0; x < r.w; ++x) {
      uint32_t value = uint32_t{row[x * 3]} << format_.redShift | uint32_t{row[x * 3 + 1]} << format_.greenShift |
                       uint32_t{row[x * 3 + 2]} << format_.blueShift;
      if (format_.bigEndian) value = __builtin_bswap32(value);
      Put(r.x + x, r.y + y, reinterpret_cast<const uint8_t*>(&value));
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace testsupport
