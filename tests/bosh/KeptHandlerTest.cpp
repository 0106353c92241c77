// An engine's hold on a session handler: a handler that ends the session it
// serves (and so has its engine drop or replace it) runs to its end intact.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bosh/common/kept_handler.h"

namespace {

struct Watched {
  bool* destroyed;
  ~Watched() { *destroyed = true; }
};

TEST(KeptHandlerTest, HandlerDroppedOrReplacedWhileRunningLivesUntilItReturns) {
  for (bool replace : {false, true}) {
    bool destroyed = false;
    bool intact_at_end = false;
    int replacement_calls = 0;
    bosh::kept_handler<std::function<void(int)>> holder;
    auto watched = std::make_shared<Watched>(Watched{&destroyed});
    holder = [&, watched](int value) {
      if (replace) {
        holder = [&replacement_calls](int) { ++replacement_calls; };
      } else {
        holder = nullptr;
      }
      // Its own captures are still there after its holder let it go.
      intact_at_end = !destroyed && watched->destroyed == &destroyed && value == 7;
    };
    destroyed = false;  // the temporary above has gone
    watched.reset();
    holder(7);
    EXPECT_TRUE(intact_at_end) << replace;
    EXPECT_TRUE(destroyed) << replace;
    EXPECT_EQ(static_cast<bool>(holder), replace);
    if (replace) holder(1);
    EXPECT_EQ(replacement_calls, replace ? 1 : 0);
  }
}

TEST(KeptHandlerTest, EmptyFunctionHoldsNothing) {
  bosh::kept_handler<std::function<void()>> holder;
  EXPECT_FALSE(holder);
  holder = std::function<void()>();
  EXPECT_FALSE(holder);
  int calls = 0;
  holder = [&calls] { ++calls; };
  auto copy = holder;
  holder = nullptr;
  EXPECT_FALSE(holder);
  ASSERT_TRUE(copy);
  copy();
  EXPECT_EQ(calls, 1);
}

}  // namespace
