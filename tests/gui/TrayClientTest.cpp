// The client program itself under Xvfb, openbox and trayer: its tray icon
// docks, a right click opens the share menu with "Quit", and choosing it
// ends the client through its normal shutdown with exit status 0.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "app/ProcessHarness.h"
#include "gui/ShareMenu.h"
#include "gui/TrayTestSupport.h"
#include "platform/Fs.h"
#include "platform/Menu.h"
#include "platform/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

std::string Client() {
    if (const char* path = ::getenv("NORV_CLIENT")) return path;
    return plat::fs::ModuleDir() + "/../../app/Norv_Zederid";
}

class TrayClientTest : public xtest::XServerTest {
protected:
    TrayClientTest() : XServerTest(traytest::WithOpenboxAndTray()) {}

    // The first window of this class on the display, 0 until there is one.
    unsigned long FindByClass(const std::string& windowClass) {
        std::string out = Tool({"xdotool", "search", "--class", windowClass});
        std::istringstream lines(out);
        unsigned long id = 0;
        lines >> id;
        return id;
    }

    bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testsupport::TempDir dir_;
};

TEST_F(TrayClientTest, IconDocksAndQuitFromItsMenuEndsTheClient) {
    ASSERT_TRUE(plat::fs::IsRegularFile(Client())) << Client();
    // Its settings send the update check to a port that refuses.
    const apptest::ClientFolders folders(dir_.path());
    std::map<std::string, std::string> env = folders.Environment();
    env["DISPLAY"] = server_.display();
    // Its own copy: the single-instance guard can't reach other tests' clients.
    const std::string client = apptest::CopyProgram(Client(), dir_.path(), "Norv_Zederid");
    apptest::Program program({client, "-tray"}, env, dir_.File("client.out"));
    ASSERT_TRUE(program.ok());

    unsigned long icon = 0;
    ASSERT_TRUE(WaitFor([&] { return (icon = FindByClass("Norv tray icon")) != 0; }));
    const unsigned long root = traytest::RootOf(server_);
    ASSERT_TRUE(WaitFor([&] { return traytest::ParentOf(server_, icon) != root; }))
        << Tool({"xwininfo", "-id", xtest::Hex(icon), "-tree"});
    EXPECT_NE(Prop(icon, "_NET_WM_NAME").find("Norv Zederid("), std::string::npos);

    traytest::ClickWindow(server_, icon, 3);
    unsigned long menu = 0;
    ASSERT_TRUE(WaitFor([&] { return (menu = FindByClass("Norv menu")) != 0 && plat::ui::IsVisible(menu); }));
    // No session runs and no Lync is installed: the idle tray menu.
    sswtl::ShareMenuState idle;
    idle.logLevel = 5;
    const auto items = sswtl::BuildShareMenu(idle);
    ASSERT_EQ(traytest::TopTexts(items), (std::vector<std::string>{"Advanced", "Check for Updates", "-", "Quit"}));
    const plat::Rect where = plat::ui::WindowRect(menu);
    const plat::Rect quit = plat::ui::MenuItemRects(items).back();
    traytest::ClickAt(server_, where.left + (quit.left + quit.right) / 2, where.top + (quit.top + quit.bottom) / 2);

    const auto status = program.Wait(60s);
    ASSERT_TRUE(status.has_value()) << testsupport::ReadFile(dir_.File("client.out"));
    EXPECT_EQ(*status, 0) << testsupport::ReadFile(dir_.File("client.out"));
}

}  // namespace
