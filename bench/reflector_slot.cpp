// The reflector slot's two hot paths against memcpy of the same bytes:
// an RFB-like client message stream through OnData into armed reads, and
// update-sized writes through the output buffer into the peer's Send (the
// peer copies, as the hub connection does). Buffer sizes 4 KiB and 64 KiB.

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "reflector/AsyncIO.h"
#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "reflector/SessionParts.h"
#include "vnc_server/IParticipant.h"
#include "vnc_server/IParticipantManager.h"

namespace {

class Owner : public IParticipantManager {
 public:
  void ParticipantRemoved(const std::shared_ptr<IParticipant>&) override {}
  std::string GetSessionName() override { return "bench"; }
};

// Copies what it is given, like the hub connection, and counts sends.
class CopyingPeer : public IParticipant {
 public:
  void Send(const void* bytes, std::size_t length, Completion completion) override {
    if (scratch.size() < length) scratch.resize(length);
    std::memcpy(scratch.data(), bytes, length);
    ++sends;
    sent += length;
    if (completion) completion();
  }
  void Run(std::function<void()> f) override { f(); }
  std::string GetToken() override { return "bench"; }

  std::vector<std::uint8_t> scratch;
  std::uint64_t sends = 0;
  std::uint64_t sent = 0;
};

// A viewer side whose protocol is the client half of RFB after the
// handshake: a 1-byte type, then the rest of the message by type.
class StreamViewers : public SessionPart, public IViewerProtocol {
 public:
  explicit StreamViewers(Reflector& r) : reflector_(r) {}
  std::unique_ptr<AIO_SLOT> NewViewerSlot() override { return nullptr; }
  void Accept() override {
    reflector_.GetAsyncIO().Current()->type = 1;
    ArmType();
  }
  void AddRect(AIO_SLOT&, const FB_RECT&) override {}
  void SendUpdateIfRequested(AIO_SLOT&, bool) override {}
  void ForceUpdate() override {}
  void SetCursorShapePending(AIO_SLOT&) override {}
  void SetCursorPosPending(AIO_SLOT&) override {}

  std::uint64_t messages = 0;

 private:
  void ArmType() {
    reflector_.GetAsyncIO().SetRead([this] { OnType(); }, nullptr, 1);
  }
  void OnType() {
    static const int kRest[] = {19, 0, 3, 9, 7, 5, 7};  // by message type
    const int type = reflector_.GetAsyncIO().Current()->readBuffer[0];
    reflector_.GetAsyncIO().SetRead(
        [this] {
          ++messages;
          ArmType();
        },
        nullptr, kRest[type]);
  }
  Reflector& reflector_;
};

struct Session {
  explicit Session(int bufferSize) {
    ReflectorConfig config;
    config.sendBufferSize = bufferSize;
    config.parts = [this](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
      if (kind != PartKind::ClientIO) return std::make_unique<SessionPart>();
      auto part = std::make_unique<StreamViewers>(r);
      viewers = part.get();
      return part;
    };
    reflector = Reflector::Create(std::make_shared<Owner>(), config);
    reflector->ActivateClients();
    slot = std::static_pointer_cast<ReflectorSlot>(reflector->NewClientSlot(peer));
  }
  ~Session() { slot->Close(); }

  std::shared_ptr<CopyingPeer> peer = std::make_shared<CopyingPeer>();
  StreamViewers* viewers = nullptr;
  std::shared_ptr<Reflector> reflector;
  std::shared_ptr<ReflectorSlot> slot;
};

// FramebufferUpdateRequest (10), PointerEvent (6) and KeyEvent (8) messages.
std::vector<std::uint8_t> ClientStream(std::size_t size) {
  std::vector<std::uint8_t> stream;
  const std::uint8_t messages[][10] = {{3, 1, 0, 0, 0, 0, 4, 0, 3, 0}, {5, 1, 0, 10, 0, 20}, {4, 1, 0, 0, 0, 0, 0, 97}};
  const int lengths[] = {10, 6, 8};
  for (int i = 0; stream.size() < size; ++i) stream.insert(stream.end(), messages[i % 3], messages[i % 3] + lengths[i % 3]);
  return stream;
}

void OnDataIntoArmedReads(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  Session session(4096);
  const auto stream = ClientStream(1 << 20);
  for (auto _ : state) {
    for (std::size_t at = 0; at + chunk <= stream.size(); at += chunk) session.slot->OnData(stream.data() + at, chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (stream.size() / chunk) * chunk);
  state.counters["messages"] = static_cast<double>(session.viewers->messages);
}

// The same stream copied chunk by chunk with memcpy, for comparison.
void MemcpyStream(benchmark::State& state) {
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  const auto stream = ClientStream(1 << 20);
  std::vector<std::uint8_t> target(chunk);
  for (auto _ : state) {
    for (std::size_t at = 0; at + chunk <= stream.size(); at += chunk) {
      std::memcpy(target.data(), stream.data() + at, chunk);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (stream.size() / chunk) * chunk);
}

// One update: a 4-byte update header, then rectangles of a 12-byte header
// and block bytes each; the last write carries the completion.
void WriteIntoSend(benchmark::State& state) {
  const int bufferSize = static_cast<int>(state.range(0));
  const std::size_t block = static_cast<std::size_t>(state.range(1));
  Session session(bufferSize);
  std::vector<std::uint8_t> header(12, 1), pixels(block, 2);
  const int kRects = 32;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto lock = session.reflector->Enter();
    AsyncIO& aio = session.reflector->GetAsyncIO();
    aio.MakeCurrent(session.slot->GetAioSlot());
    aio.Write(nullptr, header.data(), 4);
    for (int i = 0; i < kRects; ++i) {
      aio.Write(nullptr, header.data(), 12);
      aio.Write(i == kRects - 1 ? std::function<void()>([] {}) : nullptr, pixels.data(), pixels.size());
    }
    bytes += 4 + kRects * (12 + block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["bytes_per_send"] = session.peer->sends ? double(session.peer->sent) / session.peer->sends : 0;
}

// The same bytes copied once with memcpy, for comparison.
void MemcpyBaseline(benchmark::State& state) {
  const std::size_t block = static_cast<std::size_t>(state.range(1));
  std::vector<std::uint8_t> source(12 + block, 2), target(12 + block);
  const int kRects = 32;
  for (auto _ : state) {
    for (int i = 0; i < kRects; ++i) {
      std::memcpy(target.data(), source.data(), source.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRects * (12 + block));
}

}  // namespace

BENCHMARK(OnDataIntoArmedReads)->Arg(4096)->Arg(65536);
BENCHMARK(MemcpyStream)->Arg(4096)->Arg(65536);
BENCHMARK(WriteIntoSend)->ArgsProduct({{4096, 65536}, {64, 1024, 65536}});
BENCHMARK(MemcpyBaseline)->ArgsProduct({{4096, 65536}, {64, 1024, 65536}});
