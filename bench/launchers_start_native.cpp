// A page's StartNative call through the control's script entry (site check,
// registry reads, launch URL check, start of a program that exits at once)
// against a bare posix_spawn and waitpid of the same program. The two
// alternate in every iteration; `ratio` is the call's time over the bare
// start's (target: 1.5x). The control's start is waited for here, as the
// bare one is, so that both pay for the whole life of the child.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "launchers/sharemanager/IENorvExtension.h"
#include "platform/Registry.h"
#include "platform/Shell.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

const char kProgram[] = "/bin/true";

pid_t SpawnAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

void SetClassText(const std::string& key, const std::string& text) {
  auto created = plat::registry::Key::Create(
      plat::registry::Root::CurrentUser, "Software\\Classes\\CLSID\\{CFF3F401-4DA6-48be-9F16-6066CFA9374C}\\" + key,
      false);
  std::get<plat::registry::Key>(created).SetString("", text);
}

void StartNativeVerdict(benchmark::State& state) {
  testsupport::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  SetClassText("NORVSharePath", kProgram);
  SetClassText("NorvShareDomains", "meet.example.com");
  auto previous = plat::shell::SetSpawner(SpawnAndWait);

  using namespace norvsm;
  void* found = nullptr;
  CNORVShareManagerModule::Instance().GetClassObject(kClsidIENorvExtension, kIidIClassFactory, &found);
  static_cast<IClassFactory*>(found)->CreateInstance(nullptr, kIidIIENorvExtension, &found);
  auto* control = static_cast<IIENorvExtension*>(found);
  control->QueryInterface(kIidIOleObject, &found);
  auto* site = static_cast<IOleObject*>(found);
  site->SetClientSite("https://meet.example.com/start");
  const std::vector<Variant> args{Variant{std::u16string(u"https://meet.example.com/join?id=42")}};

  using Clock = std::chrono::steady_clock;
  Clock::duration call{};
  Clock::duration bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Variant result;
    control->Invoke(kDispStartNative, args, &result);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(SpawnAndWait({kProgram, "https://meet.example.com/join?id=42"}));
    const auto t2 = Clock::now();
    if (std::get<std::int32_t>(result) != 33) {
      state.SkipWithError("the control started nothing");
      break;
    }
    call += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["call_us"] = std::chrono::duration<double, std::micro>(call).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["calls_per_s"] = n / std::chrono::duration<double>(call).count();
  state.counters["ratio"] = std::chrono::duration<double>(call).count() / std::chrono::duration<double>(bare).count();
  site->Release();
  control->Release();
  plat::shell::SetSpawner(previous);
}
BENCHMARK(StartNativeVerdict)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
