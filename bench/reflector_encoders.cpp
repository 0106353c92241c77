// The reflector's encoders on a 1920x1080 desktop sequence (a text window
// that scrolls, a photo, solid desktop): bytes per frame and encoding speed
// of Tight at levels 0, 6 and 9 with and without JPEG, Hextile with and
// without its BGR233 tile cache, the encoded-rectangle cache serving 1, 4
// and 16 equal viewers, and the JPEG part against libjpeg and TurboJPEG
// alone. The same frames go through libvncserver's Tight and Hextile
// encoders as the yardstick, timed on the encoding alone: the frame is
// changed with the clock stopped, libvncserver reads it in place and its
// output goes to /dev/null. libvncserver's Tight knows levels 0 and 1 only
// (higher ones become 1), so the yardstick runs at those, against the same
// levels here; its JPEG runs at quality 50 and 4:2:0, as the reflector's.

// libvncserver's header first: its TRUE (-1) then stands for libjpeg's too.
#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "reflector/EncodeCache.h"
#include "reflector/EncodeHextile.h"
#include "reflector/EncodeTight.h"
#include "reflector/EncoderFixture.h"

namespace {

using testsupport::BoundViewer;
using testsupport::EncoderFrame;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const FB_RECT kWindow{192, 108, 960, 540};

// The frame of one step of the sequence; returns the rectangle that changed.
class Sequence {
 public:
  Sequence() : frame_(kWidth, kHeight) {
    std::mt19937 random(1);
    frame_.Desktop(random, 0);
    text_.resize(size_t(kWindow.w) * (kWindow.h + 16 * kSteps));
    std::mt19937 lines(2);
    for (auto& p : text_) p = (lines() % 5 == 0) ? 0x101010 : 0xF0F0F0;
  }
  static constexpr int kSteps = 8;
  EncoderFrame& frame() { return frame_; }
  FB_RECT Step(int step) {
    // Scrolling: the window shows the text 16 rows further on.
    const size_t offset = size_t(16) * (step % kSteps) * kWindow.w;
    for (int y = 0; y < kWindow.h; ++y)
      for (int x = 0; x < kWindow.w; ++x) frame_.at(kWindow.x + x, kWindow.y + y) = text_[offset + size_t(y) * kWindow.w + x];
    return kWindow;
  }

 private:
  EncoderFrame frame_;
  std::vector<uint32_t> text_;
};

void TightBench(benchmark::State& state) {
  const int level = int(state.range(0));
  const int quality = int(state.range(1));
  Sequence sequence;
  EncodeTight tight(sequence.frame().Source(), 1, false, false);
  BoundViewer bound(sequence.frame(), FrameBufferPixelFormat());
  TightStreams streams;
  std::vector<uint8_t> out;
  size_t bytes = 0;
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sequence.Step(frames);
    state.ResumeTiming();
    out.clear();
    tight.EncodeRect(TightViewer{bound.output, 1, level, quality, true, streams}, sequence.frame().Whole(), out);
    bytes += out.size();
    ++frames;
  }
  state.SetBytesProcessed(int64_t(frames) * kWidth * kHeight * 4);
  state.counters["bytes_per_frame"] = double(bytes) / frames;
}
BENCHMARK(TightBench)
    ->ArgNames({"level", "quality"})
    ->Args({0, -1})
    ->Args({1, -1})
    ->Args({6, -1})
    ->Args({9, -1})
    ->Args({0, 5})
    ->Args({6, 5})
    ->Args({9, 5})
    ->Unit(benchmark::kMillisecond);

// cache 0/1: a BGR233 viewer without and with the tile cache; 2: a viewer
// in the framebuffer's own 32-bit format (libvncserver's yardstick).
void HextileBench(benchmark::State& state) {
  const bool cache = state.range(0) == 1;
  Sequence sequence;
  EncodeHextile hextile(1);
  hextile.AllocTileCache(kWidth, kHeight);
  BoundViewer bound(sequence.frame(), state.range(0) == 2 ? FrameBufferPixelFormat() : testsupport::Bgr233());
  size_t bytes = 0;
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const FB_RECT changed = sequence.Step(frames);
    state.ResumeTiming();
    hextile.InvalidateTiles(changed);
    std::unique_ptr<OUT_BLOCK, void (*)(void*)> block(
        hextile.EncodeHextileRect(bound.output, cache, sequence.frame().Whole()), std::free);
    bytes += block ? block->size : 0;
    ++frames;
  }
  state.SetBytesProcessed(int64_t(frames) * kWidth * kHeight * 4);
  state.counters["bytes_per_frame"] = double(bytes) / frames;
}
BENCHMARK(HextileBench)->ArgNames({"cache"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One changed window a frame, served to N viewers of equal settings.
void TightFanOut(benchmark::State& state) {
  const int viewers = int(state.range(0));
  const bool cache = state.range(1) != 0;
  Sequence sequence;
  EncodeTight tight(sequence.frame().Source(), 1, cache, false);
  std::vector<std::unique_ptr<BoundViewer>> bound;
  std::vector<std::unique_ptr<TightStreams>> streams;
  for (int i = 0; i < viewers; ++i) {
    bound.push_back(std::make_unique<BoundViewer>(sequence.frame(), FrameBufferPixelFormat(), i));
    streams.push_back(std::make_unique<TightStreams>());
    tight.AddViewer(TightViewer{bound[i]->output, 1, 6, 5, true, *streams[i]});
  }
  std::vector<uint8_t> out;
  int frames = 0;
  for (auto _ : state) {
    const FB_RECT changed = sequence.Step(frames);
    tight.Invalidate(&changed);
    for (int i = 0; i < viewers; ++i) {
      out.clear();
      tight.EncodeRect(TightViewer{bound[i]->output, 1, 6, 5, true, *streams[i]}, changed, out);
    }
    ++frames;
  }
  state.SetItemsProcessed(int64_t(frames) * viewers);
  if (cache) state.counters["cache_bytes"] = double(tight.GetCache()->HeldBytes());
}
BENCHMARK(TightFanOut)
    ->ArgNames({"viewers", "cache"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

// The photo as JPEG chunks through the encoder, and the same pixels through
// libjpeg alone at the same quality (quality level 5 is libjpeg quality 50).
const FB_RECT kPhoto{0, 0, 512, 128};

void TightJpegPhoto(benchmark::State& state) {
  EncoderFrame frame(kPhoto.w, kPhoto.h);
  frame.Photo(kPhoto, 1);
  EncodeTight tight(frame.Source(), 1, false, true);
  BoundViewer bound(frame, FrameBufferPixelFormat());
  TightStreams streams;
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    tight.EncodeRect(TightViewer{bound.output, 1, 6, 5, true, streams}, kPhoto, out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPhoto.w * kPhoto.h * 3);
  state.counters["bytes"] = double(out.size());
}
BENCHMARK(TightJpegPhoto);

void LibjpegAlone(benchmark::State& state) {
  EncoderFrame frame(kPhoto.w, kPhoto.h);
  frame.Photo(kPhoto, 1);
  std::vector<uint8_t> row(size_t(kPhoto.w) * 3);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kPhoto.w;
    cinfo.image_height = kPhoto.h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 50, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < kPhoto.h; ++y) {
      for (int x = 0; x < kPhoto.w; ++x) {
        const uint32_t p = frame.at(x, y);
        row[x * 3] = uint8_t(p >> 16);
        row[x * 3 + 1] = uint8_t(p >> 8);
        row[x * 3 + 2] = uint8_t(p);
      }
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
  }
  std::free(buffer);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPhoto.w * kPhoto.h * 3);
  state.counters["bytes"] = double(size);
}
BENCHMARK(LibjpegAlone);

// TurboJPEG's own interface on the same pixels, read in place as the
// framebuffer holds them (blue, green, red, unused), 4:2:0 as libjpeg's
// defaults give: the speed the encoder's JPEG part is held to.
// libvncserver exports functions of the same names (its own older copy),
// so the library is opened apart, binding its calls to itself.
struct TurboJpeg {
  TurboJpeg() {
    library = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (library == nullptr) return;
    init = reinterpret_cast<decltype(init)>(dlsym(library, "tjInitCompress"));
    compress = reinterpret_cast<decltype(compress)>(dlsym(library, "tjCompress2"));
    release = reinterpret_cast<decltype(release)>(dlsym(library, "tjFree"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "tjDestroy"));
  }
  ~TurboJpeg() {
    if (library != nullptr) dlclose(library);
  }
  bool Usable() const { return init && compress && release && destroy; }
  void* library = nullptr;
  tjhandle (*init)() = nullptr;
  int (*compress)(tjhandle, const unsigned char*, int, int, int, int, unsigned char**, unsigned long*, int, int,
                  int) = nullptr;
  void (*release)(unsigned char*) = nullptr;
  int (*destroy)(tjhandle) = nullptr;
};

void TurboJpegAlone(benchmark::State& state) {
  TurboJpeg tj;
  if (!tj.Usable()) {
    state.SkipWithError("libturbojpeg.so.0 cannot be opened");
    return;
  }
  EncoderFrame frame(kPhoto.w, kPhoto.h);
  frame.Photo(kPhoto, 1);
  tjhandle handle = tj.init();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    if (tj.compress(handle, reinterpret_cast<const unsigned char*>(&frame.at(0, 0)), kPhoto.w, kPhoto.w * 4, kPhoto.h,
                    TJPF_BGRX, &buffer, &size, TJSAMP_420, 50, 0) != 0) {
      state.SkipWithError("tjCompress2 failed");
      break;
    }
  }
  tj.release(buffer);
  tj.destroy(handle);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPhoto.w * kPhoto.h * 3);
  state.counters["bytes"] = double(size);
}
BENCHMARK(TurboJpegAlone);

// libvncserver serving one viewer: the connection is made over loopback
// for the handshake, then its socket is pointed at /dev/null, so that a
// frame costs the encoding and no transfer.
class ReferenceServer {
 public:
  ReferenceServer(Sequence& sequence, int encoding, int level, int quality) {
    rfbLogEnable(0);
    int argc = 0;
    screen_ = rfbGetScreen(&argc, nullptr, kWidth, kHeight, 8, 3, 4);
    // The sequence's frame is 32-bit pixels row after row, as libvncserver's.
    screen_->frameBuffer = reinterpret_cast<char*>(&sequence.frame().at(0, 0));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int viewer = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(viewer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    client_ = rfbNewClient(screen_, served);
    const int sink = ::open("/dev/null", O_WRONLY);
    ::dup2(sink, served);
    ::close(sink);
    ::close(viewer);
    client_->preferredEncoding = encoding;
    client_->tightCompressLevel = level;
    client_->enableLastRectEncoding = TRUE;
    if (quality >= 0) {
      client_->tightQualityLevel = quality;
      client_->turboQualityLevel = 50;
      client_->turboSubsampLevel = kSubsamp420;
    } else {
      client_->tightQualityLevel = -1;
      client_->turboQualityLevel = -1;
    }
  }
  ~ReferenceServer() {
    rfbCloseClient(client_);
    rfbClientConnectionGone(client_);
    screen_->frameBuffer = nullptr;
    rfbScreenCleanup(screen_);
  }
  // Sends the whole screen; returns the bytes sent so far.
  int SendFrame() {
    sraRegionPtr region = sraRgnCreateRect(0, 0, kWidth, kHeight);
    sraRgnDestroy(client_->requestedRegion);
    client_->requestedRegion = sraRgnCreateRect(0, 0, kWidth, kHeight);
    rfbSendFramebufferUpdate(client_, region);
    sraRgnDestroy(region);
    return rfbStatGetSentBytes(client_);
  }

 private:
  // The index of rfbEncodingSubsamp4X: chroma halved both ways.
  static constexpr int kSubsamp420 = int(rfbEncodingSubsamp4X - rfbEncodingSubsamp1X);
  rfbScreenInfoPtr screen_ = nullptr;
  rfbClientPtr client_ = nullptr;
};

void ReferenceBench(benchmark::State& state) {
  const int encoding = int(state.range(0));
  Sequence sequence;
  ReferenceServer server(sequence, encoding, int(state.range(1)), int(state.range(2)));
  const int before = server.SendFrame();
  int sent = before;
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sequence.Step(frames);
    state.ResumeTiming();
    sent = server.SendFrame();
    ++frames;
  }
  state.SetBytesProcessed(int64_t(frames) * kWidth * kHeight * 4);
  state.counters["bytes_per_frame"] = double(sent - before) / frames;
}
BENCHMARK(ReferenceBench)
    ->ArgNames({"encoding", "level", "quality"})
    ->Args({rfbEncodingTight, 0, -1})
    ->Args({rfbEncodingTight, 1, -1})
    ->Args({rfbEncodingTight, 1, 5})
    ->Args({rfbEncodingHextile, 1, -1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
