// The flat element list of PL_SETTINGS and STORE_NORV_STATE.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "controller/FlatElementList.h"

namespace {

using Map = std::map<std::string, std::string>;

struct Row {
  // Ends up as the test name suffix through the generator at the end of the suite, so it must be
  // unique and hold only letters, digits or underscores, or GoogleTest rejects it.
  const char* name;
  std::string text;
  // The whole map after a scan that starts from an empty one; an element that must be skipped is
  // checked by its absence here.
  Map expected;
};

// ctest lists the case by its name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FlatElementListTest : public ::testing::TestWithParam<Row> {};

TEST_P(FlatElementListTest, Scans) {
  Map out;
  ParseFlatElementList(GetParam().text, out);
  EXPECT_EQ(out, GetParam().expected);
}

// Only the outer level becomes keys: "<a><x>1</x></a>" gives a the raw text "<x>1</x>" and no key
// x. An unclosed element must not swallow its followers: "<a>1<b>2</b>" still yields b = 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, FlatElementListTest,
    ::testing::Values(
        Row{"TwoElements", "<a>1</a><b>2</b>", {{"a", "1"}, {"b", "2"}}},
        Row{"EmptyElementForm", "<a/>", {{"a", ""}}},
        Row{"EmptyFormBetweenOthers", "<a>1</a><b/><c>3</c>", {{"a", "1"}, {"b", ""}, {"c", "3"}}},
        // Text between elements must not cut the next one.
        Row{"TextBetween", "<a>1</a> some text <b>2</b>xx<c>3</c>", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        Row{"LaterReplacesEarlier", "<a>1</a><a>2</a>", {{"a", "2"}}},
        Row{"ValueHoldsElements", "<a><x>1</x></a><b>2</b>", {{"a", "<x>1</x>"}, {"b", "2"}}},
        Row{"ValueStaysEscaped", "<name>A &amp; B</name>", {{"name", "A &amp; B"}}},
        Row{"NoClosingTagSkipsOnlyThatElement", "<a>1<b>2</b>", {{"b", "2"}}},
        Row{"StrayClosingTag", "</a><b>2</b>", {{"b", "2"}}},
        Row{"UnfinishedTag", "<a>1</a><b", {{"a", "1"}}}, Row{"PlainText", "no elements", {}},
        Row{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST(FlatElementListMergeTest, KeepsWhatTheTextDoesNotName) {
  Map out{{"a", "1"}, {"b", "2"}};
  // The map is filled beforehand because the parser adds to what the caller passes: a goes from 1
  // to 3, while b keeps 2. Clearing the map first would lose b.
  ParseFlatElementList("<a>3</a>", out);
  EXPECT_EQ(out, (Map{{"a", "3"}, {"b", "2"}}));
}

}  // namespace
