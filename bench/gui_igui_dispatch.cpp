// IGUI operations called from another thread, as the I/O thread and the
// sharing host call them: posts (with and without a heap payload) and sends
// handled per second on the GUI thread, against bare plat::ui::Post and
// plat::ui::Send to an empty window in the same run. The windows live on the
// message queue alone, so no X server is needed.

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "EventCounter.h"
#include "gui/Gui.h"
#include "gui/GuiMessages.h"
#include "platform/MessageQueue.h"

namespace {

// Counts what reaches it; answers sends with 1.
class CountingWindow : public plat::ui::WindowHandler {
public:
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override {
        handled.Add();
        return 1;
    }
    bench::EventCounter handled;
};

// A GUI thread that runs its loop with one counting window (the meeting
// window's stand-in) until the process ends.
struct GuiThread {
    GuiThread() {
        std::promise<plat::ui::WindowId> made;
        thread = std::thread([this, &made] {
            made.set_value(plat::ui::Create(&window));
            plat::ui::RunLoop();
        });
        id = made.get_future().get();
        gui = std::make_unique<sswtl::Gui>(nullptr, nullptr);
        gui->AttachWindows(id, 0);
    }
    CountingWindow window;
    plat::ui::WindowId id = 0;
    std::thread thread;
    std::unique_ptr<sswtl::Gui> gui;
};

GuiThread& Thread() {
    static GuiThread* thread = [] {
        auto* t = new GuiThread();
        t->thread.detach();  // serves until the process ends
        return t;
    }();
    return *thread;
}

// Runs the calls in batches and waits until the GUI thread has handled each
// batch, so the rate counts handled messages, not queued ones.
template <class Call>
void PostBatches(benchmark::State& state, Call call) {
    GuiThread& t = Thread();
    constexpr int kBatch = 256;
    std::uint64_t target = t.window.handled.Get();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) call(t);
        target += kBatch;
        t.window.handled.WaitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BarePost(benchmark::State& state) {
    PostBatches(state, [](GuiThread& t) {
        plat::ui::Message m;
        m.id = sswtl::meeting::kStreamingStarted;
        plat::ui::Post(t.id, std::move(m));
    });
}

void BM_IguiPost(benchmark::State& state) {
    PostBatches(state, [](GuiThread& t) { t.gui->NotifyStreamingStarted(); });
}

void BM_IguiPostWithPayload(benchmark::State& state) {
    PostBatches(state, [](GuiThread& t) { t.gui->SetVideoCoordinates(true, 10, 20, 320, 240); });
}

void BM_BareSend(benchmark::State& state) {
    GuiThread& t = Thread();
    for (auto _ : state) {
        plat::ui::Message m;
        m.id = sswtl::meeting::kIsVideoDocked;
        benchmark::DoNotOptimize(plat::ui::Send(t.id, std::move(m)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_IguiSend(benchmark::State& state) {
    GuiThread& t = Thread();
    for (auto _ : state) benchmark::DoNotOptimize(t.gui->IsVideoDocked());
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BarePost)->UseRealTime();
BENCHMARK(BM_IguiPost)->UseRealTime();
BENCHMARK(BM_IguiPostWithPayload)->UseRealTime();
BENCHMARK(BM_BareSend)->UseRealTime();
BENCHMARK(BM_IguiSend)->UseRealTime();

}  // namespace
