#include "bosh/server/http_connection.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <vector>
#include <utility>

#include "bosh/common/log_text.h"
#include "bosh/common/logger.h"
#include "utilities/Base64.h"

namespace http {

const std::string& connection::policy_request() {
  static const std::string text("<policy-file-request/>\0", 23);
  return text;
}

// Access is granted to this listener's own port only: a wildcard would open
// every port of the host to any page's content.
std::string connection::policy_document(unsigned short port) {
  return "<?xml version=\"1.0\"?><!DOCTYPE cross-domain-policy SYSTEM "
         "\"http://www.example.com/xml/dtds/cross-domain-policy.dtd\"><cross-domain-policy>"
         "<site-control permitted-cross-domain-policies=\"master-only\"/><allow-access-from domain=\"*\" to-ports=\"" +
         std::to_string(port) + "\" /></cross-domain-policy>";
}

connection::connection(boost::asio::io_context& io, request_handler handler)
    : strand_(io), socket_(io), request_handler_(std::move(handler)) {
  BOSH_LOG(4, 7, "HTTP connection created");
}

connection::~connection() = default;

void connection::start_read() {
  socket_.async_read_some(boost::asio::buffer(buffer_),
                          boost::asio::bind_executor(strand_, [self = shared_from_this()](
                                                                  const boost::system::error_code& e, std::size_t n) {
                            self->handle_read(e, n);
                          }));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t n) {
  if (error) {
    BOSH_LOG(1, 2, "HTTP connection error  %1% : %2% ", error.value(), error.message());
    return;
  }
  const char* data = buffer_.data();
  // A policy request is decided once its 23 bytes are present; bytes after
  // it are new input, so nothing accumulates without bound.
  while (policy_pending_ && n > 0) {
    const std::string& wanted = policy_request();
    const std::size_t take = std::min(n, wanted.size() - policy_text_.size());
    policy_text_.append(data, take);
    if (policy_text_.compare(0, policy_text_.size(), wanted, 0, policy_text_.size()) != 0) {
      policy_text_.clear();
      policy_pending_ = false;
      break;
    }
    data += take;
    n -= take;
    if (policy_text_.size() < wanted.size()) {
      start_read();
      return;
    }
    BOSH_LOG(2, 5, "Received policy request %1%", policy_text_);
    policy_text_.clear();
    send_policy();
  }
  parse(data, n);
}

void connection::parse(const char* data, std::size_t n) {
  std::size_t offset = 0;
  while (offset < n) {
    auto [result, used] = parser_.parse(request_, data + offset, n - offset);
    if (result) {
      parser_.reset();
      if (request_.uri.find("crossdomain.xml") != std::string::npos) {
        send_policy();
        request_ = request();
        break;
      }
      const bool base64 = boost::algorithm::iequals(find_header_value("Content-Type", request_.headers), "text/plain");
      if (base64) Base64DecodeLine(request_.body);
      reply_handler answer = [self = shared_from_this(), base64](std::shared_ptr<reply> r) {
        boost::asio::dispatch(self->strand_, [self, r = std::move(r), base64] { self->handle_reply(r, base64); });
      };
      if (request_handler_) request_handler_(request_, answer);
      request_ = request();
      offset += used;
    } else if (!result) {
      BOSH_LOG(1, 2, "Failed to parse HTTP request %1%", bosh::log_size(n));
      parser_.reset();
      request_ = request();
      enqueue({reply::stock_reply(400), std::string()});
      break;
    } else {
      offset += used;
    }
  }
  start_read();
}

void connection::send_policy() {
  boost::system::error_code ignored;
  const std::string document = policy_document(socket_.local_endpoint(ignored).port());
  BOSH_LOG(2, 4, "Sending response to policy request %1% ", document);
  enqueue({nullptr, document + std::string(1, '\0')});
}

void connection::handle_reply(const std::shared_ptr<reply>& r, bool base64) {
  if (!r) return;
  // The caller's reply stays as it is: it may be written again elsewhere.
  auto formed = std::make_shared<reply>(*r);
  formed->add_keep_alive();
  if (base64) Base64EncodeInPlace(formed->content);
  enqueue({std::move(formed), std::string()});
}

void connection::enqueue(pending_write w) {
  writes_.push_back(std::move(w));
  if (writes_.size() == 1) write_next();
}

void connection::write_next() {
  pending_write& w = writes_.front();
  auto done = boost::asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e,
                                                                            std::size_t) { self->handle_write(e); });
  if (w.formed) {
    // The head's many small pieces go into one string: written as they
    // are, they exceed what one gathered write takes and the reply would
    // leave in two segments, the second a write and a wake-up of its own.
    std::vector<boost::asio::const_buffer> pieces = w.formed->to_buffers();
    const boost::asio::const_buffer content = pieces.back();
    pieces.pop_back();
    w.raw.clear();
    w.raw.reserve(boost::asio::buffer_size(pieces));
    for (const auto& piece : pieces) w.raw.append(static_cast<const char*>(piece.data()), piece.size());
    const std::array<boost::asio::const_buffer, 2> whole{boost::asio::buffer(w.raw), content};
    boost::asio::async_write(socket_, whole, std::move(done));
  } else {
    boost::asio::async_write(socket_, boost::asio::buffer(w.raw), std::move(done));
  }
}

void connection::handle_write(const boost::system::error_code& error) {
  if (error) BOSH_LOG(4, 7, " HTTP Connection Error  %1% : %2% ", error.value(), error.message());
  writes_.pop_front();
  if (!writes_.empty()) write_next();
}

}  // namespace http
