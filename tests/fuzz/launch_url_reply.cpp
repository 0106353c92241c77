// What a launcher reads from outside: the service's JSON answer to the
// launch-URL query, and the token and environment in its own file name as
// it was downloaded. The answer gives one of the documented results and
// addresses only where that result allows them; the token is a piece of
// the name without its separators, the base one of the configured four.
#include <cstddef>
#include <cstdint>
#include <string>

#include "launchers/starter/LaunchUrlReply.h"
#include "launchers/starter/LauncherWorker.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using fuzzsupport::Check;

struct NoWindow : launcher::ILauncherWindow {
  void Post(unsigned, long, long) override {}
  void Send(unsigned) override {}
  void SetBannerText(const std::string&) override {}
  void StartTimer(int, int) override {}
  void StopTimer(int) override {}
};

void ReadReply(const std::string& reply) {
  std::string launchUrl;
  std::string installerUrl;
  const int result = launcher::ReadLaunchUrlReply(reply, launchUrl, installerUrl);
  Check(result == 0 || (result >= 2 && result <= 6));
  if (result < 4 && result != 0) Check(launchUrl.empty());
  if (result != 0) Check(installerUrl.empty());
}

void ReadModuleName(const std::string& name) {
  static const launcher::LauncherSettings settings = [] {
    launcher::LauncherSettings s;
    s.production = "https://prod.example.com";
    s.main = "https://main.example.com";
    s.integration = "https://intg.example.com";
    return s;
  }();
  static NoWindow window;
  launcher::LauncherWorker worker(settings, "/downloads/" + name, window);
  std::string token;
  std::string base;
  const bool found = worker.ParseModuleName(token, base);
  Check(base == settings.production || base == settings.main || base == settings.integration);
  if (!found) return;
  Check(!token.empty() && token.find('_') == std::string::npos && token.find('/') == std::string::npos);
  Check(name.find("_" + token) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ReadReply(text);
  // A file name: one path element, as a download names it.
  std::string name = text.substr(0, 255);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '-';
  ReadModuleName(name);
  return 0;
}
