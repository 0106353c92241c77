/*
 * Checks how a version text becomes three numbers and how two such versions are ordered. Each
 * table row runs as a test named after its first field. The comparison tests build both sides with
 * Parse, so a parsing error can show up there as well.
 */
#include "gui/PluginVersion.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct ParseCase {
    const char* name;
    const char* text;
    std::uint32_t major, minor, build;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class PluginVersionParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PluginVersionParseTest, GivesTheFirstThreeNumbers) {
    // Parse has no failure result here: malformed rows also expect a version, with 0 for a number
    // that can't be read.
    const PluginVersion v = PluginVersion::Parse(GetParam().text);
    EXPECT_EQ(v.major, GetParam().major);
    EXPECT_EQ(v.minor, GetParam().minor);
    EXPECT_EQ(v.build, GetParam().build);
}

// In "..2..7." the empty pieces take no place, so 2 is the major and 7 the minor. "2a" stops at
// the letter and gives 2, and "x" gives 0. 99999999999 exceeds 32 bits and stays at the maximum,
// while -1 wraps to that same number.
INSTANTIATE_TEST_SUITE_P(
    Texts, PluginVersionParseTest,
    ::testing::Values(ParseCase{"FourPartsKeepThree", "2.7.1.0", 2, 7, 1}, ParseCase{"LoneMajor", "3", 3, 0, 0},
                      ParseCase{"Empty", "", 0, 0, 0}, ParseCase{"EmptyPiecesSkipped", "..2..7.", 2, 7, 0},
                      ParseCase{"LeadingDigitsOnly", "2a.7b.x", 2, 7, 0},
                      ParseCase{"TooLargeSaturates", "99999999999.1", 0xFFFFFFFFu, 1, 0},
                      ParseCase{"MinusWrapsAround", "-1.0", 0xFFFFFFFFu, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompareCase {
    const char* name;
    const char* installed;
    const char* required;
    int sign;
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class PluginVersionCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(PluginVersionCompareTest, OrdersByMajorMinorBuild) {
    const int order = PluginVersion::Parse(GetParam().installed).Compare(PluginVersion::Parse(GetParam().required));
    // Reduces the result to -1, 0 or 1, so Compare is held to the sign and not to a magnitude.
    EXPECT_EQ((order > 0) - (order < 0), GetParam().sign);
}

// An empty requirement parses as 0.0.0, so 2.7.1 ranks above it. 3.0.0 beats 2.99.99 because the
// major decides first.
INSTANTIATE_TEST_SUITE_P(Pairs, PluginVersionCompareTest,
                         ::testing::Values(CompareCase{"Equal", "2.7.1.0", "2.7.1", 0},
                                           CompareCase{"OlderBuild", "2.6.9", "2.7.1", -1},
                                           CompareCase{"NewerBuildRequired", "2.7.1", "2.7.2", -1},
                                           CompareCase{"NewerMinorRequired", "2.7.1", "2.8", -1},
                                           CompareCase{"MajorOutweighsMinor", "3.0.0", "2.99.99", 1},
                                           CompareCase{"NothingRequired", "2.7.1", "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
