#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/WaitableList.h"

namespace {

// Tests end their lists as soon as they have seen what they waited for, while
// the thread that added it (a device monitor, a media thread) runs on: the
// adder must be done with the list by then. A slip shows as a use after free,
// and under TSan as a race on the list's condition variable.
TEST(WaitableListTest, TheWaiterMayEndTheListOnceItSeesTheItem) {
  for (int round = 0; round < 50; ++round) {
    auto list = std::make_unique<testsupport::WaitableList<int>>();
    auto* adding = list.get();
    std::thread adder([adding] { adding->Add(1); });
    EXPECT_TRUE(list->WaitForCount(1));
    list.reset();
    adder.join();
  }
}

}  // namespace
