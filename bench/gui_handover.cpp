// A second start's hand-over, round trip: the text sent to the meeting
// window's endpoint, handled on the GUI thread and answered, against a bare
// Unix-socket echo of the same bytes in the same run. The window runs on a
// private Xvfb.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "gui/ZederidWnd.h"
#include "platform/HandOver.h"
#include "platform/MessageQueue.h"
#include "platform/Window.h"
#include "support/TempDir.h"
#include "support/XvfbServer.h"

namespace {

const std::u16string kText = u"Multiinstance:https://meet.example.com/norv/123456/7890?launchAction=desktopapp";

// The meeting window on a GUI thread of its own, answering every hand-over
// on that thread, until the process ends.
struct MeetingThread {
    MeetingThread() {
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        plat::ui::SetDisplayName(xvfb.display());
        std::promise<bool> made;
        thread = std::thread([this, &made] {
            sswtl::ZederidWnd::Setup setup;
            setup.copyDataOverride = [this](const std::u16string& text) -> std::optional<bool> {
                handled.fetch_add(1, std::memory_order_relaxed);
                return text.size() == kText.size();
            };
            wnd = sswtl::ZederidWnd::Create(std::move(setup));
            made.set_value(wnd != nullptr);
            if (wnd) plat::ui::RunLoop();
        });
        ok = made.get_future().get();
    }
    testsupport::XvfbServer xvfb;
    testsupport::TempDir dir;
    std::shared_ptr<sswtl::ZederidWnd> wnd;
    std::atomic<long> handled{0};
    std::thread thread;
    bool ok = false;
};

MeetingThread& Meeting() {
    static MeetingThread* meeting = [] {
        auto* m = new MeetingThread();
        m->thread.detach();  // serves until the process ends
        return m;
    }();
    return *meeting;
}

void BM_HandOverToMeetingWindow(benchmark::State& state) {
    MeetingThread& m = Meeting();
    if (!m.ok) {
        state.SkipWithError("no meeting window");
        return;
    }
    for (auto _ : state) {
        if (!plat::proc::SendCopyData(sswtl::ZederidWnd::kClassName, kText, std::chrono::milliseconds(5000))) {
            state.SkipWithError("hand-over refused");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOverToMeetingWindow)->UseRealTime();

// The same bytes over a connected Unix socket to a thread that echoes them.
void BM_BareUnixSocketEcho(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::size_t size = kText.size() * sizeof(char16_t);
    std::thread echo([fd = fds[1], size] {
        std::string buffer(size, '\0');
        for (;;) {
            std::size_t got = 0;
            while (got < size) {
                const ssize_t n = ::read(fd, &buffer[got], size - got);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            const char answer = 1;
            if (::write(fd, &answer, 1) != 1) return;
        }
    });
    const char* bytes = reinterpret_cast<const char*>(kText.data());
    for (auto _ : state) {
        if (::write(fds[0], bytes, size) != static_cast<ssize_t>(size)) break;
        char answer = 0;
        if (::read(fds[0], &answer, 1) != 1) break;
    }
    ::close(fds[0]);
    echo.join();
    ::close(fds[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUnixSocketEcho)->UseRealTime();

}  // namespace
