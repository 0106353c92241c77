/*
 * Pins down how the byte buffer grows, copies, refuses and releases. Length is the count of bytes
 * held and Capacity the size of the buffer, which is a multiple of 128. A storage can also have no
 * buffer at all, and several tests turn on how that state differs from a default one. Failed
 * appends must leave length and content as they were.
 */
#include "utilities/CByteStorage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Goes by Length rather than by a NUL, so zero bytes in the content are compared too; a storage
// without a buffer reads as empty.
std::string Content(const CByteStorage& storage) {
  return storage.Data() ? std::string(storage.Data(), storage.Length()) : std::string();
}

const std::string kBytes(1024, 'b');

TEST(CByteStorage, CapacityGrowsInStepsOf128) {
  constexpr int kDefault = -1;
  struct Row {
    int builtFrom;  // kDefault or a byte count
    std::vector<size_t> appends;
    size_t length;
    size_t capacity;
  };
  // Capacity is the length rounded up to 128: three appends of 100 make 300, which needs 3 * 128 =
  // 384. Rows built from 0 start without a buffer, so their first append has to allocate one.
  const Row rows[] = {
      {kDefault, {}, 0, 128},
      {kDefault, {1}, 1, 128},
      {kDefault, {128}, 128, 128},
      {kDefault, {129}, 129, 256},
      {kDefault, {128, 1}, 129, 256},
      {kDefault, {100, 100, 100}, 300, 384},
      {128, {}, 128, 128},
      {257, {}, 257, 384},
      {0, {1}, 1, 128},
      {0, {256}, 256, 256},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("built from " + std::to_string(row.builtFrom) + ", length " +
                 std::to_string(row.length));
    // The default constructor and the one taking bytes give different starts, 128 or 0 bytes of
    // capacity for no content, so the row picks between them.
    auto storage = row.builtFrom == kDefault
                       ? std::make_unique<CByteStorage>()
                       : std::make_unique<CByteStorage>(kBytes.data(), row.builtFrom);
    for (size_t count : row.appends) ASSERT_TRUE(storage->Append(kBytes.data(), count));
    EXPECT_EQ(row.length, storage->Length());
    EXPECT_EQ(row.capacity, storage->Capacity());
    EXPECT_EQ(kBytes.substr(0, row.length), Content(*storage));
  }
}

TEST(CByteStorage, BuiltFromZeroBytesHasNoBuffer) {
  const CByteStorage storage(kBytes.data(), 0);
  EXPECT_EQ(nullptr, storage.Data());
  EXPECT_EQ(0u, storage.Length());
  EXPECT_EQ(0u, storage.Capacity());
}

TEST(CByteStorage, AppendingNothingSucceedsAndChangesNothing) {
  CByteStorage storage(kBytes.data(), 5);
  EXPECT_TRUE(storage.Append(kBytes.data(), 0));
  // A null source is accepted as long as the count is 0.
  EXPECT_TRUE(storage.Append(nullptr, 0));
  EXPECT_EQ(5u, storage.Length());
  EXPECT_EQ(128u, storage.Capacity());
}

TEST(CByteStorage, BuiltFromTextKeepsItsNul) {
  // The constructor taking only text counts the terminator: "ab" is stored as 3 bytes.
  const CByteStorage storage("ab");
  ASSERT_EQ(3u, storage.Length());
  EXPECT_EQ(std::string("ab\0", 3), Content(storage));
}

TEST(CByteStorage, LengthWhoseRoundingWouldOverflowIsRefused) {
  // With 10 bytes held, the first append wants SIZE_MAX - 10, and the next multiple of 128 is
  // already past SIZE_MAX. In the second, 10 + SIZE_MAX - 5 wraps to 4, which would look like a
  // small request.
  CByteStorage storage(kBytes.data(), 10);
  // The wanted length itself fits in size_t; rounded up to 128 it would not.
  EXPECT_FALSE(storage.Append(kBytes.data(), SIZE_MAX - 20));
  // The sum of length and count would wrap around.
  EXPECT_FALSE(storage.Append(kBytes.data(), SIZE_MAX - 5));
  EXPECT_EQ(10u, storage.Length());
  EXPECT_EQ(128u, storage.Capacity());
  EXPECT_EQ(kBytes.substr(0, 10), Content(storage));
}

TEST(CByteStorage, AllocationFailureLeavesTheContentAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#endif
  CByteStorage storage(kBytes.data(), 10);
  // This length can be rounded up without overflow, so the refusal has to come from the allocation
  // itself.
  EXPECT_FALSE(storage.Append(kBytes.data(), SIZE_MAX / 2));
  EXPECT_EQ(10u, storage.Length());
  EXPECT_EQ(kBytes.substr(0, 10), Content(storage));
}

TEST(CByteStorage, AssignmentNeverShrinksTheCapacity) {
  CByteStorage big(kBytes.data(), 300);
  ASSERT_EQ(384u, big.Capacity());
  // 3 bytes would fit in 128, yet the 384 reached for 300 bytes stay.
  big = CByteStorage(kBytes.data(), 3);
  EXPECT_EQ(3u, big.Length());
  EXPECT_EQ(384u, big.Capacity());

  // A source without a buffer empties the target and keeps its buffer.
  big = CByteStorage(nullptr, 0);
  EXPECT_EQ(0u, big.Length());
  EXPECT_EQ(384u, big.Capacity());
}

TEST(CByteStorage, SelfAssignmentChangesNothing) {
  CByteStorage storage(kBytes.data(), 7);
  const CByteStorage& same = storage;
  storage = same;
  EXPECT_EQ(kBytes.substr(0, 7), Content(storage));
}

TEST(CByteStorage, CopyStartsFromADefaultStorage) {
  const CByteStorage empty(nullptr, 0);
  // Copying a storage without a buffer yields one that has the default 128 bytes, so the copy is
  // not an exact image of its source.
  const CByteStorage copyOfEmpty(empty);
  EXPECT_NE(nullptr, copyOfEmpty.Data());
  EXPECT_EQ(128u, copyOfEmpty.Capacity());

  const CByteStorage source(kBytes.data(), 200);
  const CByteStorage copy(source);
  EXPECT_EQ(Content(source), Content(copy));
  // Each storage owns its buffer; sharing one would let a change or release in one object reach
  // the other.
  EXPECT_NE(source.Data(), copy.Data());
}

TEST(CByteStorage, ReleaseStartsOverAsDefault) {
  CByteStorage storage(kBytes.data(), 500);
  // 500 bytes needed a capacity of 512; Release goes back to 128 with a buffer present, not to the
  // state without one.
  EXPECT_TRUE(storage.Release());
  EXPECT_EQ(0u, storage.Length());
  EXPECT_EQ(128u, storage.Capacity());
  EXPECT_NE(nullptr, storage.Data());
}

TEST(CByteStorage, AppendingItsOwnBytesSurvivesTheGrowth) {
  // 16 + 112 = 128 bytes fill the capacity exactly, so appending them again must grow the buffer
  // while it is also the source.
  const std::string half = "0123456789abcdef" + std::string(112, 'z');
  CByteStorage storage(half.data(), half.size());
  ASSERT_EQ(128u, storage.Capacity());
  // The source moves with the buffer when it grows.
  ASSERT_TRUE(storage.Append(storage.Data(), storage.Length()));
  EXPECT_EQ(half + half, Content(storage));
}

}  // namespace
