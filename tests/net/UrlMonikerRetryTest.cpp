// Which failed connects a download tries again: a time-out already took its
// full time, so another try would only double the wait of whoever waits for
// the answer (the update check holds the meeting window until it ends).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "GetCallback.h"
#include "HttpFakeServer.h"
#include "net/UrlMoniker.h"
#include "support/HangLimit.h"

namespace {

using nettest::FakeHttpServer;

// Restores the process-wide options a test changes.
class SavedOptions {
 public:
  SavedOptions()
      : connectTimeout_(urlmon::GetOption(urlmon::CONNECT_TIMEOUT)),
        retries_(urlmon::GetOption(urlmon::CONNECT_RETRIES)),
        receiveTimeout_(urlmon::GetOption(urlmon::RECEIVE_TIMEOUT)) {}
  ~SavedOptions() {
    urlmon::SetOption(urlmon::CONNECT_TIMEOUT, connectTimeout_);
    urlmon::SetOption(urlmon::CONNECT_RETRIES, retries_);
    urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, receiveTimeout_);
  }

 private:
  const long connectTimeout_;
  const long retries_;
  const long receiveTimeout_;
};

// The server accepts; what it then leaves unanswered decides which time-out
// ends the download. Either way the server sees one connection, whatever
// the retries are set to.
TEST(UrlMonikerRetry, ATimedOutDownloadIsNotTriedAgain) {
  struct Case {
    const char* what;
    bool https;  // the handshake is never answered: the connect time-out
  };
  for (const Case& c :
       {Case{"the request is never answered", false}, Case{"the handshake is never answered", true}}) {
    SCOPED_TRACE(c.what);
    SavedOptions saved;
    ASSERT_TRUE(urlmon::SetOption(urlmon::CONNECT_RETRIES, 5));
    ASSERT_TRUE(urlmon::SetOption(urlmon::CONNECT_TIMEOUT, 300));
    ASSERT_TRUE(urlmon::SetOption(urlmon::RECEIVE_TIMEOUT, 1000));
    FakeHttpServer server([](FakeHttpServer::Conn& conn) {
      conn.ReadRequest();
      conn.Hold();
    });
    nettest::GetCallback callback;
    const std::string url = std::string(c.https ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(server.port()) + "/swf/config.ini";
    auto done = std::async(std::launch::async, [&] { return urlmon::OpenStream(url, callback); });
    ASSERT_EQ(done.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(done.get(), 28);  // timed out
    EXPECT_EQ(callback.stops.load(), 1);
    EXPECT_EQ(server.connections(), 1);
  }
}

}  // namespace
