#pragma once
// A multiplexed destination reduced to what the engine needs (a MUX control
// with its IoBuffers, channels and one real socket as server connection), a
// real pipeline, the engine, and the loopback peer that plays the server.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/Channel.h"
#include "transport/ConnectionDoubles.h"
#include "transport/IoBuffers.h"
#include "transport/LogCapture.h"
#include "transport/LoopbackPeer.h"
#include "transport/MuxControl.h"
#include "transport/MuxHeader.h"
#include "transport/NorvTransportImpl.h"
#include "transport/Pipeline.h"
#include "transport/SocketStream.h"

namespace transporttest {

namespace nt = norv::transport;

class FakeMuxControl : public nt::NorvTransport::MuxControl {
 public:
  explicit FakeMuxControl(std::shared_ptr<nt::NorvTransport::Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  std::string ToString() override { return "test MUX"; }
  std::shared_ptr<nt::NorvTransport::Pipeline> GetPipeline() override;
  nt::IoBuffers& GetIoBuffers() override { return buffers_; }
  void Close() override;
  std::shared_ptr<nt::NorvTransport::StreamConnection> GetCurrentConnection() override;

  // Set before the pipeline uses the control.
  std::shared_ptr<nt::NorvTransport::StreamConnection> connection;
  nt::MuxHeader header;
  // Waits until Close was called at least count times.
  bool WaitClosed(int count = 1);
  int Closes() const { return closes_.load(); }
  // Handlers abandoned by a stopped pipeline hold this control, which holds
  // the pipeline: dropping the reference breaks that cycle.
  void ReleasePipeline() { pipeline_.reset(); }
  // From now on GetPipeline throws "No pipeline", as a closed destination's does.
  void RefusePipeline() { refusePipeline_ = true; }

 private:
  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline_;
  nt::IoBuffers buffers_;
  std::atomic<int> closes_{0};
  std::atomic<bool> refusePipeline_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

class FakeChannel : public ChannelDouble<FakeMuxControl> {
 public:
  FakeChannel(std::weak_ptr<FakeMuxControl> control, unsigned short id, nt::QosClass qos)
      : ChannelDouble(std::move(control), id, qos, "MUX[" + std::to_string(id) + "]-->test MUX") {}
};

// The engine with the channel close that the client transport would do.
class TestEngine : public nt::impl::NorvTransportImpl {
 public:
  void Close() override {}
  void Connect(const MuxConnectionPtr&, const std::string&, unsigned short, const nt::ConnectCallback&) override {}
  void Close(const MuxConnectionPtr& channel) override;
  std::vector<unsigned short> ClosedChannels();

 private:
  std::mutex mutex_;
  std::vector<unsigned short> closed_;
};

// Completions of writes or reads, in arrival order.
struct Completion {
  std::string bytes;  // the data written, or the bytes read
  unsigned count = 0;
  nt::IoStatus status = nt::IO_OK;
};

class CompletionLog {
 public:
  nt::WriteCallback Writer(const std::string& tag = "");
  nt::ReadCallback Reader(const std::string& tag = "");
  bool WaitCount(std::size_t n);
  std::vector<std::pair<std::string, Completion>> Entries();

 private:
  void Add(const std::string& tag, Completion completion);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Completion>> entries_;
};

class MuxFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Enters a channel in the table (before reads or writes touch it).
  std::shared_ptr<FakeChannel> AddChannel(unsigned short id, nt::QosClass qos);
  // A segment as a channel connection builds it: header, then payload.
  static nt::ConstBuffer MakeSegment(unsigned short id, const std::string& payload);
  // Runs f on the pipeline and waits for it.
  void OnPipeline(const std::function<void()>& f);
  // Waits until everything posted so far has run.
  void Flush() { OnPipeline([] {}); }

  LogCapture log;
  std::shared_ptr<TestEngine> engine;
  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline;
  std::shared_ptr<FakeMuxControl> control;
  std::shared_ptr<SocketStream> stream;
  std::unique_ptr<LoopbackPeer> peer;
};

}  // namespace transporttest
