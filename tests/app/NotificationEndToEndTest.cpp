// The web UI's notification dialogs through the real client: a test web UI
// on the real command socket asks for a dialog, the dialog shows on the
// client's display under a window manager, a real click answers it, and
// the reply (or none) arrives on the connection byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessHarness.h"
#include "controller/UiTestSupport.h"
#include "support/HangLimit.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;

// Where a button's middle lies on the request face (pixels from its top
// left corner).
struct Spot {
  int x;
  int y;
};
constexpr Spot kOk{90, 80};
constexpr Spot kCancel{90, 107};
constexpr Spot kMiddle{90, 134};

constexpr char kPong[] = "<norv><res><type>KEEP_ALIVE</type><id>PONG</id><action></action></res></norv>\n";

struct NotificationCase {
  const char* name;
  std::string request;
  const char* title;
  Spot click;         // ignored when withdrawn
  bool withdrawn;     // the web UI clears the request instead
  std::string reply;  // "" when none may come
};
void PrintTo(const NotificationCase& c, std::ostream* out) { *out << c.name; }

std::string Request(const std::string& type, const std::string& id, const std::string& a1,
                    const std::string& a2 = "") {
  return "<norv><req><type>" + type + "</type><id>" + id + "</id><action1>" + a1 + "</action1><action2>" +
         a2 +
         "</action2><action3></action3><display>Meeting &quot;Plan&quot; &amp; "
         "review</display><timer></timer>"
         "</req></norv>";
}

std::string Reply(const std::string& type, const std::string& id, const std::string& action) {
  return "<norv><res><type>" + type + "</type><id>" + id + "</id><action>" + action +
         "</action></res></norv>\n";
}

class NotificationEndToEndTest : public ::testing::TestWithParam<NotificationCase> {
 protected:
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 800;
  static constexpr int kFaceHeight = 170;

  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
    ASSERT_TRUE(plat::fs::IsRegularFile(apptest::ClientBinary())) << apptest::ClientBinary();
    ASSERT_TRUE(folders_.WriteIni("[Tracking]\nlevel=4\n"));
    const std::string client = apptest::CopyProgram(apptest::ClientBinary(), dir_.path(), "Norv_Zederid");
    std::map<std::string, std::string> env = folders_.Environment();
    env["DISPLAY"] = xvfb_.display();
    client_ = std::make_unique<apptest::Program>(std::vector<std::string>{client, "-tray"}, env,
                                                 dir_.File("client.txt"));
    ASSERT_TRUE(client_->ok());
    const int port = folders_.UiPort(client_->pid());
    ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
    port_ = port;
    ui_ = std::make_unique<uitest::UiClient>(port);
    ui_->Send("<norv><req><type>COMMAND</type><id>VERSION</id><param></param></req></norv>");
    ASSERT_NE(NextResponse().find("<id>VERSION</id>"), std::string::npos);
    // The command socket answers before the GUI is attached, and a dialog
    // request dropped then would never show; the tray's loop logs the end
    // of the update check once it runs.
    ASSERT_TRUE(folders_.WaitForLog(client_->pid(), "UPDATER_FINISHED")) << Log();
  }

  void TearDown() override {
    if (!client_ || !client_->ok()) return;
    // The web UI going ends a client started for the tray.
    ui_.reset();
    EXPECT_EQ(client_->Wait(testsupport::kHangLimit), std::optional<int>(0)) << Log();
  }

  std::string Log() const { return folders_.LogOf(client_->pid()); }

  // The next response on the connection, passing over what the client
  // tells the web UI by itself (log lines, settings and statistics
  // requests).
  std::string NextResponse() { return NextResponse(*ui_); }
  static std::string NextResponse(uitest::UiClient& page) {
    for (;;) {
      std::string message = page.Read();
      if (message == "<timeout>" || message == "<closed>" || message.rfind("<norv><res>", 0) == 0)
        return message;
    }
  }

  // A second page opens and asks what the first page asks: the one dialog
  // the user then sees, come to rest; "" (the failure added) when it did
  // not come.
  std::string AskFromTwoPages(const std::string& request, std::unique_ptr<uitest::UiClient>& other) {
    other = std::make_unique<uitest::UiClient>(port_);
    other->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
    if (other->Read() != kPong) {
      ADD_FAILURE() << "the second page was not answered" << Log();
      return std::string();
    }
    ui_->Send(request);
    const std::string first = WaitForDialog("Zederid Request");
    if (first.empty()) {
      ADD_FAILURE() << "no dialog" << Log();
      return std::string();
    }
    other->Send(request);
    std::string shown;
    const std::string dialog = WaitForReplacingDialog(first, shown);
    if (dialog.empty()) {
      ADD_FAILURE() << "visible notifications: " << shown << Log();
      return std::string();
    }
    std::string geometry;
    if (!WaitForPlace(dialog, geometry, 1)) {
      ADD_FAILURE() << geometry;
      return std::string();
    }
    return dialog;
  }

  // The visible window with the dialog's title, once it shows; "" when
  // none did.
  std::string WaitForDialog(const std::string& title) {
    std::string out;
    xvfb_.Run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, &out);
    return out.substr(0, out.find('\n'));
  }

  // Whether the dialog came to rest where the stack's first one belongs (a
  // click before then may land beside it while the window manager places
  // it).
  // slot 1 is the place above the first.
  bool WaitForPlace(const std::string& dialog, std::string& geometry, int slot = 0) {
    const std::string place = "X=" + std::to_string(kScreenWidth - 200) +
                              "\nY=" + std::to_string(kScreenHeight - 20 - (slot + 1) * kFaceHeight) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      geometry.clear();
      xvfb_.Run({"xdotool", "getwindowgeometry", "--shell", dialog}, &geometry);
      if (geometry.find(place) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The only visible notification once it is another than first (the
  // request that replaced it); "" when none came, what was visible last in
  // shown.
  std::string WaitForReplacingDialog(const std::string& first, std::string& shown) {
    const auto replaced = [&] {
      return !shown.empty() && shown.find('\n') == shown.size() - 1 && shown != first + "\n";
    };
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      shown.clear();
      xvfb_.Run({"xdotool", "search", "--onlyvisible", "--class", "^Norv notification$"}, &shown);
      if (replaced()) return shown.substr(0, shown.size() - 1);
      std::this_thread::sleep_for(20ms);
    }
    return std::string();
  }

  // Clicks the dialog at spot, as the user does.
  bool Click(const std::string& dialog, Spot spot) {
    return xvfb_.Run({"xdotool", "mousemove", "--window", dialog, std::to_string(spot.x), std::to_string(spot.y),
                      "click", "1"}) == 0;
  }

  // Whether no notification dialog shows any more.
  bool WaitUntilNoDialog() {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out;
      xvfb_.Run({"xdotool", "search", "--onlyvisible", "--class", "^Norv notification$"}, &out);
      if (out.empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Under openbox.
  testsupport::XvfbServer xvfb_{
      testsupport::XvfbServer::Options{kScreenWidth, kScreenHeight, 24, true, false, false}};
  testsupport::TempDir dir_;
  apptest::ClientFolders folders_{dir_.path()};
  std::unique_ptr<apptest::Program> client_;
  std::unique_ptr<uitest::UiClient> ui_;
  int port_ = 0;
};

TEST_P(NotificationEndToEndTest, DialogShowsAndItsAnswerReachesTheWebUi) {
  const NotificationCase& c = GetParam();
  ui_->Send(c.request);
  const std::string dialog = WaitForDialog(c.title);
  ASSERT_FALSE(dialog.empty()) << Log();
  std::string geometry;
  ASSERT_TRUE(WaitForPlace(dialog, geometry)) << geometry;

  if (c.withdrawn) {
    ui_->Send("<norv><req><type>COMMAND</type><id>CLEAR_ALERT</id><param>W1</param></req></norv>");
  } else {
    ASSERT_TRUE(Click(dialog, c.click));
  }
  ASSERT_TRUE(WaitUntilNoDialog()) << Log();

  // A reply comes before the answer to anything sent after the dialog
  // went; without one, that answer comes first.
  ui_->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
  if (!c.reply.empty()) {
    EXPECT_EQ(NextResponse(), c.reply);
  }
  EXPECT_EQ(NextResponse(), kPong);
}

// The page reloads while its request is on screen, and the page that comes
// back asks for the same request again (here on a second connection that
// talked first: a client started for the tray ends with its last page). The
// user sees one dialog for it, and the answer reaches the web UI once. (The
// new dialog stands above the place of the one it replaced: a dialog that
// ends below another gives up its place when the one above it ends.)
TEST_F(NotificationEndToEndTest, ARequestAskedAgainByAReloadedPageShowsOnceAndIsAnsweredOnce) {
  const std::string request = Request("REQUEST", "R7", "Accept", "Decline");
  ui_->Send(request);
  const std::string first = WaitForDialog("Zederid Request");
  ASSERT_FALSE(first.empty()) << Log();

  auto page = std::make_unique<uitest::UiClient>(port_);
  page->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
  ASSERT_EQ(page->Read(), kPong);
  ui_ = std::move(page);
  ui_->Send(request);

  std::string shown;
  const std::string dialog = WaitForReplacingDialog(first, shown);
  ASSERT_FALSE(dialog.empty()) << "visible notifications: " << shown << Log();
  std::string geometry;
  ASSERT_TRUE(WaitForPlace(dialog, geometry, 1)) << geometry;
  ASSERT_TRUE(Click(dialog, kCancel));
  ASSERT_TRUE(WaitUntilNoDialog()) << Log();

  ui_->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
  EXPECT_EQ(NextResponse(), Reply("REQUEST", "R7", "Decline"));
  EXPECT_EQ(NextResponse(), kPong);
}


// Two pages ask the same request, both open (two tabs of the meeting). The
// user sees one dialog, and its answer reaches each page once.
TEST_F(NotificationEndToEndTest, TwoPagesAskingTheSameAreBothAnsweredOnce) {
  std::unique_ptr<uitest::UiClient> other;
  const std::string dialog = AskFromTwoPages(Request("REQUEST", "R8", "Accept", "Decline"), other);
  ASSERT_FALSE(dialog.empty());
  ASSERT_TRUE(Click(dialog, kOk));
  ASSERT_TRUE(WaitUntilNoDialog()) << Log();

  for (uitest::UiClient* page : {ui_.get(), other.get()}) {
    page->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
    EXPECT_EQ(NextResponse(*page), Reply("REQUEST", "R8", "Accept"));
    EXPECT_EQ(NextResponse(*page), kPong);
  }
}

// Two pages ask the same alert, and one of them withdraws it. The other
// still waits: the user sees the dialog as it was, and its answer reaches
// that page alone.
TEST_F(NotificationEndToEndTest, APageWithdrawingAnAlertAnotherPageAlsoAskedLeavesItToThatPage) {
  std::unique_ptr<uitest::UiClient> other;
  const std::string dialog = AskFromTwoPages(Request("ALERT", "A9", "Yes", "No"), other);
  ASSERT_FALSE(dialog.empty());
  // The pointer away from it: no hover pictures.
  ASSERT_EQ(xvfb_.Run({"xdotool", "mousemove", "0", "0"}), 0);

  // The dialog's place on the screen, as the user sees it.
  const int left = kScreenWidth - 200;
  const int top = kScreenHeight - 20 - 2 * kFaceHeight;
  const auto face = [&](const testsupport::RootScreenshot& shot) {
    std::vector<long long> pixels;
    for (int y = top; y < top + kFaceHeight; ++y) {
      for (int x = left; x < kScreenWidth; ++x) pixels.push_back(shot.At(x, y));
    }
    return pixels;
  };
  const auto settledFace = [&](const std::string& name, std::vector<long long>& pixels) {
    testsupport::RootScreenshot shot;
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (testsupport::GrabRoot(xvfb_, dir_.File(name), shot)) {
        std::vector<long long> now = face(shot);
        if (now == pixels) return true;
        pixels = std::move(now);
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  std::vector<long long> before;
  ASSERT_TRUE(settledFace("before.ppm", before));
  // Drawn: not the bare desktop.
  ASSERT_NE(std::count(before.begin(), before.end(), before.front()), static_cast<long>(before.size()));

  ui_->Send("<norv><req><type>COMMAND</type><id>CLEAR_ALERT</id><param>A9</param></req></norv>");
  const std::string kept = "GUI: A9 withdrawn by connection";
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  bool gone = false;
  while (Log().find(kept) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string out;
    xvfb_.Run({"xdotool", "search", "--onlyvisible", "--class", "^Norv notification$"}, &out);
    if (out.empty()) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(gone) << "the other page's dialog was closed\n" << Log();
  ASSERT_NE(Log().find(kept), std::string::npos) << Log();
  std::vector<long long> after = before;
  EXPECT_TRUE(settledFace("after.ppm", after));
  EXPECT_TRUE(after == before) << "the dialog does not look as it did";

  ASSERT_TRUE(Click(dialog, kOk));
  ASSERT_TRUE(WaitUntilNoDialog()) << Log();
  for (uitest::UiClient* page : {ui_.get(), other.get()}) {
    page->Send("<norv><req><type>KEEP_ALIVE</type><id>PING</id></req></norv>");
  }
  EXPECT_EQ(NextResponse(*other), Reply("ALERT", "A9", "Yes"));
  EXPECT_EQ(NextResponse(*other), kPong);
  // The page that withdrew it hears nothing of it.
  EXPECT_EQ(NextResponse(*ui_), kPong);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationEndToEndTest,
    testing::Values(NotificationCase{"RequestDeclined", Request("REQUEST", "R1", "Accept", "Decline"),
                                     "Zederid Request", kCancel, false, Reply("REQUEST", "R1", "Decline")},
                    NotificationCase{"RequestAcceptedWithNonAsciiCaption",
                                     Request("REQUEST", "R2", "Beitreten \xc3\xbc\xe2\x82\xac", "Nein"),
                                     "Zederid Request", kOk, false,
                                     Reply("REQUEST", "R2", "Beitreten \xc3\xbc\xe2\x82\xac")},
                    NotificationCase{"AlertWithOneAnswerRepliesTheEmptyThirdAction",
                                     Request("ALERT", "A1", "OK"), "Zederid Request", kMiddle, false,
                                     Reply("ALERT", "A1", "")},
                    NotificationCase{"InfoIsNeverAnswered", Request("INFO", "I1", "OK"), "Norv Message",
                                     kMiddle, false, ""},
                    NotificationCase{"WithdrawnRequestIsNeverAnswered",
                                     Request("REQUEST", "W1", "Accept", "Decline"),
                                     "Zederid Request",
                                     {},
                                     true,
                                     ""}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return std::string(info.param.name); });

}  // namespace
