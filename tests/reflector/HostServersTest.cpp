// The host side against real RFB servers on loopback, started by the test:
// a libvncserver program serving a known picture in raw, Hextile and Tight
// (with JPEG), x11vnc on an Xvfb and TigerVNC's Xvnc. After an update cycle
// the reflector's framebuffer equals the server's picture (exactly, or
// within a stated tolerance where JPEG was used); a libvncclient viewer of
// the reflector sees the same, and its pointer event reaches the host. A
// recording of a server's stream, cut short or with bytes changed, ends in
// a closed slot or a picture, never a crash (run under ASan too).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "reflector/EncodeCache.h"
#include "reflector/EncodeTight.h"
#include "reflector/FbInfo.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LibVncViewer.h"
#include "support/LogCapture.h"
#include "support/LoopbackParticipant.h"
#include "support/PrivateResolver.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"
#include "tests/reflector/HostFixture.h"
#include "tests/reflector/LoopbackSession.h"
#include "tests/reflector/ViewerListener.h"
#include "tests/reflector/programs/HostTestPicture.h"

using namespace reflector_test;

namespace {

Picture ServerPicture(int w, int h) {
  Picture p(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char rgb[3];
      HostTestPicture(x, y, w, rgb);
      p[std::size_t(y) * w + x] = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
    }
  return p;
}

// Peak signal-to-noise ratio over red, green and blue; 99 when equal.
double Psnr(const Picture& a, const Picture& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    for (int shift : {0, 8, 16}) {
      const double d = double((a[i] >> shift) & 0xFF) - double((b[i] >> shift) & 0xFF);
      sum += d * d;
    }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(a.size() * 3)));
}

// An X display's root window through xwd (32-bit ZPixmap, 24-bit colour).
bool Screenshot(const testsupport::XvfbServer& server, Picture* out, int* w, int* h) {
  testsupport::TempDir dir;
  const std::string file = dir.File("root.xwd");
  std::string output;
  if (server.Run({"xwd", "-root", "-silent", "-out", file}, &output) != 0) return false;
  const std::string bytes = testsupport::ReadFile(file);
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
  };
  if (bytes.size() < 100) return false;
  const std::uint32_t headerSize = be32(0), width = be32(16), height = be32(20), byteOrder = be32(28),
                      bitsPerPixel = be32(44), bytesPerLine = be32(48), colours = be32(76);
  const std::size_t data = headerSize + std::size_t(colours) * 12;
  if (bitsPerPixel != 32 || bytes.size() < data + std::size_t(bytesPerLine) * height) return false;
  out->assign(std::size_t(width) * height, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + data + std::size_t(y) * bytesPerLine + x * 4);
      const std::uint32_t v = byteOrder == 0 ? (p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24)
                                             : (std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
      (*out)[std::size_t(y) * width + x] = v & 0xFFFFFF;
    }
  *w = static_cast<int>(width);
  *h = static_cast<int>(height);
  return true;
}

struct ServerCase {
  const char* name;
  const char* encoding;
  double minPsnr;  // 99: exact
};
void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.name; }

class LibVncServerHost : public ::testing::TestWithParam<ServerCase> {};

TEST_P(LibVncServerHost, ReflectorAndItsViewerShowTheServersPicture) {
  const ServerCase& c = GetParam();
  testsupport::LogCapture log;
  constexpr int kW = 320, kH = 240;
  testsupport::ChildProcess server({NORV_HOST_TEST_SERVER, c.encoding, std::to_string(kW), std::to_string(kH)});
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.ReadUntil("\n", testsupport::kHangLimit)) << server.output();
  const std::size_t at = server.output().find("PORT=");
  ASSERT_NE(at, std::string::npos) << server.output();
  const int port = std::stoi(server.output().substr(at + 5));

  ReflectorConfig config;
  config.compressLevel = 6;
  config.jpegQuality = 8;
  HostSession session(config);
  ASSERT_TRUE(session.reflector);
  ASSERT_TRUE(session.Attach(port));
  const Picture expected = ServerPicture(kW, kH);
  Picture got;
  ASSERT_TRUE(session.watch->WaitFor(*session.reflector, [&] {
    got = session.Framebuffer(kW, kH);
    return !got.empty() && Psnr(got, expected) >= c.minPsnr;
  })) << "PSNR " << (got.empty() ? 0.0 : Psnr(got, expected)) << "\n" << log.Dump();
  if (std::string(c.encoding) == "tight") {
    // The host's JPEG images were decoded and offered to the cache.
    auto* tight = dynamic_cast<EncodeTight*>(session.reflector->GetPart(PartKind::EncodeTight));
    ASSERT_TRUE(tight && tight->GetCache());
    auto lock = session.reflector->Enter();
    EXPECT_GT(tight->GetCache()->JpegCount(), 0u);
  }

  session.listener = std::make_unique<ViewerListener>(session.reflector);
  Viewer viewer(session.listener->Port());
  Picture reflected;
  {
    auto lock = session.reflector->Enter();
    reflected = session.Framebuffer(kW, kH);
  }
  EXPECT_TRUE(viewer.WaitFor([&](const Picture& p) { return p == reflected; }));
  viewer.Pointer(17, 23, 1);
  EXPECT_TRUE(server.ReadUntil("POINTER 1 17 23", testsupport::kHangLimit)) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Servers, LibVncServerHost,
                         ::testing::Values(ServerCase{"Raw", "raw", 99}, ServerCase{"Hextile", "hextile", 99},
                                           ServerCase{"TightWithJpeg", "tight", 30}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// Lossless settings: without a compression level the reflector asks for
// no JPEG quality, and the servers encode losslessly.
ReflectorConfig Lossless() {
  ReflectorConfig config;
  config.compressLevel = -1;
  return config;
}

void ExpectDisplayReflected(const testsupport::XvfbServer& server, int port,
                            testsupport::LogCapture& log) {
  Picture screen;
  int w = 0, h = 0;
  ASSERT_TRUE(Screenshot(server, &screen, &w, &h));
  HostSession session(Lossless());
  ASSERT_TRUE(session.reflector);
  ASSERT_TRUE(session.Attach(port));
  Picture got;
  EXPECT_TRUE(session.watch->WaitFor(*session.reflector, [&] {
    got = session.Framebuffer(w, h);
    return got == screen;
  })) << "PSNR " << (got.empty() ? 0.0 : Psnr(got, screen)) << "\n" << log.Dump();
}

TEST(X11vncHost, ReflectorShowsTheDisplay) {
  testsupport::LogCapture log;
  testsupport::XvfbServer::Options options;
  options.width = 640;
  options.height = 480;
  testsupport::XvfbServer xvfb(options);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  ASSERT_EQ(xvfb.Run({"xsetroot", "-mod", "7", "5", "-fg", "#C03020", "-bg",
                      "#20A0F0"}),
            0);
  // x11vnc looks localhost up for IPv6 too, which a hosts file without ::1
  // leaves to the DNS: here it is answered at once.
  testsupport::PrivateResolver dns;
  const int port = testsupport::FreeLoopbackPort();
  testsupport::ChildProcess x11vnc({"x11vnc", "-display", xvfb.display(), "-rfbport", std::to_string(port),
                                    "-localhost", "-nopw", "-shared", "-forever", "-noshm"});
  ASSERT_TRUE(x11vnc.ok());
  ASSERT_TRUE(x11vnc.ReadUntil("PORT=" + std::to_string(port), testsupport::kHangLimit)) << x11vnc.output();
  ExpectDisplayReflected(xvfb, port, log);
}

// Xvnc on a display number of its own choice, as the test X servers take
// theirs, and ended so that it leaves no lock file behind.
TEST(XvncHost, ReflectorShowsTheDisplay) {
  testsupport::LogCapture log;
  std::string lock;
  {
    const int port = testsupport::FreeLoopbackPort();
    testsupport::XvfbServer xvnc({}, {"Xvnc", "-rfbport", std::to_string(port), "-localhost", "-SecurityTypes",
                                      "None", "-geometry", "640x480", "-depth", "24"});
    ASSERT_TRUE(xvnc.ok()) << xvnc.error();
    lock = "/tmp/.X" + xvnc.display().substr(1) + "-lock";
    ASSERT_EQ(xvnc.Run({"xsetroot", "-mod", "7", "5", "-fg", "#C03020", "-bg", "#20A0F0"}), 0);
    ExpectDisplayReflected(xvnc, port, log);
  }
  EXPECT_NE(::access(lock.c_str(), F_OK), 0) << lock;
}

// Recordings of the libvncserver program's stream (the handshake and one
// whole first update), fed to host slots cut short and with bytes changed.
HostBytes Record(const char* encoding, int w, int h) {
  testsupport::ChildProcess server({NORV_HOST_TEST_SERVER, encoding, std::to_string(w), std::to_string(h)});
  if (!server.ok() || !server.ReadUntil("\n", testsupport::kHangLimit)) return {};
  const std::size_t at = server.output().find("PORT=");
  if (at == std::string::npos) return {};
  ReflectorConfig config;
  config.compressLevel = 6;
  config.jpegQuality = 8;
  HostSession session(config);
  if (!session.Attach(std::stoi(server.output().substr(at + 5)))) return {};
  const Picture expected = ServerPicture(w, h);
  if (!session.watch->WaitFor(*session.reflector,
                              [&] {
                                const Picture got = session.Framebuffer(w, h);
                                return !got.empty() && Psnr(got, expected) >= 30;
                              }))
    return {};
  return session.recording->Recorded();
}

class HostRecordings : public HostFixture {
 protected:
  // A fresh reflector fed bytes in pieces of varying size; true when its
  // host slot was closed.
  bool Feed(const HostBytes& bytes, std::mt19937& random) {
    CloseAll(*reflector);
    Build();
    Host host = Connect();
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 3000);
      host.slot->OnData(bytes.data() + at, n);
      at += n;
    }
    const bool closed = Closing(host);
    host.slot->Close();
    return closed;
  }
};

TEST_F(HostRecordings, CutOrChangedStreamsNeverCrash) {
  log.SetLevel(norv::log::WARN);
  for (const char* encoding : {"tight", "hextile"}) {
    const HostBytes recording = Record(encoding, 160, 120);
    ASSERT_GT(recording.size(), 200u) << encoding;
    std::mt19937 random(11);
    // The whole recording paints the picture.
    ASSERT_FALSE(Feed(recording, random));
    // Every cut is a valid stream that has not ended: the slot waits.
    for (std::size_t cut = 1; cut < recording.size(); cut += 1 + recording.size() / 300)
      ASSERT_FALSE(Feed(HostBytes(recording.begin(), recording.begin() + static_cast<long>(cut)), random))
          << encoding << " cut at " << cut;
    // Changed bytes after the handshake: a closed slot or a picture.
    for (int round = 0; round < 300; ++round) {
      HostBytes changed = recording;
      const int changes = 1 + round % 4;
      for (int i = 0; i < changes; ++i) {
        const std::size_t at = 100 + random() % (changed.size() - 100);
        changed[at] = static_cast<std::uint8_t>(random());
      }
      Feed(changed, random);
    }
  }
}

}  // namespace
