#pragma once
// A name looked up on a thread of its own rather than on the io_context's
// resolver thread: that one thread serves every look-up of the context in
// turn, so a name the resolver holds (an unanswered DNS server waits out its
// time-outs and tries) kept every later look-up waiting, and the context's
// end joined it. Here nothing waits for a look-up: its answer is posted to
// the context, which must be held by a shared_ptr, and dropped when the
// context is gone by then. For the sources of the transport's classes only.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace norv::transport::impl {

// handler(const boost::system::error_code&, const Protocol's results_type&)
// runs on the context, with what async_resolve would have given it.
template <typename Protocol, typename Handler>
void DetachedResolve(const std::shared_ptr<boost::asio::io_context>& io, const std::string& host,
                     const std::string& service, typename boost::asio::ip::basic_resolver<Protocol>::flags flags,
                     Handler handler) {
  using Results = typename boost::asio::ip::basic_resolver<Protocol>::results_type;
  std::weak_ptr<boost::asio::io_context> weak = io;
  auto lookUp = [weak, host, service, flags, handler]() mutable {
    // A context of the thread's own: a synchronous look-up runs right here.
    boost::asio::io_context own;
    boost::asio::ip::basic_resolver<Protocol> resolver(own);
    boost::system::error_code error;
    Results results = resolver.resolve(host, service, flags, error);
    if (std::shared_ptr<boost::asio::io_context> context = weak.lock()) {
      boost::asio::post(*context, [handler = std::move(handler), error, results]() mutable { handler(error, results); });
    }
  };
  try {
    std::thread(std::move(lookUp)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the look-up fails as one the system refused.
    boost::asio::post(*io, [handler = std::move(handler)]() mutable {
      handler(boost::asio::error::make_error_code(boost::asio::error::no_memory), Results());
    });
  }
}

}  // namespace norv::transport::impl
