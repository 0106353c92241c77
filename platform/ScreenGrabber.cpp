#include "platform/ScreenGrabber.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/SharedFrameMemory.h"
#include "platform/XConnection.h"

namespace plat {

namespace {

int Shift(std::uint32_t mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1U) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// A channel of any width to 8 bits, rounded.
std::uint8_t Channel(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = Shift(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

bool IsNativeLayout(const PixelLayout& layout) {
  return layout.bitsPerPixel == 32 && !layout.msbFirst && layout.redMask == 0xFF0000 &&
         layout.greenMask == 0xFF00 && layout.blueMask == 0xFF;
}

// The fourth byte is 0 whatever the server keeps there, so that equal
// screens give equal frames. Four pixels a step: this copy is most of a
// grab's cost beside the server's own work.
void CopyNativeRow(const std::uint8_t* in, std::uint8_t* out, int width) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
  for (; x + 16 <= width; x += 16) {
    const auto* src = reinterpret_cast<const __m128i*>(in + std::size_t(x) * 4);
    auto* dst = reinterpret_cast<__m128i*>(out + std::size_t(x) * 4);
    const __m128i a = _mm_loadu_si128(src);
    const __m128i b = _mm_loadu_si128(src + 1);
    const __m128i c = _mm_loadu_si128(src + 2);
    const __m128i d = _mm_loadu_si128(src + 3);
    _mm_storeu_si128(dst, _mm_and_si128(a, mask));
    _mm_storeu_si128(dst + 1, _mm_and_si128(b, mask));
    _mm_storeu_si128(dst + 2, _mm_and_si128(c, mask));
    _mm_storeu_si128(dst + 3, _mm_and_si128(d, mask));
  }
#endif
  for (; x < width; ++x) {
    std::uint32_t pixel;
    std::memcpy(&pixel, in + std::size_t(x) * 4, 4);
    pixel &= 0x00FFFFFFU;
    std::memcpy(out + std::size_t(x) * 4, &pixel, 4);
  }
}

PixelLayout LayoutOf(const XImage& image) {
  return PixelLayout{image.bits_per_pixel, image.byte_order == MSBFirst, static_cast<std::uint32_t>(image.red_mask),
                     static_cast<std::uint32_t>(image.green_mask), static_cast<std::uint32_t>(image.blue_mask), {}};
}

// The image's layout on this display: a screen without colour masks (a
// colour-map visual) gets the colours of its default map as they are now,
// which a program may change at any time. Their pixels would otherwise
// all read as black.
PixelLayout LayoutOn(Display* display, const XImage& image) {
  PixelLayout layout = LayoutOf(image);
  if (layout.redMask != 0 || layout.greenMask != 0 || layout.blueMask != 0 || image.depth > 8) return layout;
  const int screen = DefaultScreen(display);
  std::vector<XColor> cells(std::size_t{1} << image.depth);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i].pixel = i;
  XQueryColors(display, DefaultColormap(display, screen), cells.data(), static_cast<int>(cells.size()));
  layout.colours.reserve(cells.size());
  for (const XColor& c : cells)
    layout.colours.push_back(std::uint32_t(c.red >> 8) << 16 | std::uint32_t(c.green >> 8) << 8 | (c.blue >> 8));
  return layout;
}

}  // namespace

void ClearFourthBytes(std::uint8_t* frame, std::size_t bytes) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Read-mostly: a server that already sends 0 there costs no writes.
  const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
  const __m128i fourth = _mm_set1_epi32(static_cast<int>(0xFF000000U));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= bytes; i += 64) {
    auto* p = reinterpret_cast<__m128i*>(frame + i);
    const __m128i a = _mm_loadu_si128(p);
    const __m128i b = _mm_loadu_si128(p + 1);
    const __m128i c = _mm_loadu_si128(p + 2);
    const __m128i d = _mm_loadu_si128(p + 3);
    const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), fourth);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) continue;
    _mm_storeu_si128(p, _mm_and_si128(a, keep));
    _mm_storeu_si128(p + 1, _mm_and_si128(b, keep));
    _mm_storeu_si128(p + 2, _mm_and_si128(c, keep));
    _mm_storeu_si128(p + 3, _mm_and_si128(d, keep));
  }
#endif
  for (; i + 4 <= bytes; i += 4) frame[i + 3] = 0;
}

void ConvertRow(const PixelLayout& layout, const std::uint8_t* in, std::uint8_t* out, int width) {
  if (IsNativeLayout(layout)) {
    CopyNativeRow(in, out, width);
    return;
  }
  const int bytes = layout.bitsPerPixel / 8;
  for (int x = 0; x < width; ++x) {
    std::uint32_t pixel = 0;
    const std::uint8_t* p = in + std::size_t(x) * bytes;
    for (int i = 0; i < bytes; ++i) {
      const int shift = layout.msbFirst ? 8 * (bytes - 1 - i) : 8 * i;
      pixel |= std::uint32_t{p[i]} << shift;
    }
    std::uint8_t* o = out + std::size_t(x) * 4;
    if (!layout.colours.empty()) {
      const std::uint32_t colour = pixel < layout.colours.size() ? layout.colours[pixel] : 0;
      std::memcpy(o, &colour, 4);
      continue;
    }
    o[0] = Channel(pixel, layout.blueMask);
    o[1] = Channel(pixel, layout.greenMask);
    o[2] = Channel(pixel, layout.redMask);
    o[3] = 0;
  }
}

// The picture the server writes into: a shared-memory image of the
// prepared size, or none when grabs ask for a fresh image each time.
class ScreenGrabber::Image {
 public:
  Image(XConnection& connection, int width, int height) : connection_(connection) {
    Display* display = connection.display();
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                             static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                             &info_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return;
    const std::size_t size = std::size_t(image_->bytes_per_line) * std::size_t(image_->height);
    // Only this user may see the screen's pixels.
    info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    void* address = shmat(info_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      return;
    }
    info_.shmaddr = image_->data = static_cast<char*>(address);
    info_.readOnly = False;
    XConnection::ErrorTrap trap(connection);
    const bool attached = XShmAttach(display, &info_) && trap.Sync() == 0;
    // Gone with the last detach, even if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    attached_ = attached;
    if (attached_ && !ServerSeesIt()) {
      XShmDetach(display, &info_);
      trap.Sync();
      attached_ = false;
    }
  }
  ~Image() {
    if (attached_ && connection_.Alive()) {
      XConnection::ErrorTrap trap(connection_);
      XShmDetach(connection_.display(), &info_);
      trap.Sync();
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  bool ok() const { return attached_; }
  XImage* get() const { return image_; }
  unsigned long Segment() const { return info_.shmseg; }

 private:
  // Whether the segment the server attached is this one: a server on
  // another machine (a display forwarded over ssh) or outside this
  // process's IPC namespace (a container) attaches whatever segment of its
  // own has that id, and its pictures would go there. Marks put here must
  // come back through the server.
  bool ServerSeesIt() {
    Display* display = connection_.display();
    const int count = std::min(image_->width, 2);
    const unsigned long planes = image_->depth >= 32 ? 0xFFFFFFFFUL : (1UL << image_->depth) - 1;
    const unsigned long marks[2] = {0x5AC3A53CUL & planes, 0xA53C5AC3UL & planes};
    for (int x = 0; x < count; ++x) XPutPixel(image_, x, 0, marks[x]);
    XConnection::ErrorTrap trap(connection_);
    const Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), static_cast<unsigned>(count), 1,
                                        static_cast<unsigned>(image_->depth));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XShmPutImage(display, pixmap, gc, image_, 0, 0, 0, 0, static_cast<unsigned>(count), 1, False);
    XImage* back = XGetImage(display, pixmap, 0, 0, static_cast<unsigned>(count), 1, AllPlanes, ZPixmap);
    bool same = back != nullptr;
    for (int x = 0; same && x < count; ++x) same = (XGetPixel(back, x, 0) & planes) == marks[x];
    if (back != nullptr) XDestroyImage(back);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    return trap.Sync() == 0 && same;
  }

  XConnection& connection_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

// The frame segments attached to the server. A segment freed here since
// is detached at the next look, so the server lets go of it too.
class ScreenGrabber::Segments {
 public:
  explicit Segments(XConnection& connection) : connection_(connection) {}
  ~Segments() {
    for (auto& entry : attached_) Detach(entry.second);
  }
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  // The attached segment of that place; null when the server refuses it.
  XShmSegmentInfo* Attach(const SharedFrameMemory::Place& place) {
    const std::uint64_t generation = SharedFrameMemory::Generation();
    if (generation != generation_) {
      generation_ = generation;
      for (auto it = attached_.begin(); it != attached_.end();) {
        if (SharedFrameMemory::Live(it->first)) {
          ++it;
        } else {
          Detach(it->second);
          it = attached_.erase(it);
        }
      }
    }
    auto found = attached_.find(place.id);
    if (found != attached_.end() && found->second.shmaddr == reinterpret_cast<char*>(place.base)) {
      return &found->second;
    }
    if (found != attached_.end()) {
      Detach(found->second);
      attached_.erase(found);
    }
    XShmSegmentInfo info{};
    info.shmid = place.id;
    info.shmaddr = reinterpret_cast<char*>(place.base);
    info.readOnly = False;
    XConnection::ErrorTrap trap(connection_);
    if (!XShmAttach(connection_.display(), &info) || trap.Sync() != 0) return nullptr;
    return &(attached_[place.id] = info);
  }

 private:
  void Detach(XShmSegmentInfo& info) {
    if (!connection_.Alive()) return;
    XConnection::ErrorTrap trap(connection_);
    XShmDetach(connection_.display(), &info);
    trap.Sync();
  }

  XConnection& connection_;
  std::map<int, XShmSegmentInfo> attached_;
  std::uint64_t generation_ = 0;
};

// Band requests sent (or about to be), each with the rows of its rectangle
// that are in the frame once it has arrived. Replies not waited for (a
// refusal, or a caller's exception) are dropped.
struct ScreenGrabber::Bands {
  explicit Bands(xcb_connection_t* connection) : c(connection) {}
  ~Bands() {
    for (; next < cookies.size(); ++next) xcb_discard_reply(c, cookies[next].sequence);
  }
  Bands(const Bands&) = delete;
  Bands& operator=(const Bands&) = delete;

  // Rows of the rectangle asked for so far.
  int Asked() const { return bottoms.empty() ? 0 : bottoms.back(); }

  xcb_connection_t* c;
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::vector<int> bottoms;
  std::vector<std::size_t> sizes;
  std::size_t next = 0;
  // Where bands asked for ahead of their grab go, for the grab to check.
  Rect rect;
  std::uint8_t* frame = nullptr;
  std::size_t stride = 0;
};

std::unique_ptr<ScreenGrabber> ScreenGrabber::Open(const std::string& name) {
  auto connection = XConnection::Open(name);
  if (!connection) return nullptr;
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(connection)));
}

ScreenGrabber::ScreenGrabber(std::unique_ptr<XConnection> connection)
    : connection_(std::move(connection)) {
  Display* display = connection_->display();
  useShm_ = !SharedFrameMemory::Disabled() && XShmQueryExtension(display) != False;
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  hasDamage_ = XDamageQueryExtension(display, &event, &error) && XDamageQueryVersion(display, &major, &minor) &&
               XFixesQueryExtension(display, &event, &error) && XFixesQueryVersion(display, &major, &minor) &&
               major >= 2;
}

ScreenGrabber::~ScreenGrabber() {
  SettleAnticipated();
  StopDamage();
  segments_.reset();
  image_.reset();
}

void ScreenGrabber::StopDamage() {
  if (connection_->Alive() && (damage_ != 0 || region_ != 0)) {
    XConnection::ErrorTrap trap(*connection_);
    if (damage_ != 0) XDamageDestroy(connection_->display(), damage_);
    if (region_ != 0) XFixesDestroyRegion(connection_->display(), region_);
    trap.Sync();
  }
  damage_ = 0;
  region_ = 0;
}

bool ScreenGrabber::TakeDamage(std::vector<Rect>& out) {
  int asked = 0;
  return TakeDamageAnticipating(out, Rect{}, nullptr, 0, 1, 0, asked);
}

bool ScreenGrabber::TakeDamageAnticipating(std::vector<Rect>& out, const Rect& r, std::uint8_t* frame,
                                           std::size_t stride, int bandRows, int rows, int& asked) {
  asked = 0;
  out.clear();
  SettleAnticipated();
  if (damage_ == 0 || !Alive()) return false;
  unsigned long segment = 0;
  std::size_t offset = 0;
  const bool anticipate = rows > 0 && DirectTarget(r, frame, stride, segment, offset);
  Display* display = connection_->display();
  xcb_connection_t* c = XGetXCBConnection(display);
  // Through XCB, so that the bands can follow before the answer comes.
  const xcb_void_cookie_t subtracted =
      xcb_damage_subtract_checked(c, static_cast<xcb_damage_damage_t>(damage_), XCB_NONE,
                                  static_cast<xcb_xfixes_region_t>(region_));
  const xcb_xfixes_fetch_region_cookie_t fetched =
      xcb_xfixes_fetch_region(c, static_cast<xcb_xfixes_region_t>(region_));
  if (anticipate) {
    // Asked for after the damage is taken: these rows are at least as new
    // as what it tells.
    const int height = static_cast<int>(r.Height());
    bandRows = std::clamp(bandRows, 1, height);
    const int want = std::min(height, (rows + bandRows - 1) / bandRows * bandRows);
    auto bands = std::make_unique<Bands>(c);
    if (AskBands(r, 0, want, segment, offset, stride, bandRows, *bands)) {
      bands->rect = r;
      bands->frame = frame;
      bands->stride = stride;
      anticipated_ = std::move(bands);
      asked = want;
    }
  }
  xcb_flush(c);
  xcb_generic_error_t* error = nullptr;
  xcb_xfixes_fetch_region_reply_t* reply = xcb_xfixes_fetch_region_reply(c, fetched, &error);
  // Answered before the region came: no round trip of its own.
  xcb_generic_error_t* refused = xcb_request_check(c, subtracted);
  const bool ok = reply != nullptr && error == nullptr && refused == nullptr;
  if (ok) {
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply);
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply);
    for (int i = 0; i < count; ++i) {
      out.push_back(Rect{rects[i].x, rects[i].y, rects[i].x + std::int32_t{rects[i].width},
                         rects[i].y + std::int32_t{rects[i].height}});
    }
  }
  std::free(reply);
  std::free(error);
  std::free(refused);
  // The one notice each non-empty damage sends is all this connection
  // hears; it only needs dropping.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
  if (!ok) {
    out.clear();
    StopDamage();
  }
  return ok;
}

bool ScreenGrabber::Alive() { return connection_->Alive(); }

bool ScreenGrabber::Prepare(int width, int height) {
  SettleAnticipated();
  segments_.reset();
  image_.reset();
  direct_ = false;
  StopDamage();
  if (width <= 0 || height <= 0 || !Alive()) return false;
  if (hasDamage_) {
    Display* display = connection_->display();
    XConnection::ErrorTrap trap(*connection_);
    damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(display, nullptr, 0);
    if (trap.Sync() != 0) {
      damage_ = 0;
      region_ = 0;
    }
  }
  if (useShm_) {
    auto image = std::make_unique<Image>(*connection_, width, height);
    if (image->ok()) {
      image_ = std::move(image);
      const XImage& x = *image_->get();
      direct_ = IsNativeLayout(LayoutOf(x)) && x.bitmap_pad == 32 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
      if (direct_) segments_ = std::make_unique<Segments>(*connection_);
      return true;
    }
    useShm_ = false;
  }
  return Alive();
}

namespace {

// The image's rows into the frame; false for pixel sizes the conversion
// does not know.
bool CopyImage(Display* display, const XImage& image, int width, int height, std::uint8_t* frame,
               std::size_t stride) {
  if (image.bits_per_pixel % 8 != 0 || image.bits_per_pixel > 32 || image.bits_per_pixel == 0) return false;
  const PixelLayout layout = LayoutOn(display, image);
  const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
  for (int y = 0; y < height; ++y) {
    ConvertRow(layout, data + std::size_t(y) * std::size_t(image.bytes_per_line), frame + std::size_t(y) * stride,
               width);
  }
  return true;
}

}  // namespace

bool ScreenGrabber::GrabRaw(const Rect& r, std::uint8_t* frame, std::size_t stride, bool& clean) {
  clean = true;
  return GrabRawInBands(r, frame, stride, static_cast<int>(r.Height()), [&](int, bool c) { clean = c; });
}

bool ScreenGrabber::GrabRawInBands(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                                   const RowsReady& ready) {
  if (anticipated_ && !(frame == anticipated_->frame && stride == anticipated_->stride &&
                        r.left == anticipated_->rect.left && r.top == anticipated_->rect.top &&
                        r.right == anticipated_->rect.right && r.Height() >= anticipated_->Asked())) {
    SettleAnticipated();
  }
  bool handled = false;
  const bool got = GrabDirect(r, frame, stride, bandRows, ready, handled);
  if (handled) return got;
  SettleAnticipated();
  return GrabCopy(r, frame, stride, bandRows, ready);
}

bool ScreenGrabber::Grab(const Rect& r, std::uint8_t* frame, std::size_t stride) {
  bool clean = true;
  if (!GrabRaw(r, frame, stride, clean)) return false;
  if (!clean) ClearFourthBytes(frame, stride * std::size_t(r.Height()));
  return true;
}

bool ScreenGrabber::AskBands(const Rect& r, int from, int to, unsigned long segment, std::size_t offset,
                             std::size_t bytesPerLine, int bandRows, Bands& bands) {
  // The request names offsets in 32 bits.
  if (offset + bytesPerLine * std::size_t(to) > 0xFFFFFFFFU) return false;
  bandRows = std::max(bandRows, 1);
  const auto root = static_cast<xcb_drawable_t>(DefaultRootWindow(connection_->display()));
  for (int top = from; top < to; top += bandRows) {
    const int rows = std::min(bandRows, to - top);
    bands.cookies.push_back(xcb_shm_get_image(
        bands.c, root, static_cast<std::int16_t>(r.left), static_cast<std::int16_t>(r.top + top),
        static_cast<std::uint16_t>(r.Width()), static_cast<std::uint16_t>(rows), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
        static_cast<xcb_shm_seg_t>(segment), static_cast<std::uint32_t>(offset + std::size_t(top) * bytesPerLine)));
    bands.bottoms.push_back(top + rows);
    bands.sizes.push_back(bytesPerLine * std::size_t(rows));
  }
  return true;
}

bool ScreenGrabber::AwaitBands(Bands& bands, const std::function<void(int rows)>& arrived) {
  while (bands.next < bands.cookies.size()) {
    const std::size_t band = bands.next++;
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(bands.c, bands.cookies[band], &error);
    const bool ok = reply != nullptr && error == nullptr && reply->size == bands.sizes[band];
    std::free(reply);
    std::free(error);
    if (!ok) return false;
    if (arrived) arrived(bands.bottoms[band]);
  }
  return true;
}

bool ScreenGrabber::FetchBands(const Rect& r, unsigned long segment, std::size_t offset,
                               std::size_t bytesPerLine, int bandRows,
                               const std::function<void(int rows)>& arrived) {
  const int height = static_cast<int>(r.Height());
  Bands bands(XGetXCBConnection(connection_->display()));
  if (!AskBands(r, 0, height, segment, offset, bytesPerLine, std::clamp(bandRows, 1, height), bands)) return false;
  xcb_flush(bands.c);
  return AwaitBands(bands, arrived);
}

void ScreenGrabber::SettleAnticipated() {
  if (!anticipated_) return;
  const std::unique_ptr<Bands> bands = std::move(anticipated_);
  AwaitBands(*bands, nullptr);
}

bool ScreenGrabber::DirectTarget(const Rect& r, std::uint8_t* frame, std::size_t stride, unsigned long& segment,
                                 std::size_t& offset) {
  if (!direct_ || !segments_ || !image_ || frame == nullptr || r.Empty() || !Alive()) return false;
  if (r.Width() > 65535 || r.Height() > 65535) return false;
  // The server writes rows of exactly the grabbed width, one after another.
  if (stride != std::size_t(r.Width()) * 4) return false;
  SharedFrameMemory::Place place;
  if (!SharedFrameMemory::Find(frame, stride * std::size_t(r.Height()), place)) return false;
  XShmSegmentInfo* info = segments_->Attach(place);
  if (info == nullptr) {
    // Refused (say, a server that can't map a removed segment): copy from
    // now on.
    direct_ = false;
    return false;
  }
  segment = info->shmseg;
  offset = place.offset;
  return true;
}

bool ScreenGrabber::GrabDirect(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                               const RowsReady& ready, bool& handled) {
  handled = false;
  unsigned long segment = 0;
  std::size_t offset = 0;
  if (!DirectTarget(r, frame, stride, segment, offset)) return false;
  handled = true;
  const int height = static_cast<int>(r.Height());
  // Bands asked for with the damage come first; the rest follow them.
  std::unique_ptr<Bands> bands = std::move(anticipated_);
  const int from = bands ? bands->Asked() : 0;
  if (!bands) bands = std::make_unique<Bands>(XGetXCBConnection(connection_->display()));
  if (!AskBands(r, from, height, segment, offset, stride, std::clamp(bandRows, 1, height), *bands)) return false;
  xcb_flush(bands->c);
  return AwaitBands(*bands, [&](int rows) { ready(rows, false); });
}

bool ScreenGrabber::GrabCopy(const Rect& r, std::uint8_t* frame, std::size_t stride, int bandRows,
                             const RowsReady& ready) {
  if (frame == nullptr || r.Empty() || !Alive()) return false;
  if (r.Width() > 65535 || r.Height() > 65535) return false;
  const int width = static_cast<int>(r.Width());
  const int height = static_cast<int>(r.Height());
  if (stride < std::size_t(width) * 4) return false;
  if (image_) {
    const XImage& image = *image_->get();
    if (width > image.width || height > image.height) return false;
    if (image.bits_per_pixel % 8 != 0 || image.bits_per_pixel > 32 || image.bits_per_pixel == 0) return false;
    // The server writes rows of the length that width gives.
    const std::size_t bytesPerLine = std::size_t((width * image.bits_per_pixel + image.bitmap_pad - 1) /
                                                 image.bitmap_pad * (image.bitmap_pad / 8));
    const PixelLayout layout = LayoutOn(connection_->display(), image);
    const auto* data = reinterpret_cast<const std::uint8_t*>(image.data);
    int copied = 0;
    return FetchBands(r, image_->Segment(), 0, bytesPerLine, bandRows, [&](int rows) {
      for (; copied < rows; ++copied) {
        ConvertRow(layout, data + std::size_t(copied) * bytesPerLine, frame + std::size_t(copied) * stride,
                   width);
      }
      ready(rows, true);
    });
  }
  Display* display = connection_->display();
  XConnection::ErrorTrap trap(*connection_);
  XImage* fresh = XGetImage(display, DefaultRootWindow(display), r.left, r.top, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (fresh == nullptr) return false;
  const bool got = trap.code() == 0 && CopyImage(display, *fresh, width, height, frame, stride);
  XDestroyImage(fresh);
  if (got) ready(height, true);
  return got;
}

}  // namespace plat
