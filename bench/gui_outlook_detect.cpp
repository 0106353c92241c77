// The Outlook detection the web UI's login runs on the GUI thread, on a
// registry store that holds Outlook 12 without the add-in (the longest road:
// three App Paths lookups at most, the version block of OUTLOOK.EXE, four
// add-in lookups), against one plain read and parse of the same two store
// files, in the same run. The detection reads each store afresh per lookup,
// so it costs about its lookups times the baseline plus the version read.

#include <benchmark/benchmark.h>

#include <variant>

#include "gui/OutlookAddin.h"
#include "gui/OutlookRegistryFixture.h"
#include "platform/Registry.h"

namespace {

outlooktest::OutlookRegistry& Registry() {
    static outlooktest::OutlookRegistry registry(NORV_REGISTRY_FIXTURES);
    return registry;
}

void Prepare() {
    static const bool done = [] {
        Registry().Machine("outlook-12-machine.reg");
        Registry().User("settings-flags-5-user.reg");
        return true;
    }();
    (void)done;
}

void BM_LoginDetection(benchmark::State& state) {
    Prepare();
    for (auto _ : state) {
        bool supported = false;
        bool installed = false;
        sswtl::IsOutlookInstalled(supported, installed);
        if (!supported || installed) state.SkipWithError("the fixture is not Outlook 12 without the add-in");
        benchmark::DoNotOptimize(supported);
    }
}
BENCHMARK(BM_LoginDetection);

// Each store file read and parsed once: a lookup in each root.
void BM_OneReadOfEachStore(benchmark::State& state) {
    Prepare();
    using namespace plat::registry;
    for (auto _ : state) {
        auto user = Key::Open(Root::CurrentUser, "Software\\Olvarin\\NorvZederid\\Settings", kQuery);
        auto machine = Key::Open(Root::LocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE", kQuery);
        if (!std::holds_alternative<Key>(user) || !std::holds_alternative<Key>(machine))
            state.SkipWithError("the fixture keys are missing");
        benchmark::DoNotOptimize(user);
        benchmark::DoNotOptimize(machine);
    }
}
BENCHMARK(BM_OneReadOfEachStore);

}  // namespace
