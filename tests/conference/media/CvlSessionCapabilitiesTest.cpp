/*
 * Checks that session capabilities are built from sources and connections, copied, assigned and
 * compared as intended, and that running out of memory in any of these leaks nothing. The fixture
 * prepares one list of two video sources and one list with a single connection, which the tests
 * pass in and keep owning. Flags tell whether a list was given, separately from whether it has
 * entries, so an absent list and an empty one are different states. Equality leaves some fields
 * out, so tests that depend on those compare them directly.
 */
#include "conference/media/CvlSessionCapabilities.h"

#include <gtest/gtest.h>

#include <functional>

#include "conference/media/MediaAllocatorFixture.h"
#include "conference/media/MediaModelBuilders.h"

namespace {

class CvlSessionCapabilitiesTest : public MediaAllocatorTest {
 protected:
  void SetUp() override {
    CvlVector_CvlMediaSourceConstruct(&sources_, alloc_);
    for (uint32_t id : {2u, 1u}) {
      // s is a temporary that is destructed after every push, so the entries in sources_ have to
      // stand on their own. Both are named "camera" and differ by id, 2 and then 1.
      CvlMediaSource s;
      CvlMediaSourceConstruct(&s, CVL_MEDIA_TYPE_VIDEO, id, alloc_);
      CvlStringAssignCStr(&s.name, "camera");
      ASSERT_TRUE(CvlVector_CvlMediaSourcePushBack(&sources_, &s));
      CvlMediaSourceDestruct(&s);
    }
    CvlVector_CvlConnectionConstruct(&connections_, alloc_);
    CvlConnection c;
    ASSERT_TRUE(media_test::MakeTypicalConnection(&c, alloc_));
    CvlVector_CvlRtpExtensionHeaderClear(&c.extensionHeaders);  // equal only when empty
    ASSERT_TRUE(CvlVector_CvlConnectionPushBack(&connections_, &c));
    CvlConnectionDestruct(&c);
  }
  void TearDown() override {
    // The lists go before the base class tears down, since their storage comes from alloc_.
    CvlVector_CvlMediaSourceDestruct(&sources_);
    CvlVector_CvlConnectionDestruct(&connections_);
    MediaAllocatorTest::TearDown();
  }
  CvlVector_CvlMediaSource sources_;
  CvlVector_CvlConnection connections_;
};

TEST_F(CvlSessionCapabilitiesTest, ConstructAndConstructFromNothingAreEmptyAndNotValid) {
  CvlSessionCapabilities a, b;
  ASSERT_NE(CvlSessionCapabilitiesConstruct(&a, alloc_), nullptr);
  // Null for both lists is accepted and counts as "not given", so the result must match a plain
  // construction in every flag and size.
  ASSERT_NE(CvlSessionCapabilitiesConstructFromSources(&b, nullptr, nullptr, 0, false, alloc_), nullptr);
  for (CvlSessionCapabilities* c : {&a, &b}) {
    EXPECT_FALSE(c->hasSources);
    EXPECT_FALSE(c->hasConnections);
    EXPECT_FALSE(c->hasExtensions);
    EXPECT_FALSE(c->focus);
    EXPECT_FALSE(c->valid);
    EXPECT_EQ(c->bandwidth, 0u);
    EXPECT_EQ(CvlVector_CvlMediaSourceSize(&c->sources), 0u);
    EXPECT_EQ(CvlVector_CvlConnectionSize(&c->connections), 0u);
    EXPECT_EQ(CvlVector_CvlStringSize(&c->extensions), 0u);
  }
  EXPECT_TRUE(CvlSessionCapabilitiesEqual(&a, &b));
  CvlSessionCapabilitiesDestruct(&a);
  CvlSessionCapabilitiesDestruct(&b);
}

TEST_F(CvlSessionCapabilitiesTest, ConstructFromSourcesCopiesWhatIsGiven) {
  CvlSessionCapabilities c;
  ASSERT_NE(CvlSessionCapabilitiesConstructFromSources(&c, &sources_, &connections_, 1500000, true, alloc_), nullptr);
  EXPECT_TRUE(c.hasSources);
  EXPECT_TRUE(c.hasConnections);
  EXPECT_FALSE(c.hasExtensions);
  EXPECT_FALSE(c.valid);
  EXPECT_TRUE(c.focus);
  EXPECT_EQ(c.bandwidth, 1500000u);
  EXPECT_TRUE(CvlVector_CvlMediaSourceEqual(&c.sources, &sources_));
  // Equal content at a different address: the capabilities have their own storage, so destructing
  // them leaves the fixture's list usable.
  EXPECT_NE(c.sources.begin, sources_.begin);
  EXPECT_TRUE(CvlVector_CvlConnectionEqual(&c.connections, &connections_));
  CvlSessionCapabilitiesDestruct(&c);

  CvlVector_CvlMediaSource none;
  CvlVector_CvlMediaSourceConstruct(&none, alloc_);
  // c is used again after its destruct, which is fine because the construction sets it up afresh.
  // The empty list still sets hasSources, while the null one leaves hasConnections false.
  ASSERT_NE(CvlSessionCapabilitiesConstructFromSources(&c, &none, nullptr, 0, false, alloc_), nullptr);
  EXPECT_TRUE(c.hasSources) << "an empty list announces no sources";
  EXPECT_FALSE(c.hasConnections);
  CvlSessionCapabilitiesDestruct(&c);
  CvlVector_CvlMediaSourceDestruct(&none);
}

TEST_F(CvlSessionCapabilitiesTest, EqualityIgnoresFocusAndSourceDetailsButNothingElse) {
  CvlSessionCapabilities base;
  ASSERT_NE(CvlSessionCapabilitiesConstructFromSources(&base, &sources_, &connections_, 64000, false, alloc_), nullptr);
  // Construction from sources takes no extensions and leaves valid false, so these are set by
  // hand. With every flag true, a row that clears one of them makes a real difference.
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&base.extensions, "showParameters"));
  base.hasExtensions = true;
  base.valid = true;
  // Each row changes one thing in a copy of base and says whether the two still count as equal.
  // The rows that clear a has flag leave the list itself filled, so they show that the flag is
  // compared in its own right.
  struct Row {
    const char* what;
    std::function<void(CvlSessionCapabilities*)> change;
    bool equal;
  } rows[] = {
      {"focus", [](CvlSessionCapabilities* c) { c->focus = true; }, true},
      {"a source's name", [](CvlSessionCapabilities* c) { CvlStringAssignCStr(&c->sources.begin->name, "x"); }, true},
      {"a source's id", [](CvlSessionCapabilities* c) { c->sources.begin->id = 9; }, false},
      {"bandwidth", [](CvlSessionCapabilities* c) { c->bandwidth = 1; }, false},
      {"valid", [](CvlSessionCapabilities* c) { c->valid = false; }, false},
      {"hasSources", [](CvlSessionCapabilities* c) { c->hasSources = false; }, false},
      {"hasConnections", [](CvlSessionCapabilities* c) { c->hasConnections = false; }, false},
      {"hasExtensions", [](CvlSessionCapabilities* c) { c->hasExtensions = false; }, false},
      {"an extension", [](CvlSessionCapabilities* c) { CvlStringAssignCStr(c->extensions.begin, "other"); }, false},
      {"a connection", [](CvlSessionCapabilities* c) { c->connections.begin->lite = true; }, false},
  };
  for (const Row& row : rows) {
    CvlSessionCapabilities copy;
    ASSERT_NE(CvlSessionCapabilitiesConstructCopy(&copy, &base), nullptr);
    // Without this check a copy that was already different would let the rows expecting inequality
    // pass for the wrong reason.
    EXPECT_TRUE(CvlSessionCapabilitiesEqual(&copy, &base));
    row.change(&copy);
    EXPECT_EQ(CvlSessionCapabilitiesEqual(&copy, &base), row.equal) << row.what;
    // Assign brings it back.
    ASSERT_NE(CvlSessionCapabilitiesAssign(&copy, &base), nullptr);
    EXPECT_TRUE(CvlSessionCapabilitiesEqual(&copy, &base)) << row.what;
    // Equality ignores focus, so whether the assignment restored it has to be asked separately.
    EXPECT_EQ(copy.focus, base.focus);
    CvlSessionCapabilitiesDestruct(&copy);
  }
  CvlSessionCapabilitiesDestruct(&base);
}

TEST_F(CvlSessionCapabilitiesTest, EveryStoringStepFailsCleanlyWhenMemoryRunsOut) {
  CvlSessionCapabilities full;
  ASSERT_NE(CvlSessionCapabilitiesConstructFromSources(&full, &sources_, &connections_, 1, false, alloc_), nullptr);
  // Gives copy and assign a string to store in addition to the sources and connections.
  ASSERT_TRUE(CvlVector_CvlStringPushBackCStr(&full.extensions, "roster"));
  ForEveryFailureWithLive("from sources", [&] {
    CvlSessionCapabilities c;
    // A failed construction is not followed by a destruct, so it must release by itself whatever
    // it had stored up to then.
    if (!CvlSessionCapabilitiesConstructFromSources(&c, &sources_, &connections_, 1, false, alloc_)) return false;
    CvlSessionCapabilitiesDestruct(&c);
    return true;
  });
  ForEveryFailureWithLive("copy", [&] {
    CvlSessionCapabilities c;
    if (!CvlSessionCapabilitiesConstructCopy(&c, &full)) return false;
    CvlSessionCapabilitiesDestruct(&c);
    return true;
  });
  ForEveryFailureWithLive("assign", [&] {
    CvlSessionCapabilities c;
    CvlSessionCapabilitiesConstruct(&c, alloc_);
    const bool ok = CvlSessionCapabilitiesAssign(&c, &full) != nullptr;
    // Here c was constructed before the assignment, so it is destructed whether or not that
    // succeeded; a failed assignment must leave it in a state that allows this.
    CvlSessionCapabilitiesDestruct(&c);
    return ok;
  });
  CvlSessionCapabilitiesDestruct(&full);
}

}  // namespace
