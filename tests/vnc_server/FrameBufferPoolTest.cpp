// The pool that owns the circulating pictures: handles return their
// picture, a new size drops the old pictures, and a picture outlives the
// pool while a handle holds it.

#include "vnc_server/FrameBufferPool.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(FrameBufferPoolTest, AReleasedPictureComesBackInsteadOfANewOne) {
  FrameBufferPool pool;
  ASSERT_TRUE(pool.SetSize(64, 32));
  PixelHandle first = pool.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Width(), 64);
  EXPECT_EQ(first->Height(), 32);
  PixelBuffer* picture = first.get();
  first.reset();
  EXPECT_EQ(pool.Free(), 1u);
  PixelHandle again = pool.Take();
  EXPECT_EQ(again.get(), picture);
  EXPECT_EQ(pool.Allocated(), 1u);
}

TEST(FrameBufferPoolTest, ANewSizeDropsThePicturesOfTheOldOne) {
  FrameBufferPool pool;
  ASSERT_TRUE(pool.SetSize(64, 32));
  PixelHandle waiting = pool.Take();
  PixelHandle held = pool.Take();
  waiting.reset();
  ASSERT_EQ(pool.Allocated(), 2u);
  ASSERT_TRUE(pool.SetSize(128, 16));
  EXPECT_EQ(pool.Free(), 0u);
  EXPECT_EQ(pool.Allocated(), 1u);
  // The held one stays usable and is freed, not pooled, when let go.
  held->Words()[64 * 32 - 1] = 7;
  held.reset();
  EXPECT_EQ(pool.Allocated(), 0u);
  PixelHandle fresh = pool.Take();
  EXPECT_EQ(fresh->Width(), 128);
}

TEST(FrameBufferPoolTest, AHandleKeepsItsPictureAfterThePoolIsGone) {
  PixelHandle survivor;
  {
    FrameBufferPool pool;
    ASSERT_TRUE(pool.SetSize(8, 8));
    survivor = pool.Take();
  }
  survivor->Words()[63] = 1;
  survivor.reset();
}

TEST(FrameBufferPoolTest, SizesOutsideRfbGiveNoPictures) {
  FrameBufferPool pool;
  EXPECT_FALSE(pool.SetSize(0, 10));
  EXPECT_FALSE(pool.Take());
  EXPECT_FALSE(pool.SetSize(70000, 10));
  EXPECT_FALSE(pool.Take());
  EXPECT_FALSE(pool.SetSize(10, -1));
}

}  // namespace
