// The two error categories and the logging facade.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bosh/common/error.h"
#include "bosh/common/logger.h"

namespace {

// Checks that each error category turns values into fixed texts and that equal numbers from
// different categories stay distinct, then drives the logger through its sink, class threshold and
// severity filter. The message checks run from a table, one test per row. The logger tests share
// one process-wide object, so they install a sink, log through the macro, and rely on the fixture
// to remove the sink again.
struct MessageRow {
  const char* name;
  bool protocol;
  int value;
  const char* text;
};
void PrintTo(const MessageRow& row, std::ostream* os) { *os << row.name; }

// The same number means different things per category: 7 is proxy authentication in one and a
// missing user reference in the other. The rows for 9, 13 and -1 pin the fallback, so a text
// lookup has to check both ends of its range.
const MessageRow kMessages[] = {
    {"LibraryNone", false, 0, "None"},
    {"LibrarySessionReset", false, 1, "Session reset due to protocol error"},
    {"LibraryCanceled", false, 3, "Pending async call canceled by the user"},
    {"LibraryInvalidSession", false, 4, "Invalid session"},
    {"LibraryProxyAuth", false, 7, "Proxy authentication required"},
    {"LibrarySslError", false, 8, "SSL error"},
    {"LibraryNine", false, 9, "Unknown"},
    {"LibraryNegative", false, -1, "Unknown"},
    {"ProtocolSuccess", true, 0, "Success"},
    {"ProtocolNoUser", true, 7, "Implicit close due to no user reference to the session."},
    {"ProtocolBuffOverflow", true, 11, "Party did not control flow"},
    {"ProtocolSslNotSupported", true, 12, "SSL is not supported"},
    {"ProtocolThirteen", true, 13, "Unknown"},
    {"ProtocolNegative", true, -1, "Unknown"},
};

class CategoryMessageTest : public ::testing::TestWithParam<MessageRow> {};

TEST_P(CategoryMessageTest, GivesTheTabulatedText) {
  const auto& row = GetParam();
  const auto& category = row.protocol ? bosh::get_protocol_error_category() : bosh::get_error_category();
  EXPECT_EQ(category.message(row.value), row.text);
}

// The row name becomes the test name suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Messages, CategoryMessageTest, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorCategories, NamesAndIdentity) {
  EXPECT_STREQ(bosh::get_error_category().name(), "BOSH Library");
  EXPECT_STREQ(bosh::get_protocol_error_category().name(), "BOSH Protocol");
  // Equality needs both value and category to match: this 3 equals operation_canceled, but not a 3
  // from the protocol or system category.
  const boost::system::error_code a(3, bosh::get_error_category());
  EXPECT_EQ(a, bosh::make_error(bosh::operation_canceled));
  EXPECT_NE(a, boost::system::error_code(3, bosh::get_protocol_error_category()));
  EXPECT_NE(a, boost::system::error_code(3, boost::system::system_category()));
  EXPECT_FALSE(bosh::make_error(bosh::none));
  EXPECT_TRUE(bosh::make_protocol_error(0) == boost::system::error_code(0, bosh::get_protocol_error_category()));
}

// Counts how often a value is put into a line, i.e. formatted.
struct Counted {
  // A pointer, so that copies made while formatting still add to the test's one counter.
  std::atomic<int>* count;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  ++*c.count;
  return os << "counted";
}

// Each test leaves the logger as it found it: silent.
class LoggerTest : public ::testing::Test {
 protected:
  // Sinks here capture locals of the test body by reference, and the logger outlives them; one
  // left installed would write to dead variables on a later log line.
  void TearDown() override { bosh::logger::instance().install(nullptr, 0); }
};

TEST_F(LoggerTest, DefaultLoggerFormatsAndWritesNothing) {
  auto& log = bosh::logger::instance();
  for (int c = 1; c <= 4; ++c) EXPECT_FALSE(log.enabled(c)) << c;
  std::atomic<int> formatted{0};
  // The count staying at 0 shows that the class is checked before the arguments are formatted.
  BOSH_LOG(1, 0, "%1%", Counted{&formatted});
  log.write(1, "no sink, no effect");
  EXPECT_EQ(formatted, 0);
}

TEST_F(LoggerTest, InstalledSinkGetsLinesUpToTheThreshold) {
  std::vector<std::pair<int, std::string>> lines;
  bosh::logger::instance().install([&](int severity, const std::string& text) { lines.emplace_back(severity, text); },
                                   2);
  // The first argument is the class held against the threshold, the second the severity handed to
  // the sink: class 2 passes the limit of 2 and arrives as severity 3, while class 3 below is
  // dropped.
  BOSH_LOG(2, 3, "Thread Pool - %1% %2%", "clean", 7);
  BOSH_LOG(3, 6, "trace %1%", 1);
  BOSH_LOG(1, 1, "bad format %1% %2%", 1);  // too few values: the line is dropped
  BOSH_LOG(1, 0, "after %1%", "drop");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(3, std::string("Thread Pool - clean 7")));
  EXPECT_EQ(lines[1], std::make_pair(0, std::string("after drop")));
}

TEST_F(LoggerTest, FilterRefusalSkipsFormatting) {
  std::atomic<int> formatted{0};
  int written = 0;
  // Threshold 4 lets class 3 through, so only the filter can refuse the first line, whose severity
  // 6 is above 2. Severity 2 is the highest it accepts.
  bosh::logger::instance().install([&](int, const std::string&) { ++written; }, 4,
                                   [](int severity) { return severity <= 2; });
  BOSH_LOG(3, 6, "%1%", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  BOSH_LOG(1, 2, "%1%", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(written, 1);
}

TEST(Logger, ConcurrentFirstCallsGiveOneObject) {
  std::promise<void> go;
  // Shared, so that one set_value releases all eight waiting threads together; launch::async
  // matters too, since deferred calls would run one by one inside get().
  auto start = go.get_future().share();
  std::vector<std::future<bosh::logger*>> got;
  for (int i = 0; i < 8; ++i)
    got.push_back(std::async(std::launch::async, [start] {
      start.wait();
      return &bosh::logger::instance();
    }));
  go.set_value();
  bosh::logger* first = got[0].get();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
}

TEST(Logger, SeverityClasses) {
  // Indexed by severity: 0 to 2 give class 1, 3 to 5 class 2, 6 class 3 and 7 class 4.
  const int expected[] = {1, 1, 1, 2, 2, 2, 3, 4};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(bosh::logger::class_of(s), expected[s]) << s;
}

}  // namespace
