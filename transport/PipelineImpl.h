#pragma once
// The pipeline: one io_context run by one worker thread ("Pipeline-worker")
// at raised priority. Everything posted to it runs on that thread, one
// function at a time, so transport state touched only there needs no lock.
// Any thread may call its operations. Always held by a std::shared_ptr.
// Once the worker has left the loop after a stop, what is still queued on it
// is destroyed unrun, and what is handed over later is destroyed at once.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "transport/Pipeline.h"

namespace norv::transport::impl {

class PipelineLoop;

class PipelineImpl : public NorvTransport::Pipeline, public std::enable_shared_from_this<PipelineImpl> {
 public:
  // Starts the worker.
  PipelineImpl();
  // Stops the worker and joins it, unless the last reference goes on the
  // worker itself, which then ends after the running function.
  ~PipelineImpl() override;
  PipelineImpl(const PipelineImpl&) = delete;
  PipelineImpl& operator=(const PipelineImpl&) = delete;

  void Post(std::function<void()> f) override;
  void Dispatch(std::function<void()> f) override;
  void PostDelayed(std::function<void()> f, unsigned int milliseconds) override;
  std::shared_ptr<boost::asio::io_context> GetIoService() override;
  boost::asio::io_context& IoContext() override;
  void PostCallback(std::function<void()> f) override;
  void DispatchCallback(std::function<void()> f) override;
  void Stop() override;

  // True on the worker thread.
  bool IsWorkerThread() const;
  // Runs f with what it throws caught and logged: every call into a user of
  // the transport goes through here.
  static void _CallCallback(const std::function<void()>& f);

 private:
  struct WorkGuard;

  // The worker's body. It holds its own reference to the loop, so it never
  // touches the pipeline once that may be gone; it closes the loop on its
  // way out.
  static void Run(std::shared_ptr<PipelineLoop> loop);

  std::shared_ptr<PipelineLoop> io_;
  std::mutex guardMutex_;                // guards work_
  std::unique_ptr<WorkGuard> work_;
  std::mutex joinMutex_;                 // serialises joins from other threads
  std::thread worker_;
  std::thread::id workerId_;             // written before anything can be posted
};

}  // namespace norv::transport::impl
