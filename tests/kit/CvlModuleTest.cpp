/*
 * Builds a small dependency chain, Mux on Tls and Os, and Tls on Os, and checks when the init and
 * uninit functions really run. Those functions only append to a shared event list, so comparing
 * the list shows both the order and how often each one ran, while the module counts show who still
 * holds what. The fixture clears the list and the failure switch before each test. The last test
 * takes the Os module of the kit itself and looks up the log category it brings.
 */
#include "platform/kit/CvlModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kit/CvlLog.h"

namespace {

std::vector<std::string> g_events;
bool g_failMux = false;

bool InitOs() { return g_events.push_back("init Os"), true; }
void UninitOs() { g_events.push_back("uninit Os"); }
bool InitTls() { return g_events.push_back("init Tls"), true; }
void UninitTls() { g_events.push_back("uninit Tls"); }
bool InitMux() {
  g_events.push_back("init Mux");
  return !g_failMux;
}
void UninitMux() { g_events.push_back("uninit Mux"); }

class CvlModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_failMux = false;
  }
  CvlModule os_{"Os", InitOs, UninitOs, nullptr, 0};
  // A dependency list ends with nullptr; Os passes no list at all.
  CvlModule* tlsDeps_[2] = {&os_, nullptr};
  CvlModule tls_{"Tls", InitTls, UninitTls, tlsDeps_, 0};
  CvlModule* muxDeps_[3] = {&os_, &tls_, nullptr};
  CvlModule mux_{"Mux", InitMux, UninitMux, muxDeps_, 0};
};

TEST_F(CvlModuleTest, FirstInitBringsUpDependenciesLastUninitTearsDownInReverse) {
  ASSERT_TRUE(CvlModuleInit(&mux_));
  ASSERT_TRUE(CvlModuleInit(&mux_));
  EXPECT_EQ(g_events, (std::vector<std::string>{"init Os", "init Tls", "init Mux"}));
  EXPECT_EQ(CvlModuleCount(&mux_), 2);
  // Dependencies are taken only when a count leaves 0, so the second init of Mux does not raise Os
  // to 3 or more.
  EXPECT_EQ(CvlModuleCount(&os_), 2);  // Mux's and Tls's own
  CvlModuleUninit(&mux_);
  EXPECT_EQ(g_events.size(), 3u);
  CvlModuleUninit(&mux_);
  EXPECT_EQ(g_events, (std::vector<std::string>{"init Os", "init Tls", "init Mux", "uninit Mux", "uninit Tls",
                                                "uninit Os"}));
  EXPECT_EQ(CvlModuleCount(&os_), 0);
  CvlModuleUninit(&mux_);  // unmatched: nothing
  EXPECT_EQ(g_events.size(), 6u);
}

TEST_F(CvlModuleTest, AFailedInitUndoesItsDependencies) {
  ASSERT_TRUE(CvlModuleInit(&os_));
  g_failMux = true;
  EXPECT_FALSE(CvlModuleInit(&mux_));
  // Os was already up and so logs nothing new, and Mux gets no uninit because its own init failed.
  EXPECT_EQ(g_events, (std::vector<std::string>{"init Os", "init Tls", "init Mux", "uninit Tls"}));
  EXPECT_EQ(CvlModuleCount(&mux_), 0);
  EXPECT_EQ(CvlModuleCount(&tls_), 0);
  EXPECT_EQ(CvlModuleCount(&os_), 1);  // the test's own init stays
  g_failMux = false;
  EXPECT_TRUE(CvlModuleInit(&mux_));
  CvlModuleUninit(&mux_);
  CvlModuleUninit(&os_);
  EXPECT_EQ(CvlModuleCount(&os_), 0);
}

TEST(CvlKitModuleTest, RegistersTheKitCategory) {
  ASSERT_TRUE(CvlModuleInit(CvlModuleOs()));
  EXPECT_STREQ(CvlLogCategoryName(CvlLogKitCategory()), "CvlOs");
  CvlModuleUninit(CvlModuleOs());
  EXPECT_EQ(CvlModuleCount(CvlModuleOs()), 0);
}

}  // namespace
