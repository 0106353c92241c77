#pragma once
// A transport pipeline whose worker is the fuzzing thread: what runs it is
// RunReady. The read and control paths arm no pipeline timers; one would
// make a run depend on time, so PostDelayed stops the run.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>

#include "tests/fuzz/FuzzSupport.h"
#include "transport/Pipeline.h"
#include "transport/PipelineImpl.h"

namespace fuzzsupport {

namespace nt = norv::transport;

class ThreadPipeline : public nt::NorvTransport::Pipeline {
 public:
  void Post(std::function<void()> f) override { boost::asio::post(*io_, std::move(f)); }
  void Dispatch(std::function<void()> f) override { boost::asio::dispatch(*io_, std::move(f)); }
  void PostDelayed(std::function<void()>, unsigned int) override { Check(false); }
  std::shared_ptr<boost::asio::io_context> GetIoService() override { return io_; }
  boost::asio::io_context& IoContext() override { return *io_; }
  void PostCallback(std::function<void()> f) override {
    boost::asio::post(*io_, [f = std::move(f)] { nt::impl::PipelineImpl::_CallCallback(f); });
  }
  void DispatchCallback(std::function<void()> f) override {
    boost::asio::dispatch(*io_, [f = std::move(f)] { nt::impl::PipelineImpl::_CallCallback(f); });
  }
  void Stop() override { io_->stop(); }

  // Runs everything that is ready, including what that posts.
  void RunReady() {
    io_->restart();
    io_->poll();
  }

 private:
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>(1);
};

}  // namespace fuzzsupport
