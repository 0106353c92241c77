/*
 * Compares what the window listing, title, icon, tray and hang-detection code reports with what
 * wmctrl, xprop and xwininfo say, or with fixed values, on a test X server. The windows come from
 * this process, through Create with a Quiet handler, or from a second X connection that plays
 * another program. The window manager, the tray and the server act in their own time, so steps
 * that depend on them poll with RunUntil before the checks run. The hang tests need no such
 * polling: they order two threads with promises.
 */
#include "platform/TopLevelWindows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "platform/TrayIcon.h"
#include "support/XTestClient.h"
#include "support/XTestSupport.h"

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace plat::ui;
using xtest::Hex;
using xtest::RunUntil;

// Leaves every message unhandled by returning nullopt, so a test can watch messages through the
// hook without changing how the window treats them.
class Quiet : public WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    if (onMessage) onMessage(m);
    return std::nullopt;
  }
  // Optional: when empty, messages pass by unseen. It is called inside OnMessage, so a hook that
  // blocks also blocks the thread delivering the message.
  std::function<void(Message&)> onMessage;
};

// The class name is compared literally in the listing test, so a change here must be made there
// too. Passing 0 as style drops both the caption and the visible flag.
WindowSpec Spec(const std::string& title, unsigned style = kStyleCaption | kStyleVisible) {
  WindowSpec spec;
  spec.className = "Norv test";
  spec.title = title;
  spec.rect = Rect{40, 40, 340, 240};
  spec.style = style;
  return spec;
}

class OpenboxTest : public xtest::XServerTest {
 protected:
  // These tests need a window manager: wmctrl reads the client list that one publishes, and
  // minimising is a request to it.
  OpenboxTest() : XServerTest(xtest::WithOpenbox()) {}
  // wmctrl -l: id and title of every window the window manager lists.
  std::map<WindowId, std::string> Wmctrl() {
    std::map<WindowId, std::string> out;
    std::istringstream lines(Tool({"wmctrl", "-l"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id, desktop, host;
      fields >> id >> desktop >> host;
      std::string title;
      // Extraction stops before the blank after the host, so the rest of the line is that blank
      // and the title. Just one blank is removed below, which keeps leading spaces that belong to
      // the title.
      std::getline(fields, title);
      if (!title.empty() && title[0] == ' ') title.erase(0, 1);
      // wmctrl prints ids in hex, as in 0x00a00003; base 16 accepts the 0x prefix.
      out[std::stoull(id, nullptr, 16)] = title;
    }
    return out;
  }
  // Both readers of a window's title give title, once the window is listed.
  static void ExpectTitle(WindowId window, const std::string& title) {
    // Stays empty while the window is unlisted or listed without a title, so the wait ends only on
    // a real title. A wrong title ends it too, and the comparison after it then shows the text
    // that was read.
    std::string listed;
    ASSERT_TRUE(RunUntil([&] {
      for (const auto& top : EnumTopLevel()) {
        if (top.id == window) listed = top.title;
      }
      return !listed.empty();
    }));
    EXPECT_EQ(listed, title);
    X11WindowInfoSource source;
    EXPECT_EQ(source.Title(window), std::optional<std::string>(title));
  }
};

TEST_F(OpenboxTest, EnumTopLevelListsWhatWmctrlLists) {
  Quiet a, b, tool;
  const WindowId first = Create(Spec("Spreadsheet – budget"), &a);
  const WindowId second = Create(Spec("Ünïcödé editor"), &b);
  const WindowId utility = Create(Spec("Palette", kStyleCaption | kStyleVisible | kStyleToolWindow), &tool);
  ASSERT_TRUE(RunUntil([&] { return Wmctrl().size() >= 3; })) << Tool({"wmctrl", "-l"});
  const auto listed = Wmctrl();
  const auto windows = EnumTopLevel();
  // Keyed by id, so the comparison covers ids and titles but not the order in which the two lists
  // give them.
  std::map<WindowId, std::string> ours;
  for (const auto& w : windows) ours[w.id] = w.title;
  EXPECT_EQ(ours, listed);
  // Asked with the list, each icon is what WindowIcon reads on its own.
  {
    testsupport::XTestClient other(server_.display());
    ASSERT_TRUE(other.ok());
    // Xlib takes format 32 data as an array of long, even where long has 64 bits. Width and height
    // come first, then the pixels row by row.
    std::vector<long> icon{32, 32};
    // Opaque pixels whose colours vary, so that a misplaced or differently scaled pixel is likely
    // to show. For i = 1 the product is 0x9E3779B1, which gives 0xFF3779B1.
    for (int i = 0; i < 32 * 32; ++i) icon.push_back(static_cast<long>(0xFF000000u | (i * 2654435761u & 0xFFFFFF)));
    XChangeProperty(other.display(), static_cast<::Window>(first), XInternAtom(other.display(), "_NET_WM_ICON", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(icon.data()),
                    static_cast<int>(icon.size()));
    other.Sync();
  }
  // Guards the loop below: if neither reader found an icon, its comparisons would pass without
  // having compared any pixels.
  bool firstHasIcon = false;
  for (const auto& w : EnumTopLevel(Size{16, 16})) {
    const auto alone = WindowIcon(w.id, Size{16, 16});
    EXPECT_EQ(w.icon.has_value(), alone.has_value()) << w.title;
    if (w.icon && alone) { EXPECT_EQ(w.icon->pixels, alone->pixels) << w.title; }
    if (w.id == first) firstHasIcon = w.icon.has_value();
  }
  EXPECT_TRUE(firstHasIcon);
  for (const auto& w : windows) {
    EXPECT_EQ(w.pid, getpid());
    EXPECT_TRUE(w.visible);
    EXPECT_EQ(w.className, "Norv test");
    EXPECT_EQ(w.utility, w.id == utility) << w.title;
  }

  // The share menu's facts: a utility window is a tool window, a minimised
  // one says so, a window that went can't be examined.
  X11WindowInfoSource source;
  plat::WindowInfo info;
  ASSERT_TRUE(source.Info(utility, info));
  EXPECT_TRUE(info.toolWindow);
  ASSERT_TRUE(source.Info(first, info));
  EXPECT_TRUE(info.visible);
  EXPECT_FALSE(info.hasParent);  // openbox's frame is not a parent
  EXPECT_FALSE(info.toolWindow);
  Show(second, ShowCmd::Minimize);
  // Minimising goes through the window manager, so the state is polled. The query must also
  // succeed, since info still holds the first window's facts from above.
  ASSERT_TRUE(RunUntil([&] { return source.Info(second, info) && info.minimised; }));
  EXPECT_TRUE(info.visible);
  EXPECT_EQ(source.Title(second), std::optional<std::string>("Ünïcödé editor"));
  EXPECT_EQ(source.ClassName(second), std::optional<std::string>("Norv test"));
  Destroy(second);
  EXPECT_FALSE(source.Info(second, info));
  EXPECT_FALSE(source.Title(second));
  Destroy(first);
  Destroy(utility);
}

TEST_F(OpenboxTest, LongTitlesAreCutAtCharacters) {
  Quiet q;
  std::string title;
  for (int i = 0; i < 200; ++i) title += "é";  // 400 bytes
  title += std::string(100, 'x');
  const WindowId w = Create(Spec(title), &q);
  X11WindowInfoSource source;
  const auto read = source.Title(w);
  ASSERT_TRUE(read);
  // The limit counts characters, not bytes: 200 two-byte characters and 55 of the 100 x's make 255
  // characters in 455 bytes.
  EXPECT_EQ(*read, title.substr(0, 400) + std::string(55, 'x'));
  Destroy(w);
}

// A program that writes _NET_WM_NAME as a plain string still has a title:
// its WM_NAME, as task lists show it.
TEST_F(OpenboxTest, ANameOfAnotherTypeFallsBackToWmName) {
  testsupport::XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto window = other.Create({60, 60, 300, 200});
  ASSERT_NE(window, 0u);
  Display* display = other.display();
  // The byte E9 is é in Latin-1, the encoding of a STRING property. The expected title has the
  // same character as two UTF-8 bytes, so the reader must convert it.
  XStoreName(display, static_cast<::Window>(window), "Legacy editor \xE9");
  const std::string latin = "not UTF-8";
  XChangeProperty(display, static_cast<::Window>(window), XInternAtom(display, "_NET_WM_NAME", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(latin.data()), static_cast<int>(latin.size()));
  ASSERT_TRUE(other.Map(window));
  ExpectTitle(window, "Legacy editor \u00e9");
}

// Xlib's own title setters store a name outside Latin-1 as COMPOUND_TEXT,
// with no _NET_WM_NAME: it reads as the same characters, not as Latin-1.
TEST_F(OpenboxTest, ACompoundTextNameReadsAsItsCharacters) {
  testsupport::XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto window = other.Create({60, 60, 300, 200});
  ASSERT_NE(window, 0u);
  Display* display = other.display();
  const std::string title = "\u041f\u0440\u0438\u0432\u0435\u0442 \u20ac \U0001F600 editor";
  char* list[] = {const_cast<char*>(title.c_str())};
  XTextProperty property{};
  ASSERT_EQ(Xutf8TextListToTextProperty(display, list, 1, XCompoundTextStyle, &property), Success);
  // Makes sure the property really has the encoding under test before it is set on the window.
  ASSERT_EQ(property.encoding, XInternAtom(display, "COMPOUND_TEXT", False));
  XSetWMName(display, static_cast<::Window>(window), &property);
  // Xlib allocated the value; XSetWMName has already copied it into its request, so it can go now.
  XFree(property.value);
  ASSERT_TRUE(other.Map(window));
  ExpectTitle(window, title);
}

struct TrayCase {
  const char* name;
  bool trayFirst;
};

// Case names, not bytes, in test output.
void PrintTo(const TrayCase& c, std::ostream* out) { *out << c.name; }

class TrayIconTest : public xtest::XServerTest, public testing::WithParamInterface<TrayCase> {
 protected:
  TrayIconTest() : XServerTest(Options()) {}
  // Runs while the base class is still being constructed, so it must be static and use no members;
  // GetParam is static as well.
  static testsupport::XvfbServer::Options Options() {
    testsupport::XvfbServer::Options options;
    options.tray = GetParam().trayFirst;
    return options;
  }
  // The icon's parent from xwininfo, "" when it can't be read.
  std::string Parent(WindowId icon) {
    const std::string tree = Tool({"xwininfo", "-tree", "-id", Hex(icon)});
    const auto at = tree.find("Parent window id: ");
    // The marker is 18 characters long, and the id runs from there to the next space. It stays
    // text, because Root returns the same hex form and the two are compared as strings.
    return at == std::string::npos ? "" : tree.substr(at + 18, tree.find(' ', at + 18) - at - 18);
  }
  std::string Root() {
    const std::string tree = Tool({"xwininfo", "-root"});
    const auto at = tree.find("Window id: ");
    return at == std::string::npos ? "" : tree.substr(at + 11, tree.find(' ', at + 11) - at - 11);
  }
};

// With a tray the icon docks at once; without one the client runs on and
// the icon docks when a tray appears. A right click on it arrives as the
// callback message.
TEST_P(TrayIconTest, DocksAndReportsARightClick) {
  Quiet notify;
  const WindowId n = Create(Spec("notify", 0), &notify);
  std::vector<std::pair<std::uintptr_t, std::intptr_t>> callbacks;
  const std::uint32_t callbackMsg = RegisterMessage("Norv tray callback");
  // Set before the icon is added, so no callback is missed. The wparam carries the icon's id, 5
  // here, and the lparam the mouse message.
  notify.onMessage = [&](Message& m) {
    if (m.id == callbackMsg) callbacks.emplace_back(m.wparam, m.lparam);
  };
  TrayIcon icon;
  Image picture(16, 16, 0xFF2060C0);
  ASSERT_TRUE(icon.Add(n, 5, picture, std::string(200, 't'), callbackMsg));
  // The tip of 200 characters is cut to 127.
  EXPECT_EQ(icon.tip().size(), 127u);
  const std::string root = Root();
  // With an empty root, any parent that could be read would count as a tray.
  ASSERT_FALSE(root.empty());
  if (!GetParam().trayFirst) {
    // No tray: nothing docks, nothing fails.
    EXPECT_FALSE(icon.docked());
    ASSERT_NE(server_.Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request"}), 0);
  }
  ASSERT_TRUE(RunUntil([&] {
    const std::string parent = Parent(icon.window());
    // An empty parent means xwininfo failed. It also differs from the root, so without the first
    // check a failed read would pass as docked.
    return !parent.empty() && parent != root && IsVisible(icon.window());
  })) << Tool({"xwininfo", "-tree", "-id", Hex(icon.window())});
  Tool({"xdotool", "mousemove", "--window", Hex(icon.window()), "5", "5", "click", "3"});
  ASSERT_TRUE(RunUntil([&] {
    // Searches the whole list, because moving the pointer and pressing the button may report other
    // messages before the release.
    return std::find(callbacks.begin(), callbacks.end(), std::make_pair(std::uintptr_t{5}, std::intptr_t{kMsgRButtonUp})) !=
           callbacks.end();
  }));
  icon.Remove();
  Destroy(n);
}

INSTANTIATE_TEST_SUITE_P(Desktop, TrayIconTest,
                         testing::Values(TrayCase{"TrayRunning", true}, TrayCase{"TrayComesLater", false}),
                         [](const testing::TestParamInfo<TrayCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// _NET_WM_ICON as xprop writes it: a 2x2 red one (opaque, opaque, half,
// clear) and a 4x4 opaque green one.
std::string TwoIcons() {
  // Decimal ARGB values after each width and height: 4294901760 is 0xFFFF0000 and 2164195328 is
  // 0x80FF0000, red at half alpha. The second icon's 4278255360 is 0xFF00FF00.
  std::string value = "2,2,4294901760,4294901760,2164195328,0,4,4";
  for (int i = 0; i < 16; ++i) value += ",4278255360";
  return value;
}

// One property, one requested size and the result. Premultiplying scales colour by alpha, so the
// half-clear red 0x80FF0000 is expected as 0x80800000.
struct IconCase {
  const char* name;
  std::string property;  // "" leaves the window without one
  Size size;
  // Expected pixels (premultiplied), row by row; none: no icon.
  std::vector<std::uint32_t> pixels;
};

void PrintTo(const IconCase& c, std::ostream* out) { *out << c.name; }

class WindowIconTest : public xtest::XServerTest, public testing::WithParamInterface<IconCase> {};

TEST_P(WindowIconTest, PicksAndScalesTheOfferedSize) {
  const IconCase& c = GetParam();
  Quiet quiet;
  const WindowId w = Create(Spec("Icon"), &quiet);
  ASSERT_NE(w, 0u);
  if (!c.property.empty()) {
    // The format 32c makes xprop store the list as 32-bit cardinals. It prints nothing on success,
    // so any output here is an error message.
    ASSERT_EQ(Tool({"xprop", "-id", Hex(w), "-f", "_NET_WM_ICON", "32c", "-set", "_NET_WM_ICON", c.property}), "");
    ASSERT_NE(Prop(w, "_NET_WM_ICON").find("_NET_WM_ICON"), std::string::npos);
  }
  const auto icon = WindowIcon(w, c.size);
  if (c.pixels.empty()) {
    EXPECT_FALSE(icon);
  } else {
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, c.size.w);
    EXPECT_EQ(icon->height, c.size.h);
    EXPECT_EQ(icon->pixels, c.pixels);
  }
  Destroy(w);
}

// The icons differ in colour, so the result tells which one was picked: 3x3 must come from the
// green 4x4, not the red 2x2. Scaling one flat colour leaves it unchanged, whatever the filter.
// The property "5,5,1,2,3" promises 25 pixels but holds 3, and must give no icon.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowIconTest,
    testing::Values(IconCase{"ExactSmall", TwoIcons(), {2, 2}, {0xFFFF0000, 0xFFFF0000, 0x80800000, 0}},
                    IconCase{"ExactLarge", TwoIcons(), {4, 4}, std::vector<std::uint32_t>(16, 0xFF00FF00)},
                    IconCase{"SmallestBigEnoughScaledDown", TwoIcons(), {3, 3}, std::vector<std::uint32_t>(9, 0xFF00FF00)},
                    IconCase{"BiggestScaledUp", TwoIcons(), {8, 8}, std::vector<std::uint32_t>(64, 0xFF00FF00)},
                    IconCase{"SizesBeyondTheData", "5,5,1,2,3", {2, 2}, {}},
                    IconCase{"None", "", {16, 16}, {}}),
    [](const testing::TestParamInfo<IconCase>& info) { return std::string(info.param.name); });

class HungTest : public xtest::XServerTest {};

// A window whose thread is stuck does not answer the ping; once the thread
// runs again it does.
TEST_F(HungTest, OnlyAStuckThreadsWindowIsHung) {
  std::promise<WindowId> made;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Quiet quiet;
  std::promise<void> stuckNow;
  quiet.onMessage = [&](Message& m) {
    // Other messages must pass: stuckNow can be set just once, and the window has to answer pings
    // until the test blocks it.
    if (m.id != kMsgUser) return;
    stuckNow.set_value();
    released.wait();
  };
  // The window belongs to the thread that creates it, so a second thread gets stuck while this one
  // asks. It hands over the id before entering its loop, and closes its own display connection at
  // the end.
  std::thread gui([&] {
    const WindowId w = Create(Spec("Busy"), &quiet);
    made.set_value(w);
    RunLoop();
    Destroy(w);
    CloseThreadDisplay();
  });
  const WindowId w = made.get_future().get();
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(IsHung(w, std::chrono::seconds(30)));
  Message stuck;
  stuck.id = kMsgUser;
  ASSERT_TRUE(Post(w, std::move(stuck)));
  // Posting only queues the message. Without this wait the ping could be answered before the
  // handler blocks, and the window would not look hung.
  stuckNow.get_future().wait();
  // No answer can come while the handler waits, so a short limit is enough. The checks that expect
  // an answer allow 30 seconds, so a slow machine does not fail them.
  EXPECT_TRUE(IsHung(w, std::chrono::milliseconds(200)));
  release.set_value();
  EXPECT_FALSE(IsHung(w, std::chrono::seconds(30)));
  PostQuitTo(w, 0);
  // The thread uses quiet and the promises by reference, so it must end before they go out of
  // scope.
  gui.join();
}

TEST_F(HungTest, WindowsThatCannotAnswerAreNotHung) {
  Quiet quiet;
  const WindowId own = Create(Spec("Own"), &quiet);
  EXPECT_FALSE(IsHung(own, std::chrono::milliseconds(200)));  // this thread runs
  testsupport::XTestClient other(server_.display());
  ASSERT_TRUE(other.ok());
  const auto plain = other.Create({10, 10, 50, 50});
  EXPECT_FALSE(IsHung(plain, std::chrono::milliseconds(200)));  // no ping protocol
  Destroy(own);
  // The id now names no window: a missing window counts as not hung, just like one that never
  // offered to answer pings.
  EXPECT_FALSE(IsHung(own, std::chrono::milliseconds(200)));  // gone
}

}  // namespace
