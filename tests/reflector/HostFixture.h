#pragma once
// A reflector with its real host side (HostConnect, HostIO and both
// decoders) and the real encoders, viewers recorded by FakeViewers, and
// hosts scripted byte by byte through FakePeers: the ground of the host
// protocol and decoder tests.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reflector/DecodeTight.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/HostIO.h"
#include "reflector/ReflectorSlot.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tests/reflector/ReflectorDoubles.h"

namespace reflector_test {

using HostBytes = std::vector<std::uint8_t>;

inline void Append16(HostBytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Append32(HostBytes& b, std::uint32_t v) {
  Append16(b, v >> 16);
  Append16(b, v & 0xFFFF);
}
inline void AppendBytes(HostBytes& b, const HostBytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// A pixel in the framebuffer's wire format (32 bits, little-endian).
inline void AppendPixel(HostBytes& b, std::uint32_t pixel) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(pixel >> (8 * i)));
}

// Server messages.
inline HostBytes ServerInit(unsigned w, unsigned h, const std::string& name) {
  HostBytes b;
  Append16(b, w);
  Append16(b, h);
  b.resize(b.size() + 16, 0);
  Append32(b, static_cast<std::uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
inline HostBytes UpdateHeader(unsigned count) {
  HostBytes b{0, 0};
  Append16(b, count);
  return b;
}
inline HostBytes RectHeader(unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t enc) {
  HostBytes b;
  Append16(b, x);
  Append16(b, y);
  Append16(b, w);
  Append16(b, h);
  Append32(b, static_cast<std::uint32_t>(enc));
  return b;
}
// A compact length of the Tight encoding.
inline HostBytes CompactLength(std::size_t n) {
  HostBytes b{static_cast<std::uint8_t>(n & 0x7F)};
  if (n > 0x7F) {
    b[0] |= 0x80;
    b.push_back(static_cast<std::uint8_t>((n >> 7) & 0x7F));
    if (n > 0x3FFF) {
      b[1] |= 0x80;
      b.push_back(static_cast<std::uint8_t>(n >> 14));
    }
  }
  return b;
}

// A JPEG image of w x h whose pixel (x, y) is colour(x, y) in the
// framebuffer's colours, made with libjpeg (as a host would send it).
inline HostBytes MakeJpeg(int w, int h, std::uint32_t (*colour)(int, int), int quality = 90) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(std::size_t(w) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, static_cast<int>(cinfo.next_scanline));
      row[3 * x] = static_cast<unsigned char>(c >> 16);
      row[3 * x + 1] = static_cast<unsigned char>(c >> 8);
      row[3 * x + 2] = static_cast<unsigned char>(c);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  HostBytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// The reflector's handshake as a host sees it: version, ClientInit,
// SetPixelFormat and SetEncodings (48 bytes with a compression level).
constexpr std::size_t kHandshakeBytes = 12 + 1 + 20 + 48;

class HostFixture : public ::testing::Test {
 protected:
  struct Host {
    std::shared_ptr<FakePeer> peer;
    std::shared_ptr<IReflectorSlot> slot;
    std::size_t taken = 0;
  };

  void SetUp() override {
    log.SetLevel(norv::log::TRACE1);
    config.compressLevel = 6;
    config.jpegQuality = 5;
    config.badJpegFolder = dumps.path();
    // The bound counts every image this process wrote, and the images of
    // earlier tests (or earlier runs of this one) lie in folders now gone.
    config.maxBadJpegDumps = DecodeTight::DumpedFiles() + ReflectorConfig{}.maxBadJpegDumps;
    Build();
  }
  void TearDown() override {
    if (reflector) CloseAll(*reflector);
  }

  // (Re)builds the reflector with config as it stands.
  void Build() {
    config.parts = [this](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      if (kind == PartKind::ClientIO) {
        auto part = std::make_unique<FakeViewers>(r);
        viewers = part.get();
        return part;
      }
      if (auto part = MakeEncoderPart(kind, r)) return part;
      if (auto part = MakeHostPart(kind, r)) return part;
      return std::make_unique<SessionPart>();
    };
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    reflector->SetCallbackHandler(callbacks);
  }

  HostIO& Io() { return *dynamic_cast<HostIO*>(reflector->GetPart(PartKind::HostIO)); }
  EncodeTight& Tight() { return *dynamic_cast<EncodeTight*>(reflector->GetPart(PartKind::EncodeTight)); }
  FB_INFO& Fb() { return reflector->GetFbInfo(); }
  std::uint32_t Pixel(int x, int y) { return Fb().Pixels()[std::size_t(y) * Fb().allocWidth + x]; }

  Host Connect() {
    Host h;
    h.peer = std::make_shared<FakePeer>("Host Peer");
    h.slot = reflector->NewHostSlot(h.peer);
    return h;
  }
  void Send(Host& h, const HostBytes& bytes) { h.slot->OnData(bytes.data(), bytes.size()); }
  void Send(Host& h, const std::string& text) { h.slot->OnData(text.data(), text.size()); }
  HostBytes Take(Host& h) {
    HostBytes all = h.peer->AllBytes();
    HostBytes fresh(all.begin() + static_cast<long>(h.taken), all.end());
    h.taken = all.size();
    return fresh;
  }
  AIO_SLOT* Aio(Host& h) { return static_cast<ReflectorSlot*>(h.slot.get())->GetAioSlot(); }
  // Closed, or flagged for closing (the owner was told to drop the peer).
  bool Closing(Host& h) {
    AIO_SLOT* s = Aio(h);
    return s == nullptr || (s->slotFlags & AIO_SLOT::kClosing);
  }

  // A host through its handshake to an active connection of w x h; its
  // bytes so far are taken.
  Host Active(unsigned w = 64, unsigned h = 48) {
    Host host = Connect();
    Send(host, std::string("RFB 003.003\n"));
    Send(host, HostBytes{0, 0, 0, 1});
    Send(host, ServerInit(w, h, "host desktop"));
    Take(host);
    return host;
  }

  testsupport::LogCapture log;
  testsupport::TempDir dumps;
  ReflectorConfig config;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeCallbacks> callbacks = std::make_shared<FakeCallbacks>();
  std::shared_ptr<Reflector> reflector;
  FakeViewers* viewers = nullptr;
};

}  // namespace reflector_test
