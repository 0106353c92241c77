// The launcher's launch-URL query (an https request to nginx, the reply
// collected and read as JSON) against a bare libcurl easy transfer of the
// same URL followed by cJSON_Parse, alternating in every iteration, each on
// a connection of its own as the launcher makes it, and both trusting the
// same authorities. `ratio` is the query's
// time over the bare one's (target: 1.2x).

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "launchers/starter/LauncherWorker.h"
#include "support/NginxFixture.h"
#include "support/TempDir.h"
#include "support/TestCa.h"

namespace {

class NoWindow final : public launcher::ILauncherWindow {
 public:
  void Post(unsigned, long, long) override {}
  void Send(unsigned) override {}
  void SetBannerText(const std::string&) override {}
  void StartTimer(int, int) override {}
  void StopTimer(int) override {}
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool BareQuery(const std::string& url, const std::string& caFile) {
  CURL* curl = curl_easy_init();
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  cJSON* root = cJSON_Parse(reply.c_str());
  const bool parsed = root != nullptr;
  cJSON_Delete(root);
  return ok && parsed;
}

void LaunchQueryVerdict(benchmark::State& state) {
  testsupport::TempDir files;
  testsupport::TestCa ca;
  const auto leaf = ca.Issue("localhost");
  std::filesystem::create_directories(files.File("json"));
  std::ofstream(files.File("json/getLaunchUrl"))
      << R"({"code":200,"message":"ok","launch_url":"https://localhost/meet/42?k=v",)"
         R"("installer_paths":{"win":"https://localhost/downloads/pkg.msi"}})";
  testsupport::NginxFixture nginx(testsupport::NginxFixture::Files{files.path(), leaf.certPath, leaf.keyPath});
  if (!nginx.ok()) {
    state.SkipWithError(nginx.error().c_str());
    return;
  }
  const std::string base = "https://localhost:" + std::to_string(nginx.port());
  launcher::LauncherSettings settings;
  settings.updater.caFile = ca.caPath();
  NoWindow window;
  launcher::LauncherWorker worker(settings, "/x/Meet_ab12cd", window);
  const std::string url = base + "/json/getLaunchUrl?launch_token=ab12cd";
  // The query trusts the system's authorities and the configured one: the
  // bare transfer loads the same certificates, from one bundle.
  const std::string bundle = files.File("bundle.pem");
  {
    std::ofstream out(bundle);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf();
    out << std::ifstream(ca.caPath()).rdbuf();
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration query{};
  Clock::duration bare{};
  for (auto _ : state) {
    std::string launchUrl;
    std::string installerUrl;
    const auto t0 = Clock::now();
    const int result = worker.QueryLaunchUrl("ab12cd", base, launchUrl, installerUrl);
    const auto t1 = Clock::now();
    const bool ok = BareQuery(url, bundle);
    const auto t2 = Clock::now();
    if (result != 0 || !ok) {
      state.SkipWithError("a query failed");
      break;
    }
    query += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["query_us"] = std::chrono::duration<double, std::micro>(query).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(query).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(LaunchQueryVerdict)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
