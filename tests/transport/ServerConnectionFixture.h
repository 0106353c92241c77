#pragma once
// What the server connection tests share: a real pipeline whose io_context
// runs the connections, a log capture, connect outcomes collected with a
// bounded wait, and a listener whose connects never complete.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/LogCapture.h"
#include "transport/NorvTransport.h"
#include "transport/Pipeline.h"

namespace transporttest {

// Every result a connect callback received, in order.
class ConnectOutcomes {
 public:
  norv::transport::ConnectCallback Callback();
  bool WaitCount(std::size_t n);
  std::vector<bool> Results();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> results_;
};

// A loopback listener with a full accept queue: the kernel drops further
// SYNs, so a connect to it stays pending until it is aborted.
class HangingListener {
 public:
  HangingListener();
  ~HangingListener();
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

class ServerConnectionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs f on the pipeline thread and waits for it.
  void OnPipeline(const std::function<void()>& f);
  std::shared_ptr<boost::asio::io_context> Io() { return pipeline->GetIoService(); }

  LogCapture log;
  std::shared_ptr<norv::transport::NorvTransport::Pipeline> pipeline;
};

}  // namespace transporttest
