// The host side's decoders on streams recorded from x11vnc: a 1280x800
// display (a photo-like half, a patterned half) sent as one full update in
// Tight with JPEG and in Hextile, decoded by the reflector (through a host
// slot, as the stream arrives) and by libvncclient reading the same
// recording over a loopback connection, in the same run. Items are pixels:
// items_per_second reads as pixels decoded per second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reflector/FbInfo.h"
#include "reflector/IReflectorSlot.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorDoubles.h"
#include "support/ChildProcess.h"
#include "support/LoopbackParticipant.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using reflector_test::FakeOwner;
using reflector_test::FakePeer;

// Recordings runs x11vnc on a private display once, and Record plays its viewer to capture one
// update; TheRecordings keeps both streams for the rest of the run. Each benchmark picks a stream
// by member pointer and replays it into a new decoder in every iteration, because a stream opens
// with the server's handshake. An empty stream stands for a failed capture and makes the benchmark
// skip. Connections are set up with the clock stopped.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Signals that an update has been decoded in full: the slot then asks for the next one as
// incremental, which adds 1, while a request for a full update passes 0 and leaves the sum alone.
// Record stops on it, and DecodeByReflector checks it.
class UpdateCount : public ICallbackHandler {
 public:
  void UpdateRequested(int, int, OpaqueSender) override {}
  void UpdateSent(int) override {}
  void RemoveClient(int) override {}
  void HostUpdateRequested(int incremental) override { incrementals += incremental; }
  void ExtensionMessage(int, int, const void*) override {}
  int incrementals = 0;
};

// On failure the buffer keeps its enlarged size, so the caller must discard it, as Record does.
bool ReadSome(int fd, Bytes& into, std::size_t n) {
  const std::size_t at = into.size();
  into.resize(at + n);
  if (!testsupport::ReadExactly(fd, into.data() + at, n)) return false;
  return true;
}

// Big-endian, as RFB sends integers. The cast to unsigned keeps the two's complement bits: -224
// becomes FF FF FF 20.
void Put32(Bytes& b, std::int32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(std::uint32_t(v) >> shift));
}

// One full update from x11vnc in the encodings given, with the server's
// handshake before it. A host slot of a reflector reads along, so the
// recording ends exactly where the update does.
Bytes Record(int port, const std::vector<std::int32_t>& encodings) {
  const int fd = testsupport::ConnectLoopback(port);
  if (fd < 0) return {};
  auto reflector = Reflector::Create(std::make_shared<FakeOwner>(), ReflectorConfig());
  auto count = std::make_shared<UpdateCount>();
  reflector->SetCallbackHandler(count);
  auto peer = std::make_shared<FakePeer>();
  auto slot = reflector->NewHostSlot(peer);
  Bytes recorded;
  auto feed = [&](std::size_t from) { slot->OnData(recorded.data() + from, recorded.size() - from); };
  auto send = [&](const Bytes& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); };
  // Answering with 3.3 makes the server state its security type in 4 bytes and expect no choice
  // back. The single 1 asks for a shared session, and the 24 bytes are ServerInit up to the
  // desktop name.
  bool ok = ReadSome(fd, recorded, 12) && send(Bytes{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n'}) &&
            ReadSome(fd, recorded, 4) && send(Bytes{1}) && ReadSome(fd, recorded, 24);
  if (ok) {
    // ServerInit starts after 12 version and 4 security bytes, and its name length sits 20 bytes
    // in, so at offset 36.
    const std::uint8_t* p = recorded.data() + 16 + 20;
    const std::size_t nameLength = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
    ok = ReadSome(fd, recorded, nameLength);
  }
  if (ok) {
    // The slot needs the stream from its first byte, name included; later calls pass only the
    // bytes just received.
    feed(0);
    // SetPixelFormat (20 bytes: 32 bits per pixel, depth 24, little-endian, shifts 16, 8, 0), then
    // the head of SetEncodings. The count fills only the low byte, so at most 255 encodings fit.
    Bytes messages{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 2, 0, 0,
                   static_cast<std::uint8_t>(encodings.size())};
    for (std::int32_t e : encodings) Put32(messages, e);
    // The second byte 0 asks for a full update, not an incremental one. It is the only request
    // sent to the server.
    const Bytes request{3, 0, 0, 0, 0, 0, kWidth >> 8, kWidth & 0xFF, kHeight >> 8, kHeight & 0xFF};
    messages.insert(messages.end(), request.begin(), request.end());
    ok = send(messages);
  }
  while (ok && count->incrementals == 0) {
    std::uint8_t buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    const std::size_t from = recorded.size();
    recorded.insert(recorded.end(), buffer, buffer + n);
    feed(from);
  }
  ::close(fd);
  slot->Close();
  // A stream cut short by an error or a closed connection is dropped whole.
  return count->incrementals > 0 ? recorded : Bytes();
}

// The display and the two recordings, made once.
struct Recordings {
  Recordings() {
    testsupport::XvfbServer::Options options;
    options.width = kWidth;
    options.height = kHeight;
    testsupport::XvfbServer xvfb(options);
    if (!xvfb.ok()) return;
    testsupport::TempDir dir;
    const std::string image = dir.File("desk.png");
    const std::string size = std::to_string(kWidth / 2) + "x" + std::to_string(kHeight);
    // Two 640x800 halves joined side by side; the fixed seed is for the fractal half.
    if (xvfb.Run({"convert", "-seed", "5", "-size", size, "plasma:fractal", "(", "-size", size,
                  "pattern:leftshingle", "-fill", "#2040A0", "-opaque", "black", ")", "+append", image}) != 0)
      return;
    // Sets the root window's background and ends (with status 1).
    xvfb.Run({"display", "-window", "root", image});
    const int port = testsupport::FreeLoopbackPort();
    // With -forever the server outlives its first viewer, which the second Record call needs.
    testsupport::ChildProcess x11vnc({"x11vnc", "-display", xvfb.display(), "-rfbport", std::to_string(port),
                                      "-localhost", "-nopw", "-shared", "-forever", "-noshm"});
    if (!x11vnc.ReadUntil("PORT=" + std::to_string(port), std::chrono::seconds(60))) return;
    // Tight, Raw and LastRect, then the pseudo-encodings for compression level 6 (-250) and JPEG
    // quality 8 (-24).
    tight = Record(port, {7, 0, -224, -256 + 6, -32 + 8});
    hextile = Record(port, {5, 0});
  }
  Bytes tight;
  Bytes hextile;
};

const Recordings& TheRecordings() {
  // Built on first use, which falls before a benchmark's timed loop.
  static const Recordings recordings;
  return recordings;
}

void DecodeByReflector(benchmark::State& state, const Bytes Recordings::*which) {
  const Bytes& recording = TheRecordings().*which;
  if (recording.empty()) {
    state.SkipWithError("no recording (x11vnc on Xvfb)");
    return;
  }
  ReflectorConfig config;
  config.compressLevel = 6;
  config.jpegQuality = 8;
  for (auto _ : state) {
    state.PauseTiming();
    auto reflector = Reflector::Create(std::make_shared<FakeOwner>(), config);
    auto count = std::make_shared<UpdateCount>();
    reflector->SetCallbackHandler(count);
    auto peer = std::make_shared<FakePeer>();
    auto slot = reflector->NewHostSlot(peer);
    state.ResumeTiming();
    for (std::size_t at = 0; at < recording.size(); at += 65536)
      slot->OnData(recording.data() + at, std::min<std::size_t>(65536, recording.size() - at));
    state.PauseTiming();
    if (count->incrementals != 1) state.SkipWithError("the recording did not decode");
    slot->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recording.size()));
}

void Quiet(const char*, ...) {}

// Works on its own copy of the recording, because the greeting is overwritten.
void DecodeByLibVncClient(benchmark::State& state, const Bytes Recordings::*which) {
  Bytes recording = TheRecordings().*which;
  if (recording.empty()) {
    state.SkipWithError("no recording (x11vnc on Xvfb)");
    return;
  }
  // The server's greeting is answered in 3.3, whose security message the
  // recording holds.
  std::memcpy(recording.data(), "RFB 003.003\n", 12);
  rfbClientLog = Quiet;
  rfbClientErr = Quiet;
  for (auto _ : state) {
    state.PauseTiming();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // A thread is needed because the recording can exceed the socket buffers, so send may block
    // until the client reads. It then drains the client's messages until the connection ends,
    // keeping the socket open while the client decodes.
    std::thread server([&] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::send(fd, recording.data(), recording.size(), MSG_NOSIGNAL);
      char drain[4096];
      while (::recv(fd, drain, sizeof drain, 0) > 0) {
      }
      ::close(fd);
    });
    rfbClient* client = rfbGetClient(8, 3, 4);
    // The recorded pixels are fixed whatever this client requests, so its format must match the
    // one Record asked for.
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    std::free(client->serverHost);  // the library's empty default
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = ntohs(address.sin_port);
    // Static so that the captureless lambda, which must convert to a C function pointer, can reach
    // it; reset for each iteration.
    static bool done;
    done = false;
    client->FinishedFrameBufferUpdate = [](rfbClient*) { done = true; };
    const bool connected = rfbInitClient(client, nullptr, nullptr);
    state.ResumeTiming();
    while (connected && !done)
      if (WaitForMessage(client, 1000000) < 0 || !HandleRFBServerMessage(client)) break;
    state.PauseTiming();
    if (!done) state.SkipWithError("libvncclient did not decode the recording");
    // When rfbInitClient fails it has already freed the client, so it must not be touched here.
    // Otherwise the shutdown ends the server thread's recv, letting the join below return.
    if (connected) {
      ::shutdown(client->sock, SHUT_RDWR);
      std::free(client->frameBuffer);
      client->frameBuffer = nullptr;
      rfbClientCleanup(client);
    }
    server.join();
    ::close(listener);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(recording.size()));
}

BENCHMARK_CAPTURE(DecodeByReflector, TightJpeg, &Recordings::tight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeByLibVncClient, TightJpeg, &Recordings::tight)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeByReflector, Hextile, &Recordings::hextile)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeByLibVncClient, Hextile, &Recordings::hextile)->Unit(benchmark::kMillisecond);

}  // namespace
