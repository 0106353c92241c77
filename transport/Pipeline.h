#pragma once
// The transport's single execution context: one worker thread runs every
// transport handler and every callback into users, one at a time. Any thread
// may call these operations.

#include <functional>
#include <memory>

#include "transport/NorvTransport.h"

namespace boost::asio {
class io_context;
}

namespace norv::transport {

class NorvTransport::Pipeline {
 public:
  virtual ~Pipeline() = default;

  // Runs f later on the worker, never inside the call.
  virtual void Post(std::function<void()> f) = 0;
  // Runs f at once when called on the worker, else as Post.
  virtual void Dispatch(std::function<void()> f) = 0;
  // Runs f on the worker, exceptions contained, once milliseconds have
  // passed; dropped when the pipeline is gone by then.
  virtual void PostDelayed(std::function<void()> f, unsigned int milliseconds) = 0;
  // The event loop the worker runs; throws std::runtime_error without one.
  virtual std::shared_ptr<boost::asio::io_context> GetIoService() = 0;
  // The same event loop, for a hand-over that holds the pipeline already
  // and should not count another reference on every call.
  virtual boost::asio::io_context& IoContext() = 0;
  // As Post, with exceptions of f caught and logged: for calls into users.
  virtual void PostCallback(std::function<void()> f) = 0;
  // As Dispatch, with exceptions of f caught and logged.
  virtual void DispatchCallback(std::function<void()> f) = 0;
  // Ends the worker; joins it unless called on it. Once the worker has left,
  // what is still queued (functions, socket and timer completions, pending
  // reads) is destroyed unrun, before Stop returns when it joins; whatever is
  // handed over from then on is destroyed at once.
  virtual void Stop() = 0;
};

}  // namespace norv::transport
