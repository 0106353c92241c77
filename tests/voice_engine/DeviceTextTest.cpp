/*
 * Checks that CopyDeviceText fits UTF-8 text into a 128-byte buffer, at most 127 bytes and a
 * terminator, without splitting a character.
 */
#include "voice_engine/DeviceText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(DeviceTextTest, LongTextsAreCutBeforeACharacterThatWouldNotFit) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"", ""},
      {"Speaker", "Speaker"},
      {std::string(127, 'a'), std::string(127, 'a')},
      {std::string(200, 'b'), std::string(127, 'b')},
      {std::string(125, 'c') + euro, std::string(125, 'c')},       // would need byte 128
      {std::string(124, 'd') + euro + "e", std::string(124, 'd') + euro},
      {std::string(126, 'f') + "\xC3\xA9", std::string(126, 'f')},  // two-byte é cut in half
  };
  for (const auto& row : rows) {
    char out[128];
    // Filled with non-zero bytes so that a missing terminator is not hidden by zeroes already
    // there.
    std::memset(out, 'x', sizeof out);
    norv::voice::CopyDeviceText(out, row.in);
    EXPECT_EQ(row.out, std::string(out)) << row.in.size();
  }
  // A null destination must be accepted without a crash.
  norv::voice::CopyDeviceText(nullptr, "ignored");
}

}  // namespace
