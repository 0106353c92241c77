/*
 * Gives connection tests a running pipeline, a thread-safe record of connect results and a port on
 * which connects stay pending. Tests start work with OnPipeline, which posts to the pipeline and
 * blocks until the work has run. Results then arrive through ConnectOutcomes, whose callback
 * stores them and wakes WaitCount. Waits here end at kHangLimit, so a lost callback fails a test
 * instead of hanging it.
 */
#include "transport/ServerConnectionFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "support/HangLimit.h"
#include "transport/PipelineImpl.h"

namespace transporttest {

norv::transport::ConnectCallback ConnectOutcomes::Callback() {
  // The callback holds a plain pointer to this object, which must therefore outlive any call of
  // it.
  return [this](bool ok) {
    // Notified under the lock: the waiter may destroy this object as soon as
    // it sees the result.
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(ok);
    changed_.notify_all();
  };
}

bool ConnectOutcomes::WaitCount(std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once when n results are already there, and false when the limit passes first.
  return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return results_.size() >= n; });
}

std::vector<bool> ConnectOutcomes::Results() {
  std::lock_guard<std::mutex> lock(mutex_);
  return results_;
}

HangingListener::HangingListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Port 0 was bound, so getsockname replaces it in address with the port the kernel chose; the
  // filler's connect below needs that.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Fills the queue of one.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("cannot fill the accept queue");
  }
}

HangingListener::~HangingListener() {
  ::close(filler_);
  ::close(listener_);
}

void ServerConnectionFixture::SetUp() { pipeline = std::make_shared<norv::transport::impl::PipelineImpl>(); }

void ServerConnectionFixture::TearDown() { pipeline->Stop(); }

void ServerConnectionFixture::OnPipeline(const std::function<void()>& f) {
  // Shared with the posted task, which may still run and set the promise after the wait below has
  // given up.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  pipeline->Post([f, done] {
    f();
    done->set_value();
  });
  ASSERT_EQ(future.wait_for(testsupport::kHangLimit), std::future_status::ready);
}

}  // namespace transporttest
