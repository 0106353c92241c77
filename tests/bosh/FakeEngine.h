#pragma once
// An in-memory engine for session tests: it records what the session sends
// and asks, follows the pending-flow rule of real engines, and lets a test
// deliver data, flow orders and errors on its strand.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bosh/common/engine.h"

namespace boshtest {

class FakeEngine : public bosh::engine, public std::enable_shared_from_this<FakeEngine> {
 public:
  struct Sent {
    std::string bytes;
    bosh::pending_flow::action ctrl;
  };

  explicit FakeEngine(boost::asio::io_context& io) : strand_(std::make_shared<strand_type>(io)) {}

  void set_writable_handler(writable_handler h) override { writable_ = std::move(h); }
  void set_data_handler(data_handler h) override { data_ = std::move(h); }
  void set_error_handler(error_handler h) override { error_ = std::move(h); }
  void set_flow_handler(flow_handler h) override { flow_ = std::move(h); }

  void control_flow(bool block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    control_calls_.push_back(block);
    if (pending_.request(block) && sendable_) SendLocked(std::string());
  }
  bool can_send() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendable_;
  }
  void send(boost::asio::const_buffer data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SendLocked(std::string(static_cast<const char*>(data.data()), data.size()));
  }
  void terminate(const bosh::Error::Code& code) override {
    writable_ = nullptr;
    data_ = nullptr;
    error_ = nullptr;
    flow_ = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    terminations_.push_back(code);
    terminated_.notify_all();
  }
  std::shared_ptr<strand_type> strand() override { return strand_; }

  // Runs f on the strand and waits for it: everything posted before it has
  // then run too.
  template <class F>
  void OnStrand(F f) {
    std::promise<void> done;
    boost::asio::post(*strand_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait_for(std::chrono::seconds(60));
  }
  void Sync() {
    OnStrand([] {});
  }

  void Deliver(const std::string& bytes) {
    OnStrand([&] {
      if (data_) data_(bytes);
    });
  }
  void PeerFlow(bool blocked) {
    OnStrand([&] {
      if (flow_) flow_(blocked);
    });
  }
  // Stops or allows sending; allowing invites the session to send.
  void SetSendable(bool sendable) {
    OnStrand([&] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        sendable_ = sendable;
      }
      if (sendable && writable_) writable_();
    });
  }
  // For tests that drive the engine directly, without a session.
  void SetSendableDirect(bool sendable) {
    std::lock_guard<std::mutex> lock(mutex_);
    sendable_ = sendable;
  }
  void Fail(const boost::system::error_code& e) {
    OnStrand([&] {
      auto handler = error_;
      writable_ = nullptr;
      data_ = nullptr;
      error_ = nullptr;
      flow_ = nullptr;
      if (handler) handler(e);
    });
  }

  std::vector<Sent> SentPayloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<bool> ControlCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return control_calls_;
  }
  // Whether the session's last flow request asked the peer to stop.
  bool FlowBlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !control_calls_.empty() && control_calls_.back();
  }
  std::vector<bosh::Error::Code> Terminations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminations_;
  }
  bool WaitTerminated() {
    std::unique_lock<std::mutex> lock(mutex_);
    return terminated_.wait_for(lock, std::chrono::seconds(60), [&] { return !terminations_.empty(); });
  }

 private:
  void SendLocked(std::string bytes) { sent_.push_back({std::move(bytes), pending_.take()}); }

  std::shared_ptr<strand_type> strand_;
  writable_handler writable_;
  data_handler data_;
  error_handler error_;
  flow_handler flow_;
  std::mutex mutex_;
  std::condition_variable terminated_;
  bool sendable_ = true;
  bosh::pending_flow pending_;
  std::vector<Sent> sent_;
  std::vector<bool> control_calls_;
  std::vector<bosh::Error::Code> terminations_;
};

}  // namespace boshtest
