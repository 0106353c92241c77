#include "platform/kit/CvlRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

TEST(CvlRandomTest, FillsLargeAndSmallBuffers) {
  std::vector<unsigned char> big(1 << 20, 0);
  ASSERT_TRUE(CvlRandomBytes(big.data(), big.size()));
  // A megabyte of kernel randomness holds every byte value.
  std::vector<int> counts(256, 0);
  for (unsigned char b : big) ++counts[b];
  for (int v = 0; v < 256; ++v) EXPECT_GT(counts[v], 0) << v;
  EXPECT_TRUE(CvlRandomBytes(nullptr, 0));
}

TEST(CvlRandomTest, DoesNotFollowTheCLibrarySeed) {
  // Bytes from rand() would repeat after the same srand().
  unsigned char first[32], second[32];
  std::srand(42);
  ASSERT_TRUE(CvlRandomBytes(first, sizeof first));
  std::srand(42);
  ASSERT_TRUE(CvlRandomBytes(second, sizeof second));
  EXPECT_NE(std::vector<unsigned char>(first, first + 32), std::vector<unsigned char>(second, second + 32));
}

}  // namespace
