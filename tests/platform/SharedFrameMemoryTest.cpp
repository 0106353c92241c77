/*
 * Checks the registry behind SharedFrameMemory: a segment can be looked up from an address inside
 * it while it lives, and creating or ending one changes the generation number. It also checks that
 * an environment variable can switch the memory off.
 */
#include "platform/SharedFrameMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ScopedEnv.h"

namespace {

using plat::SharedFrameMemory;

TEST(SharedFrameMemoryTest, ASegmentIsFoundFromAnyAddressInsideItAndGoneAfterItsEnd) {
  const std::uint64_t before = SharedFrameMemory::Generation();
  auto memory = SharedFrameMemory::Create(4096 * 3);
  ASSERT_TRUE(memory) << "System V shared memory is available here";
  EXPECT_NE(SharedFrameMemory::Generation(), before);
  EXPECT_TRUE(std::all_of(memory->Data(), memory->Data() + memory->Size(), [](std::uint8_t b) { return b == 0; }));
  SharedFrameMemory::Place place;
  // From offset 100 the remaining 12288 - 100 = 12188 bytes end exactly at the segment's end, so
  // this is the longest range that still fits.
  ASSERT_TRUE(SharedFrameMemory::Find(memory->Data() + 100, 4096 * 3 - 100, place));
  EXPECT_EQ(place.id, memory->Id());
  EXPECT_EQ(place.base, memory->Data());
  EXPECT_EQ(place.offset, 100u);
  EXPECT_FALSE(SharedFrameMemory::Find(memory->Data() + 100, 4096 * 3 - 99, place)) << "one byte past the end";
  EXPECT_FALSE(SharedFrameMemory::Find(memory->Data() + 4096 * 3, 1, place));
  std::vector<std::uint8_t> heap(64);
  EXPECT_FALSE(SharedFrameMemory::Find(heap.data(), heap.size(), place));

  // Id and address are copied out first because the object is gone after the reset; the address is
  // then only looked up, not read.
  const int id = memory->Id();
  std::uint8_t* data = memory->Data();
  EXPECT_TRUE(SharedFrameMemory::Live(id));
  // Read anew, so that the difference below comes from the segment's end and not from its
  // creation.
  const std::uint64_t alive = SharedFrameMemory::Generation();
  memory.reset();
  EXPECT_FALSE(SharedFrameMemory::Live(id));
  EXPECT_NE(SharedFrameMemory::Generation(), alive);
  EXPECT_FALSE(SharedFrameMemory::Find(data, 1, place));
}

TEST(SharedFrameMemoryTest, TheEnvironmentCanTurnItOff) {
  platformtest::ScopedEnv env;
  env.Set("NORV_NO_SHM", "1");
  EXPECT_TRUE(SharedFrameMemory::Disabled());
  EXPECT_FALSE(SharedFrameMemory::Create(4096));
  // The value counts, not just the variable's presence, and it is read again after a change within
  // the same process.
  env.Set("NORV_NO_SHM", "0");
  EXPECT_FALSE(SharedFrameMemory::Disabled());
  EXPECT_TRUE(SharedFrameMemory::Create(4096));
}

}  // namespace
