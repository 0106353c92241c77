#include "platform/Menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;
using xtest::Hex;

constexpr int kApplications = 3;

// A share menu: checked default, a separator, a submenu, a grayed item.
std::vector<MenuItem> ShareMenu() {
  MenuItem primary = Item(32781, "Primary Monitor");
  primary.checked = primary.isDefault = true;
  MenuItem applications = Item(0, "Applications");
  applications.submenu = {Item(33001, "  Editor"), Item(33002, "  Tërminal ✓"), Item(33003, "  Browser")};
  applications.submenu[0].icon = Image(32, 32, 0xFF2060C0);
  MenuItem stop = Item(32301, "Stop Sharing");
  stop.grayed = true;
  return {primary, Item(32782, "Monitor-2"), Separator(), applications, Separator(), stop, Item(32300, "Quit")};
}

// What a person does while the menu is open: move to or click an item of
// the menu level, click far from the menu, or type keys.
struct Step {
  enum Kind { Move, Click, ClickElsewhere, Keys } kind;
  int level = 0;
  int item = 0;
  const char* keys = "";
};

struct MenuCase {
  const char* name;
  std::vector<Step> steps;
  int expected;
};

void PrintTo(const MenuCase& c, std::ostream* out) { *out << c.name; }

class MenuTest : public xtest::XServerTest {
 protected:
  explicit MenuTest(testsupport::XvfbServer::Options options = {}) : XServerTest(options) {}
  // The window of menu level, once it is open (0 when it never opens).
  static WindowId WaitForLevel(int level) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto open = OpenMenuWindows();
      if (static_cast<int>(open.size()) > level) return open[level];
      std::this_thread::sleep_for(2ms);
    }
    return 0;
  }

  void Perform(const std::vector<MenuItem>& items, const Step& step) {
    const WindowId window = WaitForLevel(step.kind == Step::ClickElsewhere || step.kind == Step::Keys ? 0 : step.level);
    if (!window) return;
    switch (step.kind) {
      case Step::Move:
      case Step::Click: {
        const auto rects = MenuItemRects(step.level == 0 ? items : items[kApplications].submenu);
        const Rect r = rects[step.item];
        std::vector<std::string> argv{"xdotool",       "mousemove", "--window", Hex(window),
                                      std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2)};
        if (step.kind == Step::Click) argv.insert(argv.end(), {"click", "1"});
        Tool(argv);
        break;
      }
      case Step::ClickElsewhere:
        Tool({"xdotool", "mousemove", "3000", "900", "click", "1"});
        break;
      case Step::Keys:
        Tool(xtest::XdotoolKeys(step.keys));
        break;
    }
  }
};

class MenuChoiceTest : public MenuTest, public testing::WithParamInterface<MenuCase> {};

TEST_P(MenuChoiceTest, ReturnsTheChosenIdOrZero) {
  const auto items = ShareMenu();
  std::thread person([&] {
    for (const Step& step : GetParam().steps) Perform(items, step);
  });
  const int chosen = TrackPopupMenu(items, Point{200, 150}, 0);
  person.join();
  EXPECT_EQ(chosen, GetParam().expected);
  EXPECT_TRUE(OpenMenuWindows().empty());
  EXPECT_EQ(Tool({"xdotool", "search", "--onlyvisible", "--class", "Norv menu"}), "");
}

INSTANTIATE_TEST_SUITE_P(
    Person, MenuChoiceTest,
    testing::Values(
        MenuCase{"ClickOnAnItem", {{Step::Click, 0, 1}}, 32782},
        MenuCase{"HoverOpensASubmenuAndAClickThereChooses", {{Step::Move, 0, kApplications}, {Step::Click, 1, 2}},
                 33003},
        MenuCase{"AGrayedItemIsNotChosenAndAClickElsewhereDismisses",
                 {{Step::Click, 0, 5}, {Step::ClickElsewhere}},
                 0},
        MenuCase{"AClickOnASubmenuItemOnlyOpensIt", {{Step::Click, 0, kApplications}, {Step::Click, 1, 0}}, 33001},
        MenuCase{"DownSkipsSeparatorsAndReturnChooses", {{Step::Keys, 0, 0, "Down Down Return"}}, 32782},
        MenuCase{"RightOpensTheSubmenuAtItsFirstItem", {{Step::Keys, 0, 0, "Down Down Down Right Down Return"}},
                 33002},
        MenuCase{"EscapeClosesOnlyTheSubmenu", {{Step::Keys, 0, 0, "Down Down Down Right Escape Up Return"}}, 32782},
        MenuCase{"ReturnOnAGrayedItemDoesNothingAndEscapeDismisses",
                 {{Step::Keys, 0, 0, "Up Up Return Escape"}},
                 0}),
    [](const testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

// Opened at the screen's corner the menu lies on the screen, and the item
// under the keyboard is drawn highlighted.
TEST_F(MenuTest, StaysOnTheScreenAndDrawsTheHotItem) {
  const auto items = ShareMenu();
  const Size screen = ScreenSize();
  const Size size = MenuSize(items);
  std::atomic<bool> highlighted{false};
  Rect placed;
  std::thread person([&] {
    const WindowId window = WaitForLevel(0);
    if (!window) return;
    placed = WindowRect(window);
    Tool({"xdotool", "key", "Down"});
    const Rect first = MenuItemRects(items)[0];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!highlighted && std::chrono::steady_clock::now() < deadline) {
      const auto shown = LastPresented(window);
      highlighted = shown && shown->At(first.right - 3, first.top + 2) == 0xFF3875D7;
      std::this_thread::sleep_for(2ms);
    }
    Tool({"xdotool", "key", "Escape"});
  });
  EXPECT_EQ(TrackPopupMenu(items, Point{screen.w - 5, screen.h - 5}, 0), 0);
  person.join();
  EXPECT_TRUE(highlighted);
  EXPECT_EQ(placed, (Rect{screen.w - 5 - size.w, screen.h - size.h, screen.w - 5, screen.h}));
}

// A quit for the loop around the menu closes the menu and still ends that loop.
TEST_F(MenuTest, AQuitForTheOuterLoopClosesTheMenuAndIsPassedOn) {
  struct Opener : WindowHandler {
    std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
      if (m.id != kMsgUser) return std::nullopt;
      menuResult = TrackPopupMenu(ShareMenu(), Point{10, 10}, 0);
      return 0;
    }
    int menuResult = -1;
  } opener;
  const WindowId window = Create(&opener);
  Message open;
  open.id = kMsgUser;
  ASSERT_TRUE(Post(window, std::move(open)));
  std::thread other([&] {
    if (WaitForLevel(0)) PostQuitTo(window, 7);
  });
  EXPECT_EQ(RunLoop(), 7);
  other.join();
  EXPECT_EQ(opener.menuResult, 0);
  EXPECT_TRUE(OpenMenuWindows().empty());
  Destroy(window);
}


// The tray's menu at the bottom right of a right-hand primary monitor:
// "Advanced" must go left, and its submenus further left, each level drawn
// beside the one it came from and never over it.
struct DesktopCase {
  const char* name;
  bool openbox;
  bool compositor;
};
void PrintTo(const DesktopCase& c, std::ostream* out) { *out << c.name; }

class SubmenuTest : public MenuTest, public testing::WithParamInterface<DesktopCase> {
 protected:
  SubmenuTest() : MenuTest(Options()) {}
  static testsupport::XvfbServer::Options Options() {
    testsupport::XvfbServer::Options options;
    options.windowManager = GetParam().openbox;
    options.compositor = GetParam().compositor;
    return options;
  }
};

TEST_P(SubmenuTest, AtTheBottomRightSubmenusNeverCoverTheirParents) {
  ASSERT_TRUE(server_.SetMonitors({{"L", 0, 0, 1920, 1080, false}, {"R", 1920, 0, 1920, 1080, true}}));
  std::vector<MenuItem> levels;
  for (const char* name : {"None", "Error", "Info", "Debug", "Trace", "Verbose Trace"}) {
    levels.push_back(Item(32794 + static_cast<int>(levels.size()), name));
  }
  std::vector<MenuItem> advanced{Submenu("Log Level", levels), Submenu("Video Options", {Item(32813, "Video through TCP")})};
  const std::vector<MenuItem> items{Item(32781, "Primary Monitor"), Submenu("Advanced", advanced),
                                    Item(32302, "Check for Updates"), Separator(), Item(32300, "Quit")};
  const Size screen = ScreenSize();
  std::vector<Rect> placed;
  testsupport::RootScreenshot shot;
  testsupport::TempDir dir;
  std::thread person([&] {
    const auto hover = [&](int level, int item, const std::vector<MenuItem>& of) {
      const WindowId window = WaitForLevel(level);
      if (!window) return false;
      const Rect r = MenuItemRects(of)[item];
      Tool({"xdotool", "mousemove", "--window", Hex(window), std::to_string((r.left + r.right) / 2),
            std::to_string((r.top + r.bottom) / 2)});
      return true;
    };
    if (hover(0, 1, items) && hover(1, 0, advanced) && WaitForLevel(2)) {
      for (WindowId window : OpenMenuWindows()) placed.push_back(WindowRect(window));
      GrabRoot(server_, dir.path() + "/menu.ppm", shot);
    }
    Tool({"xdotool", "key", "Escape", "Escape", "Escape"});
  });
  EXPECT_EQ(TrackPopupMenu(items, Point{screen.w - 5, screen.h - 5}, 0), 0);
  person.join();
  ASSERT_EQ(placed.size(), 3u);
  const auto overlap = [](const Rect& a, const Rect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  };
  for (std::size_t inner = 1; inner < placed.size(); ++inner) {
    for (std::size_t outer = 0; outer < inner; ++outer) {
      EXPECT_FALSE(overlap(placed[inner], placed[outer])) << "level " << inner << " covers level " << outer;
    }
    EXPECT_GE(placed[inner].left, 1920) << "level " << inner << " left the monitor";
  }
  // On the screen the innermost level shows its items, not a blank window.
  ASSERT_GT(shot.width, 0);
  const Rect last = placed[2];
  const Rect firstRow = MenuItemRects(levels)[0];
  EXPECT_TRUE(testsupport::NearRgb(shot.At(last.left + firstRow.right - 3, last.top + firstRow.top + 2), 0xF2F2F2));
  EXPECT_TRUE(testsupport::NearRgb(shot.At(last.left, last.top + last.Height() / 2), 0x808080));
  int ink = 0;
  for (int x = last.left + firstRow.left; x < last.left + firstRow.right; ++x) {
    for (int y = last.top + firstRow.top; y < last.top + firstRow.bottom; ++y) {
      if (testsupport::NearRgb(shot.At(x, y), 0x1A1A1A, 40)) ++ink;
    }
  }
  EXPECT_GT(ink, 10) << "the first item's text is not on the screen";
}

// A window title wider than the room beside the tray's menu, on a narrow
// primary monitor at the right: the applications level is narrowed and the
// title cut, so the level lies on its monitor beside the menu, its frame's
// right edge on the screen, and the item it came from is not covered.
TEST_F(MenuTest, ALevelWiderThanItsRoomIsNarrowedBesideItsParent) {
  const Size screen = ScreenSize();
  const int narrowLeft = screen.w - 512;
  ASSERT_TRUE(server_.SetMonitors(
      {{"L", 0, 0, narrowLeft, screen.h, false}, {"R", narrowLeft, 0, 512, screen.h, true}}));
  std::string title = "  Quarterly planning spreadsheet";
  while (title.size() < 250) title += " - final revision";
  const std::vector<MenuItem> applications{Item(33001, "  Alpha"), Item(33002, title)};
  ASSERT_GT(MenuSize(applications).w, 512);
  const std::vector<MenuItem> items{Item(32781, "Primary Monitor"), Submenu("Applications", applications),
                                    Item(32301, "Stop Sharing")};
  std::vector<Rect> placed;
  testsupport::RootScreenshot shot;
  testsupport::TempDir dir;
  std::thread person([&] {
    const WindowId top = WaitForLevel(0);
    if (top) {
      const Rect r = MenuItemRects(items)[1];
      Tool({"xdotool", "mousemove", "--window", Hex(top), std::to_string((r.left + r.right) / 2),
            std::to_string((r.top + r.bottom) / 2)});
    }
    if (top && WaitForLevel(1)) {
      for (WindowId window : OpenMenuWindows()) placed.push_back(WindowRect(window));
      // Until the level shows its left frame (a bound only ends a hang).
      const auto framed = [&] {
        return GrabRoot(server_, dir.path() + "/menu.ppm", shot) &&
               testsupport::NearRgb(shot.At(placed[1].left, placed[1].top + placed[1].Height() / 2), 0x808080);
      };
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!framed() && std::chrono::steady_clock::now() < deadline) {
      }
    }
    Tool({"xdotool", "key", "Escape", "Escape"});
  });
  EXPECT_EQ(TrackPopupMenu(items, Point{screen.w - 5, screen.h - 5}, 0), 0);
  person.join();
  ASSERT_EQ(placed.size(), 2u);
  const Rect menu = placed[0], level = placed[1];
  EXPECT_GE(level.left, narrowLeft);
  EXPECT_LE(level.right, screen.w);
  EXPECT_TRUE(level.right <= menu.left || level.left >= menu.right) << level << " covers " << menu;

  ASSERT_GT(shot.width, 0);
  // The row the level came from still shows highlighted.
  const Rect row = MenuItemRects(items)[1];
  EXPECT_TRUE(testsupport::NearRgb(shot.At(menu.left + row.left + 4, menu.top + (row.top + row.bottom) / 2),
                                   0x3875D7));
  // The level's right frame is on the screen, and the cut title's end
  // ("...") lies inside it.
  const int middle = static_cast<int>(level.top + level.Height() / 2);
  EXPECT_TRUE(testsupport::NearRgb(shot.At(level.right - 1, middle), 0x808080));
  const Rect titleRow = MenuItemRects(applications)[1];
  int ink = 0;
  for (int x = level.right - 80; x < level.right - 20; ++x) {
    for (int y = level.top + titleRow.top; y < level.top + titleRow.bottom; ++y) {
      if (testsupport::NearRgb(shot.At(x, y), 0x1A1A1A, 40)) ++ink;
    }
  }
  EXPECT_GT(ink, 3) << "no text at the end of the cut title";
}

// A window title of many lines (as any program may set one): its item
// shows the lines side by side, as one line, and draws nothing over the
// items around it; the menu looks as it does with blanks for line breaks.
TEST_F(MenuTest, ATitleOfManyLinesStaysOnItsOwnRow) {
  std::string lines = "  Notes", blanks = "  Notes";
  for (const char* breaker : {"\n", "\r\n", "\r", "\u2028", "\u2029", "\n", "\n", "\n", "\n", "\n"}) {
    lines += std::string(breaker) + "line";
    blanks += " line";
  }
  // The whole screen while the menu of these items is open at 100,100.
  auto picture = [&](const std::string& title, testsupport::RootScreenshot& shot, Rect& placed) {
    const std::vector<MenuItem> items{Item(1, "  Alpha"), Item(2, title), Item(3, "  Gamma")};
    testsupport::TempDir dir;
    std::thread person([&] {
      if (const WindowId top = WaitForLevel(0)) {
        placed = WindowRect(top);
        // Until the last item's text shows (a bound only ends a hang).
        const Rect last = MenuItemRects(items)[2];
        const auto drawn = [&] {
          if (!GrabRoot(server_, dir.path() + "/menu.ppm", shot)) return false;
          for (int x = placed.left + last.left; x < placed.left + last.right; ++x) {
            if (testsupport::NearRgb(shot.At(x, placed.top + (last.top + last.bottom) / 2), 0x1A1A1A, 40)) return true;
          }
          return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!drawn() && std::chrono::steady_clock::now() < deadline) {
        }
      }
      Tool({"xdotool", "key", "Escape"});
    });
    EXPECT_EQ(TrackPopupMenu(items, Point{100, 100}, 0), 0);
    person.join();
  };
  testsupport::RootScreenshot withLines, withBlanks;
  Rect linesRect, blanksRect;
  picture(lines, withLines, linesRect);
  picture(blanks, withBlanks, blanksRect);
  ASSERT_GT(withLines.width, 0);
  ASSERT_GT(withBlanks.width, 0);
  EXPECT_EQ(linesRect, blanksRect);
  int differing = 0;
  for (int y = blanksRect.top - 40; y < blanksRect.bottom + 40; ++y) {
    for (int x = blanksRect.left; x < blanksRect.right; ++x) differing += withLines.At(x, y) != withBlanks.At(x, y);
  }
  EXPECT_EQ(differing, 0);
}

// Owner-drawn items of the video toolbar's layout menu's size: each a
// plain face, the hot one in the highlight colour.
class TallItems : public IMenuItemPainter {
 public:
  Size Measure(const MenuItem&) override { return Size{160, 50}; }
  void Draw(const MenuItem&, const Rect& rect, bool hot, Image& image) override {
    for (int y = rect.top; y < rect.bottom; ++y)
      for (int x = rect.left; x < rect.right; ++x) image.At(x, y) = hot ? 0xFF3875D7 : 0xFF404040;
  }
};

struct TallCase {
  const char* name;
  bool ownerDrawn;
  int items;
};
void PrintTo(const TallCase& c, std::ostream* out) { *out << c.name; }

class TallMenuTest : public MenuTest, public testing::WithParamInterface<TallCase> {};

// Sharing one of many open windows on a laptop's monitor (or choosing among
// many owner-drawn items): the level is far taller than the monitor. It
// goes on in columns, all on the monitor, and the last item shows
// highlighted under the pointer and is chosen by a click.
TEST_P(TallMenuTest, ALevelTallerThanItsMonitorShowsEveryItemOnIt) {
  TallItems tallItems;
  IMenuItemPainter* const painter = GetParam().ownerDrawn ? &tallItems : nullptr;
  const Size screen = ScreenSize();
  constexpr int kLaptopW = 1366, kLaptopH = 768;
  ASSERT_TRUE(server_.SetMonitors(
      {{"L", 0, 0, kLaptopW, kLaptopH, true}, {"R", kLaptopW, 0, screen.w - kLaptopW, screen.h, false}}));
  const int kWindows = GetParam().items;
  std::vector<MenuItem> applications;
  for (int i = 0; i < kWindows; ++i) applications.push_back(Item(33001 + i, "  Terminal " + std::to_string(i + 1)));
  ASSERT_GT(MenuSize(applications, painter).h, kLaptopH);
  const std::vector<MenuItem> items{Item(32781, "Primary Monitor"), Submenu("Applications", applications),
                                    Item(32301, "Stop Sharing")};
  const Rect last = MenuItemRects(applications, painter, kLaptopH).back();
  Rect placed;
  bool highlighted = false;
  testsupport::RootScreenshot shot;
  testsupport::TempDir dir;
  std::thread person([&] {
    const WindowId top = WaitForLevel(0);
    if (top) {
      const Rect r = MenuItemRects(items, painter, kLaptopH)[1];
      Tool({"xdotool", "mousemove", "--window", Hex(top), std::to_string((r.left + r.right) / 2),
            std::to_string((r.top + r.bottom) / 2)});
    }
    const WindowId level = top ? WaitForLevel(1) : 0;
    if (!level) {
      Tool({"xdotool", "key", "Escape", "Escape"});
      return;
    }
    placed = WindowRect(level);
    Tool({"xdotool", "mousemove", "--window", Hex(level), std::to_string((last.left + last.right) / 2),
          std::to_string((last.top + last.bottom) / 2)});
    // Until the item shows highlighted on the screen (a bound only ends a hang).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!highlighted && std::chrono::steady_clock::now() < deadline) {
      highlighted = GrabRoot(server_, dir.path() + "/menu.ppm", shot) &&
                    testsupport::NearRgb(shot.At(placed.left + last.left + 3, placed.top + last.top + 3), 0x3875D7);
    }
    Tool({"xdotool", "click", "1"});
  });
  const int chosen = painter ? TrackOwnerDrawnPopupMenu(items, Point{100, 100}, 0, *painter)
                             : TrackPopupMenu(items, Point{100, 100}, 0);
  person.join();
  EXPECT_EQ(chosen, 33000 + kWindows);
  EXPECT_TRUE(highlighted) << "the last item is not on the screen";
  EXPECT_GE(placed.top, 0);
  EXPECT_LE(placed.bottom, kLaptopH) << placed;
  EXPECT_LE(placed.right, kLaptopW) << placed;
}

INSTANTIATE_TEST_SUITE_P(Items, TallMenuTest,
                         testing::Values(TallCase{"ManyWindows", false, 150}, TallCase{"OwnerDrawn", true, 40}),
                         [](const testing::TestParamInfo<TallCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Desktops, SubmenuTest,
                         testing::Values(DesktopCase{"Plain", false, false}, DesktopCase{"Openbox", true, false},
                                         DesktopCase{"Composited", false, true}),
                         [](const testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

}  // namespace
