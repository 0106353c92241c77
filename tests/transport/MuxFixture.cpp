/*
 * Runs the real engine, a real pipeline and a loopback socket behind a fake MUX control, so tests
 * see real scheduling and real bytes. SetUp builds them in dependency order, a test adds channels
 * and writes through the engine, and TearDown closes the socket on the pipeline before stopping
 * it. Completions arrive on other threads, so the logs and counters sit behind a mutex, and waits
 * for them end at kHangLimit.
 */
#include "transport/MuxFixture.h"

#include <arpa/inet.h>

#include <chrono>
#include <future>

#include "log/Exception.h"
#include "support/HangLimit.h"

namespace transporttest {

void FakeMuxControl::Close() {
  // Counting under the mutex keeps WaitClosed from testing the old count and then sleeping through
  // this notification.
  std::lock_guard<std::mutex> lock(mutex_);
  ++closes_;
  changed_.notify_all();
}

std::shared_ptr<nt::NorvTransport::Pipeline> FakeMuxControl::GetPipeline() {
  if (refusePipeline_) throw norv::ExceptionBase<FakeMuxControl>("No pipeline");
  return pipeline_;
}

std::shared_ptr<nt::NorvTransport::StreamConnection> FakeMuxControl::GetCurrentConnection() {
  if (!connection) throw norv::ExceptionBase<FakeMuxControl>("No connections");
  return connection;
}

bool FakeMuxControl::WaitClosed(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return closes_.load() >= count; });
}

void TestEngine::Close(const MuxConnectionPtr& channel) {
  // Runs before the lock is taken, so mutex_ is not held while channel code executes.
  channel->Close();
  std::lock_guard<std::mutex> lock(mutex_);
  closed_.push_back(channel->GetChannelId());
}

std::vector<unsigned short> TestEngine::ClosedChannels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

nt::WriteCallback CompletionLog::Writer(const std::string& tag) {
  // The callback holds a plain pointer to this log, so the log must outlive the writes that carry
  // it.
  return [this, tag](const nt::ConstBuffer& data, nt::IoStatus status) {
    Add(tag, Completion{data.ToString(), static_cast<unsigned>(data.size()), status});
  };
}

nt::ReadCallback CompletionLog::Reader(const std::string& tag) {
  return [this, tag](const nt::Buffer& target, unsigned count, nt::IoStatus status) {
    // Sized to count, so buffer_copy stops there and the unused rest of a larger target is not
    // recorded.
    std::string bytes(count, '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), target);
    Add(tag, Completion{bytes, count, status});
  };
}

void CompletionLog::Add(const std::string& tag, Completion completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.emplace_back(tag, std::move(completion));
  }
  changed_.notify_all();
}

bool CompletionLog::WaitCount(std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Entries are not removed, so n is the total since the log was made, not the number of new ones.
  return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return entries_.size() >= n; });
}

std::vector<std::pair<std::string, Completion>> CompletionLog::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void MuxFixture::SetUp() {
  engine = std::make_shared<TestEngine>();
  pipeline = engine->CreatePipeline();
  control = std::make_shared<FakeMuxControl>(pipeline);
  peer = std::make_unique<LoopbackPeer>();
  stream = std::make_shared<SocketStream>(*pipeline->GetIoService());
  stream->ConnectTo(peer->port());
  ASSERT_TRUE(peer->Accept());
  control->connection = stream;
}

void MuxFixture::TearDown() {
  // The socket belongs to the pipeline's io_context: close it there.
  OnPipeline([this] { stream->Close(); });
  Flush();  // lets the cancelled reads complete
  // Comes after the last OnPipeline call, which needs a running pipeline to finish.
  pipeline->Stop();
  control->ReleasePipeline();
  // Break the control -> channel -> connection links.
  control->GetIoBuffers().channels.clear();
  for (auto& queue : control->GetIoBuffers().outputQueues) queue.clear();
}

std::shared_ptr<FakeChannel> MuxFixture::AddChannel(unsigned short id, nt::QosClass qos) {
  auto connection = std::make_shared<FakeChannel>(control, id, qos);
  auto channel = std::make_shared<nt::Channel>();
  channel->connection = connection;
  channel->number = id;
  OnPipeline([&] { control->GetIoBuffers().AddChannel(id, channel); });
  return connection;
}

nt::ConstBuffer MuxFixture::MakeSegment(unsigned short id, const std::string& payload) {
  auto header = std::make_shared<nt::MuxHeader>();
  header->channel = htons(id);
  // The cast wraps: a 65536-byte payload gets a length of 0, while the buffer still carries all
  // its bytes.
  header->SetSegmentLength(static_cast<unsigned short>(payload.size()));
  auto bytes = std::make_shared<std::string>(payload);
  // The two const_buffers only point at header and payload; this pair keeps both alive as long as
  // the buffer holds it.
  auto storage = std::make_shared<std::pair<std::shared_ptr<nt::MuxHeader>, std::shared_ptr<std::string>>>(header, bytes);
  return nt::ConstBuffer({boost::asio::const_buffer(header.get(), sizeof(nt::MuxHeader)),
                          boost::asio::const_buffer(bytes->data(), bytes->size())},
                         storage);
}

void MuxFixture::OnPipeline(const std::function<void()>& f) {
  // Shared with the posted task, so a task that runs after the wait has timed out still has a
  // promise to set.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  pipeline->Post([f, done] {
    f();
    done->set_value();
  });
  ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
}

}  // namespace transporttest
