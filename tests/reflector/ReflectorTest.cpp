/*
 * Checks the reflector as a whole: its creation and log lines, the order in which its parts come
 * and go, entry from two threads, forwarding to handlers, its lifetime, and viewers that arrive
 * early. Results are read from the captured log, from the fakes or from the framebuffer record. A
 * test that supplies config.parts has its function called inside Reflector::Create, so that
 * function sees a reflector still under construction.
 */
#include "reflector/Reflector.h"

#include <gtest/gtest.h>

#include <thread>

#include "reflector/FbInfo.h"
#include "reflector/ReflectorSlot.h"
#include "reflector/Translate.h"
#include "support/LogCapture.h"
#include "tests/reflector/ReflectorDoubles.h"

using namespace reflector_test;

namespace {

class ReflectorFixture : public ::testing::Test {
 protected:
  testsupport::LogCapture log;
  std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
};

TEST_F(ReflectorFixture, IdsGrowByOnePerReflector) {
  auto first = Reflector::Create(owner, 0, 0, false, false, true, 4096);
  auto second = Reflector::Create(owner, 0, 0, false, false, true, 4096);
  ASSERT_TRUE(first && second);
  const int id = std::static_pointer_cast<Reflector>(first)->Id();
  // Earlier tests in the same process may have created reflectors too, so only the difference
  // between two ids can be checked, not their values.
  EXPECT_EQ(std::static_pointer_cast<Reflector>(second)->Id(), id + 1);
  EXPECT_TRUE(log.Contains("New Reflector created (id=" + std::to_string(id) + ") for session demo"));
  EXPECT_TRUE(log.Contains("Application sharing initialized, id = " + std::to_string(id + 1) + "!"));
}

TEST_F(ReflectorFixture, InitialFramebufferRecord) {
  auto r = Reflector::Create(owner, ReflectorConfig{});
  const FB_INFO& fb = r->GetFbInfo();
  EXPECT_EQ(fb.width, 32);
  EXPECT_EQ(fb.height, 32);
  EXPECT_EQ(fb.format.bpp, 32);
  EXPECT_EQ(fb.format.depth, 24);
  EXPECT_EQ(fb.format.bigEndian, 0);
  EXPECT_EQ(fb.format.redShift, 16);
  EXPECT_EQ(fb.format.greenShift, 8);
  EXPECT_EQ(fb.format.blueShift, 0);
  EXPECT_EQ(fb.format.redMax, 255);
  EXPECT_EQ(fb.name, "?");
  // The record already says 32 by 32 although no pixel memory exists yet, so code that walks it by
  // its size has to check Pixels() first.
  EXPECT_EQ(fb.Pixels(), nullptr);
  EXPECT_EQ(r->GetEncodedPixels(), 0u);
  EXPECT_EQ(r->GetEncodeTime(), 0u);
}

// A part that records when it is made and destroyed.
class OrderPart : public SessionPart {
 public:
  // The destructor writes to order as well, so the vector must outlive every part; the tests
  // declare it before they create the reflector.
  OrderPart(std::vector<std::string>& order, PartKind kind) : order_(order), kind_(kind) {
    order_.push_back(std::string("+") + PartName(kind_));
  }
  ~OrderPart() override { order_.push_back(std::string("-") + PartName(kind_)); }

 private:
  std::vector<std::string>& order_;
  PartKind kind_;
};

TEST_F(ReflectorFixture, PartsAreMadeAndDeletedInFixedOrders) {
  std::vector<std::string> order;
  ReflectorConfig config;
  config.parts = [&](PartKind kind, Reflector& r) -> std::unique_ptr<SessionPart> {
    // The slot layer, the framebuffer record and the translator come first.
    EXPECT_EQ(r.GetFbInfo().width, 0);
    EXPECT_NE(dynamic_cast<PartHolder<Translate>*>(r.GetPart(PartKind::Translate)), nullptr);
    return std::make_unique<OrderPart>(order, kind);
  };
  // The returned pointer is the only reference, so reset destroys the reflector in the same
  // statement and the list is complete on the next line.
  Reflector::Create(owner, config).reset();
  // Destruction is the exact reverse of creation, so while a part is being destroyed the parts
  // made before it still exist.
  EXPECT_EQ(order, (std::vector<std::string>{"+HostIO", "+EncodeHextile", "+ClientIO", "+HostConnect", "+EncodeTight",
                                             "+DecodeHextile", "+DecodeTight", "-DecodeTight", "-DecodeHextile",
                                             "-EncodeTight", "-HostConnect", "-ClientIO", "-EncodeHextile",
                                             "-HostIO"}));
}

TEST_F(ReflectorFixture, FailedSetUpReturnsEmptyAfterTwoErrorLines) {
  std::vector<std::string> order;
  ReflectorConfig config;
  config.parts = [&](PartKind kind, Reflector&) -> std::unique_ptr<SessionPart> {
    // A null part makes the set-up fail halfway: HostIO, EncodeHextile, ClientIO and HostConnect
    // exist by then and have to be taken down again.
    if (kind == PartKind::EncodeTight) return nullptr;
    return std::make_unique<OrderPart>(order, kind);
  };
  EXPECT_EQ(Reflector::Create(owner, config), nullptr);
  const auto errors = log.Texts(norv::log::ERROR);
  ASSERT_EQ(errors.size(), 2u);
  // rfind with position 0 can match only at the very start, so these are prefix checks; the id
  // that follows varies with the tests run before.
  EXPECT_EQ(errors[0].rfind("Error allocating memory (id=", 0), 0u);
  EXPECT_EQ(errors[1].rfind("Application Sharing initialization failed, id = ", 0), 0u);
  // HostIO is made first and so goes last, which means its entry at the end shows that the
  // clean-up ran all the way through.
  EXPECT_EQ(order.back(), "-HostIO");  // what was made is gone again
}

TEST_F(ReflectorFixture, ContendedEntryLogsOnceAndWaits) {
  auto r = Reflector::Create(owner, ReflectorConfig{});
  const std::string line =
      "Concurrent invokation of a reflector instance detected (sessId = " + std::to_string(r->Id()) + ")";
  std::atomic<bool> entered{false};
  std::thread second;
  {
    auto lock = r->Enter();
    {
      auto again = r->Enter();  // same thread: no line
    }
    second = std::thread([&] {
      // This call enters the session, so the thread is held here until the outer lock is released.
      r->GetFrameBuffer();
      entered = true;
    });
    // Once the line appears, the second thread is known to have met the held lock. Without this
    // wait, entered could be false merely because the thread had not started.
    ASSERT_TRUE(log.WaitFor(line, std::chrono::seconds(60)));
    EXPECT_FALSE(entered);
  }
  // The join must come after the block that holds the lock, or the second thread could never
  // finish.
  second.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(log.Count(line), 1);
  // Contention is part of normal running: no error for the web UI.
  EXPECT_TRUE(log.Texts(norv::log::ERROR).empty());
  EXPECT_EQ(log.LevelOf(line), norv::log::DEBUG);
}

TEST_F(ReflectorFixture, CallbacksWithoutHandlersAreDropped) {
  auto r = Reflector::Create(owner, ReflectorConfig{});
  r->UpdateSent(1);
  r->RemoveClient(1);
  r->ForwardKeyEvent(1, 0, 0x61);
  auto callbacks = std::make_shared<FakeCallbacks>();
  auto input = std::make_shared<FakeInput>();
  r->SetCallbackHandler(callbacks);
  r->SetInputHandler(input);
  // The calls made before the handlers were set must be dropped and not saved up, so the expected
  // events begin with this one.
  r->UpdateSent(4);
  r->HostUpdateRequested(1);
  r->ExtensionMessage(7, 3, "abc");
  r->ForwardPointerEvent(1, 10, 20);
  r->ForwardKeyEvent(1, 0, 0x61);
  EXPECT_EQ(callbacks->Events(), (std::vector<std::string>{"UpdateSent 4 0", "HostUpdateRequested 1 0",
                                                           "ExtensionMessage 7 3"}));
  EXPECT_EQ(input->events, (std::vector<std::string>{"ptr 1 10 20", "key 1 0 97"}));
  r->SetCallbackHandler(nullptr);
  r->UpdateSent(5);
  EXPECT_EQ(callbacks->Events().size(), 3u);
}

TEST_F(ReflectorFixture, DestructionWithoutPixelsLogsNoFreeingOrEfficiency) {
  auto r = Reflector::Create(owner, ReflectorConfig{});
  const int id = r->Id();
  r.reset();
  EXPECT_FALSE(log.Contains("Freeing framebuffer and associated structures"));
  EXPECT_FALSE(log.Contains("caching efficiency"));
  EXPECT_TRUE(log.Contains("Reflector::~Reflector(" + std::to_string(id) + ")"));
}

TEST_F(ReflectorFixture, FrameBufferFaceSharesOwnership) {
  auto r = Reflector::Create(owner, ReflectorConfig{});
  const int id = r->Id();
  auto fb = r->GetFrameBuffer();
  r.reset();
  EXPECT_FALSE(log.Contains("Reflector::~Reflector(" + std::to_string(id) + ")"));
  // Resizing allocates pixels, so the last release logs the freeing line that a reflector without
  // pixels leaves out. It also shows that the reflector still works when only this face holds it.
  EXPECT_TRUE(fb->Resize(64, 48));
  fb.reset();
  EXPECT_TRUE(log.Contains("Freeing framebuffer and associated structures (id=" + std::to_string(id) + ")"));
}

// Viewers that arrive before the reflector accepts wait; the first resize or
// a host activation lets them in.
struct AcceptCase {
  const char* name;
  std::function<void(Reflector&)> accept;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.name; }

class PendingViewers : public ReflectorFixture, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(PendingViewers, AreAcceptedInCreationOrder) {
  ViewerFactory factory;
  ReflectorConfig config;
  config.parts = factory.Make();
  auto r = Reflector::Create(owner, config);
  auto a = r->NewClientSlot(std::make_shared<FakePeer>());
  auto b = r->NewClientSlot(std::make_shared<FakePeer>());
  auto c = r->NewClientSlot(std::make_shared<FakePeer>());
  c.reset();  // gone before acceptance: dropped
  EXPECT_TRUE(factory.viewers->accepted.empty());
  GetParam().accept(*r);
  EXPECT_EQ(factory.viewers->accepted, (std::vector<int>{1, 2}));
  EXPECT_EQ(r->PendingClients(), 0u);
  r->NewClientSlot(std::make_shared<FakePeer>());
  // The dropped slot had already taken id 3 and ids are not reused, so the new viewer is 4. It is
  // accepted at once because accepting is now on.
  EXPECT_EQ(factory.viewers->accepted, (std::vector<int>{1, 2, 4}));
  CloseAll(*r);
}

INSTANTIATE_TEST_SUITE_P(Reflector, PendingViewers,
                         ::testing::Values(AcceptCase{"FirstResize", [](Reflector& r) { r.Resize(640, 480); }},
                                           AcceptCase{"ActivateClients", [](Reflector& r) { r.ActivateClients(); }}),
                         [](const ::testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

}  // namespace
