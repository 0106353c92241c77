// What a person sees of the notification dialogs: an INFO, a two-answer
// REQUEST and an UPGRADE stacked at the lower right of the screen, with
// their faces, outlines, white titles, messages and captions (non-ASCII
// ones among them, the UPGRADE message cut with "..."), held against a
// golden picture of that corner of the screen.

#include <gtest/gtest.h>

#include "gui/DialogTestSupport.h"
#include "support/GoldenPicture.h"
#include "support/TempDir.h"

namespace {

using namespace dialogtest;

std::string Request(const std::string& type, const std::string& id, const std::string& a1,
                    const std::string& a2, const std::string& display) {
  return "<req><type>" + type + "</type><id>" + id + "</id><action1>" + a1 + "</action1><action2>" + a2 +
         "</action2><action3></action3><display>" + display + "</display><timer></timer></req>";
}

class UserInteractionScreenshotTest : public UserInteractionDialogTest {
 protected:
  // The usual width of the dialog tests: the dialogs' left edge is taken
  // once a process.
  static constexpr int kWidth = 3840;
  static constexpr int kHeight = 660;

  UserInteractionScreenshotTest()
      : UserInteractionDialogTest(
            testsupport::XvfbServer::Options{kWidth, kHeight, 24, false, false, false}) {}

  testsupport::TempDir temp_;
};

TEST_F(UserInteractionScreenshotTest, InfoRequestAndUpgradeStackedLookAsTheGoldenPicture) {
  host_->Open(Request("INFO", "I1", "OK", "",
                      "Gr\xc3\xb6\xc3\x9f"
                      "e \xc3\xa4ndern: die Pr\xc3\xa4sentation wird geteilt."));
  host_->Open(
      Request("REQUEST", "R1", "Beitreten", "Sp\xc3\xa4ter",
              "\xd0\x92\xd1\x81\xd1\x82\xd1\x80\xd0\xb5\xd1\x87\xd0\xb0 &quot;Plan&quot; &amp; review"));
  host_->Open(Request("UPGRADE", "U1", "Install", "Later",
                      "A newer version is ready. Install it now to keep joining meetings without "
                      "interruption; it takes about one minute and restarts the client, after which "
                      "every meeting you had open reconnects by itself and nothing of what you "
                      "shared is lost, even the long notes and the shared whiteboard pages."));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_NE(host_->Shown(i), nullptr) << i;
  // The pointer away from the stack: no hover pictures, no tip.
  ASSERT_EQ(server_.Run({"xdotool", "mousemove", "0", "0"}), 0);

  // From the first dialog's bottom (20 above the screen's) up the three
  // heights, 200 wide from the left edge 200 from the right.
  const int top = kHeight - 20 - 170 - 170 - 235;
  const testsupport::GoldenCheck check{"180x575+" + std::to_string(kWidth - 200) + "+" + std::to_string(top)};
  const std::string golden = std::string(NORV_GUI_GOLDEN_DIR) + "/notification-stack.png";
  const std::string shot = temp_.File("stack.xwd");
  // The controls paint from posted messages: the picture settles in its
  // own time (the bound only ends a hung test).
  std::string verdict;
  const bool same = WaitFor([&] {
    if (server_.Run({"xwd", "-root", "-silent", "-out", shot}) != 0) return false;
    return testsupport::MatchesGolden(server_, shot, golden, verdict, check);
  });
  EXPECT_TRUE(same) << "differing pixels: " << verdict;

  for (int i = 2; i >= 0; --i) {
    host_->Withdraw(static_cast<std::size_t>(i));
    ASSERT_TRUE(WaitFor([&] { return host_->ended() == 3 - i; }));
  }
}

}  // namespace
