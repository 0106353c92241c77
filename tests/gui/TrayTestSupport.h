/*
 * Records what the tray GUI does to its surroundings and drives it from outside as a user would.
 * RecordingController hands the GUI a RecordingGui, and both keep counts that a test reads while
 * other threads add to them. ClickPath and WaitForMenus run beside the thread that shows a menu,
 * since they need it open, and work out click positions from the same item list. DialogStack
 * supplies a factory for the GUI's dialogs and keeps every dialog it made, so a test can still
 * look at one after the GUI has dropped it.
 */
#pragma once
// What the tray GUI's tests share: a controller (with its own GUI shell)
// that counts what the tray asks of them, windows of the test that count
// their clicks, stand-in dialogs that stack like the web UI's, and xdotool
// clicks on menu items, computed from the layer's own menu geometry.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/ActionRequest.h"
#include "gui/GuiMessages.h"
#include "gui/IGUI.h"
#include "gui/IGuiController.h"
#include "gui/TrayGui.h"
#include "platform/Menu.h"
#include "platform/Window.h"
#include "support/HangLimit.h"
#include "support/NullGuiController.h"
#include "support/XTestSupport.h"

namespace traytest {

inline testsupport::XvfbServer::Options WithOpenboxAndTray() {
    testsupport::XvfbServer::Options options;
    options.windowManager = true;
    options.tray = true;
    return options;
}

// The controller's own GUI shell as the tray drives it.
class RecordingGui : public IGUI {
public:
    // Atomic, so that a test can poll a count while another thread raises it.
    std::atomic<int> resumes{0}, pauses{0}, quits{0}, holds{0}, releases{0}, restores{0};

    void Close() override {}
    void Run(CommandLineOptions*) override {}
    void Pause() override { ++pauses; }
    void Resume() override { ++resumes; }
    void HoldBarVisible() override { ++holds; }
    void ReleaseBarVisible() override { ++releases; }
    void RestoreAppWindow(bool) override { ++restores; }
    void QuitNotification() override { ++quits; }
};

class RecordingController : public testsupport::NullGuiController {
public:
    // GetGui hands out this same object each time, so a test reads the counts here without asking
    // the GUI for them.
    std::shared_ptr<RecordingGui> gui = std::make_shared<RecordingGui>();
    std::atomic<int> notified{0}, stops{0}, displayChanges{0};

    // The web-UI connections that count as open; set before the GUI runs.
    std::vector<int> openConnections;

    void NotifyGui() override { ++notified; }
    void RequestStopSharing() override { ++stops; }
    bool IsUiConnectionOpen(int connectionId) override {
        // With the list left empty, every connection counts as closed.
        return std::find(openConnections.begin(), openConnections.end(), connectionId) != openConnections.end();
    }
    std::shared_ptr<IGUI> GetGui() override { return gui; }
    void SelectShareTarget(IGUI::SharedArea area, IGUI::WindowHandle window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each call adds an entry, repeated choices too, so the list shows how often and in which
        // order targets were chosen.
        targets_.emplace_back(area, window);
    }
    void OnDisplayChange(int bits, int width, int height) override {
        {
            // The values are stored before the count goes up. A test that waits for displayChanges
            // to reach 1 and then calls LastDisplay therefore gets that change and not the zeros
            // from before.
            std::lock_guard<std::mutex> lock(mutex_);
            display_ = {bits, width, height};
        }
        ++displayChanges;
    }

    std::vector<std::pair<int, IGUI::WindowHandle>> Targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy made under the lock, so the caller can walk through it while further targets are
        // added.
        return targets_;
    }
    std::array<int, 3> LastDisplay() {
        std::lock_guard<std::mutex> lock(mutex_);
        return display_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, IGUI::WindowHandle>> targets_;
    std::array<int, 3> display_{};
};

// A managed window of the test that counts the left-button presses it gets.
class TestWindow : public plat::ui::WindowHandler {
public:
    TestWindow(const std::string& title, plat::Rect rect) {
        plat::ui::WindowSpec spec;
        spec.className = "Tray test window";
        spec.title = title;
        spec.rect = rect;
        spec.style = plat::ui::kStyleCaption | plat::ui::kStyleVisible;
        id = plat::ui::Create(spec, this);
    }
    ~TestWindow() override { plat::ui::Destroy(id); }
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
        // The press is only counted: the message goes on to the nullopt below and stays open to
        // the usual handling. Paint, in contrast, is answered here.
        if (m.id == plat::ui::kMsgLButtonDown) ++presses;
        if (m.id == plat::ui::kMsgPaint) {
            const plat::Rect r = plat::ui::ClientRect(id);
            // At least 1 by 1, so a window without a client area does not ask for an empty image.
            plat::ui::PresentInPlace(id, plat::ui::Image(std::max(1, static_cast<int>(r.Width())), std::max(1, static_cast<int>(r.Height())), colour));
            return 0;
        }
        return std::nullopt;
    }
    plat::ui::WindowId id = 0;
    // TrayScreenshotTest looks for this colour on the screen, there written without the top byte.
    std::uint32_t colour = 0xFF30A030;
    std::atomic<int> presses{0};
};

inline std::unique_ptr<ActionRequest> Request(const std::string& type, const std::string& id, const std::string& param) {
    // The text carries only the type and a fixed id. The members are then set directly, so id and
    // param may hold characters that XML would need escaped, while type may not.
    auto request = std::make_unique<ActionRequest>("<req><type>" + type + "</type><id>x</id></req>");
    request->m_type = type;
    request->m_id = id;
    request->m_param = param;
    return request;
}

// The window's parent and the root, through a connection of the caller's own.
inline unsigned long ParentOf(const testsupport::XvfbServer& server, plat::ui::WindowId window) {
    std::string out;
    server.Run({"xwininfo", "-id", xtest::Hex(window), "-tree"}, &out);
    const std::string key = "Parent window id: ";
    const std::size_t at = out.find(key);
    // The number is read as hexadecimal up to the first character that does not fit: "0x50e (the
    // root window)" gives 0x50e. When the line is missing, as after a failed xwininfo, the result
    // is 0.
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + key.size()), nullptr, 16);
}
inline unsigned long RootOf(const testsupport::XvfbServer& server) {
    std::string out;
    server.Run({"xwininfo", "-root"}, &out);
    const std::string key = "Window id: ";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::stoul(out.substr(at + key.size()), nullptr, 16);
}

// Searches depth first: an item's submenu comes before its next neighbour, and the first of
// several equal texts wins. The pointer leads into the caller's vector, so it holds only while
// that stays unchanged. Null when no item has the text.
inline const plat::ui::MenuItem* FindItem(const std::vector<plat::ui::MenuItem>& items, const std::string& text) {
    for (const auto& item : items) {
        if (item.text == text) return &item;
        if (const auto* inner = FindItem(item.submenu, text)) return inner;
    }
    return nullptr;
}

// Submenus are left out, and a separator becomes "-", so a test can compare the whole top level
// with a list of strings.
inline std::vector<std::string> TopTexts(const std::vector<plat::ui::MenuItem>& items) {
    std::vector<std::string> texts;
    for (const auto& item : items) texts.push_back(item.separator ? "-" : item.text);
    return texts;
}

// The position is in screen coordinates. Button 1 is the left one, 3 the right one.
inline void ClickAt(const testsupport::XvfbServer& server, int x, int y, int button = 1) {
    server.Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

inline void ClickWindow(const testsupport::XvfbServer& server, plat::ui::WindowId window, int button) {
    // The point is 5 pixels in from the window's own top left corner, so it needs no lookup of the
    // window's place, but the window must be larger than that and uncovered there.
    server.Run({"xdotool", "mousemove", "--window", xtest::Hex(window), "5", "5", "click", std::to_string(button)});
}

// Waits until `level` menus are open; their windows, outermost first.
inline std::vector<plat::ui::WindowId> WaitForMenus(std::size_t level) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto open = plat::ui::OpenMenuWindows();
        // More menus than asked for will do, and all of them are returned, so a caller picks its
        // own by index.
        if (open.size() >= level) {
            bool shown = true;
            // A menu can be listed before it has its size. Waiting for a rectangle that is not
            // empty keeps callers from computing clicks from it too early.
            for (auto w : open) shown = shown && !plat::ui::WindowRect(w).Empty();
            if (shown) return open;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty list tells the caller that the time ran out.
    return {};
}

// Clicks the items of the path, each in the menu the one before opened
// (from a thread other than the menu's). False when a menu did not open.
inline bool ClickPath(const testsupport::XvfbServer& server, const std::vector<plat::ui::MenuItem>& top,
                      const std::vector<std::string>& path) {
    // Follows the path together with menus[level]. For {"A", "B"}, level 0 waits for one menu and
    // points at A, then level 1 waits for two and clicks B in A's submenu.
    const std::vector<plat::ui::MenuItem>* items = &top;
    for (std::size_t level = 0; level < path.size(); ++level) {
        const auto menus = WaitForMenus(level + 1);
        if (menus.size() < level + 1) return false;
        const plat::Rect where = plat::ui::WindowRect(menus[level]);
        const auto rects = plat::ui::MenuItemRects(*items);
        for (std::size_t i = 0; i < items->size(); ++i) {
            if ((*items)[i].text != path[level]) continue;
            const plat::Rect& r = rects[i];
            // The centre of the item, moved from menu to screen coordinates: an item from 0 to 120
            // in a menu whose left is 400 gives x = 460.
            const int x = where.left + (r.left + r.right) / 2, y = where.top + (r.top + r.bottom) / 2;
            if (level + 1 == path.size()) {
                ClickAt(server, x, y);
            } else {
                // Items on the way are only pointed at, which is what opens their submenu. The
                // next round waits for it.
                server.Run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
            }
            items = &(*items)[i].submenu;
            break;
        }
    }
    // Ends the calling thread's own display connection, which the window queries above used. This
    // is why the menu's thread must not be the caller.
    plat::ui::CloseThreadDisplay();
    return true;
}

// Stand-ins for the web UI's dialogs: plain windows of the heights the test
// lists, each opened above the ones still open (as the real dialogs place
// themselves), not modal. Closing one by its close message ends it and tells
// the tray GUI, as the real dialog does.
class DialogStack {
public:
    // One height per dialog, in the order they are made. A test fills this before the GUI asks for
    // the first one.
    std::vector<int> heights;

    class Dialog : public ITrayDialog, public plat::ui::WindowHandler {
    public:
        Dialog(DialogStack& stack, std::unique_ptr<ActionRequest> request, plat::ui::WindowId main, int height)
            : stack_(stack), request_(std::move(request)), main_(main), height_(height) {}
        ~Dialog() override { plat::ui::Destroy(window_); }
        std::string RequestId() const override { return request_ ? request_->m_id : std::string(); }
        bool IsOpen() const override { return open_; }
        plat::ui::WindowId Window() const override { return window_; }
        // Only stored: it takes effect in Show, so it has to be set before.
        void SetBottomLimit(int limit) override { limit_ = limit; }
        void Show() override {
            // With a limit of 1000, a first dialog of height 100 takes 900 to 1000 and a second of
            // 150 takes 750 to 900. This dialog does not count itself, since Open skips those
            // without a window and window_ is still 0 here.
            int top = limit_ - height_;
            for (const Dialog* other : stack_.Open()) top -= other->height_;
            plat::ui::WindowSpec spec;
            spec.className = "Tray test dialog";
            spec.title = RequestId();
            spec.rect = plat::Rect{100, top, 400, top + height_};
            spec.style = plat::ui::kStylePopup | plat::ui::kStyleVisible;
            window_ = plat::ui::Create(spec, this);
        }
        void MarkCleared() override { cleared = true; }
        std::vector<int> AskingConnections() const override {
            // The present asker comes first, then those whose requests it replaced.
            std::vector<int> asking{request_->m_connectionId};
            asking.insert(asking.end(), request_->m_replacedConnectionIds.begin(),
                          request_->m_replacedConnectionIds.end());
            return asking;
        }
        void ReleaseAsker(int connection) override {
            // The asker's place is kept with -1 in it, so AskingConnections still returns a first
            // entry. Replaced ones are removed, repeated ids included.
            if (request_->m_connectionId == connection) request_->m_connectionId = -1;
            auto& replaced = request_->m_replacedConnectionIds;
            replaced.erase(std::remove(replaced.begin(), replaced.end(), connection), replaced.end());
        }
        std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message& m) override {
            if (m.id != plat::ui::kMsgClose) return std::nullopt;
            // Cleared before the message is posted, so IsOpen is already false when the main
            // window handles it.
            open_ = false;
            // The window is only hidden and goes with the destructor, so window_ stays usable for
            // a dialog that has ended.
            plat::ui::Show(window_, plat::ui::ShowCmd::Hide);
            plat::ui::Message ended;
            ended.id = plat::ui::RegisterMessage(sswtl::tray::kCloseDialog);
            plat::ui::Post(main_, std::move(ended));
            return 0;
        }
        std::atomic<bool> cleared{false};

    private:
        friend class DialogStack;
        DialogStack& stack_;
        std::unique_ptr<ActionRequest> request_;
        plat::ui::WindowId main_;
        int height_;
        int limit_ = 0;
        // 0 until Show, which Open and AllShown take as not yet shown.
        plat::ui::WindowId window_ = 0;
        std::atomic<bool> open_{true};
    };

    std::function<std::shared_ptr<ITrayDialog>(std::unique_ptr<ActionRequest>, plat::ui::WindowId)> Factory() {
        // The function and the dialogs it makes refer to this stack, which therefore has to
        // outlive them.
        return [this](std::unique_ptr<ActionRequest> request, plat::ui::WindowId main) -> std::shared_ptr<ITrayDialog> {
            // The number of dialogs made so far is the index of the next one. With two heights
            // listed, a third request throws std::out_of_range.
            const int height = heights.at(all_.size());
            auto dialog = std::make_shared<Dialog>(*this, std::move(request), main, height);
            all_.push_back(dialog);
            return dialog;
        };
    }

    std::size_t Count() const { return all_.size(); }
    // True for a stack without dialogs, and false once one has been closed, as closing hides it.
    bool AllShown() const {
        for (const auto& d : all_) {
            if (!d->window_ || !plat::ui::IsVisible(d->window_)) return false;
        }
        return true;
    }
    int Top(std::size_t i) const { return plat::ui::WindowRect(all_.at(i)->window_).top; }
    bool Cleared(std::size_t i) const { return all_.at(i)->cleared; }
    const ActionRequest& RequestOf(std::size_t i) const { return *all_.at(i)->request_; }
    // The user closes it (its close box).
    void CloseByUser(std::size_t i) {
        plat::ui::Message close;
        close.id = plat::ui::kMsgClose;
        // Posted, so the dialog may still be open when this returns. A test has to wait for the
        // effect.
        plat::ui::Post(all_.at(i)->window_, std::move(close));
    }

private:
    std::vector<const Dialog*> Open() const {
        std::vector<const Dialog*> open;
        for (const auto& d : all_) {
            if (d->open_ && d->window_) open.push_back(d.get());
        }
        return open;
    }

    // Kept past the GUI's own list, which drops the ended ones.
    std::vector<std::shared_ptr<Dialog>> all_;
};

}  // namespace traytest
