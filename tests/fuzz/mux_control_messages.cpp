// The multiplexed destination's control channel under a server's messages:
// the real destination, engine, channel connections and channel table, all
// on this thread, with a server connection, timers and users that answer
// as the real ones do.
//
// Input: steps, each a step byte and its argument bytes. The client's
// steps ask for a channel, read on, close or re-open one, ask for the
// server's status, fire a timer, make the server connection's writes fail,
// or close the destination. The server's steps answer one of the commands it has
// read (ok or failed, granting a fresh channel, the one asked about,
// another or none), announce the close of a channel, send a document of no
// use (unknown id or event, another element, broken XML, input bytes),
// send data on a channel, send raw bytes, or end the stream.
//
// Checked after every step: a connected destination has its control
// channel with one read waiting on it and nothing stored, and
// every channel in the table is open and carries its own number. Checked
// throughout: a reader gets only data that the server sent while its
// channel was the one under that number; every read, channel request,
// re-open and status request is answered exactly once by the time the
// destination has closed; and nothing is left behind (the leak check).
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ServerStream.h"
#include "tests/fuzz/ThreadPipeline.h"
#include "tests/transport/DrivenTimers.h"
#include "transport/Channel.h"
#include "transport/ConnectTimeoutConnection.h"
#include "transport/ControlDocument.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/DestinationOwner.h"
#include "transport/IoBuffers.h"
#include "transport/NorvTransportImpl.h"
#include "transport/TransportServerConfig.h"

namespace {

namespace nt = norv::transport;
namespace ci = nt::client::impl;
using ci::DestinationMuxImpl;
using fuzzsupport::Check;
using fuzzsupport::ThreadPipeline;

constexpr std::size_t kMaxSteps = 128;
// The channel numbers the server uses.
constexpr unsigned kNumbers = 8;
constexpr std::size_t kReadSize = 128;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return at_ >= size_; }
  unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The server connection; its connect succeeds at once (posted).
class ServerConnection : public fuzzsupport::ServerStream,
                         public nt::NorvTransport::ConnectTimeoutConnection {
 public:
  explicit ServerConnection(ThreadPipeline& pipeline) : ServerStream(pipeline), pipeline_(pipeline) {}
  void ConnectWithTimeout(const std::string&, unsigned short, const nt::ConnectCallback& callback,
                          unsigned int) override {
    pipeline_.Post([callback] { callback(true); });
  }
  void AbortConnect() override {}
  void CancelConnectTimeout() override {}

 private:
  ThreadPipeline& pipeline_;
};

// The client transport reduced to what the destination asks of it.
class Transport : public nt::impl::NorvTransportImpl, public ci::DestinationOwner {
 public:
  explicit Transport(std::shared_ptr<ThreadPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  void Close() override {}
  using NorvTransportImpl::Close;
  void Connect(const MuxConnectionPtr& channel, const std::string& host, unsigned short port,
               const nt::ConnectCallback& callback) override {
    std::static_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl())
        ->ReopenChannel(channel, host, port, callback);
  }
  void Close(const MuxConnectionPtr& channel) override {
    pipeline_->Dispatch([channel] {
      std::static_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl())
          ->CloseChannel(channel->GetChannelId(), true);
    });
  }
  void CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination, bool keepIfActive) override {
    pipeline_->Post([destination, keepIfActive] {
      if (keepIfActive && destination->GetIoBuffers().channels.size() > 1) return;
      destination->Close();
    });
  }
  std::shared_ptr<nt::impl::NorvTransportImpl> GetEngine() override { return shared_from_this(); }

 private:
  std::shared_ptr<ThreadPipeline> pipeline_;
};

// Channel connections by address, each with the serials of the data the
// server sent while it was the one under its number.
using Owners = std::map<std::uint32_t, const nt::NorvTransport::MuxConnection*>;

// A channel's user: reads until a read fails, asking again at once,
// through the pipeline, or only when a step says so.
enum class Asks { kAtOnce, kPosted, kLater };

struct Reader {
  DestinationMuxImpl::ChannelPtr channel;
  Asks asks = Asks::kAtOnce;
  int outstanding = 0;
  bool failed = false;
  ThreadPipeline* pipeline = nullptr;
  const Owners* owners = nullptr;
  const bool* trusted = nullptr;

  void Ask() {
    ++outstanding;
    const nt::Buffer own(kReadSize);
    channel->Read(own, [this, own](const nt::Buffer& target, unsigned count, nt::IoStatus status) {
      OnRead(own, target, count, status);
    });
  }

  void OnRead(const nt::Buffer& own, const nt::Buffer& target, unsigned count, nt::IoStatus status) {
    Check(--outstanding >= 0);
    if (status != nt::IO_OK) {
      Check(count == 0);
      failed = true;
      return;
    }
    Check(target.data() == own.data() && count >= 1 && count <= own.size());
    if (*trusted) {
      std::uint32_t serial = 0;
      Check(count >= sizeof serial);
      std::memcpy(&serial, own.data(), sizeof serial);
      const auto owner = owners->find(serial);
      Check(owner != owners->end() && owner->second == channel.get());
    }
    if (asks == Asks::kPosted) {
      pipeline->Post([this] { Ask(); });
    } else if (asks == Asks::kAtOnce) {
      Ask();
    }
  }
};

// A command as the server read it.
struct Command {
  std::string id;
  std::string name;
  unsigned channel = 0;
};

class Session {
 public:
  Session() {
    transport_ = std::make_shared<Transport>(pipeline_);
    auto factories = DestinationMuxImpl::DefaultFactories(transport_);
    factories.server = [this](DestinationMuxImpl::Connections, const nt::TransportServerConfig&,
                              const std::shared_ptr<boost::asio::io_context>&) {
      server_ = std::make_shared<ServerConnection>(*pipeline_);
      DestinationMuxImpl::ServerConnection made;
      made.stream = server_;
      made.connector = server_;
      return made;
    };
    auto channel = factories.channel;
    // Every channel connection stays alive to the end, so that no two
    // share an address.
    factories.channel = [this, channel](const std::shared_ptr<nt::NorvTransport::MuxControl>& control,
                                        std::uint16_t number, const std::string& local,
                                        const std::string& remote, nt::QosClass qos) {
      auto made = channel(control, number, local, remote, qos);
      made_.push_back(made);
      return made;
    };
    factories.timer = [this](DestinationMuxImpl::TimerKind kind, std::chrono::milliseconds,
                             const DestinationMuxImpl::TimerHandler& handler) {
      return timers_.Arm(kind, handler);
    };
    const nt::TransportServerConfig config("fuzz.invalid", 443, "fuzz.invalid", 443, "", 0, "", "",
                                           1u << DestinationMuxImpl::C_DIRECT);
    destination_ =
        std::make_shared<DestinationMuxImpl>("fuzz.invalid:443", transport_, config, pipeline_, factories);
    OnPipeline([this] { destination_->TryToMakeConnection(); });
  }

  ~Session() {
    timers_.Clear();
    readers_.clear();
    made_.clear();
    destination_.reset();
    transport_.reset();
    pipeline_->RunReady();
  }

  void Step(Input& in) {
    switch (in.Byte() % 15) {
      case 0:
        Request(in);
        break;
      case 1:
        Reply(in);
        break;
      case 2:
        SendControl(CloseNotification(in.Byte() % kNumbers, "event=\"close_channel\""));
        break;
      case 3:
        Useless(in);
        break;
      case 4:
        Data(in);
        break;
      case 5:
        if (Reader* reader = Pick(in)) {
          OnPipeline([channel = reader->channel] { channel->Close(); });
        }
        break;
      case 6:
        if (Reader* reader = Pick(in)) {
          auto answers = Answers();
          OnPipeline([channel = reader->channel, answers] {
            channel->Connect("10.0.0.6", 5061, [answers](bool) { Check(++*answers == 1); });
          });
        }
        break;
      case 7: {
        auto answers = Answers();
        OnPipeline([this, answers] {
          try {
            destination_->GetStatus({}, [answers](bool, const std::string&) { Check(++*answers == 1); });
          } catch (const std::exception&) {
            // A closed destination refuses at once: that is its answer.
            Check(destination_->GetState() == DestinationMuxImpl::ST_CLOSED && ++*answers == 1);
          }
        });
        break;
      }
      case 8: {
        const auto kind = static_cast<DestinationMuxImpl::TimerKind>(in.Byte() % 4);
        OnPipeline([this, kind] { timers_.Expire(kind); });
        break;
      }
      case 9:
        if (server_) {
          static constexpr nt::IoStatus kStatus[] = {nt::IO_OK, nt::IO_ERROR, nt::IO_CLOSED};
          server_->writeStatus = kStatus[in.Byte() % 3];
        }
        break;
      case 10:
        if (server_) OnPipeline([server = server_] { server->End(); });
        break;
      case 11:
        OnPipeline([this] { destination_->Close(); });
        break;
      case 14:
        // A user that has not seen its channel fail reads on.
        if (Reader* reader = Pick(in)) {
          if (reader->outstanding == 0 && !reader->failed) OnPipeline([reader] { reader->Ask(); });
        }
        break;
      case 12:
        // The framing may be lost from here on: payloads are no longer known.
        trusted_ = false;
        Arrive(in.Bytes(in.Byte() % 16));
        break;
      default:
        SendControl(in.Bytes(1 + in.Byte() % 64));
        break;
    }
    ReadCommands();
    CheckState();
  }

  // Ends the session: every answer is in once the destination has closed.
  void Finish() {
    if (server_) server_->writeStatus = nt::IO_OK;
    OnPipeline([this] { destination_->Close(); });
    for (int round = 0; round < 4 && destination_->GetState() != DestinationMuxImpl::ST_CLOSED; ++round) {
      OnPipeline([this] { timers_.Expire(DestinationMuxImpl::T_CLOSE_FLUSH); });
    }
    if (server_) OnPipeline([server = server_] { server->End(); });
    Check(destination_->GetState() == DestinationMuxImpl::ST_CLOSED);
    Check(destination_->GetIoBuffers().channels.empty());
    for (const auto& reader : readers_) Check(reader->outstanding == 0);
    for (const auto& answers : answers_) Check(*answers == 1);
  }

 private:
  void OnPipeline(std::function<void()> f) {
    pipeline_->Post(std::move(f));
    pipeline_->RunReady();
  }

  std::shared_ptr<int> Answers() {
    answers_.push_back(std::make_shared<int>(0));
    return answers_.back();
  }

  Reader* Pick(Input& in) {
    if (readers_.empty()) return nullptr;
    return readers_[in.Byte() % readers_.size()].get();
  }

  void Request(Input& in) {
    const unsigned bits = in.Byte();
    const auto qos = static_cast<nt::QosClass>(bits % 5);
    const nt::TransportType protocol = (bits & 8) != 0 ? nt::TRANSPORT_UDP : nt::TRANSPORT_TCP;
    static constexpr Asks kAsks[] = {Asks::kAtOnce, Asks::kPosted, Asks::kLater, Asks::kLater};
    const Asks asks = kAsks[bits >> 4 & 3];
    auto answers = Answers();
    OnPipeline([this, qos, protocol, asks, answers] {
      destination_->CreateChannel("10.0.0.5", 5060, protocol, qos, {{"a", "1"}},
                                  [this, asks, answers](const DestinationMuxImpl::ChannelPtr& channel) {
                                    Check(++*answers == 1);
                                    if (!channel) return;
                                    auto reader = std::make_unique<Reader>();
                                    reader->channel = channel;
                                    reader->asks = asks;
                                    reader->pipeline = pipeline_.get();
                                    reader->owners = &owners_;
                                    reader->trusted = &trusted_;
                                    readers_.push_back(std::move(reader));
                                    readers_.back()->Ask();
                                  });
    });
  }

  // The lowest number the destination does not use.
  unsigned FreshNumber() {
    const auto& channels = destination_->GetIoBuffers().channels;
    unsigned n = 1;
    while (n < kNumbers && channels.count(n) != 0) ++n;
    return n;
  }

  void Reply(Input& in) {
    if (commands_.empty()) return;
    const std::size_t index = in.Byte() % commands_.size();
    const Command command = commands_[index];
    const unsigned how = in.Byte();
    // Mostly answered once; now and then a second time.
    if ((how & 128) == 0) commands_.erase(commands_.begin() + static_cast<std::ptrdiff_t>(index));
    std::string document = "<?xml version=\"1.0\"?>\n<reply id=\"" + command.id + "\"";
    switch (how % 3) {
      case 0:
        document += " status=\"ok\"";
        break;
      case 1:
        document += " status=\"error\"";
        break;
      default:
        break;
    }
    document += " />\n";
    unsigned channel = 0;
    bool withChannel = true;
    switch (how / 3 % 4) {
      case 0:
        channel = FreshNumber();
        break;
      case 1:
        channel = command.channel;
        break;
      case 2:
        channel = in.Byte() % kNumbers;
        break;
      default:
        withChannel = false;
        break;
    }
    if (withChannel) document += "<server_endpoint channel=\"" + std::to_string(channel) + "\" />\n";
    if ((how & 64) == 0) document += "<endpoint local=\"10.1.1.1:4000\" remote=\"10.0.0.5:5060\" />\n";
    SendControl(document);
  }

  static std::string CloseNotification(unsigned channel, const std::string& event) {
    return "<?xml version=\"1.0\"?>\n<notification id=\"n\" " + event + " channel=\"" +
           std::to_string(channel) + "\" explanation=\"bye\" />\n";
  }

  void Useless(Input& in) {
    switch (in.Byte() % 5) {
      case 0:
        SendControl(
            "<?xml version=\"1.0\"?>\n<reply id=\"00000000-0000-4000-8000-000000000000\" status=\"ok\" />\n");
        break;
      case 1:
        SendControl(CloseNotification(in.Byte() % kNumbers, "event=\"foo\""));
        break;
      case 2:
        SendControl("<?xml version=\"1.0\"?>\n<status />\n");
        break;
      case 3:
        SendControl("<rep");
        break;
      default:
        SendControl("<?xml version=\"1.0\"?>\n<notification id=\"n\" event=\"close_channel\" />\n");
        break;
    }
  }

  void Data(Input& in) {
    const unsigned channel = in.Byte() % kNumbers;
    const std::size_t length = 4 + in.Byte();
    const std::uint32_t serial = nextSerial_++;
    const auto& channels = destination_->GetIoBuffers().channels;
    const auto found = channels.find(channel);
    owners_[serial] = found == channels.end() ? nullptr : found->second->connection.get();
    std::string payload(length, 'd');
    std::memcpy(&payload[0], &serial, sizeof serial);
    Arrive(Segment(channel, payload));
  }

  static std::string Segment(unsigned channel, const std::string& payload) {
    std::string out;
    out += static_cast<char>(channel >> 8);
    out += static_cast<char>(channel & 0xFF);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
    return out + payload;
  }

  void SendControl(const std::string& document) {
    if (!document.empty()) Arrive(Segment(0, document));
  }

  void Arrive(const std::string& bytes) {
    if (!server_ || bytes.empty()) return;
    OnPipeline([server = server_, bytes] { server->Arrive(bytes); });
  }

  // The commands in what the client has written since the last look.
  void ReadCommands() {
    if (!server_) return;
    const std::string& written = server_->written;
    while (written.size() - parsed_ >= 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(written.data() + parsed_);
      const unsigned channel = p[0] << 8 | p[1];
      const std::size_t length = p[2] << 8 | p[3];
      Check(length >= 1 && written.size() - parsed_ - 4 >= length);
      const std::string payload = written.substr(parsed_ + 4, length);
      parsed_ += 4 + length;
      if (channel != 0) continue;
      Command command;
      command.id = ci::ControlDocument::CommandId(payload);
      command.name = ci::ControlDocument::CommandName(payload);
      Check(!command.id.empty());
      const std::size_t at = payload.find(" channel=\"");
      if (at != std::string::npos)
        command.channel = static_cast<unsigned>(std::atoi(payload.c_str() + at + 10));
      commands_.push_back(command);
    }
  }

  void CheckState() {
    const auto& channels = destination_->GetIoBuffers().channels;
    if (destination_->GetState() == DestinationMuxImpl::ST_CONNECTED) {
      const auto control = channels.find(0);
      Check(control != channels.end());
      // Its read leaves the queue while a payload for it is on the way,
      // which only a segment cut short by raw bytes can leave behind.
      const std::size_t reads = control->second->pendingReads.size();
      Check((reads == 1 || (reads == 0 && !trusted_)) && control->second->receivedSegments.empty());
    }
    for (const auto& [number, channel] : channels) {
      Check(channel && channel->number == number && channel->connection);
      Check(channel->connection->GetChannelId() == number && channel->connection->IsOpen());
    }
  }

  std::shared_ptr<ThreadPipeline> pipeline_ = std::make_shared<ThreadPipeline>();
  // Every timer expires only when a step fires it.
  transporttest::DrivenTimers timers_{{DestinationMuxImpl::T_PING, DestinationMuxImpl::T_PONG,
                                       DestinationMuxImpl::T_SELF_DESTRUCT,
                                       DestinationMuxImpl::T_CLOSE_FLUSH}};
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<ServerConnection> server_;
  std::shared_ptr<DestinationMuxImpl> destination_;
  std::vector<DestinationMuxImpl::ChannelPtr> made_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::shared_ptr<int>> answers_;
  std::vector<Command> commands_;
  std::size_t parsed_ = 0;
  Owners owners_;
  bool trusted_ = true;
  std::uint32_t nextSerial_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Input in(data, size);
  Session session;
  for (std::size_t step = 0; step < kMaxSteps && !in.Empty(); ++step) session.Step(in);
  session.Finish();
  return 0;
}
