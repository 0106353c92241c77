// Typing into the web UI on a real X server with openbox: the meeting
// window with its Flash control on the real page host, showing a local page
// with a text field. The keys a person types while the meeting window has
// the keyboard reach the page wherever the pointer rests (here on the title
// bar), and the text shows in the field; the page reports what it holds
// through the script road.

#include <gtest/gtest.h>

#include "controller/FlashControl.h"
#include "controller/WebHostMeeting.h"
#include "support/HangLimit.h"
#include "support/RootScreenshot.h"
#include "support/TempDir.h"
#include "support/XTestSupport.h"

namespace {

using plat::ui::WindowId;

// A field at the page's top left that tells the client what it holds.
constexpr char kPage[] = R"page(<html><body style="margin:0;background:#ffffff">
<input id="t" autofocus style="position:absolute;left:10px;top:10px;width:300px;height:40px;font-size:24px"
 oninput="window.external.FlashCall('latestPluginVersion', '<Arguments><version>' + this.value + '</version></Arguments>')">
<script>function containerVersion(v) { return ""; }</script>
</body></html>)page";

class WebUiKeyboardEndToEndTest : public webuitest::WebHostMeetingTest {
 protected:
  WebUiKeyboardEndToEndTest() : WebHostMeetingTest(kPage) {}

  // Dark pixels inside the field (inside its frame), on the screen now.
  int InkInField(WindowId meeting) {
    const plat::Rect client = plat::ui::WindowRect(meeting);
    testsupport::RootScreenshot shot;
    if (!testsupport::GrabRoot(server_, dir_.File("shot.ppm"), shot)) return -1;
    int ink = 0;
    for (int y = client.top + 16; y < client.top + 46; ++y) {
      for (int x = client.left + 16; x < client.left + 304; ++x) {
        const long long rgb = shot.At(x, y);
        if (rgb >= 0 && (rgb & 0xFF) < 0x60 && ((rgb >> 8) & 0xFF) < 0x60 && ((rgb >> 16) & 0xFF) < 0x60) ++ink;
      }
    }
    return ink;
  }
};

TEST_F(WebUiKeyboardEndToEndTest, KeysTypedIntoTheMeetingWindowReachThePage) {
  ASSERT_TRUE(OpenMeeting());
  ASSERT_TRUE(xtest::RunUntil([&] { return meeting_->Control() && meeting_->Control()->IsFlashLoaded(); },
                              testsupport::kHangLimit))
      << log_.Dump();
  const WindowId meeting = meeting_->Window();
  ASSERT_TRUE(xtest::RunUntil(
      [&] { return std::strtoull(Tool({"xdotool", "getactivewindow"}).c_str(), nullptr, 10) == meeting; },
      testsupport::kHangLimit));
  // The keyboard is the page's once the meeting window has handed it on.
  ASSERT_TRUE(xtest::RunUntil(
      [&] {
        return std::strtoull(Tool({"xdotool", "getwindowfocus", "-f"}).c_str(), nullptr, 10) ==
               meeting_->Control()->FocusWindow();
      },
      testsupport::kHangLimit));
  // The field is drawn empty first.
  ASSERT_TRUE(xtest::RunUntil([&] { return InkInField(meeting) == 0; }, testsupport::kHangLimit));

  // The pointer on the title bar above the client area.
  const plat::Rect client = plat::ui::WindowRect(meeting);
  ASSERT_GT(client.top, 2);
  Tool({"xdotool", "mousemove", std::to_string((client.left + client.right) / 2), std::to_string(client.top / 2)});
  Tool(xtest::XdotoolKeys("N o r v"));
  EXPECT_TRUE(xtest::RunUntil([] { return sswtl::FlashControl::GetLatestPluginVersion() == "Norv"; },
                              testsupport::kHangLimit))
      << sswtl::FlashControl::GetLatestPluginVersion();
  EXPECT_TRUE(xtest::RunUntil([&] { return InkInField(meeting) > 20; }, testsupport::kHangLimit));
}

}  // namespace
