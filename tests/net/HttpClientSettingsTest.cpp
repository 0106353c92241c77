/*
 * Checks the defaults of the HTTP client's settings and how they are applied as download options.
 * The settings are process-wide values changed through the references their functions return, and
 * URLMON_SET_OPTIONS applies them once and remembers the outcome. A test must therefore forget
 * that outcome and restore what it changed, which the fixture does around each of its tests, while
 * a hook records or refuses the single option calls.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "net/HttpClientSettings.h"
#include "net/UrlMoniker.h"

namespace {

class UrlmonOptions : public ::testing::Test {
 protected:
  void SetUp() override { http_client::detail::ForgetUrlmonOptionsForTest(); }
  void TearDown() override {
    // The hook captures the fixture, so it must be gone before the fixture is destroyed.
    urlmon::SetOptionHookForTest(nullptr);
    http_client::detail::ForgetUrlmonOptionsForTest();
    http_client::BOSH_HTTP_CONNECTIONS() = 2;
  }
  std::vector<std::pair<urlmon::Option, long>> calls_;
};

}  // namespace

TEST(HttpClientSettings, Defaults) {
  EXPECT_EQ(http_client::BOSH_HTTP_CONNECTIONS(), 2);
  EXPECT_TRUE(http_client::USE_URL_MON());
  EXPECT_FALSE(http_client::FORCE_BOSH());
  EXPECT_EQ(http_client::BOSH_OUT_BUF_SIZE(), 10);
  EXPECT_EQ(http_client::URLMON_CONNECT_TIMEOUT(), 5000);
  EXPECT_EQ(http_client::URLMON_CONNECT_RETRIES(), 1);
  EXPECT_EQ(http_client::URLMON_RECEIVE_TIMEOUT(), 30000);
  EXPECT_EQ(http_client::URLMON_SEND_TIMEOUT(), 30000);
  EXPECT_FALSE(http_client::URLMON_DEBUG());
}

TEST_F(UrlmonOptions, SetsFiveOptionsInOrderOnce) {
  http_client::BOSH_HTTP_CONNECTIONS() = 4;
  urlmon::SetOptionHookForTest([this](urlmon::Option o, long v) {
    calls_.emplace_back(o, v);
    return true;
  });
  EXPECT_NE(http_client::URLMON_SET_OPTIONS(), 0);
  // The first four values are the defaults; the last follows from the connection count set above,
  // where 4 gives 8.
  const std::vector<std::pair<urlmon::Option, long>> expected = {{urlmon::CONNECT_TIMEOUT, 5000},
                                                                 {urlmon::CONNECT_RETRIES, 1},
                                                                 {urlmon::RECEIVE_TIMEOUT, 30000},
                                                                 {urlmon::SEND_TIMEOUT, 30000},
                                                                 {urlmon::MAX_CONNS_PER_SERVER, 8}};
  EXPECT_EQ(calls_, expected);
  EXPECT_EQ(urlmon::GetOption(urlmon::MAX_CONNS_PER_SERVER), 8);

  calls_.clear();
  // The remembered success is returned without setting any option again.
  EXPECT_NE(http_client::URLMON_SET_OPTIONS(), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(UrlmonOptions, FailedConnectionLimitFallsBackToTwo) {
  http_client::BOSH_HTTP_CONNECTIONS() = 6;
  urlmon::SetOptionHookForTest([this](urlmon::Option o, long v) {
    calls_.emplace_back(o, v);
    // Refuses the first and the last of the five options; only the refused connection limit
    // changes a setting, taking the count from 6 back to 2.
    return o != urlmon::MAX_CONNS_PER_SERVER && o != urlmon::CONNECT_TIMEOUT;
  });
  EXPECT_EQ(http_client::URLMON_SET_OPTIONS(), 0);
  // A failed step does not stop the later ones.
  EXPECT_EQ(calls_.size(), 5u);
  EXPECT_EQ(http_client::BOSH_HTTP_CONNECTIONS(), 2);
  calls_.clear();
  // A failure is remembered like a success: the second call returns 0 again and retries nothing.
  EXPECT_EQ(http_client::URLMON_SET_OPTIONS(), 0);
  EXPECT_TRUE(calls_.empty());
}
