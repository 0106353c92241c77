// Playing the program's sounds through the chosen sink.

#include <gtest/gtest.h>

#include "platform/Sound.h"

namespace {

// The sink is shared by the whole process, so each test takes its own out again; otherwise the
// next would start with it still set.
class SoundTest : public testing::Test {
 protected:
  void TearDown() override { plat::sound::SetSink(nullptr); }
};

TEST_F(SoundTest, TheChimePlaysThroughTheSink) {
  auto sink = std::make_shared<plat::sound::RecordingSink>();
  plat::sound::SetSink(sink);
  EXPECT_TRUE(plat::sound::PlayAsync(156));
  EXPECT_EQ(sink->played(), std::vector<int>{156});
}

TEST_F(SoundTest, WithoutASinkNothingFailsAndAnUnknownSoundIsReported) {
  // No sink is set yet, and a known sound still counts as played.
  EXPECT_TRUE(plat::sound::PlayAsync(156));
  auto sink = std::make_shared<plat::sound::RecordingSink>();
  plat::sound::SetSink(sink);
  EXPECT_FALSE(plat::sound::PlayAsync(9999));
  // A picture is no sound.
  EXPECT_FALSE(plat::sound::PlayAsync(312));
  // Refused ids must not reach the sink at all.
  EXPECT_TRUE(sink->played().empty());
}

}  // namespace
