#pragma once
// What the client tests share: a running pool, a scripted responder, and the
// protobuf forms of what goes over it.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/error.h"
#include "bosh/common/session.h"
#include "bosh/protocol/bosh.pb.h"
#include "net/HttpClientSettings.h"
#include "net/UrlMonikerWorker.h"
#include "support/BoshResponder.h"
#include "support/HangLimit.h"
#include "utilities/Base64.h"

namespace boshtest {

// Bytes whose every offset tells where it belongs, so a lost, repeated or
// reordered piece shows.
inline std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
  return bytes;
}

inline std::string InitReply(const std::string& sid, int requests, int hold, int major = 1, int minor = 0) {
  bosh::Response r;
  r.set_type(bosh::Response::INIT);
  auto* init = r.mutable_init_response();
  init->set_sid(sid);
  init->mutable_ver()->set_major(major);
  init->mutable_ver()->set_minor(minor);
  init->set_wait(10);
  init->set_hold(hold);
  init->set_polling(0);
  init->set_inactivity(30);
  init->set_requests(requests);
  return r.SerializeAsString();
}

inline std::string PayloadReply(const std::optional<std::string>& payload) {
  bosh::Response r;
  r.set_type(bosh::Response::PAYLOAD);
  auto* p = r.mutable_payload_response();
  if (payload) p->set_payload(*payload);
  return r.SerializeAsString();
}

inline std::string TerminateReply(bosh::Error::Code code) {
  bosh::Response r;
  r.set_type(bosh::Response::TERMINATE);
  r.mutable_terminate_response()->set_code(code);
  return r.SerializeAsString();
}

// A request as the client sent it, decoded.
struct Seen {
  testsupport::BoshResponder::Request http;
  bosh::Request message;
  bool parsed = false;
};

// Connect outcome, read and write results, waited for from the test thread.
struct Outcome {
  std::promise<std::pair<bosh::session, boost::system::error_code>> promise;
  std::future<std::pair<bosh::session, boost::system::error_code>> future = promise.get_future();
  std::function<void(const bosh::session&, const boost::system::error_code&)> Handler() {
    return [this](const bosh::session& s, const boost::system::error_code& e) { promise.set_value({s, e}); };
  }
  std::pair<bosh::session, boost::system::error_code> Get() {
    if (future.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "connect handler never ran";
      return {};
    }
    return future.get();
  }
};

struct ReadResult {
  std::string data;
  boost::system::error_code error;
};

inline ReadResult ReadSome(bosh::session& s) {
  auto buffer = std::make_shared<std::string>(65536, '\0');
  auto done = std::make_shared<std::promise<ReadResult>>();
  s.async_read_some(boost::asio::buffer(&(*buffer)[0], buffer->size()),
                    [buffer, done](std::size_t n, boost::system::error_code e) {
                      done->set_value({buffer->substr(0, n), e});
                    });
  auto f = done->get_future();
  if (f.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "read never completed";
    return {};
  }
  return f.get();
}

// Reads until n bytes came or an error ended the stream.
inline ReadResult ReadExactly(bosh::session& s, std::size_t n) {
  ReadResult all;
  while (all.data.size() < n) {
    ReadResult r = ReadSome(s);
    all.data += r.data;
    if (r.error) {
      all.error = r.error;
      break;
    }
  }
  return all;
}

inline boost::system::error_code WriteAll(bosh::session& s, std::shared_ptr<const std::string> bytes) {
  auto done = std::make_shared<std::promise<boost::system::error_code>>();
  s.async_write(boost::asio::buffer(*bytes), [bytes, done](boost::system::error_code e) { done->set_value(e); });
  auto f = done->get_future();
  if (f.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "write never completed";
    return {};
  }
  return f.get();
}

// A fixture's first member, so destroyed once its pool and every connection
// are gone: it waits for the URL-moniker client's workers, which end on their
// own; one still ending while the process exits races the TLS library's exit
// clean-up.
struct UrlmonWorkersEnded {
  ~UrlmonWorkersEnded() {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kHangLimit);
    EXPECT_TRUE(http_client::urlmon_worker::WaitAllEnded(static_cast<int>(limit.count())));
  }
};

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : pool_(4) {
    saved_urlmon_ = http_client::USE_URL_MON();
    saved_connections_ = http_client::BOSH_HTTP_CONNECTIONS();
    http_client::USE_URL_MON() = false;
    pool_.start(false);
  }
  ~ClientFixture() override {
    pool_.stop();
    pool_.join();
    http_client::USE_URL_MON() = saved_urlmon_;
    http_client::BOSH_HTTP_CONNECTIONS() = saved_connections_;
  }

  std::string Port() const { return std::to_string(responder_.port()); }

  Seen Next(bool base64 = false) {
    Seen seen;
    std::optional<testsupport::BoshResponder::Request> r = responder_.Next();
    if (!r) {
      ADD_FAILURE() << "no request arrived";
      return seen;
    }
    seen.http = *r;
    std::string body = r->body;
    if (base64) Base64DecodeLine(body);
    seen.parsed = seen.message.ParseFromString(body);
    return seen;
  }
  void Reply(const Seen& seen, const std::string& body, int status = 200) {
    responder_.Reply(seen.http.id, status, body);
  }

  UrlmonWorkersEnded urlmon_workers_ended_;  // first: destroyed last
  bosh::asio_thread_pool pool_;
  testsupport::BoshResponder responder_;
  bool saved_urlmon_ = true;
  long saved_connections_ = 2;
};

}  // namespace boshtest
