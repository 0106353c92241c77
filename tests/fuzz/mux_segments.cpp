// The multiplexing engine's read loop on a server's bytes: the real engine,
// channel table and read queues, with a destination, a server connection
// and a pipeline that answer as the real ones do, all on this thread.
//
// Input: a configuration, then the stream. The configuration enters
// channels 0 to the highest named one and removes some again (closed
// channels), gives each its class of service and a reader (none, one that
// always has a read waiting, one with a small buffer, one that asks again
// only later), may have the highest channel's waiting reader close its
// channel (or throw) after so many payloads, and gives the sizes of the
// pieces the stream arrives in.
//
// The stream is fed whole and in those pieces. Checked against a plain
// reading of the segments: every channel gets exactly its payloads, whole,
// in order, in its reader's own buffer (or kept for a later read); a reader
// whose buffer is too small gets one error and nothing more; a header the
// reader refuses (length 0, or a channel above the highest) shuts the MUX
// down with nothing taken from the stream past that header, and so does a
// reader that throws, past that segment; the end of the stream shuts it
// down too; and both feeds hand on the same.
#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ServerStream.h"
#include "tests/fuzz/ThreadPipeline.h"
#include "tests/transport/ConnectionDoubles.h"
#include "transport/Channel.h"
#include "transport/IoBuffers.h"
#include "transport/MuxControl.h"
#include "transport/MuxHeader.h"
#include "transport/NorvTransportImpl.h"

namespace {

namespace nt = norv::transport;
using fuzzsupport::Check;
using fuzzsupport::ServerStream;
using fuzzsupport::ThreadPipeline;

constexpr std::size_t kChannels = 8;
constexpr std::size_t kConfig = 11;
constexpr std::size_t kMaxPayload = 65535;

enum ReaderMode { kNoReader = 0, kEager = 1, kSmall = 2, kLazy = 3 };

bool RealTime(nt::QosClass qos) { return qos < nt::QOS_NORMAL; }

// What the destination does for the engine: a close of the MUX is posted
// and closes every channel (pending reads get IO_CLOSED, stored payloads
// are dropped) and the server connection.
class Destination : public nt::NorvTransport::MuxControl, public std::enable_shared_from_this<Destination> {
 public:
  explicit Destination(std::shared_ptr<ThreadPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  std::string ToString() override { return "fuzz MUX"; }
  std::shared_ptr<nt::NorvTransport::Pipeline> GetPipeline() override { return pipeline_; }
  nt::IoBuffers& GetIoBuffers() override { return buffers_; }
  void Close() override {
    ++closeCalls;
    pipeline_->Post([self = shared_from_this()] { self->CloseNow(); });
  }
  std::shared_ptr<nt::NorvTransport::StreamConnection> GetCurrentConnection() override {
    if (closed) NORV_THROW(nt::NorvTransport::MuxControl::NoConn, "No connections");
    return stream;
  }

  void CloseChannel(std::uint16_t n) {
    const auto found = buffers_.channels.find(n);
    if (found == buffers_.channels.end()) return;
    const std::shared_ptr<nt::Channel> channel = found->second;
    for (const nt::ReceivedSegment& segment : channel->receivedSegments) {
      Check(segment.status == nt::IO_OK && segment.size >= 1 && segment.size <= segment.data.size());
      left[n].emplace_back(segment.data.data(), segment.size);
    }
    while (!channel->pendingReads.empty()) {
      const nt::PendingRead read = channel->pendingReads.front();
      channel->pendingReads.pop_front();
      read.completion(nt::Buffer(), 0, nt::IO_CLOSED);
    }
    buffers_.channels.erase(n);
    if (channel->connection) channel->connection->Close();
  }

  void CloseNow() {
    if (closed) return;
    closed = true;
    std::vector<std::uint32_t> numbers;
    for (const auto& entry : buffers_.channels) numbers.push_back(entry.first);
    for (const std::uint32_t n : numbers) CloseChannel(static_cast<std::uint16_t>(n));
    stream->Close();
  }

  std::shared_ptr<ServerStream> stream;
  nt::MuxHeader header;
  int closeCalls = 0;
  bool closed = false;
  // Payloads still stored when their channel closed.
  std::map<std::uint16_t, std::vector<std::string>> left;

 private:
  std::shared_ptr<ThreadPipeline> pipeline_;
  nt::IoBuffers buffers_;
};

using ChannelConnection = transporttest::ChannelDouble<Destination>;

// The client transport's channel close: the destination closes it at once.
class Engine : public nt::impl::NorvTransportImpl {
 public:
  void Close() override {}
  void Connect(const MuxConnectionPtr&, const std::string&, unsigned short, const nt::ConnectCallback&) override {}
  void Close(const MuxConnectionPtr& channel) override {
    closedChannels.push_back(channel->GetChannelId());
    const auto destination = std::static_pointer_cast<Destination>(channel->GetMuxControl());
    const std::uint16_t id = channel->GetChannelId();
    destination->GetPipeline()->Dispatch([destination, id] { destination->CloseChannel(id); });
  }
  std::vector<std::uint16_t> closedChannels;
};

struct Config {
  unsigned highest = 0;
  // Payloads after which the highest channel's waiting reader closes it
  // (or throws); 0: never.
  std::size_t closeAfter = 0;
  bool throwInstead = false;
  std::array<bool, kChannels> entered{};
  std::array<ReaderMode, kChannels> mode{};
  std::array<nt::QosClass, kChannels> qos{};
  std::size_t smallBuffer = 1;
  std::array<std::size_t, 4> pieces{};
};

// A channel's user: asks for the next read from the completion (at once,
// or later through the pipeline), until an error.
struct Reader {
  ReaderMode mode = kNoReader;
  std::size_t bufferSize = kMaxPayload;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<ChannelConnection> channel;
  std::shared_ptr<ThreadPipeline> pipeline;
  const Destination* destination = nullptr;
  std::vector<std::string> delivered;
  std::size_t closeAfter = 0;
  bool throwInstead = false;
  int errors = 0;
  int errorsWhileOpen = 0;
  int outstanding = 0;

  void Ask() {
    ++outstanding;
    const nt::Buffer own(bufferSize);
    engine->Read(channel, own, [this, own](const nt::Buffer& target, unsigned count, nt::IoStatus status) {
      OnRead(own, target, count, status);
    });
  }

  void OnRead(const nt::Buffer& own, const nt::Buffer& target, unsigned count, nt::IoStatus status) {
    Check(--outstanding >= 0);
    if (status != nt::IO_OK) {
      Check(count == 0);
      if (status == nt::IO_ERROR) {
        ++errors;
        if (!destination->closed) ++errorsWhileOpen;
      }
      return;
    }
    Check(target.data() == own.data());
    Check(count >= 1 && count <= own.size());
    delivered.emplace_back(own.data(), count);
    if (delivered.size() == closeAfter) {
      if (throwInstead) throw std::runtime_error("reader");
      // A user done with its channel, from inside the read's completion.
      engine->Close(channel);
    } else if (mode == kLazy) {
      pipeline->Post([this] { Ask(); });
    } else {
      Ask();
    }
  }
};

// What one run handed on.
struct Outcome {
  std::array<std::vector<std::string>, kChannels> delivered;
  std::array<std::vector<std::string>, kChannels> left;
  std::array<int, kChannels> errors{};
  std::array<int, kChannels> errorsWhileOpen{};
  std::array<bool, kChannels> closedByEngine{};
  bool shutDownBeforeEnd = false;
  bool shutDownAtEnd = false;
  std::size_t taken = 0;
};

Outcome Run(const Config& config, const std::string& stream, bool whole) {
  Outcome out;
  std::array<Reader, kChannels> readers;
  {
    auto pipeline = std::make_shared<ThreadPipeline>();
    auto engine = std::make_shared<Engine>();
    auto destination = std::make_shared<Destination>(pipeline);
    destination->stream = std::make_shared<ServerStream>(*pipeline);
    nt::IoBuffers& buffers = destination->GetIoBuffers();
    for (unsigned n = 0; n <= config.highest; ++n) {
      auto connection =
          std::make_shared<ChannelConnection>(destination, n, config.qos[n], "MUX[" + std::to_string(n) + "]");
      auto channel = std::make_shared<nt::Channel>();
      channel->connection = connection;
      channel->number = n;
      buffers.AddChannel(n, channel);
      readers[n].channel = connection;
    }
    for (unsigned n = 0; n <= config.highest; ++n) {
      if (!config.entered[n]) buffers.channels.erase(n);
    }
    for (unsigned n = 0; n <= config.highest; ++n) {
      Reader& reader = readers[n];
      reader.mode = config.mode[n];
      reader.bufferSize = reader.mode == kSmall ? config.smallBuffer : kMaxPayload;
      if (n == config.highest && reader.mode == kEager) {
        reader.closeAfter = config.closeAfter;
        reader.throwInstead = config.throwInstead;
      }
      reader.engine = engine;
      reader.pipeline = pipeline;
      reader.destination = destination.get();
      if (config.entered[n] && reader.mode != kNoReader) reader.Ask();
    }
    pipeline->RunReady();
    engine->StartReading(destination->stream, destination, destination->header);
    pipeline->RunReady();

    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t n = whole ? stream.size() : std::min(config.pieces[i % 4], stream.size() - at);
      const std::string piece = stream.substr(at, n);
      at += n;
      pipeline->Post([server = destination->stream, piece] { server->Arrive(piece); });
      pipeline->RunReady();
      // Once all is done, no read waits while its channel holds data.
      for (const auto& entry : buffers.channels) {
        Check(entry.second->pendingReads.empty() || entry.second->receivedSegments.empty());
      }
    }
    out.shutDownBeforeEnd = destination->closeCalls > 0;
    out.taken = destination->stream->Taken();
    pipeline->Post([server = destination->stream] { server->End(); });
    pipeline->RunReady();
    out.shutDownAtEnd = destination->closeCalls > 0;
    Check(destination->closed && buffers.channels.empty());
    // Every read is answered once the MUX is gone.
    for (const Reader& reader : readers) Check(reader.outstanding == 0);

    for (unsigned n = 0; n < kChannels; ++n) {
      out.delivered[n] = readers[n].delivered;
      out.left[n] = destination->left[n];
      out.errors[n] = readers[n].errors;
      out.errorsWhileOpen[n] = readers[n].errorsWhileOpen;
      out.closedByEngine[n] = std::count(engine->closedChannels.begin(), engine->closedChannels.end(), n) > 0;
    }
    for (Reader& reader : readers) {
      reader.channel.reset();
      reader.engine.reset();
      reader.pipeline.reset();
    }
  }
  return out;
}

// The stream read plainly: each live channel's payloads up to where a
// header is refused, a reader throws or the stream ends.
struct Expected {
  std::array<std::vector<std::string>, kChannels> payloads;
  // Shut down before the end, with the stream taken up to stopAt.
  bool stopped = false;
  std::size_t stopAt = 0;
  // The live channel whose last segment the stream ends in: its reader's
  // read fails with the connection.
  int cut = -1;
};

Expected Read(const Config& config, const std::string& stream) {
  Expected out;
  std::size_t at = 0;
  while (stream.size() - at >= sizeof(nt::MuxHeader)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data() + at);
    const unsigned channel = p[0] << 8 | p[1];
    const std::size_t length = p[2] << 8 | p[3];
    if (length == 0 || channel > config.highest) {
      out.stopped = true;
      out.stopAt = at + sizeof(nt::MuxHeader);
      break;
    }
    if (stream.size() - at - sizeof(nt::MuxHeader) < length) {
      if (config.entered[channel]) out.cut = static_cast<int>(channel);
      break;
    }
    if (config.entered[channel]) out.payloads[channel].push_back(stream.substr(at + sizeof(nt::MuxHeader), length));
    at += sizeof(nt::MuxHeader) + length;
    if (config.throwInstead && config.closeAfter != 0 && channel == config.highest && config.entered[channel] &&
        config.mode[channel] == kEager && out.payloads[channel].size() == config.closeAfter) {
      out.stopped = true;
      out.stopAt = at;
      break;
    }
  }
  return out;
}

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t i = 0;
  for (const std::string& item : whole) {
    if (i < part.size() && part[i] == item) ++i;
  }
  return i == part.size();
}

std::vector<std::string> Joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

void CheckAgainst(const Config& config, const Expected& expected, const Outcome& out, const std::string& stream) {
  Check(out.shutDownBeforeEnd == expected.stopped);
  Check(out.shutDownAtEnd);
  Check(out.taken == (expected.stopped ? expected.stopAt : stream.size()));
  for (unsigned n = 0; n < kChannels; ++n) {
    const std::vector<std::string>& want = expected.payloads[n];
    if (n > config.highest || !config.entered[n]) {
      Check(out.delivered[n].empty() && out.left[n].empty() && out.errors[n] == 0);
      continue;
    }
    const bool realTime = RealTime(config.qos[n]);
    const int cutErrors = expected.cut == static_cast<int>(n) ? 1 : 0;
    switch (config.mode[n]) {
      case kNoReader: {
        Check(out.delivered[n].empty() && out.errors[n] == 0);
        const std::size_t keep = realTime ? std::min<std::size_t>(want.size(), nt::Channel::kMaxRealTimeSegments)
                                          : want.size();
        Check(out.left[n] == std::vector<std::string>(want.end() - keep, want.end()));
        break;
      }
      case kEager:
        if (n == config.highest && config.closeAfter != 0 && !config.throwInstead &&
            want.size() >= config.closeAfter) {
          // Closed after that many: the rest of its segments are skipped.
          Check(out.delivered[n] == std::vector<std::string>(want.begin(), want.begin() + config.closeAfter));
          Check(out.closedByEngine[n] && out.left[n].empty() && out.errors[n] == 0);
          break;
        }
        Check(out.delivered[n] == want && out.left[n].empty() && out.errors[n] == cutErrors);
        break;
      case kSmall: {
        const auto tooBig = std::find_if(want.begin(), want.end(),
                                         [&](const std::string& p) { return p.size() > config.smallBuffer; });
        Check(out.delivered[n] == std::vector<std::string>(want.begin(), tooBig));
        if (tooBig == want.end()) {
          Check(out.errors[n] == cutErrors && out.left[n].empty() && !out.closedByEngine[n]);
        } else {
          // One error, then the channel is closed with what it kept.
          Check(out.errors[n] == 1 && out.closedByEngine[n]);
        }
        break;
      }
      case kLazy: {
        const std::vector<std::string> got = Joined(out.delivered[n], out.left[n]);
        Check(realTime ? IsSubsequence(got, want) : got == want);
        // Its read is waiting at the cut, or it asks after the close.
        Check(out.errorsWhileOpen[n] <= cutErrors);
        break;
      }
    }
  }
}

Config ReadConfig(const std::uint8_t* data) {
  static constexpr nt::QosClass kQos[] = {nt::QOS_SIGNALING, nt::QOS_VOIP_RTP, nt::QOS_VIDEO_RTP, nt::QOS_NORMAL};
  Config config;
  config.highest = data[0] % kChannels;
  config.closeAfter = data[0] / kChannels;
  for (unsigned n = 0; n < kChannels; ++n) {
    config.entered[n] = (data[1] >> n & 1) != 0;
    const std::uint8_t bits = data[2 + n / 2] >> (4 * (n % 2));
    config.mode[n] = static_cast<ReaderMode>(bits & 3);
    config.qos[n] = kQos[bits >> 2 & 3];
  }
  config.smallBuffer = 1 + (data[6] & 127);
  config.throwInstead = (data[6] & 128) != 0;
  for (std::size_t i = 0; i < 4; ++i) config.pieces[i] = 1 + data[7 + i];
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kConfig || size > kConfig + 256 * 1024) return 0;
  const Config config = ReadConfig(data);
  const std::string stream(reinterpret_cast<const char*>(data + kConfig), size - kConfig);
  const Expected expected = Read(config, stream);
  const Outcome whole = Run(config, stream, true);
  const Outcome pieces = Run(config, stream, false);
  CheckAgainst(config, expected, whole, stream);
  CheckAgainst(config, expected, pieces, stream);
  // Both feeds hand on the same, but for when a reader that asks later
  // happened to be waiting.
  for (unsigned n = 0; n < kChannels; ++n) {
    if (config.mode[n] == kLazy) {
      if (!RealTime(config.qos[n])) {
        Check(Joined(whole.delivered[n], whole.left[n]) == Joined(pieces.delivered[n], pieces.left[n]));
      }
      continue;
    }
    Check(whole.delivered[n] == pieces.delivered[n]);
    Check(whole.errors[n] == pieces.errors[n]);
    if (config.mode[n] != kSmall) Check(whole.left[n] == pieces.left[n]);
  }
  return 0;
}
