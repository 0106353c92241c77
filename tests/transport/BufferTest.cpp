/*
 * Checks when the two buffer types copy bytes and when they only point at them, how long shared
 * storage lives, and that a shortened buffer is a view of the same memory, not a copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/Buffer.h"
#include "transport/ConstBuffer.h"

namespace {

using norv::transport::Buffer;
using norv::transport::ConstBuffer;

TEST(ConstBufferTest, CopiedStringOutlivesItsSourceUncopiedPointsIntoIt) {
  std::string text = "abc";
  const ConstBuffer copied(text, true);
  const ConstBuffer shared(text, false);
  text[0] = 'X';
  EXPECT_EQ(copied.ToString(), "abc");
  EXPECT_EQ(shared.ToString(), "Xbc");
  EXPECT_EQ(shared.data(), text.data());
  EXPECT_NE(copied.data(), text.data());
  text = "a different and much longer text";  // may move the string's bytes
  EXPECT_EQ(copied.ToString(), "abc");
}

TEST(ConstBufferTest, CopiesShareOneStorageThatLivesUntilTheLastCopy) {
  std::weak_ptr<const void> storage;
  ConstBuffer kept;
  {
    const ConstBuffer original(std::string("payload"), true);
    storage = original.storage();
    kept = original;
    EXPECT_EQ(kept.data(), original.data());
    // The weak pointer adds nothing to the count, so 2 is exactly original and kept.
    EXPECT_EQ(storage.use_count(), 2);
  }
  EXPECT_FALSE(storage.expired());
  EXPECT_EQ(kept.ToString(), "payload");
  kept = ConstBuffer();
  EXPECT_TRUE(storage.expired());
}

TEST(BufferTest, PrefixSharesStorageAndCutsAcrossPieces) {
  char first[3] = {'a', 'b', 'c'};
  char second[3] = {'d', 'e', 'f'};
  const Buffer split({Buffer::value_type(first, 3), Buffer::value_type(second, 3)}, nullptr);
  EXPECT_EQ(split.size(), 6u);
  // Four bytes take all 3 of the first array and 1 of the second, so the prefix still has two
  // pieces.
  const Buffer prefix = split.Prefix(4);
  EXPECT_EQ(prefix.size(), 4u);
  EXPECT_EQ(prefix.PieceCount(), 2u);

  // Copying into the prefix must stop at its end, never touching byte 5.
  EXPECT_EQ(prefix.CopyFrom("UVWXYZ", 6), 4u);
  EXPECT_EQ(std::string(first, 3), "UVW");
  EXPECT_EQ(std::string(second, 3), "Xef");

  const Buffer owned(100);
  EXPECT_EQ(owned.size(), 100u);
  const Buffer head = owned.Prefix(10);
  EXPECT_EQ(head.size(), 10u);
  EXPECT_EQ(head.data(), owned.data());
  EXPECT_EQ(head.storage(), owned.storage());
  // A prefix longer than the buffer is cut to the buffer's own size, 100 here, and is no error.
  EXPECT_EQ(owned.Prefix(1000).size(), 100u);
}

}  // namespace
