#include "bosh/server/http_connection.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <utility>

#include "bosh/common/handler_memory.h"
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

connection::connection(boost::asio::io_context& io, request_handler handler, std::shared_ptr<connection_stats> stats)
    : strand_(io), socket_(io), request_handler_(std::move(handler)), stats_(std::move(stats)) {
  BOSH_LOG(4, 7, "HTTP connection created");
}

connection::~connection() = default;

void connection::start_read() {
  reading_ = true;
  if (drained_) {
    wait_then_read();
    return;
  }
  socket_.async_read_some(
      boost::asio::buffer(buffer_),
      boost::asio::bind_executor(
          strand_, bosh::with_memory(read_memory_, [self = shared_from_this()](
                                                       const boost::system::error_code& e, std::size_t n) {
            self->handle_read(e, n);
          })));
}

void connection::wait_then_read() {
  socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      boost::asio::bind_executor(
          strand_,
          bosh::with_memory(read_memory_, [self = shared_from_this()](const boost::system::error_code& e) {
            if (e) {
              self->handle_read(e, 0);
              return;
            }
            boost::system::error_code error;
            if (!self->socket_.non_blocking()) self->socket_.non_blocking(true, error);
            std::size_t n = error ? 0 : self->socket_.read_some(boost::asio::buffer(self->buffer_), error);
            if (error == boost::asio::error::would_block) {
              self->wait_then_read();
              return;
            }
            self->handle_read(error, n);
          })));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t n) {
  reading_ = false;
  if (error) {
    BOSH_LOG(1, 2, "HTTP connection error  %1% : %2% ", error.value(), error.message());
    read_ended_ = true;
    return;
  }
  drained_ = n < buffer_.size();
  parse_at_ = 0;
  parse_end_ = n;
  proceed();
}

void connection::proceed() {
  proceeding_ = true;
  while (parse_at_ < parse_end_ && !queue_full()) {
    if (policy_pending_) {
      check_policy_request();
    } else {
      step_parse();
    }
  }
  if (queue_full()) {
    // The unparsed rest stays in buffer_, which no read overwrites meanwhile.
    if (!held_ && stats_) ++stats_->reads_held;
    held_ = true;
    proceeding_ = false;
    return;
  }
  held_ = false;
  proceeding_ = false;
  if (parse_at_ == parse_end_ && !reading_ && !read_ended_) start_read();
}

// A policy request is decided once its 23 bytes are present; bytes after it
// are new input, so nothing accumulates without bound.
void connection::check_policy_request() {
  const std::string& wanted = policy_request();
  const char* data = buffer_.data() + parse_at_;
  const std::size_t take = std::min(parse_end_ - parse_at_, wanted.size() - policy_text_.size());
  policy_text_.append(data, take);
  if (policy_text_.compare(0, policy_text_.size(), wanted, 0, policy_text_.size()) != 0) {
    // This read's bytes are parsed as HTTP from where the check began.
    policy_text_.clear();
    policy_pending_ = false;
    return;
  }
  parse_at_ += take;
  if (policy_text_.size() < wanted.size()) return;
  BOSH_LOG(2, 5, "Received policy request %1%", policy_text_);
  policy_text_.clear();
  send_policy();
}

void connection::step_parse() {
  auto [result, used] = parser_.parse(request_, buffer_.data() + parse_at_, parse_end_ - parse_at_);
  if (result) {
    parser_.reset();
    parse_at_ += used;
    if (request_.uri.find("crossdomain.xml") != std::string::npos) {
      // Pipelined requests behind it are read on like any others.
      send_policy();
      next_request();
      return;
    }
    const bool base64 =
        boost::algorithm::iequals(first_header_value("Content-Type", request_.headers), "text/plain");
    if (base64) Base64DecodeLine(request_.body);
    const std::uint64_t slot = add_answer();
    reply_handler answer = [self = shared_from_this(), slot, base64](std::shared_ptr<reply> r) {
      boost::asio::dispatch(self->strand_,
                            [self, slot, r = std::move(r), base64] { self->handle_reply(slot, r, base64); });
    };
    if (request_handler_) request_handler_(request_, answer);
    next_request();
  } else if (!result) {
    BOSH_LOG(1, 2, "Failed to parse HTTP request %1%", bosh::log_size(parse_end_ - parse_at_));
    parser_.reset();
    next_request();
    // Where the next request would begin is unknown: the read's rest goes.
    parse_at_ = parse_end_;
    answer a;
    a.body = reply::stock_reply(400);
    a.raw = a.body->head(a.body->content.size());
    fill(add_answer(), std::move(a));
  } else {
    parse_at_ += used;
  }
}

// The next request is parsed into the same object: its texts keep their
// storage, so a stream of like requests allocates no body after the first.
void connection::next_request() {
  request_.method.clear();
  request_.uri.clear();
  request_.http_version_major = 0;
  request_.http_version_minor = 0;
  parser_.recycle(request_);
  request_.body.clear();
  request_.content_length_text.clear();
}

std::uint64_t connection::add_answer() {
  answers_.emplace_back();
  note_peaks();
  return first_slot_ + answers_.size() - 1;
}

void connection::send_policy() {
  boost::system::error_code ignored;
  const std::string document = policy_document(socket_.local_endpoint(ignored).port());
  BOSH_LOG(2, 4, "Sending response to policy request %1% ", document);
  answer a;
  a.raw = document + std::string(1, '\0');
  fill(add_answer(), std::move(a));
}

// A null reply leaves its request unanswered without holding back the
// answers behind it.
void connection::handle_reply(std::uint64_t slot, const std::shared_ptr<reply>& r, bool base64) {
  answer a;
  if (r) {
    // The caller's reply stays as it is: it may be written again elsewhere.
    // Its body is written from where it is.
    if (base64) {
      auto encoded = std::make_shared<reply>();
      encoded->content = r->content;
      Base64EncodeInPlace(encoded->content);
      a.body = std::move(encoded);
    } else {
      a.body = r;
    }
    // The head of an answer already written is filled again. Replies on
    // one connection mostly differ in their bodies alone: the head's lines
    // are formed again only when the status or headers change.
    if (!head_known_ || r->status != head_status_ || r->headers != head_headers_) {
      head_status_ = r->status;
      head_headers_ = r->headers;
      head_lines_.clear();
      head_names_length_ = r->head_lines(head_lines_, true);
      head_known_ = true;
    }
    a.raw = std::move(spare_head_);
    a.raw.assign(head_lines_);
    reply::head_end(a.raw, a.body->content.size(), head_names_length_);
  }
  fill(slot, std::move(a));
}

void connection::fill(std::uint64_t slot, answer a) {
  if (slot < first_slot_ || slot - first_slot_ >= answers_.size()) return;
  answer& place = answers_[static_cast<std::size_t>(slot - first_slot_)];
  if (place.ready) return;
  a.size = a.raw.size() + (a.body ? a.body->content.size() : 0);
  a.ready = true;
  queued_bytes_ += a.size;
  place = std::move(a);
  note_peaks();
  write_next();
}

void connection::write_next() {
  bool written_at_once = false;
  while (!writing_ && !answers_.empty() && answers_.front().ready) {
    answer& a = answers_.front();
    if (a.size == 0) {
      answers_.pop_front();
      ++first_slot_;
      continue;
    }
    std::array<boost::asio::const_buffer, 2> whole{
        boost::asio::buffer(a.raw),
        a.body ? boost::asio::buffer(a.body->content) : boost::asio::const_buffer()};
    // An answer the socket takes whole in one non-blocking send needs no
    // operation and no hand-over for its completion; the rest of one it
    // takes in part, and one it refuses, go the asynchronous way.
    std::size_t sent = write_at_once(whole);
    if (sent == a.size) {
      finish_front();
      written_at_once = true;
      continue;
    }
    writing_ = true;
    auto done = boost::asio::bind_executor(
        strand_, bosh::with_memory(write_memory_,
                                   [self = shared_from_this()](const boost::system::error_code& e,
                                                               std::size_t) { self->handle_write(e); }));
    for (auto& piece : whole) {
      const std::size_t taken = std::min(sent, piece.size());
      piece += taken;
      sent -= taken;
    }
    boost::asio::async_write(socket_, whole, std::move(done));
  }
  // Reading that waited for room in the queue goes on, unless this runs
  // inside the parse that will go on by itself.
  if (written_at_once && held_ && !proceeding_) proceed();
}

std::size_t connection::write_at_once(const std::array<boost::asio::const_buffer, 2>& pieces) {
  boost::system::error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return 0;
  const std::size_t sent = socket_.write_some(pieces, error);
  return error ? 0 : sent;
}

void connection::finish_front() {
  queued_bytes_ -= answers_.front().size;
  if (answers_.front().body) spare_head_ = std::move(answers_.front().raw);
  answers_.pop_front();
  ++first_slot_;
}

void connection::handle_write(const boost::system::error_code& error) {
  if (error) BOSH_LOG(4, 7, " HTTP Connection Error  %1% : %2% ", error.value(), error.message());
  writing_ = false;
  finish_front();
  write_next();
  proceed();
}

void connection::note_peaks() {
  if (!stats_) return;
  auto raise = [](std::atomic<std::size_t>& peak, std::size_t value) {
    std::size_t seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  };
  raise(stats_->peak_answers, answers_.size());
  raise(stats_->peak_bytes, queued_bytes_);
}

}  // namespace http
