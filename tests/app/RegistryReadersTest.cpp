/*
 * Runs the registry readers against a text fixture that takes the place of the local machine's
 * registry. The fixture class loads it before each test; the tests then check the returned value,
 * whether a failed read leaves the out argument alone, and which lines reach the log. A LogCapture
 * has to exist before the reader is called.
 */
#include "app/RegistryReaders.h"

#include <gtest/gtest.h>

#include <regex>

#include "SystemFactsTestSupport.h"
#include "platform/SystemFacts.h"

namespace {

using plat::registry::Root;
using systemfacts_test::LogCapture;
using systemfacts_test::RegistryFixture;

// In WithDefault a named value stands before the default one (@), so the reader has to go past it;
// NoDefault has the named value alone.
const char* const kFixture =
    "[64\\Software\\Test]\n"
    "\"Str\"=sz:\"plain text\"\n"
    "\"Exp\"=expand:\"%SystemRoot%\\\\x\"\n"
    "\"AllBits\"=dword:ffffffff\n"
    "\"Num\"=dword:0000002a\n"
    "\"NumText\"=sz:\"123abc\"\n"
    "\"Bin\"=hex:01,02\n"
    "[64\\Software\\WithDefault]\n"
    "\"Named\"=sz:\"not this\"\n"
    "@=sz:\"C:\\\\Program Files\\\\x.exe\"\n"
    "[64\\Software\\NoDefault]\n"
    "\"Named\"=sz:\"only named\"\n";

class RegistryReadersTest : public ::testing::Test {
 protected:
  RegistryReadersTest() {
    std::string fixture = kFixture;
    // Goes in at the end of Software\Test, just before the next section head. This has to happen
    // while the heads still read [64, as the search text does.
    const std::string longValue = "\"Long\"=sz:\"" + std::string(1024, 'L') + "\"\n";  // 1025 bytes with its NUL
    fixture.insert(fixture.find("[64\\Software\\WithDefault]"), longValue);
    // The readers use the machine's native view.
    if (!plat::sys::Is64BitMachine()) fixture = std::regex_replace(fixture, std::regex("\\[64"), "[32");
    registry_.Machine(fixture);
  }
  RegistryFixture registry_;
};

struct ReadCase {
  const char* name;
  bool ok;
  const char* text;
};

TEST_F(RegistryReadersTest, RegReadStringByValueType) {
  // A dword comes out as signed decimal: ffffffff gives -1 and 2a gives 42. A binary value
  // succeeds with empty text, while the string of 1025 bytes fails.
  const ReadCase cases[] = {{"Str", true, "plain text"},   {"Exp", true, "%SystemRoot%\\x"},
                            {"AllBits", true, "-1"},       {"Num", true, "42"},
                            {"Bin", true, ""},             {"Long", false, "untouched"},
                            {"Missing", false, "untouched"}};
  for (const auto& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(RegReadString(Root::LocalMachine, "Software\\Test", c.name, out), c.ok) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
  std::string out = "untouched";
  EXPECT_FALSE(RegReadString(Root::LocalMachine, "Software\\Absent", "Str", out));
  EXPECT_EQ(out, "untouched");
}

TEST_F(RegistryReadersTest, RegReadIntTakesTheLeadingNumber) {
  int n = 7;
  EXPECT_TRUE(RegReadInt(Root::LocalMachine, "Software\\Test", "NumText", n));
  EXPECT_EQ(n, 123);
  EXPECT_TRUE(RegReadInt(Root::LocalMachine, "Software\\Test", "AllBits", n));
  EXPECT_EQ(n, -1);
  // Set back from -1, so that an unchanged 7 proves the failed read wrote nothing.
  n = 7;
  EXPECT_FALSE(RegReadInt(Root::LocalMachine, "Software\\Test", "Missing", n));
  EXPECT_EQ(n, 7);
}

TEST_F(RegistryReadersTest, DefaultValueOfAKey) {
  LogCapture log;
  EXPECT_EQ(GetRegitryStringValue(Root::LocalMachine, "Software\\WithDefault"), "C:\\Program Files\\x.exe");
  EXPECT_EQ(GetRegitryStringValue(Root::LocalMachine, "Software\\NoDefault"), "");
  // A missing default value gives an empty string without a log line, unlike the missing key
  // below.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  EXPECT_EQ(GetRegitryStringValue(Root::LocalMachine, "Software\\Absent"), "");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"ERROR Cought exception in GetRegitryStringValue Can not open registry key"}));
}

TEST_F(RegistryReadersTest, AnOversizedValueBeforeTheDefaultIsAnIterationError) {
  LogCapture log;
  // "Long" stands before any default value in Software\Test.
  EXPECT_EQ(GetRegitryStringValue(Root::LocalMachine, "Software\\Test"), "");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                            "ERROR Cought exception in GetRegitryStringValue Error while iterating registry key"}));
}

}  // namespace
