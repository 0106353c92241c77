// The encoders against an independent viewer: Debian's libvncclient
// connects over a loopback socket, the test plays the server's side of the
// RFB 3.3 handshake and sends it updates made by the reflector's encoders,
// and the viewer's framebuffer must show the reflector's picture.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reflector/EncodeHextile.h"
#include "reflector/EncodeTight.h"
#include "reflector/EncoderFixture.h"
#include "support/LibVncViewer.h"
#include "support/LogCapture.h"
#include "support/LoopbackParticipant.h"
#include "support/HangLimit.h"

namespace {

using testsupport::BoundViewer;
using testsupport::EncoderFrame;

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a closed peer come back as false here; without it SIGPIPE would end the whole test
// program. On false, some of the bytes may already be sent.
bool WriteAll(int fd, const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// RFB numbers are big-endian whatever the host's order: 0x0140 (320) goes out as 01 40.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, uint16_t(x >> 16));
  Put16(v, uint16_t(x));
}

// Only its address matters: it is the key under which a client keeps its VncViewer, so setting and
// getting must both use &g_tag.
int g_tag;

// One libvncclient viewer on its own thread, connected to the test's
// listening socket; the test holds the server's end.
class VncViewer {
 public:
  // The order matters: the socket listens before the thread starts, so the viewer's connect finds
  // it, and the handshake runs here while rfbInitClient waits for its answers on the other thread.
  // A quality below 0 means a viewer without JPEG.
  VncViewer(const PIXEL_FORMAT& format, const char* encodings, int quality, int width, int height)
      : width_(width), height_(height) {
    testsupport::SilenceLibVncClient();
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so the system picks a free one; getsockname reads it back for
    // serverPort.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);

    client_ = rfbGetClient(8, 3, 4);
    client_->format.bitsPerPixel = format.bpp;
    client_->format.depth = format.depth;
    client_->format.bigEndian = format.bigEndian;
    client_->format.trueColour = 1;
    client_->format.redMax = format.redMax;
    client_->format.greenMax = format.greenMax;
    client_->format.blueMax = format.blueMax;
    client_->format.redShift = format.redShift;
    client_->format.greenShift = format.greenShift;
    client_->format.blueShift = format.blueShift;
    client_->appData.encodingsString = encodings;
    client_->appData.compressLevel = 6;
    client_->appData.qualityLevel = quality < 0 ? 5 : quality;
    client_->appData.enableJPEG = quality >= 0;
    std::free(client_->serverHost);  // the library's empty default
    client_->serverHost = strdup("127.0.0.1");
    client_->serverPort = ntohs(address.sin_port);
    // The library takes a plain function pointer, so the lambda captures nothing and finds its
    // object through the client data.
    client_->FinishedFrameBufferUpdate = [](rfbClient* c) {
      static_cast<VncViewer*>(rfbClientGetClientData(c, &g_tag))->UpdateDone();
    };
    rfbClientSetClientData(client_, &g_tag, this);
    // Started only once client_ is fully set up, since from here on the viewer's thread uses it
    // without a lock.
    thread_ = std::thread([this] { Run(); });
    server_ = ::accept(listener_, nullptr, nullptr);
    Handshake();
  }

  // stop_ is set first so that Run does not take the closing connection for a failure. The
  // shutdown wakes the viewer's thread; the descriptors and client_ are released only after the
  // join, when nothing uses them any more.
  ~VncViewer() {
    stop_ = true;
    if (server_ >= 0) ::shutdown(server_, SHUT_RDWR);
    thread_.join();
    if (server_ >= 0) ::close(server_);
    ::close(listener_);
    // Null when rfbInitClient failed, as the library has then freed the client already. Otherwise
    // the framebuffer is freed here first, because rfbClientCleanup leaves it to its caller.
    if (client_ != nullptr) {
      std::free(client_->frameBuffer);
      rfbClientCleanup(client_);
    }
  }

  // Sends one FramebufferUpdate of the given rectangles (count: the header's
  // rectangle count, 0xFFFF with a LastRect marker) and waits until the
  // viewer has handled it.
  void SendUpdate(const std::vector<uint8_t>& rects, uint16_t count) {
    // Message type 0 (FramebufferUpdate) and one byte of padding.
    std::vector<uint8_t> message{0, 0};
    Put16(message, count);
    message.insert(message.end(), rects.begin(), rects.end());
    // The end marker is a rectangle header of its own: x, y, width and height as eight zero bytes,
    // then the encoding -224.
    if (count == 0xFFFF) {
      for (int i = 0; i < 8; ++i) message.push_back(0);
      Put32(message, uint32_t(-224));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Taken before sending: the viewer may finish before the wait begins, and a target read
    // afterwards would then ask for one update too many. The mutex is free during the send, so the
    // viewer's thread can report meanwhile.
    const int target = updates_ + 1;
    lock.unlock();
    ASSERT_TRUE(WriteAll(server_, message.data(), message.size()));
    lock.lock();
    ASSERT_TRUE(done_.wait_for(lock, testsupport::kHangLimit, [&] { return updates_ >= target || failed_; }));
    ASSERT_FALSE(failed_) << "the viewer gave up on the stream";
  }

  // Call it between updates, after SendUpdate has returned: the library decodes into the
  // framebuffer without holding mutex_. At 320x200 and 32 bits per pixel the copy is 320 * 200 * 4
  // = 256000 bytes.
  std::vector<uint8_t> Picture() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t bytes = size_t(width_) * height_ * (client_->format.bitsPerPixel / 8);
    return std::vector<uint8_t>(client_->frameBuffer, client_->frameBuffer + bytes);
  }

 private:
  // In RFB 3.3 the server alone chooses the security type, as one 32-bit number. What the viewer
  // sends after its shared flag, its pixel format and encodings included, is never read: the test
  // must encode for the settings it gave the constructor.
  void Handshake() {
    ASSERT_TRUE(WriteAll(server_, "RFB 003.003\n", 12));
    char version[12];
    ASSERT_TRUE(testsupport::ReadExactly(server_, version, 12));
    std::vector<uint8_t> security;
    Put32(security, 1);  // no authentication
    ASSERT_TRUE(WriteAll(server_, security.data(), security.size()));
    uint8_t shared;
    ASSERT_TRUE(testsupport::ReadExactly(server_, &shared, 1));
    std::vector<uint8_t> init;
    Put16(init, uint16_t(width_));
    Put16(init, uint16_t(height_));
    uint8_t format[16];
    // The server's own format is announced here, not the viewer's.
    PixelFormatToWire(format, FrameBufferPixelFormat());
    init.insert(init.end(), format, format + 16);
    // The desktop name: its length, then its four bytes without a terminator.
    Put32(init, 4);
    init.insert(init.end(), {'t', 'e', 's', 't'});
    ASSERT_TRUE(WriteAll(server_, init.data(), init.size()));
  }

  // The viewer's thread. rfbInitClient connects and returns once Handshake has played the other
  // side.
  void Run() {
    if (!rfbInitClient(client_, nullptr, nullptr)) {
      client_ = nullptr;  // freed by the library
      Fail();
      return;
    }
    while (!stop_) {
      // In microseconds: stop_ is looked at again at least every 0.1 s while nothing arrives.
      const int ready = WaitForMessage(client_, 100000);
      if (ready < 0) break;
      if (ready == 0) continue;
      // Waits out a Picture copy still in progress. The mutex must be free again before the call
      // below, which reaches UpdateDone, and that locks it itself.
      std::unique_lock<std::mutex> lock(mutex_);
      lock.unlock();
      if (!HandleRFBServerMessage(client_)) break;
    }
    // Leaving the loop unasked wakes a waiting SendUpdate at once, rather than after the hang
    // limit.
    if (!stop_) Fail();
  }

  // Called by the library on the viewer's thread, when all rectangles of an update are decoded.
  void UpdateDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++updates_;
    done_.notify_all();
  }
  void Fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    done_.notify_all();
  }

  const int width_;
  const int height_;
  int listener_ = -1;
  int server_ = -1;
  rfbClient* client_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  // Guarded by mutex_, as is failed_, which stays true once set.
  int updates_ = 0;
  bool failed_ = false;
};

// Little-endian formats: libvncclient stores big-endian pixels of some
// encodings in host order, which is its own affair.
std::vector<testsupport::NamedFormat> InteropFormats() {
  std::vector<testsupport::NamedFormat> formats;
  for (const auto& f : testsupport::ViewerFormats())
    if (!f.format.bigEndian) formats.push_back(f);
  return formats;
}

struct InteropCase {
  testsupport::NamedFormat format;
  bool hextile;
};
void PrintTo(const InteropCase& c, std::ostream* os) { *os << c.format.name << (c.hextile ? " hextile" : " tight"); }

class VncViewerInterop : public testing::TestWithParam<InteropCase> {};

// Desktop-like and random updates; Tight at every compression level in
// turn on the same streams, Hextile with the tile cache for BGR233.
TEST_P(VncViewerInterop, ViewerShowsTheFrameExactly) {
  const InteropCase& c = GetParam();
  testsupport::LogCapture log;
  EncoderFrame frame(320, 200);
  std::mt19937 random(5);
  BoundViewer bound(frame, c.format.format);
  VncViewer viewer(c.format.format, c.hextile ? "hextile raw" : "tight raw", -1, frame.width(), frame.height());
  EncodeHextile hextile(9);
  ASSERT_TRUE(hextile.AllocTileCache(frame.width(), frame.height()));
  EncodeTight tight(frame.Source(), 9, false, false);
  // The viewer's decompressors carry on from one update to the next, so these streams must last as
  // long as the viewer, and all they produce must be sent to it in order.
  TightStreams streams;
  const bool bgr233 = PixelFormatSameAs(c.format.format, testsupport::Bgr233());
  for (int update = 0; update < 20; ++update) {
    // Updates 3, 7, 11, 15 and 19 are noise.
    if (update % 4 == 3) {
      frame.Noise(frame.Whole(), random);
    } else {
      frame.Desktop(random, update);
    }
    // The picture has changed, so tiles remembered from the last update must not stand in for new
    // ones.
    hextile.InvalidateTiles(frame.Whole());
    // The second rectangle moves with each update and overlaps the first. At update 19 it starts
    // at 171,95 and ends at 267,159, still inside 320x200.
    const FB_RECT rects[] = {frame.Whole(), {uint16_t(update * 9), uint16_t(update * 5), 96, 64}};
    std::vector<uint8_t> bytes;
    for (const FB_RECT& r : rects) {
      if (c.hextile) {
        std::unique_ptr<OUT_BLOCK, void (*)(void*)> block(hextile.EncodeHextileRect(bound.output, bgr233, r),
                                                           std::free);
        ASSERT_TRUE(block);
        bytes.insert(bytes.end(), OutBlockBytes(block.get()), OutBlockBytes(block.get()) + block->size);
      } else {
        const TightViewer v{bound.output, 1, update % 10, -1, true, streams};
        ASSERT_TRUE(tight.EncodeRect(v, r, bytes));
      }
    }
    // Each Hextile call adds one rectangle, which makes two; for Tight the end marker replaces a
    // count.
    viewer.SendUpdate(bytes, c.hextile ? 2 : 0xFFFF);
    ASSERT_EQ(viewer.Picture(), bound.Expected(frame.Whole())) << "update " << update;
  }
}

std::vector<InteropCase> InteropCases() {
  std::vector<InteropCase> cases;
  for (const auto& f : InteropFormats()) {
    cases.push_back({f, true});
    cases.push_back({f, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, VncViewerInterop, testing::ValuesIn(InteropCases()),
                         [](const testing::TestParamInfo<InteropCase>& info) {
                           return std::string(info.param.format.name) + (info.param.hextile ? "Hextile" : "Tight");
                         });

class VncViewerJpeg : public testing::TestWithParam<int> {};

TEST_P(VncViewerJpeg, JpegRectanglesDecodeWithinTheBound) {
  const int q = GetParam();
  testsupport::LogCapture log;
  EncoderFrame frame(256, 192);
  BoundViewer bound(frame, FrameBufferPixelFormat());
  VncViewer viewer(FrameBufferPixelFormat(), "tight raw", q, frame.width(), frame.height());
  EncodeTight tight(frame.Source(), 9, false, true);
  TightStreams streams;
  for (int update = 0; update < 3; ++update) {
    frame.Photo(frame.Whole(), q + update);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(tight.EncodeRect(TightViewer{bound.output, 1, 6, q, true, streams}, frame.Whole(), bytes));
    viewer.SendUpdate(bytes, 0xFFFF);
    // JPEG is lossy, so the test asks for a least signal-to-noise ratio per quality instead of
    // equal bytes.
    EXPECT_GE(testsupport::Psnr(viewer.Picture(), bound.Expected(frame.Whole())), testsupport::kJpegPsnrBound[q]);
  }
}

// The range's end is excluded: qualities 0 to 9.
INSTANTIATE_TEST_SUITE_P(Qualities, VncViewerJpeg, testing::Range(0, 10),
                         [](const testing::TestParamInfo<int>& info) { return "Quality" + std::to_string(info.param); });

// Two viewers of equal settings, the second fed from the first's
// recordings: both show the one picture.
TEST(VncViewerCache, TwoEqualViewersShowOnePicture) {
  testsupport::LogCapture log;
  EncoderFrame frame(256, 160);
  std::mt19937 random(9);
  BoundViewer boundA(frame, testsupport::ViewerFormats()[3].format, 2);
  BoundViewer boundB(frame, testsupport::ViewerFormats()[3].format, 3);
  VncViewer viewerA(boundA.output.format, "tight raw", 5, frame.width(), frame.height());
  VncViewer viewerB(boundB.output.format, "tight raw", 5, frame.width(), frame.height());
  EncodeTight tight(frame.Source(), 9, true, false);
  // Each viewer has decompressors of its own, so each needs its own streams even where the pixels
  // are shared.
  TightStreams streamsA;
  TightStreams streamsB;
  const TightViewer a{boundA.output, 1, 6, 5, true, streamsA};
  const TightViewer b{boundB.output, 1, 6, 5, true, streamsB};
  tight.AddViewer(a);
  tight.AddViewer(b);
  for (int update = 0; update < 10; ++update) {
    frame.Text(frame.Whole(), random);
    frame.PaletteNoise(FB_RECT{uint16_t(update * 10), 20, 64, 64}, random, 40);
    // Recordings of the previous picture must go, or viewer A would be sent old pixels.
    tight.Invalidate(nullptr);
    // The order counts: A's rectangle is encoded first, and B's then comes from its recording.
    for (const auto& [viewer, v] : {std::pair<VncViewer*, const TightViewer*>{&viewerA, &a}, {&viewerB, &b}}) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(tight.EncodeRect(*v, frame.Whole(), bytes));
      viewer->SendUpdate(bytes, 0xFFFF);
    }
    ASSERT_EQ(viewerA.Picture(), boundA.Expected(frame.Whole()));
    ASSERT_EQ(viewerB.Picture(), viewerA.Picture());
  }
  // One hit per update, B's: 10 updates make 10. A higher count would mean that A was served from
  // the cache too.
  EXPECT_EQ(log.Count("Sending rectangle from cache"), 10);
}

}  // namespace
