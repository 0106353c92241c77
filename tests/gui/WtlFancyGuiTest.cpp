// The control bar on a private Xvfb, driven through its messages: which
// widgets each state shows (and what the presented picture holds there), the
// texts of its fields and banners, the shared window's loss, the first-run
// balloon's hold and the video-frame message. The kit's timers stand still.

#include <gtest/gtest.h>

#include <ostream>

#include "gui/BarTestSupport.h"
#include "gui/ControllerDropdownBtn.h"
#include "gui/WtlFancyGui.h"
#include "gui/fancygui/Banner.h"
#include "support/LogCapture.h"
#include "support/XTestSupport.h"

namespace {

using sswtl::WtlFancyGui;

// Colours are 0xRRGGBB, the form Presented() returns once it has masked off the top byte, so the
// tests compare them exactly and without a tolerance.
constexpr std::uint32_t kStopRed = 0xD02020;
constexpr std::uint32_t kGreen = 0x2E9E3E;
constexpr std::uint32_t kBlue = 0x3060C0;
constexpr std::uint32_t kRed = 0xC03030;

class WtlFancyGuiTest : public xtest::XServerTest {
 protected:
  // The base class has to bring up the X server before a window can be made. Tests that need
  // another primary monitor call MakeBar() again.
  void SetUp() override {
    XServerTest::SetUp();
    MakeBar(0);
  }
  void TearDown() override {
    // The bar goes before the server does. Left to the member's destructor, its window would be
    // taken down only after XServerTest::TearDown() had run.
    bar_.reset();
    XServerTest::TearDown();
  }
  void MakeBar(int primary) {
    // Dropping the old bar first keeps two bars from existing at once; a plain assignment would
    // build the new one while the old one still lived.
    bar_.reset();
    bar_ = s_.MakeBar(primary);
    ASSERT_NE(bar_, nullptr);
  }
  // Returns the handler's answer, or -1 when the send yields none, so a test that expects 0 also
  // proves that the message was answered.
  std::intptr_t Send(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0) {
    plat::ui::Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    return plat::ui::Send(bar_->window(), std::move(m)).value_or(-1);
  }
  void SetState(int state) { EXPECT_EQ(Send(WtlFancyGui::kMsgSetState, static_cast<std::uintptr_t>(state)), 0); }
  // The widget at that place of creation order.
  WTL::FancyGui::VirtualWnd& Child(std::size_t index) { return *bar_->Children().at(index); }
  // Straight RGB of the presented picture; the picture is opaque there.
  std::uint32_t Presented(int x, int y) {
    auto image = plat::ui::LastPresented(bar_->window());
    // 0xFFFFFFFF cannot equal a masked colour, which is at most 0xFFFFFF. A missing picture or a
    // point beyond its right or lower edge therefore fails an equality check instead of reading
    // outside the image.
    if (!image || x >= image->width || y >= image->height) return 0xFFFFFFFFu;
    return image->At(x, y) & 0xFFFFFF;
  }
  std::vector<std::string> Calls() { return calls_->All(); }
  // The value line the decoration draws, as laid out with Pango.
  std::string DrawnValue(WTL::FancyGui::TextDecoration& text) {
    plat::ui::PangoTextMeasurer measurer;
    auto lines = text.Layout(96, measurer);
    // In a field with a caption the value comes last, after a line such as "Controlled by:"; a
    // banner's sentence is also taken from the last line. No lines at all gives an empty string.
    return lines.empty() ? std::string() : lines.back().text;
  }

  // Must stay declared before the references below, which bind to its members during construction.
  // They are aliases, so what a test sets through gui_ or titles_ reaches the bar that is already
  // running.
  bartest::StandIns s_;
  std::shared_ptr<bartest::Calls>& calls_ = s_.calls;
  bartest::FakeGui& gui_ = s_.gui;
  std::shared_ptr<bartest::FakeController>& controller_ = s_.controller;
  std::shared_ptr<bartest::FixedTitles>& titles_ = s_.titles;
  std::unique_ptr<WtlFancyGui> bar_;
};

// ---- states

struct StateRow {
  int state;
  bool startShown;          // else Pause
  int banner;               // index of the one banner shown (5 paused, 6 sharing, 7 suspended)
  std::uint32_t bannerRgb;  // its colour on the presented picture
};
// Case names in test output, not byte dumps.
void PrintTo(const StateRow& c, std::ostream* os) { *os << "state " << c.state; }

class BarStateTest : public WtlFancyGuiTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(BarStateTest, ShowsStopBothFieldsOneOfStartAndPauseAndOneBanner) {
  const StateRow& row = GetParam();
  SetState(row.state);
  ASSERT_TRUE(plat::ui::IsVisible(bar_->window()));
  EXPECT_TRUE(Child(0).IsShown());  // Stop
  EXPECT_EQ(Child(1).IsShown(), row.startShown);
  EXPECT_EQ(Child(2).IsShown(), !row.startShown);
  EXPECT_TRUE(Child(3).IsShown());  // Sharing
  EXPECT_TRUE(Child(4).IsShown());  // Controlled by
  // All three banners are checked, not just the expected one, so a banner left over from another
  // state fails as well.
  for (std::size_t banner = 5; banner <= 7; ++banner) {
    EXPECT_EQ(Child(banner).IsShown(), static_cast<int>(banner) == row.banner) << "banner " << banner;
  }
  EXPECT_TRUE(Child(8).IsShown());  // the balloon, which draws only while expanded
  // The tests find widgets by creation order; the cast confirms that place 8 really holds the
  // balloon.
  EXPECT_NE(dynamic_cast<WtlFancyGui::BalloonBanner*>(&Child(8)), nullptr);

  // The red square in the middle of Stop, and the banner left of its text.
  EXPECT_EQ(Presented(9 + 20, 18), kStopRed);
  // The point is (57, 50) in every state, so the three banners are expected in the same place,
  // told apart by colour.
  EXPECT_EQ(Presented(51 + 6, 39 + 11), row.bannerRgb);
}

// States 1 and 2 look the same here; what separates them is the banner's sentence, which
// SentenceTest covers. Start takes the place of Pause only in states 3 and 4.
INSTANTIATE_TEST_SUITE_P(States, BarStateTest,
                         ::testing::Values(StateRow{1, false, 6, kGreen}, StateRow{2, false, 6, kGreen},
                                           StateRow{3, true, 7, kBlue}, StateRow{4, true, 5, kRed}),
                         [](const auto& info) { return "State" + std::to_string(info.param.state); });

TEST_F(WtlFancyGuiTest, StateZeroHidesTheWindowWhateverItShowedBefore) {
  EXPECT_FALSE(plat::ui::IsVisible(bar_->window()));
  // Showing the bar first makes state 0 a real change; a new bar is hidden anyway.
  SetState(2);
  ASSERT_TRUE(plat::ui::IsVisible(bar_->window()));
  SetState(0);
  EXPECT_FALSE(plat::ui::IsVisible(bar_->window()));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(Child(i).IsShown()) << i;
}

// ---- the Sharing field

struct AreaRow {
  const char* name;
  // The area with its window handle, or nullopt when there is nobody to ask.
  std::optional<std::pair<IGUI::SharedArea, IGUI::WindowHandle>> area;
  int primary;
  const char* text;
};
// Case names in test output, not byte dumps.
void PrintTo(const AreaRow& c, std::ostream* os) { *os << c.name; }

class SharedAreaTextTest : public WtlFancyGuiTest, public ::testing::WithParamInterface<AreaRow> {};

TEST_P(SharedAreaTextTest, DescribesTheSharedArea) {
  const AreaRow& row = GetParam();
  // The primary monitor is fixed when the bar is made, so the bar from SetUp() is replaced. The
  // area can be set afterwards because the text is worked out on request.
  MakeBar(row.primary);
  // Only this handle has a title, which is why the row with 0x400099 expects an empty text.
  titles_->titles[0x400007] = "Quarterly report - Editor";
  gui_.area = row.area;
  EXPECT_EQ(bar_->SharedAreaText(), row.text);
}

// Monitors count from 0 but are named from 1, so area 8 reads "Monitor-9". The primary's name wins
// over its number: area 0 is "Primary Monitor" with primary 0 but "Monitor-1" with primary 1.
// UserArea carries a handle that has a title and must still say "Area". The space after "Entire
// desktop" is part of the expected text.
const AreaRow kAreaRows[] = {
    {"PrimaryIsFirst", std::make_pair(IGUI::SharedArea(0), 0), 0, "Primary Monitor"},
    {"SecondMonitor", std::make_pair(IGUI::SharedArea(1), 0), 0, "Monitor-2"},
    {"FirstWhenSecondIsPrimary", std::make_pair(IGUI::SharedArea(0), 0), 1, "Monitor-1"},
    {"PrimaryIsSecond", std::make_pair(IGUI::SharedArea(1), 0), 1, "Primary Monitor"},
    {"NinthMonitor", std::make_pair(IGUI::SharedArea(8), 0), 0, "Monitor-9"},
    {"EntireDesktop", std::make_pair(IGUI::ALL_MONITORS, 0), 0, "Entire desktop "},
    {"UserArea", std::make_pair(IGUI::USER_AREA, 0x400007), 0, "Area"},
    {"Window", std::make_pair(IGUI::APPLICATION, 0x400007), 0, "Quarterly report - Editor"},
    {"WindowGone", std::make_pair(IGUI::APPLICATION, 0x400099), 0, ""},
    {"NoWindow", std::make_pair(IGUI::APPLICATION, 0), 0, ""},
    {"UnknownArea", std::make_pair(IGUI::SharedArea(12), 0), 0, ""},
    {"NobodyToAsk", std::nullopt, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Areas, SharedAreaTextTest, ::testing::ValuesIn(kAreaRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The first bytes of title that the cut line keeps, "..." taken off; empty
// when the line is not such a cut.
std::string KeptPart(const std::string& line, const std::string& title) {
  // The length is tested first because size() - 3 would wrap around on a shorter line.
  if (line.size() < 3 || line.compare(line.size() - 3, 3, "...") != 0) return std::string();
  const std::string kept = line.substr(0, line.size() - 3);
  // For example, "A rather lo..." gives "A rather lo", while an uncut "Short" gives an empty
  // string, as does a line of nothing but the three full stops.
  return title.compare(0, kept.size(), kept) == 0 ? kept : std::string();
}

TEST_F(WtlFancyGuiTest, ALongTitleIsCutToTheFieldWithThreeFullStops) {
  const std::string title = "A rather long window title that cannot fit into the field at all";
  titles_->titles[0x500001] = title;
  gui_.area = std::make_pair(IGUI::APPLICATION, 0x500001);
  WtlFancyGui::TextScreenSharing text(bar_.get());
  const std::string line = DrawnValue(text);
  const std::string kept = KeptPart(line, title);
  ASSERT_FALSE(kept.empty()) << line;
  plat::ui::PangoTextMeasurer measurer;
  // The limit of 152 pixels applies to the whole line, full stops included.
  EXPECT_LE(measurer.Measure(line, plat::ui::Font{"Tahoma", WTL::PointSizeToPixels(88, 96), true}).w, 152);

  // The same decoration object must pick up the new title at its next layout, and a title that
  // fits stays whole.
  titles_->titles[0x500001] = "Short";
  EXPECT_EQ(DrawnValue(text), "Short");
}

TEST_F(WtlFancyGuiTest, ANonAsciiTitleIsCutBetweenCharactersAndStillShows) {
  std::string title;
  // Each round adds a two-byte and a three-byte character, 100 bytes for 40 characters in all, so
  // a cut made by bytes could easily land inside one.
  for (int i = 0; i < 20; ++i) title += "\xC3\x9C\xE6\x97\xA5";  // Ü and a CJK character
  titles_->titles[0x500002] = title;
  gui_.area = std::make_pair(IGUI::APPLICATION, 0x500002);
  WtlFancyGui::TextScreenSharing text(bar_.get());
  const std::string line = DrawnValue(text);
  const std::string kept = KeptPart(line, title);
  ASSERT_FALSE(kept.empty()) << line;
  // The next byte of the title starts a character: none was split.
  const unsigned char next = static_cast<unsigned char>(title[kept.size()]);
  // UTF-8 continuation bytes have the form 10xxxxxx. A split before 0x9C would give 0x80 and fail,
  // while 0xE6 gives 0xC0 and passes.
  EXPECT_NE(next & 0xC0, 0x80);
}

// ---- the Controlled-by field and the banner sentence

struct SentenceRow {
  const char* name;
  int state;
  const char* controller;
  const char* sentence;
};
// Case names in test output, not byte dumps.
void PrintTo(const SentenceRow& c, std::ostream* os) { *os << c.name; }

class SentenceTest : public WtlFancyGuiTest, public ::testing::WithParamInterface<SentenceRow> {};

TEST_P(SentenceTest, BannerSaysTheState) {
  const SentenceRow& row = GetParam();
  gui_.SetController(row.controller);
  SetState(row.state);
  EXPECT_EQ(bar_->StateSentence(), row.sentence);
  // The sentence is checked again as laid out, which shows that the banner draws it in full.
  WtlFancyGui::TextControllerBanner banner(bar_.get());
  EXPECT_EQ(DrawnValue(banner), row.sentence);
}

// The controller's name matters only in state 2; suspended and paused read the same with or
// without Bob.
INSTANTIATE_TEST_SUITE_P(
    Sentences, SentenceTest,
    ::testing::Values(SentenceRow{"Sharing", 1, "", "Your screen is being shared"},
                      SentenceRow{"Controlled", 2, "Bob", "Bob is controlling your screen."},
                      SentenceRow{"Suspended", 3, "", "Screen sharing suspended"},
                      SentenceRow{"SuspendedWhileControlled", 3, "Bob", "Screen sharing suspended"},
                      SentenceRow{"Paused", 4, "", "Screen sharing paused"},
                      SentenceRow{"PausedWhileControlled", 4, "Bob", "Screen sharing paused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WtlFancyGuiTest, ControlledByShowsTheSharerUntilSomebodyControls) {
  WtlFancyGui::TextController text(bar_.get());
  std::string caption;
  text.GetCaption(caption);
  EXPECT_EQ(caption, "Controlled by:");
  EXPECT_EQ(DrawnValue(text), "Sharer");
  // The decoration is not rebuilt, so the name has to be read afresh at each layout.
  gui_.SetController("Bob");
  EXPECT_EQ(DrawnValue(text), "Bob");
}

TEST_F(WtlFancyGuiTest, BalloonSaysItsTwoLinesOnlyWhileExpanded) {
  WtlFancyGui::TextBalloonBanner text(bar_.get());
  plat::ui::PangoTextMeasurer measurer;
  // The bar is not expanded yet, so the layout gives both lines regardless; the effect of
  // expanding is checked on the picture below.
  auto lines = text.Layout(96, measurer);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Click here to select what to share. The default");
  EXPECT_EQ(lines[1].text, "selection is your primary monitor.");

  // A place on the balloon's face away from its text (65 + 290, 22 + 45).
  SetState(1);
  const std::uint32_t collapsed = Presented(355, 67);
  Send(WtlFancyGui::kMsgSetExpanded, 1);
  EXPECT_NE(Presented(355, 67), collapsed);
  EXPECT_EQ(Presented(355, 67), 0xFFFFF0u);
}

// ---- the first-run balloon's hold

TEST_F(WtlFancyGuiTest, ExpandingTwiceHoldsTheBarOnceAndCollapsingReleasesOnce) {
  SetState(1);
  // Counts are compared with this starting value, so the test does not depend on holds taken
  // elsewhere.
  const int before = bar_->keepVisibleCount;
  bar_->SetExpanded(true);
  bar_->SetExpanded(true);
  EXPECT_TRUE(bar_->IsExpanded());
  EXPECT_EQ(bar_->keepVisibleCount, before + 1);
  bar_->SetExpanded(false);
  EXPECT_EQ(bar_->keepVisibleCount, before);
  // A collapse without a matching expansion must not release a hold that belongs to somebody else.
  bar_->SetExpanded(false);
  EXPECT_EQ(bar_->keepVisibleCount, before);

  // The same from another thread's messages.
  Send(WtlFancyGui::kMsgSetExpanded, 1);
  EXPECT_EQ(bar_->keepVisibleCount, before + 1);
  // Explicit holds share the counter with the balloon: it goes from before + 1 to before + 2, back
  // to before + 1, and to before once the bar collapses.
  Send(WtlFancyGui::kMsgHoldVisible, 1);
  Send(WtlFancyGui::kMsgHoldVisible, 0);
  Send(WtlFancyGui::kMsgSetExpanded, 0);
  EXPECT_EQ(bar_->keepVisibleCount, before);
}

// ---- the shared window's loss

TEST_F(WtlFancyGuiTest, AMinimisedWindowPausesWithoutChangingTheArea) {
  SetState(1);
  // Drops whatever was recorded so far, since the check below compares the whole list, order
  // included.
  calls_->Clear();
  EXPECT_EQ(Send(WtlFancyGui::kMsgSharedWindowLost, 0), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"gui.Pause", "controller.ScheduleCapture"}));
}

TEST_F(WtlFancyGuiTest, AClosedWindowSwitchesToThePrimaryMonitorThenPauses) {
  // With monitor 1 as primary, the expected SetSharedArea(1,0) cannot be met by code that always
  // picks monitor 0.
  MakeBar(1);
  SetState(1);
  calls_->Clear();
  EXPECT_EQ(Send(WtlFancyGui::kMsgSharedWindowLost, 1), 0);
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"gui.SetSharedArea(1,0)", "gui.Pause", "controller.ScheduleCapture"}));
}

// ---- other messages

TEST_F(WtlFancyGuiTest, VideoFrameMessagesMakeOneFrameAndCloseIt) {
  EXPECT_EQ(Send(WtlFancyGui::kMsgCloseVideoFrame), 0);  // none yet
  const auto frame = static_cast<plat::ui::WindowId>(Send(WtlFancyGui::kMsgCreateVideoFrame));
  ASSERT_NE(frame, 0u);
  EXPECT_EQ(plat::ui::Title(frame), "Video Conference");
  // A second request returns the existing frame instead of making another.
  EXPECT_EQ(static_cast<plat::ui::WindowId>(Send(WtlFancyGui::kMsgCreateVideoFrame)), frame);
  EXPECT_EQ(Send(WtlFancyGui::kMsgCloseVideoFrame), 0);
  EXPECT_FALSE(plat::ui::IsWindow(frame));
}

TEST_F(WtlFancyGuiTest, ShareMenuMessageOpensTheMenuUnderTheSharingField) {
  SetState(1);
  const plat::Rect r = plat::ui::WindowRect(bar_->window());
  Send(WtlFancyGui::kMsgShowShareMenu);
  // The menu's corner is 91 right of and 36 below the bar's, so a bar at (100, 0) expects (191,
  // 36). Nothing was cleared before, so making the bar and entering state 1 must not record calls
  // either.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"gui.ShowShareMenu(" + std::to_string(r.left + 91) + "," +
                                               std::to_string(r.top + 36) + ",bar)"}));
}

TEST_F(WtlFancyGuiTest, AListMessageForAnotherButtonOrNoneDoesNothing) {
  SetState(1);
  int other = 0;
  EXPECT_EQ(Send(WtlFancyGui::kMsgControllerList, 0, 0), 0);
  // The lparam names the button that asked. This address belongs to a plain int, so the handler
  // may compare it but must not use it as a button.
  EXPECT_EQ(Send(WtlFancyGui::kMsgControllerList, 0, reinterpret_cast<std::intptr_t>(&other)), 0);
  EXPECT_FALSE(bar_->controllerButton->list);
  EXPECT_EQ(bar_->keepVisibleCount, 0);
}

TEST_F(WtlFancyGuiTest, DestroyingTheBarDropsPendingAnswers) {
  // The call log is held by s_ as well and outlives the bar, so it can still be read here; the
  // reset in TearDown() then has nothing left to do.
  bar_.reset();
  EXPECT_TRUE(calls_->Has("controller.ClearCallbacks"));
}

}  // namespace
