#pragma once
// A reflector with the real viewer protocol, viewers scripted byte by byte
// through FakePeers, stand-ins for the encoder and host parts, and a small
// reader of FramebufferUpdate messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "reflector/ClientIO.h"
#include "reflector/FbInfo.h"
#include "reflector/ReflectorSlot.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

namespace reflector_test {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as RFB sends its integers. Bits above the low 16 are dropped, so 0x12345 is
// written as 0x23 0x45.
inline void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
// No bounds check here: the caller must know that two bytes are readable, as ReadUpdates does
// through its need() test.
inline unsigned Get16(const std::uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }
inline std::uint32_t Get32(const std::uint8_t* p) { return std::uint32_t(Get16(p)) << 16 | Get16(p + 2); }

// Viewer messages.
inline Bytes SetPixelFormatMsg(const PIXEL_FORMAT& f) {
  // Message type 0 and three padding bytes. The resize to 20 makes room for the 16-byte pixel
  // format, which is written in place at offset 4.
  Bytes b{0, 0, 0, 0};
  b.resize(20);
  PixelFormatToWire(b.data() + 4, f);
  return b;
}
inline Bytes SetEncodingsMsg(const std::vector<std::int32_t>& list) {
  Bytes b{2, 0};
  Put16(b, static_cast<unsigned>(list.size()));
  // Pseudo-encodings are negative and travel as two's complement: -224 goes out as 0xFFFFFF20.
  for (auto e : list) Put32(b, static_cast<std::uint32_t>(e));
  return b;
}
inline Bytes RequestMsg(bool incremental, unsigned x, unsigned y, unsigned w, unsigned h) {
  Bytes b{3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
  Put16(b, x);
  Put16(b, y);
  Put16(b, w);
  Put16(b, h);
  return b;
}
inline Bytes PointerMsg(std::uint8_t mask, unsigned x, unsigned y) {
  Bytes b{5, mask};
  Put16(b, x);
  Put16(b, y);
  return b;
}
inline Bytes KeyMsg(bool down, std::uint32_t key) {
  Bytes b{4, static_cast<std::uint8_t>(down), 0, 0};
  Put32(b, key);
  return b;
}
// The announced length and the number of bytes that follow are set apart, so a test can announce
// more than it sends. CutTextMsg(100, 10) is 18 bytes: an 8-byte header claiming 100, then ten of
// text.
inline Bytes CutTextMsg(std::uint32_t length, std::size_t send) {
  Bytes b{6, 0, 0, 0};
  Put32(b, length);
  b.resize(b.size() + send, 'x');
  return b;
}

inline PIXEL_FORMAT Format(int bpp, int depth, bool bigEndian, int rmax, int gmax, int bmax, int rs, int gs, int bs) {
  PIXEL_FORMAT f;
  f.bpp = static_cast<std::uint8_t>(bpp);
  f.depth = static_cast<std::uint8_t>(depth);
  f.bigEndian = bigEndian;
  f.trueColour = 1;
  f.redMax = static_cast<std::uint16_t>(rmax);
  f.greenMax = static_cast<std::uint16_t>(gmax);
  f.blueMax = static_cast<std::uint16_t>(bmax);
  f.redShift = static_cast<std::uint8_t>(rs);
  f.greenShift = static_cast<std::uint8_t>(gs);
  f.blueShift = static_cast<std::uint8_t>(bs);
  return f;
}
inline PIXEL_FORMAT Rgb565() { return Format(16, 16, false, 31, 63, 31, 11, 5, 0); }
// Red takes bits 0-2, green bits 3-5 and blue bits 6-7, so the maxima are 7, 7 and 3.
inline PIXEL_FORMAT Bgr233() { return Format(8, 8, false, 7, 7, 3, 0, 3, 6); }

// One rectangle of an update as read from the wire.
struct WireRect {
  int x, y, w, h, enc;
  Bytes data;
};
// count is the number from the message header, which can be 0xFFFF for "until LastRect";
// rects.size() tells how many were really read, the LastRect marker included.
struct WireUpdate {
  int count = 0;
  std::vector<WireRect> rects;
};

// Reads the FramebufferUpdate messages in bytes (rectangle data sized for
// a viewer of bpp; the stand-in Tight encoder writes 4 bytes per
// rectangle). False when the bytes do not hold whole updates.
inline bool ReadUpdates(const Bytes& bytes, int bpp, std::vector<WireUpdate>* out) {
  std::size_t at = 0;
  auto need = [&](std::size_t n) { return at + n <= bytes.size(); };
  while (at < bytes.size()) {
    // Any message type but 0 ends the reading with false, so the bytes may hold nothing besides
    // updates. Updates completed before that point stay in out.
    if (!need(4) || bytes[at] != 0) return false;
    WireUpdate u;
    u.count = static_cast<int>(Get16(&bytes[at + 2]));
    at += 4;
    // With a count of 0xFFFF the number of rectangles is open, and the loop ends at a LastRect
    // rectangle or when the bytes run out.
    for (int i = 0; u.count == 0xFFFF || i < u.count; ++i) {
      if (!need(12)) return false;
      const std::uint8_t* p = &bytes[at];
      WireRect r{int(Get16(p)), int(Get16(p + 2)), int(Get16(p + 4)), int(Get16(p + 6)),
                 static_cast<std::int32_t>(Get32(p + 8)), {}};
      at += 12;
      std::size_t size = 0;
      switch (r.enc) {
        case 0: size = std::size_t(r.w) * r.h * (bpp / 8); break;
        case 1: size = 4; break;
        case 7: size = 4; break;
        // A cursor shape: its pixels, then a one-bit mask with each row rounded up to whole bytes.
        // 10x3 at 32 bpp gives 120 + 2 * 3 = 126 bytes.
        case -239: size = std::size_t(r.w) * r.h * (bpp / 8) + std::size_t((r.w + 7) / 8) * r.h; break;
        // Width and height are not dimensions here but the high and low halves of the data length:
        // w = 1, h = 2 means 65538 bytes.
        case -128: size = (std::size_t(r.w) << 16) | std::size_t(r.h); break;
        case -232: case -223: case -224: break;
        default: return false;
      }
      if (!need(size)) return false;
      r.data.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
      at += size;
      // The marker is stored before the loop ends, so a test can find it as the last entry of
      // rects.
      const bool last = r.enc == -224;
      u.rects.push_back(std::move(r));
      if (last) break;
    }
    out->push_back(std::move(u));
  }
  return true;
}

// Stand-in encoder, cache counts and host input, any of which a test
// plugs into a part kind.
class StubPart : public SessionPart, public IRectEncoder, public IViewerSettingsCount, public IHostInput {
 public:
  // Tight: one fill rectangle per rectangle (control byte 0x80 and the
  // first pixel's three colour bytes). Hextile: a rectangle whose data is
  // also 4 bytes, under encoding 7 as well, so the reader can tell them
  // apart only by what the test chose.
  bool EncodeRect(CL_SLOT& viewer, const FB_RECT& r, Bytes& out) override {
    // Counted before the failure check, so refused rectangles are included.
    ++encoded;
    out.push_back(0xEE);  // a byte the caller must cut off on failure
    if (fail) return false;
    out.pop_back();
    std::uint8_t header[12];
    FB_RECT shown = r;
    shown.enc = 7;
    WriteRectHeader(viewer, header, shown);
    out.insert(out.end(), header, header + 12);
    out.push_back(0x80);
    out.push_back(1);
    out.push_back(2);
    out.push_back(3);
    return true;
  }
  void AddViewer(int f, int l, int q) override {
    // A negative setting leaves the counts alone. Entries that return to zero stay in the map, and
    // a removal without a matching add shows up as -1, so compare values rather than the map's
    // size.
    if (f >= 0 && l >= 0 && q >= 0) ++counts[std::make_tuple(f, l, q)];
  }
  void RemoveViewer(int f, int l, int q) override {
    if (f >= 0 && l >= 0 && q >= 0) --counts[std::make_tuple(f, l, q)];
  }
  void ForwardInput(const void* message, std::size_t length) override {
    const auto* p = static_cast<const std::uint8_t*>(message);
    hostInput.emplace_back(p, p + length);
  }

  bool fail = false;
  int encoded = 0;
  std::map<std::tuple<int, int, int>, int> counts;
  std::vector<Bytes> hostInput;
};

class InputPeer : public FakePeer {
 public:
  explicit InputPeer(bool accepts) : accepts_(accepts) {}
  bool AcceptsInput() override { return accepts_; }
  void UpdateSent() override { ++updateSent; }
  void DesktopSizeSent(std::uint16_t w, std::uint16_t h) override { sizes.push_back({w, h}); }
  int updateSent = 0;
  std::vector<std::pair<int, int>> sizes;

 private:
  bool accepts_;
};

class ViewerFixture : public ::testing::Test {
 protected:
  struct Viewer {
    std::shared_ptr<InputPeer> peer;
    std::shared_ptr<IReflectorSlot> slot;
    // How many of the peer's bytes earlier Take calls have consumed. Pass a Viewer by reference,
    // or the advance is lost with the copy.
    std::size_t taken = 0;
  };

  void SetUp() override {
    log.SetLevel(norv::log::TRACE1);
    ReflectorConfig config;
    config.parts = [this](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      if (kind == PartKind::ClientIO) {
        auto part = std::make_unique<ClientIO>(r);
        clientIO = part.get();
        return part;
      }
      if (kind == PartKind::EncodeTight) return Stub(&tight);
      // withHextile is read when this runs, so a test class must set it before calling this SetUp;
      // otherwise a plain SessionPart fills the place and hextile stays null.
      if (kind == PartKind::EncodeHextile && withHextile) return Stub(&hextile);
      if (kind == PartKind::HostIO) return Stub(&host);
      return std::make_unique<SessionPart>();
    };
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    reflector->SetCallbackHandler(callbacks);
    reflector->SetInputHandler(input);
    fb = reflector->GetFrameBuffer();
    Resize(64, 48);
  }
  void TearDown() override {
    // The reflector is null when SetUp stopped at its creation check.
    if (reflector) CloseAll(*reflector);
  }

  std::unique_ptr<SessionPart> Stub(StubPart** where) {
    auto part = std::make_unique<StubPart>();
    *where = part.get();
    return part;
  }

  // Resizes and paints a pattern that differs at every pixel.
  void Resize(int w, int h) {
    // A failed assertion returns from this function only: painting is skipped, but the calling
    // test carries on.
    ASSERT_TRUE(fb->Resize(w, h));
    Paint(0);
  }
  void Paint(int seed) {
    // Rows are allocWidth apart, which need not equal the visible width. With seed 1, pixel (2,3)
    // becomes 0x0B0906. Nothing is reported to the reflector here; call Change for that.
    auto lock = reflector->Enter();
    FB_INFO& info = reflector->GetFbInfo();
    for (int y = 0; y < info.height; ++y)
      for (int x = 0; x < info.width; ++x)
        info.Pixels()[y * info.allocWidth + x] =
            std::uint32_t((x * 5 + seed) & 0xFF) << 16 | std::uint32_t((y * 3) & 0xFF) << 8 | ((x + y + seed) & 0xFF);
  }
  std::uint32_t Pixel(int x, int y) {
    FB_INFO& info = reflector->GetFbInfo();
    return info.Pixels()[y * info.allocWidth + x];
  }

  // Connects a viewer through the handshake and drops its bytes.
  Viewer Connect(bool acceptsInput = true, std::uint8_t shared = 1) {
    Viewer v;
    v.peer = std::make_shared<InputPeer>(acceptsInput);
    v.slot = reflector->NewClientSlot(v.peer);
    Send(v, Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', shared});
    // Moves taken past the handshake replies, so the first Updates call starts with what follows
    // them.
    Take(v);
    return v;
  }
  void Send(Viewer& v, const Bytes& bytes) { v.slot->OnData(bytes.data(), bytes.size()); }
  Bytes Take(Viewer& v) {
    // The peer keeps its whole history; only the tail past taken is returned.
    Bytes all = v.peer->AllBytes();
    Bytes fresh(all.begin() + static_cast<long>(v.taken), all.end());
    v.taken = all.size();
    return fresh;
  }
  std::vector<WireUpdate> Updates(Viewer& v, int bpp = 32) {
    std::vector<WireUpdate> updates;
    const Bytes bytes = Take(v);
    // bpp must be that of the viewer's current format, or the rectangle sizes come out wrong and
    // parsing loses its place. On failure the updates read so far are still returned.
    EXPECT_TRUE(ReadUpdates(bytes, bpp, &updates)) << bytes.size() << " bytes";
    return updates;
  }
  CL_SLOT* State(Viewer& v) {
    auto* slot = static_cast<ReflectorSlot*>(v.slot.get());
    return dynamic_cast<CL_SLOT*>(slot->GetAioSlot());
  }
  bool Closing(Viewer& v) {
    CL_SLOT* s = State(v);
    // A slot whose state is gone counts as closing too.
    return s == nullptr || (s->slotFlags & AIO_SLOT::kClosing);
  }
  void Change(int x, int y, int w, int h) {
    // Zero-initialising leaves enc at 0, a plain change with no source position.
    FB_RECT r{};
    r.x = std::uint16_t(x);
    r.y = std::uint16_t(y);
    r.w = std::uint16_t(w);
    r.h = std::uint16_t(h);
    ASSERT_TRUE(fb->RectChanged(&r));
  }
  void Move(int x, int y, int w, int h, int srcX, int srcY) {
    FB_RECT r{};
    r.x = std::uint16_t(x);
    r.y = std::uint16_t(y);
    r.w = std::uint16_t(w);
    r.h = std::uint16_t(h);
    // Marks the rectangle as a copy from srcX, srcY. The pixels themselves are not moved here, so
    // a test that compares pictures must copy them first.
    r.enc = 1;
    r.src_x = std::int16_t(srcX);
    r.src_y = std::int16_t(srcY);
    ASSERT_TRUE(fb->RectChanged(&r));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the reflector before the
  // handlers, the owner and this log.
  testsupport::LogCapture log;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeCallbacks> callbacks = std::make_shared<FakeCallbacks>();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<IFrameBuffer> fb;
  // Not owned: these point into parts handed to the reflector and are valid only as long as those
  // parts live.
  ClientIO* clientIO = nullptr;
  StubPart* tight = nullptr;
  StubPart* hextile = nullptr;
  StubPart* host = nullptr;
  bool withHextile = false;
};

}  // namespace reflector_test
