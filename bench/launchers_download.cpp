// The launcher's package download (TLS to nginx serving a file under a test
// CA, the progress formatted under its lock on every chunk and read by a
// stand-in for the window's 250 ms timer, the detached signature fetched and
// checked) against the curl program fetching the same file from the same
// server with -o, alternating in every iteration. `ratio` is the launcher's
// MB/s over curl's (target: 0.9 or more); the last line is the verdict.
// The launcher checks the signature as the package arrives; `verify_ms` is
// the same check on the finished file by itself (read back and hashed), the
// work curl does not do.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VerdictMain.h"
#include "app/SignatureCheck.h"
#include "launchers/starter/CURLMon.h"
#include "support/NginxFixture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestSigningKey.h"

namespace {

constexpr std::size_t kPackageSize = 64 * 1024 * 1024;

std::vector<double> g_ratios;

// Reads the download's progress as the window's timer 1 does, every 250 ms,
// until stopped.
class ProgressTimer {
 public:
  explicit ProgressTimer(const launcher::CURLMon& mon) : thread_([this, &mon] { Run(mon); }) {}
  ~ProgressTimer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int reads() const { return reads_; }

 private:
  void Run(const launcher::CURLMon& mon) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
      std::string text;
      int percent = 0;
      mon.GetProgress(text, percent);
      ++reads_;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int reads_ = 0;
  std::thread thread_;
};

void LauncherDownloadVerdict(benchmark::State& state) {
  testsupport::TempDir files;
  testsupport::TempDir out;
  testsupport::TestCa ca;
  testsupport::TestSigningKey key;
  const auto leaf = ca.Issue("localhost");
  std::string package(kPackageSize, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 131 + (i >> 12));
  std::filesystem::create_directories(files.File("downloads"));
  std::ofstream(files.File("downloads/Norv_Zederid.msi"), std::ios::binary) << package;
  std::ofstream(files.File("downloads/Norv_Zederid.msi.sig"), std::ios::binary) << key.Sign(package);
  package.clear();
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files.path(), leaf.certPath, leaf.keyPath});
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/downloads/Norv_Zederid.msi";
  launcher::CURLMon mon(launcher::CURLMon::Options{ca.caPath(), "", key.PublicPem()});

  using Clock = std::chrono::steady_clock;
  Clock::duration ours{};
  Clock::duration theirs{};
  int reads = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    int result = 0;
    {
      ProgressTimer timer(mon);
      result = mon.DownloadToFile(url, out.File("package.msi"));
      reads += timer.reads();
    }
    const auto t1 = Clock::now();
    const int curl = testsupport::RunProgram(
        {"curl", "-sS", "--cacert", ca.caPath(), "-o", out.File("curl-package.msi"), url});
    const auto t2 = Clock::now();
    if (result != 0 || mon.GetState() != launcher::CURLMon::kCompleted || curl != 0) {
      state.SkipWithError("a download failed");
      return;
    }
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const auto v0 = Clock::now();
  const bool verified = VerifyFileSignature(out.File("package.msi"), out.File("package.msi.sig"), key.PublicPem());
  const auto v1 = Clock::now();
  if (!verified) state.SkipWithError("the downloaded package does not verify");
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(kPackageSize) / 1e6;
  const double oursS = std::chrono::duration<double>(ours).count() / n;
  const double theirsS = std::chrono::duration<double>(theirs).count() / n;
  state.counters["launcher_MBps"] = mb / oursS;
  state.counters["curl_MBps"] = mb / theirsS;
  state.counters["ratio"] = theirsS / oursS;
  state.counters["progress_reads"] = reads / n;
  state.counters["verify_ms"] = std::chrono::duration<double, std::milli>(v1 - v0).count();
  g_ratios.push_back(theirsS / oursS);
}
BENCHMARK(LauncherDownloadVerdict)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5);

void PrintVerdict() {
  if (g_ratios.empty()) return;
  std::sort(g_ratios.begin(), g_ratios.end());
  const double median = g_ratios[g_ratios.size() / 2];
  std::printf("verdict: launcher download at %.2fx curl -o's MB/s (median of %zu, min %.2f, max %.2f; target 0.9x): %s\n",
              median, g_ratios.size(), g_ratios.front(), g_ratios.back(), median >= 0.9 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) { return bench::RunThenVerdict(argc, argv, PrintVerdict); }
