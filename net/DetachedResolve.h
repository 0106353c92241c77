#pragma once
// A name looked up on a thread of its own rather than on the io_context's
// resolver thread: that one thread serves every look-up of the context in
// turn, so a name the resolver holds (an unanswered DNS server waits out its
// time-outs and tries) kept every later look-up waiting, and the context's
// end joined it. Here nothing waits for a look-up. The context keeps the
// handler until the answer is posted to it; when the context ends first,
// its end drops the handler, as it drops those of its own operations, and
// the answer goes nowhere. For sources only (asio in a header).

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace net {

// The context's side: its pending handlers, and whether it still takes
// answers. Its shutdown runs before the context's scheduler ends.
class DetachedLookups : public boost::asio::execution_context::service {
 public:
  using key_type = DetachedLookups;
  inline static boost::asio::execution_context::id id;

  struct Gate {
    std::mutex mutex;
    boost::asio::io_context* context = nullptr;  // null once the context ends
    std::set<std::shared_ptr<void>> pending;
  };

  explicit DetachedLookups(boost::asio::execution_context& owner)
      : service(owner), gate_(std::make_shared<Gate>()) {
    gate_->context = static_cast<boost::asio::io_context*>(&owner);
  }
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override {
    std::set<std::shared_ptr<void>> gone;
    {
      std::lock_guard<std::mutex> lock(gate_->mutex);
      gate_->context = nullptr;
      gone.swap(gate_->pending);
    }
  }

  std::shared_ptr<Gate> gate_;
};

namespace detail {

template <typename Protocol, typename Handler, typename LookUp>
void StartDetachedResolve(boost::asio::io_context& io, LookUp look, Handler handler) {
  using Results = typename boost::asio::ip::basic_resolver<Protocol>::results_type;
  std::shared_ptr<DetachedLookups::Gate> gate = boost::asio::use_service<DetachedLookups>(io).gate();
  auto slot = std::make_shared<Handler>(std::move(handler));
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->pending.insert(slot);
  }
  std::weak_ptr<Handler> weak = slot;
  // Holds the handler only weakly: the context owns it, and what it holds
  // must go with the context, never later on this thread.
  auto lookUp = [gate, weak, look] {
    // A context of the thread's own: a synchronous look-up runs right here.
    boost::asio::io_context own;
    boost::asio::ip::basic_resolver<Protocol> resolver(own);
    boost::system::error_code error;
    const Results results = look(resolver, error);
    std::lock_guard<std::mutex> lock(gate->mutex);
    // Never a reference of this thread's own once the context ended, nor
    // once the answer is posted: the handler's last owner would otherwise
    // be this thread, which then destroyed it.
    if (gate->context == nullptr) return;
    std::shared_ptr<Handler> taken = weak.lock();
    if (!taken) return;
    gate->pending.erase(taken);
    boost::asio::post(*gate->context,
                      [taken = std::move(taken), error, results] { (*taken)(error, results); });
  };
  try {
    std::thread(std::move(lookUp)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look-up fails as one the system refused.
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      gate->pending.erase(slot);
    }
    boost::asio::post(io, [slot] {
      (*slot)(boost::asio::error::make_error_code(boost::asio::error::no_memory), Results());
    });
  }
}

}  // namespace detail

// handler(const boost::system::error_code&, const Protocol's results_type&)
// runs on the context, with what async_resolve would have given it.
template <typename Protocol, typename Handler>
void DetachedResolve(boost::asio::io_context& io, const std::string& host, const std::string& service,
                     typename boost::asio::ip::basic_resolver<Protocol>::flags flags, Handler handler) {
  detail::StartDetachedResolve<Protocol>(
      io,
      [host, service, flags](boost::asio::ip::basic_resolver<Protocol>& resolver, boost::system::error_code& error) {
        return resolver.resolve(host, service, flags, error);
      },
      std::move(handler));
}

// The same for the addresses of one protocol family only.
template <typename Protocol, typename Handler>
void DetachedResolve(boost::asio::io_context& io, const Protocol& family, const std::string& host,
                     const std::string& service, typename boost::asio::ip::basic_resolver<Protocol>::flags flags,
                     Handler handler) {
  detail::StartDetachedResolve<Protocol>(
      io,
      [family, host, service, flags](boost::asio::ip::basic_resolver<Protocol>& resolver,
                                     boost::system::error_code& error) {
        return resolver.resolve(family, host, service, flags, error);
      },
      std::move(handler));
}

}  // namespace net
