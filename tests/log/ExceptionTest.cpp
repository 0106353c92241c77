/*
 * Checks what NORV_THROW does: it throws an ExceptionBase of the given tag with the text, and logs
 * one TRACE1 line naming the function, file and line. LoggedFor runs a throwing function under its
 * own engine and returns that line for comparison.
 */
#include "log/Exception.h"

#include <gtest/gtest.h>

#include <map>

#include "log/Log.h"
#include "log/LogEngine.h"
#include "support/LogCapture.h"

using namespace norv::log;

namespace {

// An empty type is enough, as it only makes the exception type distinct for the catch clauses.
struct WidgetTag {};

namespace inner {
template <typename T>
struct Thrower {
  std::map<int, T> Throw(const std::string& why) { NORV_THROW(WidgetTag, "because " + why); }
};
}  // namespace inner

void ThrowFree() { NORV_THROW(WidgetTag, "free"); }

std::string LoggedFor(const std::function<void()>& thrower) {
  LogEngine engine;
  auto handler = std::make_shared<testsupport::RecordingHandler>("rec", TRACE1);
  engine.AddHandler(handler);
  handler->Clear();
  try {
    thrower();
  } catch (const norv::ExceptionBase<WidgetTag>&) {
  }
  const auto texts = handler->Texts();
  // Any count but one gives a text such as "<0 records>", which fails the caller's comparison and
  // shows the count in its message.
  return texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " records>";
}

TEST(Exception, ThrowCarriesTheTextAndCopiesIt) {
  try {
    ThrowFree();
    FAIL();
  } catch (const norv::ExceptionBase<WidgetTag>& e) {
    const norv::ExceptionBase<WidgetTag> copy = e;
    EXPECT_STREQ(copy.what(), "free");
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "free");
  }
}

TEST(Exception, TheThrowLineNamesTheQualifiedFunction) {
  const std::string free_line = LoggedFor([] { ThrowFree(); });
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(free_line.rfind("Throwing up at {anonymous}::ThrowFree in file \"", 0), 0u) << free_line;
  EXPECT_NE(free_line.find("ExceptionTest.cpp\":"), std::string::npos) << free_line;
  EXPECT_EQ(free_line.substr(free_line.size() - 6), ": free");

  // A template return type with a blank and template arguments must not cut
  // the name short.
  const std::string member_line = LoggedFor([] { inner::Thrower<std::string>().Throw("x"); });
  // The name keeps the template parameter T, although the call is made with std::string.
  EXPECT_EQ(member_line.rfind("Throwing up at {anonymous}::inner::Thrower<T>::Throw in file", 0), 0u)
      << member_line;
  EXPECT_EQ(member_line.substr(member_line.size() - 11), ": because x");
}

TEST(Exception, NothingIsLoggedBelowTrace1) {
  LogEngine engine;
  auto handler = std::make_shared<testsupport::RecordingHandler>("rec", DEBUG);
  engine.AddHandler(handler);
  handler->Clear();
  // The exception is thrown all the same; only its log line depends on the level.
  EXPECT_THROW(ThrowFree(), norv::ExceptionBase<WidgetTag>);
  EXPECT_TRUE(handler->Records().empty());
}

}  // namespace
