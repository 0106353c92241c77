/*
 * Checks the translation between level numbers and names in both directions, and the writing of
 * category masks as names.
 */
#include "log/LogLevel.h"

#include <gtest/gtest.h>

#include <sstream>

#include "log/Exception.h"
#include "log/LogEngine.h"

using namespace norv::log;

namespace {

TEST(LogLevel, NamesRoundTripAndParsingIsCaseSensitive) {
  // The position in this table is the level number, so its order fixes FATAL as 0 and TRACE4 as 9.
  const char* names[] = {"FATAL", "ERROR", "WARN", "INFO", "NOTICE", "DEBUG", "TRACE1", "TRACE2", "TRACE3", "TRACE4"};
  for (int level = 0; level <= 9; ++level) {
    EXPECT_STREQ(LogLevelName(level), names[level]);
    EXPECT_EQ(ParseLogLevel(names[level]), level);
  }
  EXPECT_EQ(ParseLogLevel("DEBUG"), 5);
  // Nothing is trimmed or ignored: a trailing blank is as wrong as lower case.
  for (const char* bad : {"debug", "", "DEBUG ", "TRACE5"}) {
    try {
      ParseLogLevel(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const norv::ExceptionBase<LogEventHandler>& e) {
      EXPECT_STREQ(e.what(), "No such log-level");
    }
  }
}

TEST(LogLevel, CategoryNames) {
  struct Case {
    // 0x21 is 1 + 32, the bits of GENERAL and NETWORK. Excluding GENERAL leaves only NETWORK. A
    // blank follows the last name, but an empty result has none.
    int mask;
    int excluded;
    const char* expected;
  } cases[] = {
      {0x21, 0, "GENERAL|NETWORK "},
      {0x21, GENERAL, "NETWORK "},
      {GENERAL, GENERAL, ""},
      {0, 0, ""},
      {0x3FF, 0, "GENERAL|SECURITY|TRANSFER|AUTH|IO|NETWORK|THREADS|IPC|STATS|FUNCTION_CALL "},
      {0x200 | 0x400, 0, "FUNCTION_CALL "},  // bits beyond the table have no name
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    WriteCategoryNames(out, c.mask, c.excluded);
    EXPECT_EQ(out.str(), c.expected) << std::hex << c.mask << " excluding " << c.excluded;
  }
}

}  // namespace
