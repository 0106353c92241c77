/*
 * Checks how PrepareNtlmChallenge vets an NTLM challenge before it is passed on: the message is
 * refused with a fault text, passed unchanged, or passed with one field emptied or its header
 * completed. Each row builds a message, mostly by overwriting a few bytes of a well-formed one,
 * and names the expected outcome. The single parameterised test then compares the prepared bytes
 * with the input, so that a change outside the intended field also fails.
 */
#include "net/NtlmChallenge.h"

#include <ostream>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "NtlmMessages.h"

using proxy_connect::PrepareNtlmChallenge;

namespace {

// What the mechanism is given of an accepted challenge.
enum Prepared { kRefused, kUnchanged, kTargetNameEmptied, kTargetInfoEmptied, kCompletedHeader };

// The message is a function so that its bytes are built when the test runs, not when the rows are
// registered.
struct Case {
  const char* name;
  std::function<std::string()> message;
  Prepared outcome;
};

// Case names in test output, not byte dumps.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class NtlmChallengePreparation : public ::testing::TestWithParam<Case> {};

// The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the other half.
// Bytes 0x34 0x12 give 0x1234. The caller must make sure that at + 1 is inside the string.
uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The upper half is widened before the shift, so a set top bit does not overflow an int.
uint32_t Le32(const std::string& b, std::size_t at) { return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16; }

TEST_P(NtlmChallengePreparation, OnlyWhatTheMechanismReadsSafelyGoesOn) {
  const std::string message = GetParam().message();
  std::string prepared;
  std::string fault;
  const bool accepted = PrepareNtlmChallenge(message, prepared, fault);
  ASSERT_EQ(accepted, GetParam().outcome != kRefused) << fault;
  if (!accepted) {
    EXPECT_FALSE(fault.empty());
    return;
  }
  switch (GetParam().outcome) {
    case kUnchanged:
      EXPECT_EQ(prepared, message);
      break;
    case kTargetNameEmptied:
    case kTargetInfoEmptied: {
      // The target name's descriptor starts at byte 12 and the target info's at byte 40. Each has
      // 8 bytes: a length, an allocated length and, 4 bytes in, the payload offset. Emptying sets
      // the length to 0 and points the offset at the end of the message; cutting the 8 bytes out
      // of both strings shows that nothing else changed.
      const std::size_t field = GetParam().outcome == kTargetNameEmptied ? 12 : 40;
      EXPECT_EQ(prepared.size(), message.size());
      EXPECT_EQ(Le16(prepared, field), 0);
      EXPECT_EQ(Le32(prepared, field + 4), message.size());
      EXPECT_EQ(prepared.substr(0, field) + prepared.substr(field + 8),
                message.substr(0, field) + message.substr(field + 8));
      break;
    }
    case kCompletedHeader:
      // A 48-byte header lacks the 8-byte version field, so it is filled up with zeros to 56 and
      // its own bytes stay in front.
      EXPECT_EQ(prepared.size(), 56u);
      EXPECT_EQ(prepared.substr(0, message.size()), message);
      EXPECT_EQ(prepared.substr(message.size()), std::string(56 - message.size(), '\0'));
      break;
    default:
      break;
  }
}

// Flags of a proxy that announces no target type.
constexpr uint32_t kUntyped = 0x02888205;

std::string Edited(std::size_t at, uint32_t value, int bytes, std::string m = nettest::NtlmChallengeMessage("DOM")) {
  nettest::PutLe(m, at, value, bytes);
  return m;
}

std::string Untyped(std::size_t at, uint32_t value, int bytes) {
  return Edited(at, value, bytes, nettest::NtlmChallengeMessage("DOM", kUntyped));
}

// The header alone, without its version field and without payload.
std::string ShortHeader() { return Edited(40, 0, 2, nettest::NtlmChallengeMessage("", kUntyped).substr(0, 48)); }

// A bad target name is emptied when the flags announce no target type, as in the Untyped rows, and
// refused when they do. Offset 20 is refused as a place for the name because it points into the
// header. A header of 48 bytes is the shortest accepted; 47 is refused. In the row that edits 56 +
// 3 + 2, the payload starts at 56 with the 3 bytes of "DOM", followed by the 2-byte id of the
// first pair, so the edit sets that pair's length to 256.
INSTANTIATE_TEST_SUITE_P(
    Messages, NtlmChallengePreparation,
    ::testing::Values(
        Case{"WellFormed", [] { return nettest::NtlmChallengeMessage("DOMAIN"); }, kUnchanged},
        Case{"EmptyTargetNameWithoutTargetType", [] { return nettest::NtlmChallengeMessage("", kUntyped); },
             kUnchanged},
        Case{"WithoutVersionFlag", [] { return Edited(20, 0x008a8205, 4); }, kUnchanged},
        Case{"HeaderWithoutItsVersionField", [] { return ShortHeader(); }, kCompletedHeader},
        Case{"TargetNameBeyondTheEnd", [] { return Untyped(16, 0xFFFFFFF0u, 4); }, kTargetNameEmptied},
        Case{"TargetNameInsideTheHeader", [] { return Untyped(16, 20, 4); }, kTargetNameEmptied},
        Case{"TargetNameTooLong", [] { return Untyped(12, 0xFFFF, 2); }, kTargetNameEmptied},
        Case{"TargetInfoBeyondTheEnd", [] { return Edited(44, 0x7FFFFFFFu, 4); }, kTargetInfoEmptied},
        Case{"TheShortChallengeThatCrashed", [] { return nettest::ShortNtlmChallenge(); }, kRefused},
        // The mechanism crashes on these: a target type with no name to go with it.
        Case{"EmptyTargetNameOfATargetType", [] { return nettest::NtlmChallengeMessage(""); }, kRefused},
        Case{"TargetNameOfATargetTypeOutOfRange", [] { return Edited(16, 0xFFFFFFF0u, 4); }, kRefused},
        Case{"CrashedChallengeCompleted",
             [] {
               // Zeros up to the full header size do not make this challenge acceptable, so its
               // refusal does not rest on its length alone.
               std::string m = nettest::ShortNtlmChallenge();
               m.resize(56, '\0');
               return m;
             },
             kRefused},
        Case{"Empty", [] { return std::string(); }, kRefused},
        Case{"OneByteShortOfAHeader", [] { return ShortHeader().substr(0, 47); }, kRefused},
        Case{"WrongSignature", [] { return Edited(0, 'X', 1); }, kRefused},
        Case{"NegotiateMessage", [] { return Edited(8, 1, 4); }, kRefused},
        Case{"TargetInfoWithoutTerminator",
             [] {
               // The last 4 bytes are the closing pair, id 0 and length 0. Changing the id to 5
               // leaves a list that runs to its end without a terminator.
               std::string m = nettest::NtlmChallengeMessage("DOM");
               return Edited(m.size() - 4, 5, 2, m);
             },
             kRefused},
        Case{"TargetInfoPairLongerThanItsField", [] { return Edited(56 + 3 + 2, 0x0100, 2); }, kRefused},
        Case{"NoCharacterSet", [] { return Edited(20, 0x028a8200, 4); }, kRefused},
        Case{"NoNtlmFlag", [] { return Edited(20, 0x028a8005, 4); }, kRefused}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
