/*
 * Exercises the slot list behind AsyncIO: linking and unlinking, walking by slot type, the current
 * slot, read buffers and close handlers. A fixture builds a reflector over a fake owner, callbacks
 * and peers, and the tests add viewer slots and close them in various orders. Viewer ids are
 * expected to start at 1 and rise by one, so the id lists name slots by order of creation. Calls
 * that change AsyncIO directly are made while holding what Enter() returns, whereas some slot
 * closes run without it.
 */
#include "reflector/AsyncIO.h"

#include <gtest/gtest.h>

#include "reflector/Reflector.h"
#include "reflector/ReflectorSlot.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

class AsyncIOFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (reflector) CloseAll(*reflector);
  }
  void SetUp() override {
    ReflectorConfig config;
    config.parts = factory.Make();
    reflector = Reflector::Create(owner, config);
    ASSERT_TRUE(reflector);
    reflector->SetCallbackHandler(callbacks);
    reflector->ActivateClients();
  }
  std::shared_ptr<ReflectorSlot> Viewer() {
    auto p = std::make_shared<FakePeer>();
    peers.push_back(p);
    return std::static_pointer_cast<ReflectorSlot>(reflector->NewClientSlot(p));
  }
  // Follows next from the first slot and prev from the last, putting the backward ids at the front
  // so both lists should read alike. A close that mends only one direction of the links therefore
  // fails here.
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (AIO_SLOT* s = aio().First(); s; s = s->next) ids.push_back(s->slotId);
    std::vector<int> backwards;
    for (AIO_SLOT* s = aio().Last(); s; s = s->prev) backwards.insert(backwards.begin(), s->slotId);
    EXPECT_EQ(ids, backwards) << "links disagree";
    return ids;
  }
  AsyncIO& aio() { return reflector->GetAsyncIO(); }

  testsupport::LogCapture log;
  ViewerFactory factory;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
  std::shared_ptr<FakeCallbacks> callbacks = std::make_shared<FakeCallbacks>();
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::shared_ptr<Reflector> reflector;
};

struct CloseCase {
  const char* name;
  int close;  // index of the slot to close
  int slots;
  std::vector<int> left;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.name; }

class ClosingKeepsTheList : public AsyncIOFixture, public ::testing::WithParamInterface<CloseCase> {};

// Slot index i has id i + 1, so closing index 1 of three must report id 2 and leave {1, 3}. The
// ReflectorSlot outlives its list entry, and its GetAioSlot() must be null after the close.
TEST_P(ClosingKeepsTheList, FirstLastAndOnly) {
  const CloseCase& c = GetParam();
  std::vector<std::shared_ptr<ReflectorSlot>> slots;
  for (int i = 0; i < c.slots; ++i) slots.push_back(Viewer());
  slots[c.close]->Close();
  EXPECT_EQ(Ids(), c.left);
  EXPECT_EQ(callbacks->Removed(), std::vector<int>{c.close + 1});
  EXPECT_EQ(slots[c.close]->GetAioSlot(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Reflector, ClosingKeepsTheList,
                         ::testing::Values(CloseCase{"First", 0, 3, {2, 3}}, CloseCase{"Middle", 1, 3, {1, 3}},
                                           CloseCase{"Last", 2, 3, {1, 2}}, CloseCase{"Only", 0, 1, {}}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(AsyncIOFixture, WalkSkipsHostAndClosingSlots) {
  auto a = Viewer();
  reflector->NewHostSlot(std::make_shared<FakePeer>());
  auto b = Viewer();
  auto c = Viewer();
  auto lock = reflector->Enter();
  aio().CloseSlotLater(b->GetAioSlot());
  std::vector<int> seen;
  // WalkSlots returns how many slots it visited. The host made between a and b takes no number
  // from the viewers, so c is 3, and b is passed over although its close is still to come.
  EXPECT_EQ(aio().WalkSlots(1, [&](AIO_SLOT* s) { seen.push_back(s->slotId); }), 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(aio().WalkSlots(2, [](AIO_SLOT*) {}), 1);
}

TEST_F(AsyncIOFixture, WalkSurvivesClosingTheNextSlotFromItsCallback) {
  std::vector<std::shared_ptr<ReflectorSlot>> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(Viewer());
  std::vector<int> seen;
  auto lock = reflector->Enter();
  // The callback removes both the slot being visited and the one the walk would go to next. A walk
  // that had saved a plain next pointer would step onto slot 2; it has to go on at 3 instead.
  aio().WalkSlots(1, [&](AIO_SLOT* s) {
    seen.push_back(s->slotId);
    if (s->slotId == 1) {
      slots[1]->Close();  // the next one
      slots[0]->Close();  // itself
    }
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(Ids(), (std::vector<int>{3, 4}));
}

TEST_F(AsyncIOFixture, ClosingTheCurrentSlotLeavesNoCurrent) {
  auto slot = Viewer();
  auto lock = reflector->Enter();
  aio().MakeCurrent(slot->GetAioSlot());
  slot->Close();
  EXPECT_EQ(aio().Current(), nullptr);
  // Operations on the current slot now do nothing.
  aio().Write([] { FAIL(); }, "x", 1);
  aio().SetRead([] {}, nullptr, 1);
  aio().Flush();
  EXPECT_TRUE(peers[0]->SentCalls().empty());
}

// Close() makes the closing slot current while its handler runs, then restores the earlier one:
// the handler of a sees id 1, and afterwards the current id is 2 again.
TEST_F(AsyncIOFixture, CloseRunsTheCloseHandlerWithTheSlotCurrent) {
  auto a = Viewer();
  auto b = Viewer();
  int closedCurrent = -1;
  {
    auto lock = reflector->Enter();
    aio().MakeCurrent(a->GetAioSlot());
    aio().SetCloseHandler([&] { closedCurrent = aio().CurrentId(); });
    aio().MakeCurrent(b->GetAioSlot());
  }
  a->Close();
  EXPECT_EQ(closedCurrent, 1);
  EXPECT_EQ(aio().CurrentId(), 2);
  b->Close();
  EXPECT_EQ(callbacks->Removed(), (std::vector<int>{1, 2}));
}

TEST_F(AsyncIOFixture, HeapReadBufferIsFreedOnReArmAndClose) {
  auto slot = Viewer();
  auto lock = reflector->Enter();
  aio().MakeCurrent(slot->GetAioSlot());
  // A null buffer leaves AsyncIO to supply one: 257 bytes come from the heap and set kOwnedBuffer,
  // 256 do not. A caller's buffer is used in place whatever its size.
  aio().SetRead([] {}, nullptr, 257);
  EXPECT_TRUE(aio().Current()->slotFlags & AIO_SLOT::kOwnedBuffer);
  aio().SetRead([] {}, nullptr, 256);
  EXPECT_FALSE(aio().Current()->slotFlags & AIO_SLOT::kOwnedBuffer);
  std::uint8_t own[600];
  aio().SetRead([] {}, own, 600);
  EXPECT_EQ(aio().Current()->readBuffer, own);
  aio().SetRead([] {}, nullptr, 1000);
  slot->Close();  // frees it (ASan would tell)
}

TEST_F(AsyncIOFixture, CloseAllAtDestructionReportsEverySlot) {
  {
    auto lock = reflector->Enter();
    auto a = Viewer();
    auto b = Viewer();
    aio().CloseAll();
    EXPECT_EQ(a->GetAioSlot(), nullptr);
  }
  EXPECT_EQ(callbacks->Removed(), (std::vector<int>{1, 2}));
  EXPECT_EQ(aio().First(), nullptr);
}

}  // namespace
