#include "vnc_server/SharedArea.h"

#include <ostream>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "FakeScreen.h"
#include "support/BoundedWait.h"
#include "support/LogCapture.h"
#include "support/XTestClient.h"
#include "support/XvfbServer.h"

namespace {

using plat::Rect;
using testsupport::XTestClient;
using testsupport::XvfbServer;
using Status = IDesktopCapture::update_area_status;

constexpr Rect kPaused{0, 0, 800, 500};

// A shared area over one display, whose waits between window checks are
// only counted.
struct AreaOnDisplay {
  explicit AreaOnDisplay(const std::string& display)
      : area([display]() -> std::unique_ptr<plat::IScreenSource> { return plat::ScreenSource::Open(display); },
             [display]() -> std::unique_ptr<plat::IWindowSystem> { return plat::WindowSystem::Open(display); },
             [this](std::chrono::milliseconds d) { waits.push_back(d); }) {
    // As the capture object does when it is made.
    area.setSharedMonitor(0);
  }
  std::vector<std::chrono::milliseconds> waits;
  SharedArea area;
};

class SharedAreaTest : public ::testing::Test {
 protected:
  explicit SharedAreaTest(bool windowManager = false, int width = 3840)
      : server_(XvfbServer::Options{width, 1080, 24, windowManager}) {}
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    client_ = std::make_unique<XTestClient>(server_.display());
    ASSERT_TRUE(client_->ok());
  }
  XTestClient::Window Shown(const XTestClient::Box& box) {
    const auto window = client_->Create(box);
    EXPECT_TRUE(client_->Map(window));
    return window;
  }

  testsupport::LogCapture log_;
  XvfbServer server_;
  std::unique_ptr<XTestClient> client_;
};

class ThreeMonitorsTest : public SharedAreaTest {
 protected:
  void SetUp() override {
    SharedAreaTest::SetUp();
    ASSERT_TRUE(server_.SetThreeMonitorsInARow());
    shared_ = std::make_unique<AreaOnDisplay>(server_.display());
  }
  SharedArea& area() { return shared_->area; }
  std::unique_ptr<AreaOnDisplay> shared_;
};

TEST_F(ThreeMonitorsTest, TheWholeDesktopIsTheUnionOfAllMonitors) {
  EXPECT_TRUE(area().SetShare(IGUI::ALL_MONITORS, 0));
  EXPECT_TRUE(log_.handler().Contains("SharedArea::setSharedMonitors 3"));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{0, 0, 3840, 1080}));
  EXPECT_TRUE(area().GetHoles().empty());
}

TEST_F(ThreeMonitorsTest, AnUnsharedMiddleMonitorIsTheOneHole) {
  ASSERT_TRUE(area().setSharedMonitors({0, 2}));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{0, 0, 3840, 1080}));
  EXPECT_EQ(area().GetHoles(), (std::vector<Rect>{{1280, 0, 2560, 1080}}));
}

TEST_F(ThreeMonitorsTest, OneMonitorIsItsRectangle) {
  ASSERT_TRUE(area().SetShare(2, 0));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{2560, 0, 3840, 1080}));
}

TEST_F(ThreeMonitorsTest, AMonitorBeyondTheListFails) {
  EXPECT_FALSE(area().setSharedMonitor(5));
  EXPECT_EQ(area().UpdateArea(false), IDesktopCapture::uas_failed);
  EXPECT_TRUE(log_.handler().Contains("IDesktopCapture::uas_failed IsRectEmpty(&r)"));
}

TEST_F(ThreeMonitorsTest, ASetWithAnIndexBeyondTheListFailsUnlessPaused) {
  EXPECT_FALSE(area().setSharedMonitors({0, 7}));
  EXPECT_EQ(area().UpdateArea(false), IDesktopCapture::uas_failed);
  EXPECT_EQ(area().UpdateArea(true), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), kPaused);
}

TEST_F(ThreeMonitorsTest, AWindowGivesItsRectangleWithInclusiveEdges) {
  const auto window = Shown({100, 100, 801, 601});
  ASSERT_TRUE(area().SetShare(IGUI::APPLICATION, window));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{100, 100, 900, 700}));
  EXPECT_TRUE(area().GetHoles().empty());
  EXPECT_TRUE(area().IsNorvShared()) << "the test's own window";
}

TEST_F(ThreeMonitorsTest, AUserAreaIsTheFramesClientArea) {
  const auto frame = Shown({50, 60, 400, 300});
  ASSERT_TRUE(area().SetShare(IGUI::USER_AREA, frame));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{50, 60, 449, 359}));
  EXPECT_FALSE(area().IsNorvShared()) << "a user area is no shared window";
}

TEST_F(ThreeMonitorsTest, AWindowOffTheScreenIsCheckedFiveMoreTimesAndRefused) {
  const auto window = Shown({5000, 100, 200, 200});
  EXPECT_FALSE(area().setSharedWnd(window));
  EXPECT_EQ(shared_->waits, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(100)));
  EXPECT_EQ(log_.handler().Count("::IsRectEmpty(&r) && !::IsIconic(hWnd) failed "), 5);
  EXPECT_TRUE(log_.handler().Contains("IsValidWindow failed: ::IsRectEmpty(&r) && !::IsIconic(hWnd)"));
}

TEST_F(ThreeMonitorsTest, AWindowUnderTheIdOfOneSharedBeforeCanBeShared) {
  const auto first = Shown({100, 100, 400, 300});
  ASSERT_TRUE(area().setSharedWnd(first));
  // The share moves to a monitor; the window then ends, and a new one takes
  // its id, as X ids come round again in a long session.
  ASSERT_TRUE(area().setSharedMonitor(0));
  ASSERT_TRUE(client_->Destroy(first));
  const auto second = client_->CreateReusingId(first, {200, 200, 400, 300});
  ASSERT_EQ(second, first);
  ASSERT_TRUE(client_->Map(second));
  EXPECT_TRUE(area().setSharedWnd(second));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{200, 200, 599, 499}));
}

// A window manager that moves a window between frames may unmap it on the
// way, leaving its WM_STATE Normal; one that lets a window go drops its
// WM_STATE, and a minimised window's says Iconic. The test's client plays
// the window manager's part.
struct UnmappedCase {
  const char* name;
  long wmState;  // -1: none
  Status status;
};

void PrintTo(const UnmappedCase& row, std::ostream* out) { *out << row.name; }

class UnmappedWindowTest : public ThreeMonitorsTest, public ::testing::WithParamInterface<UnmappedCase> {};

TEST_P(UnmappedWindowTest, OnlyAWindowStillMeantToBeShownKeepsItsArea) {
  constexpr long kNormalState = 1;
  const auto window = Shown({100, 100, 400, 300});
  ASSERT_TRUE(client_->SetWmState(window, kNormalState));
  ASSERT_TRUE(area().setSharedWnd(window));
  ASSERT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  const Rect shown = area().GetArea();
  ASSERT_TRUE(client_->Unmap(window));
  ASSERT_TRUE(client_->SetWmState(window, GetParam().wmState));
  EXPECT_EQ(area().UpdateArea(false), GetParam().status);
  if (GetParam().status == IDesktopCapture::uas_ok) {
    EXPECT_EQ(area().GetArea(), shown);
    // Let go at last, it is closed.
    ASSERT_TRUE(client_->SetWmState(window, -1));
    EXPECT_EQ(area().UpdateArea(false), IDesktopCapture::uas_app_closed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, UnmappedWindowTest,
    ::testing::Values(UnmappedCase{"BetweenFrames", 1, IDesktopCapture::uas_ok},
                      UnmappedCase{"LetGo", -1, IDesktopCapture::uas_app_closed},
                      UnmappedCase{"SetWithdrawn", 0, IDesktopCapture::uas_app_closed},
                      UnmappedCase{"Minimised", 3, IDesktopCapture::uas_app_minimized}),
    [](const ::testing::TestParamInfo<UnmappedCase>& info) { return info.param.name; });

struct BadWindowCase {
  const char* name;
  int kind;
  const char* log;
};

// Case names in test output, not byte dumps.
void PrintTo(const BadWindowCase& row, std::ostream* out) { *out << row.name; }

class BadWindowTest : public ThreeMonitorsTest, public ::testing::WithParamInterface<BadWindowCase> {};

TEST_P(BadWindowTest, AGoneHiddenOrChildWindowIsRefused) {
  const auto parent = Shown({100, 100, 200, 200});
  const auto child = client_->CreateChild(parent, {10, 10, 20, 20});
  const auto hidden = client_->Create({100, 100, 200, 200});
  const auto gone = Shown({100, 100, 200, 200});
  ASSERT_TRUE(client_->Destroy(gone));
  const XTestClient::Window windows[] = {gone, hidden, child};
  const auto window = windows[GetParam().kind];
  EXPECT_FALSE(area().setSharedWnd(window));
  EXPECT_FALSE(area().setSharedArea(window));
  EXPECT_TRUE(log_.handler().Contains(GetParam().log));
  // The earlier share stays.
  EXPECT_EQ(area().UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area().GetArea(), (Rect{0, 0, 1280, 1080}));
}

INSTANTIATE_TEST_SUITE_P(Windows, BadWindowTest,
                         ::testing::Values(BadWindowCase{"Gone", 0, "IsValidWindow failed: !IsWindow"},
                                           BadWindowCase{"NeverShown", 1, "IsValidWindow failed: !isVisible"},
                                           BadWindowCase{"Child", 2, "IsValidWindow failed: !IsTopLevel"}),
                         [](const ::testing::TestParamInfo<BadWindowCase>& info) { return info.param.name; });

TEST_F(ThreeMonitorsTest, AWindowOfAnotherProcessIsNotOurs) {
  ASSERT_GT(server_.Start({"xmessage", "-geometry", "+300+300", "other"}), 0);
  std::string found;
  ASSERT_EQ(server_.Run({"xdotool", "search", "--sync", "--class", "Xmessage"}, &found), 0);
  ASSERT_TRUE(area().setSharedWnd(std::stoull(found)));
  EXPECT_FALSE(area().IsNorvShared());
}

class ManagedSharedAreaTest : public SharedAreaTest {
 protected:
  ManagedSharedAreaTest() : SharedAreaTest(true) {}
};

TEST_F(ManagedSharedAreaTest, AnIconifiedWindowIsMinimisedAndPausedStillSharesThePausedPicture) {
  AreaOnDisplay shared(server_.display());
  const auto window = Shown({100, 100, 400, 300});
  ASSERT_TRUE(shared.area.setSharedWnd(window));
  // Not xdotool's --sync: it ends at the unmap, before WM_STATE says Iconic.
  ASSERT_TRUE(client_->Iconify(window));
  EXPECT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_app_minimized);
  EXPECT_EQ(shared.area.UpdateArea(true), IDesktopCapture::uas_ok);
  EXPECT_EQ(shared.area.GetArea(), kPaused);
  // An iconified window may also be chosen.
  EXPECT_TRUE(shared.area.setSharedWnd(window));
}

TEST_F(ManagedSharedAreaTest, AClosedOrWithdrawnWindowIsClosedAlsoWhenPaused) {
  AreaOnDisplay shared(server_.display());
  const auto destroyed = Shown({100, 100, 400, 300});
  const auto withdrawn = Shown({600, 100, 400, 300});
  for (const auto window : {destroyed, withdrawn}) {
    ASSERT_TRUE(shared.area.setSharedWnd(window));
    ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  }
  ASSERT_TRUE(shared.area.setSharedWnd(destroyed));
  ASSERT_TRUE(client_->Destroy(destroyed));
  EXPECT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_app_closed);
  EXPECT_EQ(shared.area.UpdateArea(true), IDesktopCapture::uas_app_closed);
  ASSERT_TRUE(shared.area.setSharedWnd(withdrawn));
  ASSERT_TRUE(client_->Unmap(withdrawn));
  EXPECT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_app_closed);
  EXPECT_EQ(shared.area.UpdateArea(true), IDesktopCapture::uas_app_closed);
}

TEST_F(ManagedSharedAreaTest, AWindowsAreaIsItsFrame) {
  AreaOnDisplay shared(server_.display());
  const auto window = Shown({100, 100, 801, 601});
  ASSERT_TRUE(shared.area.setSharedWnd(window));
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  plat::Rect frame;
  auto windows = plat::WindowSystem::Open(server_.display());
  ASSERT_TRUE(windows->GetWindowRect(window, frame));
  EXPECT_EQ(shared.area.GetArea(), (Rect{frame.left, frame.top, frame.right - 1, frame.bottom - 1}));
  EXPECT_LT(frame.top, 100 + 1) << "the title bar is part of the area";
}

// A window manager restarting (the user's, or a desktop's own restart)
// takes each window out of its frame and destroys the frame; the new one
// frames the window afresh and shows the frame once it has placed it.
class WindowManagerRestartTest : public ManagedSharedAreaTest {
 protected:
  void SetUp() override {
    ManagedSharedAreaTest::SetUp();
    watcher_ = plat::WindowSystem::Open(server_.display());
    ASSERT_TRUE(watcher_);
  }
  // Restarts the window manager and waits until the new one has framed
  // and shown the window again.
  void Restart(XTestClient::Window window) {
    ASSERT_TRUE(server_.RestartWindowManager()) << server_.error();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return watcher_->IsVisible(window) && watcher_->OuterWindow(window) != window; }))
        << "the restarted window manager did not frame the window";
  }
  // Restarts the window manager 20 times while the share is updated
  // without pause, so each move between frames meets some of its updates:
  // each update's status, counted, and the area it left (given to each).
  template <typename Each>
  std::map<Status, int> UpdateThroughRestarts(SharedArea& area, XTestClient::Window window, Each each) {
    std::atomic<bool> restarting{true};
    std::map<Status, int> statuses;
    std::thread updates([&] {
      while (restarting) {
        const Status status = area.UpdateArea(false);
        ++statuses[status];
        each(status, area.GetArea());
      }
    });
    for (int i = 0; i < 20 && !HasFatalFailure(); ++i) {
      Restart(window);
    }
    restarting = false;
    updates.join();
    return statuses;
  }
  // The window's frame, its edges inclusive as the share has them.
  Rect FrameArea(XTestClient::Window window) {
    Rect frame;
    EXPECT_TRUE(watcher_->GetWindowRect(window, frame));
    return Rect{frame.left, frame.top, frame.right - 1, frame.bottom - 1};
  }

  std::unique_ptr<plat::WindowSystem> watcher_;
};

TEST_F(WindowManagerRestartTest, TheShareFollowsTheWindowThroughRestartsAndNeverEnds) {
  AreaOnDisplay shared(server_.display());
  const XTestClient::Box box{100, 100, 400, 300};
  const auto window = Shown(box);
  ASSERT_TRUE(shared.area.setSharedWnd(window));
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  const Rect first = FrameArea(window);
  ASSERT_EQ(shared.area.GetArea(), first);

  std::vector<Rect> moved;
  std::map<Status, int> statuses = UpdateThroughRestarts(shared.area, window, [&](Status status, const Rect& area) {
    // The new frame takes the old one's place: the share stays there,
    // never at a frame not yet placed, nor at the window alone between
    // frames.
    if (status == IDesktopCapture::uas_ok && area != first) moved.push_back(area);
  });
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(statuses.size(), 1u) << "uas_app_closed: " << statuses[IDesktopCapture::uas_app_closed]
                                 << ", uas_failed: " << statuses[IDesktopCapture::uas_failed]
                                 << ", uas_app_minimized: " << statuses[IDesktopCapture::uas_app_minimized];
  EXPECT_GT(statuses[IDesktopCapture::uas_ok], 0);
  EXPECT_TRUE(moved.empty()) << moved.size() << " areas, the first " << moved.front().left << ","
                             << moved.front().top << " " << moved.front().Width() << "x" << moved.front().Height();
  // Framed again, the share is the new frame, found in the stacking order.
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(shared.area.GetArea(), FrameArea(window));
}

// The user's own area is the inside of a window of ours that the window
// manager frames like any other.
TEST_F(WindowManagerRestartTest, AUserAreaOutlivesRestartsAtItsSize) {
  AreaOnDisplay shared(server_.display());
  const auto window = Shown({100, 100, 400, 300});
  ASSERT_TRUE(shared.area.setSharedArea(window));
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  const Rect first = shared.area.GetArea();
  ASSERT_EQ(first.Width(), 399);

  std::vector<Rect> wrong;
  std::map<Status, int> statuses = UpdateThroughRestarts(shared.area, window, [&](Status status, const Rect& area) {
    // The window out of its frame sits at the frame's corner; never at a
    // frame not yet placed.
    if (status == IDesktopCapture::uas_ok &&
        (area.Width() != first.Width() || area.Height() != first.Height() || area.left < 100 || area.top < 100)) {
      wrong.push_back(area);
    }
  });
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(statuses.size(), 1u) << "uas_app_closed: " << statuses[IDesktopCapture::uas_app_closed]
                                 << ", uas_failed: " << statuses[IDesktopCapture::uas_failed];
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " areas, the first " << wrong.front().left << ","
                             << wrong.front().top << " " << wrong.front().Width() << "x" << wrong.front().Height();
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(shared.area.GetArea(), first);
}

struct AfterRestartCase {
  const char* name;
  enum { kDestroyed, kDestroyedDuringTheRestart, kWithdrawn, kIconified } change;
  Status status;
};

void PrintTo(const AfterRestartCase& row, std::ostream* out) { *out << row.name; }

class AfterRestartTest : public WindowManagerRestartTest,
                         public ::testing::WithParamInterface<AfterRestartCase> {};

// A share that went through a restart still ends, or pauses, as the window
// does: its last area does not stand in for a window that is gone.
TEST_P(AfterRestartTest, AClosedWithdrawnOrMinimisedWindowIsStillTold) {
  const auto& row = GetParam();
  AreaOnDisplay shared(server_.display());
  const auto window = Shown({100, 100, 400, 300});
  ASSERT_TRUE(shared.area.setSharedWnd(window));
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  switch (row.change) {
    case AfterRestartCase::kDestroyedDuringTheRestart:
      ASSERT_TRUE(server_.RestartWindowManager([&] { EXPECT_TRUE(client_->Destroy(window)); })) << server_.error();
      break;
    case AfterRestartCase::kDestroyed:
      Restart(window);
      ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
      ASSERT_TRUE(client_->Destroy(window));
      break;
    case AfterRestartCase::kWithdrawn:
      Restart(window);
      ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
      ASSERT_TRUE(client_->Unmap(window));
      break;
    case AfterRestartCase::kIconified:
      Restart(window);
      ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
      ASSERT_TRUE(client_->Iconify(window));
      break;
  }
  EXPECT_EQ(shared.area.UpdateArea(false), row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, AfterRestartTest,
    ::testing::Values(
        AfterRestartCase{"Destroyed", AfterRestartCase::kDestroyed, IDesktopCapture::uas_app_closed},
        AfterRestartCase{"DestroyedDuringTheRestart", AfterRestartCase::kDestroyedDuringTheRestart,
                         IDesktopCapture::uas_app_closed},
        AfterRestartCase{"Withdrawn", AfterRestartCase::kWithdrawn, IDesktopCapture::uas_app_closed},
        AfterRestartCase{"Iconified", AfterRestartCase::kIconified, IDesktopCapture::uas_app_minimized}),
    [](const ::testing::TestParamInfo<AfterRestartCase>& info) { return info.param.name; });

class SmallScreenTest : public SharedAreaTest {
 protected:
  SmallScreenTest() : SharedAreaTest(false, 1920) {}
};

TEST_F(SmallScreenTest, AbsoluteCoordinatesSpanTheScreen) {
  AreaOnDisplay shared(server_.display());
  ASSERT_EQ(shared.area.UpdateArea(false), IDesktopCapture::uas_ok);
  struct { int x, y, ax, ay; } rows[] = {{1919, 1079, 65535, 65535}, {0, 0, 0, 0}, {960, 540, 32784, 32797}};
  for (const auto& row : rows) {
    int x = row.x;
    int y = row.y;
    shared.area.ToAbsolute(x, y);
    EXPECT_EQ(x, row.ax) << row.x;
    EXPECT_EQ(y, row.ay) << row.y;
  }
}

// Over a fixed screen and, when given, fixed windows.
std::unique_ptr<SharedArea> FakeArea(Rect screen, std::vector<Rect> monitors,
                                     std::unique_ptr<testsupport::FakeWindowSystem> windows = nullptr) {
  auto area = std::make_unique<SharedArea>(
      [=]() -> std::unique_ptr<plat::IScreenSource> {
        return std::make_unique<testsupport::FakeScreenSource>(screen, monitors);
      },
      // The fake never breaks, so it is asked for once.
      [windows = std::shared_ptr<testsupport::FakeWindowSystem>(std::move(windows))]() mutable
      -> std::unique_ptr<plat::IWindowSystem> {
        return std::unique_ptr<plat::IWindowSystem>(
            new testsupport::FakeWindowSystem(windows ? *windows : testsupport::FakeWindowSystem{}));
      },
      [](std::chrono::milliseconds) {});
  area->setSharedMonitor(0);
  return area;
}

TEST(SharedAreaSoundnessTest, AOnePixelScreenGivesAbsoluteZeroNotADivisionByZero) {
  auto area = FakeArea({0, 0, 1, 1}, {{0, 0, 1, 1}});
  ASSERT_EQ(area->UpdateArea(false), IDesktopCapture::uas_ok);
  int x = 0;
  int y = 0;
  area->ToAbsolute(x, y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST(SharedAreaSoundnessTest, AnAreaWiderThan65535PixelsFails) {
  testsupport::LogCapture log;
  auto area = FakeArea({0, 0, 70000, 1000}, {{0, 0, 70000, 1000}});
  EXPECT_EQ(area->UpdateArea(false), IDesktopCapture::uas_failed);
  EXPECT_TRUE(log.handler().Contains("too large"));
  auto tall = FakeArea({0, 0, 1000, 65536}, {{0, 0, 1000, 65536}});
  EXPECT_EQ(tall->UpdateArea(false), IDesktopCapture::uas_failed);
  auto largest = FakeArea({0, 0, 65535, 1000}, {{0, 0, 65535, 1000}});
  EXPECT_EQ(largest->UpdateArea(false), IDesktopCapture::uas_ok);
}

TEST(SharedAreaSoundnessTest, FarPointsOfAWideScreenMapWithoutOverflow) {
  auto area = FakeArea({0, 0, 65535, 1000}, {{0, 0, 65535, 1000}});
  ASSERT_EQ(area->UpdateArea(false), IDesktopCapture::uas_ok);
  int x = 65534;
  int y = 999;
  area->ToAbsolute(x, y);
  EXPECT_EQ(x, 65535);
  EXPECT_EQ(y, 65535);
}

TEST(SharedAreaLockTest, AnUpdateHoldsTheLockForAllAreasUntilItEnds) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  auto windows = std::make_unique<testsupport::FakeWindowSystem>();
  windows->Add(10, {100, 100, 500, 500});
  windows->onIsWindow = [&](plat::ui::WindowId) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!inside && release) return;
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  auto first = FakeArea({0, 0, 1920, 1080}, {{0, 0, 1920, 1080}}, std::move(windows));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;  // the share itself goes through
  }
  ASSERT_TRUE(first->setSharedWnd(10));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = false;
  }
  auto second = FakeArea({0, 0, 1920, 1080}, {{0, 0, 1920, 1080}});

  auto updating = std::async(std::launch::async, [&] { return first->UpdateArea(false); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  // The first update is inside its handler: the lock is taken.
  EXPECT_FALSE(SharedArea::UpdateLock().try_lock());
  auto waiting = std::async(std::launch::async, [&] { return second->UpdateArea(false); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(updating.get(), IDesktopCapture::uas_ok);
  EXPECT_EQ(waiting.get(), IDesktopCapture::uas_ok);
  ASSERT_TRUE(SharedArea::UpdateLock().try_lock());
  SharedArea::UpdateLock().unlock();
}

// A monitor is shared by its index; after the screen changed, the index may
// name another monitor. That one is not shown in the chosen one's stead: the
// next update that is not paused fails once, as for a monitor that went, and
// the caller falls back to the primary monitor.
TEST_F(SharedAreaTest, AnotherMonitorAtTheChosenIndexFailsOnceWhenNotPaused) {
  // The primary one in the middle takes the screen's output, so that the
  // left one goes in one step, as an unplugged one does.
  ASSERT_TRUE(server_.SetMonitors({{"M1", 1280, 0, 1280, 1080, true},
                                   {"M0", 0, 0, 1280, 1080, false},
                                   {"M2", 2560, 0, 1280, 1080, false}}));
  AreaOnDisplay shared(server_.display());
  SharedArea& area = shared.area;
  ASSERT_TRUE(area.SetShare(0, 0));
  ASSERT_EQ(area.UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area.GetArea(), (Rect{0, 0, 1280, 1080}));

  ASSERT_EQ(server_.Run({"xrandr", "--delmonitor", "M0"}), 0);
  // As the session does on the display-change notice.
  EXPECT_TRUE(area.SetShare(0, 0));
  // Paused, the paused picture; the failure waits for the resume.
  EXPECT_EQ(area.UpdateArea(true), IDesktopCapture::uas_ok);
  EXPECT_EQ(area.GetArea(), kPaused);
  EXPECT_EQ(area.UpdateArea(false), IDesktopCapture::uas_failed);
  EXPECT_TRUE(log_.handler().Contains("MonitorsUpdateArea Failed not in the monitors list"));
  // Reported once: index 0 now means the monitor that has it.
  EXPECT_EQ(area.UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area.GetArea(), (Rect{1280, 0, 2560, 1080}));
  EXPECT_TRUE(area.SetShare(0, 0));
  EXPECT_EQ(area.UpdateArea(false), IDesktopCapture::uas_ok);
}

// Two servers: the first is lost, the second takes its place under the
// same display name.
class SharedAreaReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.ok()) << first_.error();
    ASSERT_TRUE(second_.ok()) << second_.error();
    display_ = first_.display();
    ASSERT_TRUE(area_.setSharedMonitor(0));
  }
  void ReplaceServer() {
    first_.KillServer();
    display_ = second_.display();
  }

  XvfbServer first_;
  XvfbServer second_;
  std::string display_;
  // Screens opened: a fresh connection is a new one, whatever its address
  // (the lost one's storage may be reused).
  int opened_ = 0;
  SharedArea area_{[this]() -> std::unique_ptr<plat::IScreenSource> {
                     auto screen = plat::ScreenSource::Open(display_);
                     if (screen) ++opened_;
                     return screen;
                   },
                   [this]() -> std::unique_ptr<plat::IWindowSystem> { return plat::WindowSystem::Open(display_); },
                   [](std::chrono::milliseconds) {}};
};

TEST_F(SharedAreaReconnectTest, ALostServerGivesAFreshConnectionAndDcChanged) {
  ASSERT_EQ(area_.UpdateArea(false), IDesktopCapture::uas_ok);
  const int before = opened_;
  first_.KillServer();
  // Not the lost server's name: another test's Xvfb may take its number at
  // once. Nothing listens on this one (TCP port 65535).
  display_ = "127.0.0.1:59535";
  EXPECT_EQ(area_.UpdateArea(false), IDesktopCapture::uas_failed) << "no server to reconnect to";
  ReplaceServer();
  EXPECT_EQ(area_.UpdateArea(false), IDesktopCapture::uas_dc_changed);
  EXPECT_EQ(opened_, before + 1);
  ASSERT_NE(area_.GetRootDC(), nullptr);
  EXPECT_TRUE(area_.GetRootDC()->Alive());
  EXPECT_EQ(area_.UpdateArea(false), IDesktopCapture::uas_ok);
  EXPECT_EQ(area_.reinit(), IDesktopCapture::uas_ok);
}

TEST_F(SharedAreaReconnectTest, ReinitOnABrokenScreenOpensAFreshOne) {
  ReplaceServer();
  EXPECT_EQ(area_.reinit(), IDesktopCapture::uas_dc_changed);
  EXPECT_EQ(area_.UpdateArea(false), IDesktopCapture::uas_ok);
}

}  // namespace
