// Downloads whose server's name the resolver holds, against a DNS server of
// the test's own: the caller's cancel and the connect time-out end them.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "GetCallback.h"
#include "net/UrlMoniker.h"
#include "support/HangLimit.h"
#include "support/PrivateResolver.h"

namespace {

TEST(UrlMonikerLookUp, ACancelDoesNotWaitForTheServersName) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "download.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  nettest::GetCallback callback;
  std::atomic<bool> cancel{false};
  urlmon::StreamOptions options;
  options.progress = [&](std::uint64_t, std::uint64_t) { return !cancel.load(); };
  std::atomic<int> result{-1};
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread downloader([&] {
    result = urlmon::OpenStream("http://" + name + ":9/file", callback, options);
    ended.set_value();
  });
  const bool asked = dns.WaitForQueries(name);
  cancel = true;
  const bool early = asked && done.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  dns.Set(name, testsupport::PrivateResolver::NxDomain());
  downloader.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(early) << "the cancel waited for the resolver";
  EXPECT_NE(result.load(), 0);
  EXPECT_EQ(callback.stops.load(), 1);
}

// The connect time-out bounds the look-up of the server's name too: the
// download ends as timed out, not when the DNS server answers.
TEST(UrlMonikerLookUp, TheConnectTimeOutEndsAHeldLookUp) {
  std::string why;
  if (!testsupport::PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  const std::string name = "slow.resolver.test";
  dns.Set(name, testsupport::PrivateResolver::Held());
  const long saved = urlmon::GetOption(urlmon::CONNECT_TIMEOUT);
  ASSERT_TRUE(urlmon::SetOption(urlmon::CONNECT_TIMEOUT, 200));
  nettest::GetCallback callback;
  std::atomic<int> result{-1};
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread downloader([&] {
    result = urlmon::OpenStream("http://" + name + ":9/file", callback);
    ended.set_value();
  });
  const bool early = done.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  dns.Set(name, testsupport::PrivateResolver::NxDomain());
  downloader.join();
  urlmon::SetOption(urlmon::CONNECT_TIMEOUT, saved);
  EXPECT_TRUE(early) << "the download waited for the resolver";
  EXPECT_EQ(result.load(), 28);  // timed out
  EXPECT_EQ(callback.stops.load(), 1);
}

}  // namespace
