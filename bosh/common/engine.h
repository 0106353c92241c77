#pragma once
// The protocol end of one tunnelled session, behind bosh::session. The
// session installs four handlers through which the engine calls it, and
// calls the five operations below; everything of one engine runs on its
// strand. Handlers are called only on that strand, each tested first; after
// an error is delivered, or after terminate(), all four are emptied.
// Engines live in shared_ptr and outlive every asynchronous operation they
// start (the client engine is held for them by its context's work_keeper).
//
// Pending flow action, the same at both ends (control_flow): an opposite
// request cancels the pending one, a repeat counts once, and the action goes
// out at once in an empty payload when can_send() is true, else with the
// next send().
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bosh/protocol/bosh.pb.h"

namespace bosh {

class engine {
 public:
  using strand_type = boost::asio::io_context::strand;
  using writable_handler = std::function<void()>;
  // The bytes are valid during the call only.
  using data_handler = std::function<void(std::string_view)>;
  using error_handler = std::function<void(const boost::system::error_code&)>;
  using flow_handler = std::function<void(bool)>;

  virtual ~engine() = default;

  virtual void set_writable_handler(writable_handler h) = 0;
  virtual void set_data_handler(data_handler h) = 0;
  virtual void set_error_handler(error_handler h) = 0;
  virtual void set_flow_handler(flow_handler h) = 0;

  // true: ask the peer to stop sending payload here; false: to resume.
  virtual void control_flow(bool block) = 0;
  // Whether one payload may go now; no side effect.
  virtual bool can_send() = 0;
  // One payload, the whole buffer; counts as written once called.
  virtual void send(boost::asio::const_buffer data) = 0;
  // Empties the handlers and ends the session with the code as soon as the
  // protocol allows.
  virtual void terminate(const Error::Code& code) = 0;
  virtual std::shared_ptr<strand_type> strand() = 0;
};

// The pending flow action of an engine, kept apart so both ends share it.
class pending_flow {
 public:
  enum action { none, block, allow };

  // Applies a control_flow(block) request; true when an action is now
  // pending (the engine then sends at once if it can).
  bool request(bool block_sending) {
    const action wanted = block_sending ? block : allow;
    if (pending_ != none && pending_ != wanted) {
      pending_ = none;
      return false;
    }
    pending_ = wanted;
    return true;
  }
  action pending() const { return pending_; }
  // The action to attach to the payload being sent; none is left pending.
  action take() {
    const action a = pending_;
    pending_ = none;
    return a;
  }
  // The action to attach, as FlowControl's value; 0 when none is pending.
  int take_value() {
    switch (take()) {
      case block:
        return FlowControl::BLOCK_SENDING;
      case allow:
        return FlowControl::ALLOW_SENDING;
      case none:
        break;
    }
    return 0;
  }

 private:
  action pending_ = none;
};

}  // namespace bosh
