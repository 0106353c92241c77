/*
 * Checks how a failed assertion is reported. Death tests run the reporter in a child process and
 * match the text it leaves on stderr, first for the default report, then for an installed handler,
 * then for the macro. The handler is shared by the whole process, so the test that installs one
 * ends by setting nullptr, and the last test sees the default text again.
 */
#include "platform/kit/CvlAssert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(CvlAssertDeathTest, PrintsTheReportAndStops) {
  EXPECT_DEATH(CvlAssertReport("first <= last", "CvlVector_CvlScelAddressEraseRange", "CvlScel", 412),
               "^Assertion failed: \\(first <= last\\), function CvlVector_CvlScelAddressEraseRange, file CvlScel, "
               "line 412\\.\n$");
}

std::string g_seen;
void Recording(const char* condition, const char* function, const char* unit, int line) {
  g_seen = std::string(condition) + "|" + function + "|" + unit + "|" + std::to_string(line);
  throw std::runtime_error("reported");
}
void Returning(const char*, const char*, const char*, int) {}

TEST(CvlAssertDeathTest, AHandlerIsCalledInsteadAndTheProcessStillStopsWhenItReturns) {
  CvlAssertSetHandler(Recording);
  // Throwing leaves the reporter before it can stop the process, so this case runs without a death
  // test.
  EXPECT_THROW(CvlAssertReport("pos", "Insert", "CvlCmcp", 7), std::runtime_error);
  EXPECT_EQ(g_seen, "pos|Insert|CvlCmcp|7");
  CvlAssertSetHandler(Returning);
  // Returning prints nothing and the empty pattern matches any output, so only the death itself is
  // checked.
  EXPECT_DEATH(CvlAssertReport("pos", "Insert", "CvlCmcp", 7), "");
  CvlAssertSetHandler(nullptr);
}

TEST(CvlAssertDeathTest, TheMacroReportsOnlyABrokenCondition) {
  int x = 1;
  CVL_ASSERT(x == 1, "f", "u");
  EXPECT_DEATH(CVL_ASSERT(x == 2, "f", "u"), "Assertion failed: \\(x == 2\\), function f, file u, line");
}

}  // namespace
