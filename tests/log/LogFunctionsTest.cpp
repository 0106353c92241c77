/*
 * Covers the printf-style front ends and the small text helpers of the log. Each call is formatted
 * only if its level is enabled, cut to at most 2047 bytes, and passed to the engine as a GENERAL
 * record. The fixture supplies an engine with one recording handler at the most verbose level;
 * tests that need a stricter level lower it themselves.
 */
#include "log/LogFunctions.h"

#include <gtest/gtest.h>
#include <printf.h>

#include <atomic>
#include <cstdio>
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
  // The first argument is the level, 5 for DEBUG. The second has no effect on the record.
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
  // The rest of a long text is dropped; it does not go on in a second record.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], std::string(2047, 'a'));
}

// The cut at 2047 bytes never leaves half a character: the line goes on to
// the web UI inside XML, whose readers refuse broken UTF-8.
TEST_F(LogFunctions, LongResultIsCutAtACharacterBoundary) {
  const std::string two = "\xC3\xA9";              // U+00E9
  const std::string three = "\xE2\x82\xAC";       // U+20AC
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    std::size_t asciiBefore;
    std::string character;
    std::size_t expectedLength;
  };
  // After 2045 letters a three-byte character would end at byte 2048, so the cut moves back to
  // 2045. After 2044 letters it ends exactly at 2047 and is kept whole.
  const Case cases[] = {
      {2046, two, 2046},   {2045, two, 2047},   {2046, three, 2046}, {2045, three, 2045},
      {2044, three, 2047}, {2046, four, 2046},  {2045, four, 2045},  {2044, four, 2044},
      {2043, four, 2047},
  };
  for (const Case& c : cases) {
    handler_->Clear();
    std::string text(c.asciiBefore, 'a');
    while (text.size() < 3000) text += c.character;
    LogInfo("%s", text.c_str());
    const auto texts = handler_->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), c.expectedLength) << c.asciiBefore << " + " << c.character.size();
    // What remains must be an unchanged beginning of the input, with nothing replaced or added.
    EXPECT_TRUE(texts[0] == text.substr(0, texts[0].size())) << c.asciiBefore << " + " << c.character.size();
  }
}

TEST_F(LogFunctions, ANulInTheResultEndsTheText) {
  // The zero byte ends up inside the formatted text, and whatever follows it is lost. An empty
  // result, as in the next call, still makes a record.
  LogInfo("before%cafter", '\0');
  LogInfo("%s", "");
  EXPECT_EQ(handler_->Texts(), (std::vector<std::string>{"before", ""}));
}

TEST_F(LogFunctions, DisabledLevelIsDropped) {
  engine_.SetLogLevel(WARN, "");
  handler_->Clear();
  LogInfo("dropped");
  LogWarning("kept");
  EXPECT_EQ(handler_->Texts(), std::vector<std::string>{"kept"});
}

// A printf conversion of our own ("%W") that counts how often it is formatted.
std::atomic<int> g_formatted{0};

// Returns the number of characters written, as printf adds it to its own total.
int FormatCounted(FILE* stream, const printf_info*, const void* const*) {
  ++g_formatted;
  return std::fprintf(stream, "<W>");
}

// Tells printf that the conversion takes one int argument. n is the room in the two arrays, so
// they are filled only if there is any, while the return value states the need in either case.
int CountedArguments(const printf_info*, size_t n, int* types, int* sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}

TEST_F(LogFunctions, LinesBelowTheLevelAreNeverFormattedAndKeptOnesAre) {
  // The registration holds for the whole process, so the static makes it happen once even if the
  // test is repeated.
  static const bool registered = register_printf_specifier('W', FormatCounted, CountedArguments) == 0;
  ASSERT_TRUE(registered);
  engine_.SetLogLevel(INFO, "");
  handler_->Clear();
  // Not a literal: the compiler does not know the conversion.
  const char* format = "n%W";
  struct Case {
    int level;
    bool kept;
  };
  // NOTICE (4) and INFO (3) lie on either side of the limit, so the level set in the engine is
  // itself still logged.
  for (const Case& c : {Case{TRACE4, false}, Case{TRACE1, false}, Case{DEBUG, false}, Case{NOTICE, false},
                        Case{INFO, true}, Case{ERROR, true}}) {
    SCOPED_TRACE(c.level);
    handler_->Clear();
    g_formatted = 0;
    LogAtLevel(c.level, format, 1);
    EXPECT_EQ(g_formatted.load(), c.kept ? 1 : 0);
    EXPECT_EQ(handler_->Texts(), c.kept ? std::vector<std::string>{"n<W>"} : std::vector<std::string>{});
  }
  handler_->Clear();
  g_formatted = 0;
  LogTrace(format, 1);
  LogDebug(format, 1);
  LogPrintf(TRACE2, 4, format, 1);
  LogInfo(format, 1);
  LogWarning(format, 1);
  // Of the five calls only LogInfo and LogWarning are within INFO, which gives two formatted
  // lines.
  EXPECT_EQ(g_formatted.load(), 2);
  EXPECT_EQ(handler_->Texts(), (std::vector<std::string>{"n<W>", "n<W>"}));
}

TEST(FormatErrno, KnownAndUnknownNumbers) {
  EXPECT_EQ(FormatErrno(ENOENT), "{errno 2: No such file or directory}");
  // A number the system has no text for gets this fixed wording, and so does a negative one.
  EXPECT_EQ(FormatErrno(12345), "{errno 12345: *** Missing error explanation ***}");
  EXPECT_EQ(FormatErrno(-1), "{errno -1: *** Missing error explanation ***}");
}

TEST(StreamWriters, QuotedAndException) {
  std::ostringstream out;
  WriteQuoted(out, "a \"b\"");
  out << ' ';
  WriteException(out, std::runtime_error("boom"));
  // Quotes inside the text are not escaped, and of the exception only its message is written.
  EXPECT_EQ(out.str(), "\"a \"b\"\" boom");
}

}  // namespace
