#include "log/LogFunctions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "support/LogCapture.h"

using namespace norv::log;
using testsupport::RecordingHandler;

namespace {

class LogFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<RecordingHandler>("rec", TRACE4);
    engine_.AddHandler(handler_);
    handler_->Clear();
  }
  LogEngine engine_;
  std::shared_ptr<RecordingHandler> handler_;
};

TEST_F(LogFunctions, EachFrontEndLogsAtItsLevelWithGeneral) {
  LogError("e %d", 1);
  LogWarning("w %s", "x");
  LogInfo("i");
  LogDebug("d");
  LogTrace("t");
  LogAtLevel(TRACE3, "at %c", 'z');
  LogPrintf(5, 4, "code %d ignored", 4);
  const auto records = handler_->Records();
  const std::vector<std::pair<int, std::string>> expected = {
      {ERROR, "e 1"}, {WARN, "w x"},       {INFO, "i"}, {DEBUG, "d"},
      {TRACE1, "t"},  {TRACE3, "at z"},    {DEBUG, "code 4 ignored"}};
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].first) << i;
    EXPECT_EQ(records[i].category, GENERAL) << i;
    EXPECT_EQ(records[i].text, expected[i].second) << i;
  }
}

TEST_F(LogFunctions, LongResultIsCutTo2047Characters) {
  const std::string long_text(3000, 'a');
  LogInfo("%s", long_text.c_str());
  const auto texts = handler_->Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(2047, 'a'));
}

TEST_F(LogFunctions, DisabledLevelIsDropped) {
  engine_.SetLogLevel(WARN, "");
  handler_->Clear();
  LogInfo("dropped");
  LogWarning("kept");
  EXPECT_EQ(handler_->Texts(), std::vector<std::string>{"kept"});
}

TEST(FormatErrno, KnownAndUnknownNumbers) {
  EXPECT_EQ(FormatErrno(ENOENT), "{errno 2: No such file or directory}");
  EXPECT_EQ(FormatErrno(12345), "{errno 12345: *** Missing error explanation ***}");
  EXPECT_EQ(FormatErrno(-1), "{errno -1: *** Missing error explanation ***}");
}

TEST(StreamWriters, QuotedAndException) {
  std::ostringstream out;
  WriteQuoted(out, "a \"b\"");
  out << ' ';
  WriteException(out, std::runtime_error("boom"));
  EXPECT_EQ(out.str(), "\"a \"b\"\" boom");
}

}  // namespace
